// The open page of the editor: its view as the back end last sent it plus the text typed since,
// and every edit sent on the edit queue's one chain. Text edits apply locally at once and go out
// in batches 400 ms after the last one; structural edits send the waiting text first. No Svelte
// and no `window` here: the page hands in its reactive records, the command call, the clock and
// the timers, and node tests hand in plain ones. The pieces are modules of their own: the pure
// page operations (page-ops.js), the edit queue (page-queue.js), presence (page-presence.js),
// the title and name lookups (page-lookups.js) and the edit trace (page-trace.js).
import { richLen, plainText, mapCaret } from './richtext.js';
import {
  applyTextOp,
  queuedOps,
  keepUnchanged,
  mergeBlocks,
  viewRefs,
  richOf,
  guessSplit,
  guessedId,
  guessMisses,
} from './page-ops.js';
import { makeEditQueue } from './page-queue.js';
import { makePresence } from './page-presence.js';
import { makeLookups } from './page-lookups.js';
import { answerTrace, makeTrace } from './page-trace.js';

export * from './page-ops.js';
export { FLUSH_MS } from './page-queue.js';
export { PRESENCE_MS } from './page-presence.js';

export function initialPage() {
  return {
    id: '',
    view: null,
    loading: false,
    error: '',
    updatedAt: 0,
    peers: [],
    focus: null,
    selected: [],
    pending: null,
    pages: {},
    users: {},
    lookRev: 0,
    pageMenu: null,
    attRev: 0,
    // Set when the back end refused an edit as read-only: the page stays read-only until it
    // is opened again, whatever the view says.
    refused: false,
  };
}

// deps: page (the state record), blocks (a Map-like blockStore), toggles (a Set- or Map-like
// with `has`), call (name, args) → promise (the per-account command call), now () → ms,
// setTimer (fn, ms) → handle, clearTimer (handle), fail (error), log (line), debug () → bool,
// synced () → bool (the account syncs, so presence is worth sending), someone () → text,
// later (fn) (optional: runs fn once the page is drawn; without it, trace lines go out at once).
export function makePageStore(deps) {
  const { page, blocks } = deps;
  const now = deps.now ?? (() => Date.now());
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h));
  const fail = deps.fail ?? (() => {});
  const log = deps.log ?? (() => {});
  const debug = deps.debug ?? (() => false);
  const synced = deps.synced ?? (() => false);
  const someone = deps.someone ?? (() => 'Someone');
  const call = deps.call;
  // Titles and names belong to one account: after a switch they are asked for again.
  const account = deps.account ?? (() => '');

  const queue = makeEditQueue({ setTimer, clearTimer, due: () => queue.seq(flushNow) });
  const { seq, seqNow } = queue;
  const presence = makePresence({ page, call, setTimer, synced });
  const { lookupPage, lookupUser, forgetPage, lookup } = makeLookups({ page, call, account, someone });
  const trace = makeTrace(log, deps.later);
  let focusSeq = 0;
  // A batch was refused: what was queued on top of it assumed its text, so the reload that
  // follows drops it instead of sending it.
  let dropQueue = false;
  let inFlight = 0;
  // Block objects whose references were looked up (see viewRefs).
  let refsRead = new WeakSet();
  // The split drawn before its answer (see splitOp), and the ids the back end gave the blocks
  // such guesses named: an edit made meanwhile may name one, and goes out with the real id.
  let guess = null;
  let guesses = 0;
  const aliases = new Map();
  // The other way: real id → the temporary one it was drawn under (see drawKey).
  const drawnAs = new Map();

  function syncBlocks(view) {
    const next = view?.blocks ?? {};
    for (const [id, b] of Object.entries(next)) {
      if (blocks.get(id) !== b) blocks.set(id, b);
    }
    for (const id of [...blocks.keys()]) {
      if (!Object.hasOwn(next, id)) blocks.delete(id);
    }
  }

  function withGuard(view) {
    if (view && page.refused && !view.readOnly) return { ...view, readOnly: true };
    return view;
  }

  function applyView(view) {
    const next = withGuard(keepUnchanged(page.view, view));
    page.view = next;
    syncBlocks(next);
    const refs = viewRefs(next, refsRead);
    for (const id of refs.pages) lookupPage(id);
    for (const id of refs.users) lookupUser(id);
  }

  function textOp(op) {
    const view = page.view;
    if (!view) return;
    const change = applyTextOp(view, op);
    if (!change) return;
    if ('title' in change) {
      page.view = { ...view, title: change.title };
    } else {
      // The block map is the store's own: a typed key changes one entry and one block in
      // `blocks`, and nothing that reads the view's other fields runs again.
      view.blocks[change.id] = change.block;
      blocks.set(change.id, change.block);
    }
    queue.push(queuedOps(op));
    page.updatedAt = now();
  }

  function flushNow() {
    return sendOps(queue.take());
  }

  function aliasOp(op) {
    const name = (x) => (typeof x === 'string' && aliases.has(x) ? aliases.get(x) : x);
    const out = { ...op };
    for (const key of ['b', 'parent', 'after', 'table']) if (key in out) out[key] = name(out[key]);
    if (Array.isArray(out.ids)) out.ids = out.ids.map(name);
    if (out.r && typeof out.r.b === 'string') out.r = { ...out.r, b: name(out.r.b) };
    else if (out.r && Array.isArray(out.r.cell)) out.r = { ...out.r, cell: [name(out.r.cell[0]), out.r.cell[1]] };
    return out;
  }

  // The guess's answer is in: the temporary id now reads as the real one, for the caret and for
  // what is sent from now on. With the trace on, where the guess and the answer differ is logged.
  function settleGuess(g, before, answer) {
    if (guess === g) guess = null;
    const after = answer?.page;
    if (!after || page.id !== after.id) return;
    const real = guessedId(g, before, page.view);
    if (real) {
      aliases.set(g.temp, real);
      drawnAs.set(real, g.temp);
      // The same request under the real name: the text drawn under the temporary one keeps its
      // element (see drawKey) and its caret, and a text mounted afresh still takes it.
      const f = page.focus;
      if (f && f.b === g.temp) page.focus = { ...f, b: real };
      if (page.selected.includes(g.temp)) page.selected = page.selected.map((x) => (x === g.temp ? real : x));
    }
    if (debug()) {
      const misses = real ? guessMisses(g, real, page.view) : ['id'];
      if (misses.length) trace.now('GUESS MISS ' + JSON.stringify({ misses, set: g.set, roots: !!g.roots }));
    }
  }

  async function sendOps(ops, answered, g = null) {
    if (!ops || ops.length === 0 || !page.id) {
      if (g && guess === g) guess = null;
      return null;
    }
    if (aliases.size) ops = ops.map(aliasOp);
    const id = page.id;
    let answer;
    inFlight++;
    const t0 = debug() ? now() : 0;
    try {
      answer = await call('page_edit', { id, ops });
    } catch (error) {
      inFlight--;
      if (debug()) trace.now('EDITFAIL ' + JSON.stringify(ops) + ' -> ' + JSON.stringify(error));
      if (page.id !== id) return null;
      const message = error?.message ?? String(error);
      if (message !== 'read_only') fail(error);
      else page.refused = true;
      if (g && guess === g) guess = null;
      dropQueue = true;
      void seq(reloadStep);
      return null;
    }
    inFlight--;
    if (debug() && !(answer?.page && page.id === id)) trace.now('EDIT ' + JSON.stringify(ops) + ' -> ' + JSON.stringify(answerTrace(answer)));
    if (page.id !== id) {
      if (g && guess === g) guess = null;
      answered?.(answer);
      return answer;
    }
    const view = page.view;
    if (answer && 'page' in answer) {
      if (answer.page) {
        const t1 = debug() ? now() : 0;
        applyView(queue.keepQueued(view, answer.page));
        if (debug()) {
          const perf = 'PERF page answer ' + (t1 - t0) + ' ms, applied in ' + (now() - t1) + ' ms';
          const traced = answerTrace(answer, view, page.view);
          const sent = JSON.stringify(ops);
          trace.later(() => perf);
          trace.later(() => 'EDIT ' + sent + ' -> ' + JSON.stringify(traced));
        }
      }
      if (g) settleGuess(g, view, answer);
    } else if (view && answer) {
      const keep = queue.targets();
      // A text batch answered while a split is drawn ahead of its answer: the blocks the guess
      // wrote keep their guessed text (the split's own answer brings them).
      if (guess) for (const bid of Object.keys(guess.set)) keep.ids.add(bid);
      const changed = mergeBlocks(view.blocks, answer.blocks, keep.ids);
      const next = { ...view };
      if (Array.isArray(answer.title) && !keep.title) next.title = answer.title;
      if ('canUndo' in answer) next.canUndo = answer.canUndo;
      if ('canRedo' in answer) next.canRedo = answer.canRedo;
      page.view = withGuard(next);
      // The reactive map held every other block already.
      for (const bid of changed) blocks.set(bid, page.view.blocks[bid]);
    }
    if (g && guess === g) {
      // Not the page answer a split gives: the guess cannot be matched, so the page is read again.
      guess = null;
      void seq(reloadStep);
    }
    page.updatedAt = now();
    answered?.(answer);
    return answer;
  }

  // Splits block `id` at `at`, drawing the split at once when guessSplit can tell what the back end
  // will make of it: the guessed blocks show and the caret goes to where the split puts it, and the
  // answer then replaces them as any page answer does (a refusal reloads the page, as for every
  // batch). Otherwise it waits for the answer, which sets the caret.
  function splitOp(bid, at) {
    const view = page.view;
    const ops = [{ op: 'split', b: bid, at }];
    const g = view && page.id ? guessSplit(view, bid, at, 'guess:' + ++guesses) : null;
    if (!g) {
      return structOp(ops, (answer) => {
        const caret = answer?.results?.[0];
        if (typeof caret === 'string') setFocus(caret, 0);
      });
    }
    // Asked for first: with nothing queued or out, the request leaves now, ahead of the page's
    // update that draws the guess (several milliseconds on a long page), so that the back end
    // works while the page draws.
    const run = seqNow(() => (queue.size() > 0 ? flushNow().then(() => sendOps(ops, null, g)) : sendOps(ops, null, g)));
    // The map is the store's own (as for typed text); the view is new when its roots changed,
    // so that what is drawn from them follows.
    for (const [k, b] of Object.entries(g.set)) {
      view.blocks[k] = b;
      blocks.set(k, b);
    }
    if (g.roots) page.view = { ...view, roots: g.roots };
    guess = g;
    setFocus(g.focus.b, g.focus.at);
    return run;
  }

  // Whether a split is drawn and waits for its answer.
  function guessing() {
    return guess !== null;
  }

  // The key a block's element is drawn under in keyed lists: a block first drawn under a
  // guess's temporary id keeps it, so that its answer renames the element instead of drawing
  // the block again (and moving the focus to a new element).
  function drawKey(bid) {
    return drawnAs.get(bid) ?? bid;
  }

  // `answered` (optional) gets the answer as soon as it is applied, in the same task: a focus
  // request made there is drawn in the same update as the answer, not in one of its own after
  // the caller's await (a second pass over a long page's drawn blocks).
  function structOp(ops, answered) {
    return seq(async () => {
      await flushNow();
      return sendOps(ops, answered);
    });
  }

  async function reloadStep() {
    if (!page.id) return;
    if (dropQueue) {
      dropQueue = false;
      queue.drop();
    } else {
      await flushNow();
    }
    const id = page.id;
    let fresh;
    try {
      fresh = await call('page_get', { id });
    } catch {
      return;
    }
    if (page.id !== id || !fresh) return;
    const focus = page.focus;
    const old = page.view;
    applyView(queue.keepQueued(old, fresh));
    if (focus && old) {
      const before = plainText(richOf(old, focus.b));
      const after = plainText(richOf(page.view, focus.b));
      if (before !== after && deps.hasFocus?.(focus.b)) {
        const at = mapCaret(before, after, focus.at);
        const to = focus.to === undefined ? undefined : mapCaret(before, after, focus.to);
        setFocus(focus.b, at, to);
      }
    }
    page.updatedAt = now();
  }

  function reload() {
    return seq(reloadStep);
  }

  async function load(id) {
    if (page.id && page.id !== id) {
      const old = page.id;
      await seq(flushNow);
      call('page_close', { id: old }).catch(() => {});
    }
    page.id = id;
    page.loading = true;
    page.error = '';
    page.focus = null;
    page.selected = [];
    page.peers = [];
    page.updatedAt = 0;
    page.refused = false;
    dropQueue = false;
    guess = null;
    aliases.clear();
    drawnAs.clear();
    try {
      const view = await call('page_open', { id });
      if (page.id !== id) return;
      page.view = null;
      applyView(view);
      // The page shows at once; its "edited" time and its peers follow when they arrive.
      call('summary', { id }).then(
        (s) => {
          // An edit made meanwhile is newer than the summary.
          if (page.id === id && page.updatedAt === 0) page.updatedAt = Number(s?.page?.updatedAt) || 0;
        },
        () => {},
      );
      presence.refreshPeers();
    } catch (error) {
      if (page.id !== id) return;
      page.view = null;
      page.error = error?.message ?? String(error);
    } finally {
      if (page.id === id) page.loading = false;
    }
  }

  async function unload() {
    if (!page.id) return;
    const id = page.id;
    await seq(flushNow);
    if (page.id !== id) return;
    page.id = '';
    page.view = null;
    blocks.clear();
    call('page_close', { id }).catch(() => {});
  }

  function setFocus(key, at, to) {
    focusSeq += 1;
    const f = { b: key, at, seq: focusSeq, applied: false, ts: now() };
    if (to !== undefined && to !== null && to !== at) f.to = to;
    page.focus = f;
  }

  function focusPending(key) {
    const f = page.focus;
    return !!f && f.b !== key && !f.applied && now() - f.ts < 500;
  }

  // The serial of the focus request, so that elements that follow the document's selection
  // write requests the same counter knows.
  function focusSerial() {
    return focusSeq;
  }

  function blk(id) {
    return page.view?.blocks?.[id];
  }

  return {
    applyView,
    blk,
    flushNow,
    focusPending,
    focusSerial,
    forgetPage,
    load,
    lookup,
    lookupPage,
    lookupUser,
    refreshPeers: presence.refreshPeers,
    reload,
    sendPresence: presence.sendPresence,
    seq,
    setFocus,
    splitOp,
    guessing,
    drawKey,
    structOp,
    textOp,
    unload,
    // For tests and the exit path: whether text is waiting or a send is out.
    busy: () => queue.size() > 0 || inFlight > 0,
    richLen: (key) => richLen(richOf(page.view, key)),
  };
}
