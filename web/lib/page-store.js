// The open page of the editor: its view as the back end last sent it plus the text typed since,
// the edit queue and the one chain every `page_edit` runs on. Text edits apply locally at once
// and go out in batches 400 ms after the last one; structural edits send the waiting text
// first. No Svelte and no `window` here: the page hands in its reactive records, the command
// call, the clock and the timers, and node tests hand in plain ones.
import {
  insertText,
  insertSegs,
  deleteRange,
  setMark,
  toggleMark,
  richLen,
  plainText,
  mapCaret,
  isEmbed,
  splitAt,
  MARK_KEYS,
} from './richtext.js';

export const FLUSH_MS = 400;
export const PRESENCE_MS = 120;
const NON_TEXT = new Set(['image', 'file', 'bookmark', 'audio']);

// ---- Text keys and targets ----------------------------------------------------------------------

export function refKey(r) {
  if (!r || typeof r !== 'object') return '';
  if (r.t === 'title') return 'title';
  if (typeof r.b === 'string') return r.b;
  if (Array.isArray(r.cell)) return 'cell:' + r.cell[0] + ':' + r.cell[1];
  return '';
}

// A cell key is "cell:" row ":" column, and either id may hold colons: blocks made here are
// "actor:counter" (16 hex digits, a colon, a number), older and imported ones are plain. With
// the view at hand the split is the one naming a row of a table that has that column; without
// it, a leading element id is the row, else the row ends at the first colon.
const ELEMENT_ID = /^[0-9a-f]{16}:-?[0-9]+(?=:)/;

export function keyRef(key, view) {
  if (key === 'title') return { t: 'title' };
  if (typeof key === 'string' && key.startsWith('cell:')) {
    const rest = key.slice(5);
    const blocks = view?.blocks;
    if (blocks) {
      const rows = [];
      for (let at = rest.indexOf(':'); at >= 0; at = rest.indexOf(':', at + 1)) {
        if (blocks[rest.slice(0, at)]?.t === 'row') rows.push(at);
      }
      const at = rows.length === 1 ? rows[0] : rows.find((i) => hasColumn(blocks[parentOf(view, rest.slice(0, i))], rest.slice(i + 1)));
      if (at !== undefined) return { cell: [rest.slice(0, at), rest.slice(at + 1)] };
    }
    const at = ELEMENT_ID.exec(rest)?.[0].length ?? rest.indexOf(':');
    return at < 0 ? { cell: [rest, ''] } : { cell: [rest.slice(0, at), rest.slice(at + 1)] };
  }
  return { b: key };
}

function hasColumn(table, col) {
  return Array.isArray(table?.cols) && table.cols.some((c) => c?.id === col);
}

// The block whose entry an operation's target changes: a cell's row, a block itself.
export function blockOfRef(r) {
  if (!r) return null;
  if (typeof r.b === 'string') return r.b;
  if (Array.isArray(r.cell)) return r.cell[0];
  return null;
}

// ---- Tree helpers -------------------------------------------------------------------------------

export function parentOf(view, id) {
  for (const [bid, b] of Object.entries(view?.blocks ?? {})) {
    if (Array.isArray(b?.k) && b.k.includes(id)) return bid;
  }
  return null;
}

export function siblingsOf(view, id) {
  const p = parentOf(view, id);
  return p === null ? (view?.roots ?? []) : (view.blocks[p].k ?? []);
}

export function isToggleBlock(b) {
  return b?.t === 'toggle' || b?.a?.toggle === true;
}

// The text blocks in reading order; children of a table or of a collapsed toggle are not read.
export function textOrder(view, toggles) {
  const out = [];
  const blocks = view?.blocks ?? {};
  const walk = (ids) => {
    for (const id of ids ?? []) {
      const b = blocks[id];
      if (!b) continue;
      if (Array.isArray(b.text) && !NON_TEXT.has(b.t)) out.push(id);
      if (b.t === 'table') continue;
      if (isToggleBlock(b) && !toggles?.has?.(id)) continue;
      walk(b.k);
    }
  };
  walk(view?.roots);
  return out;
}

// `ids` in the order the page shows its blocks (each once; unknown ids dropped): what acts on
// several blocks (copy, duplicate, move) takes them top to bottom, however they were selected.
export function inPageOrder(view, ids) {
  const want = new Set(ids);
  const out = [];
  const blocks = view?.blocks ?? {};
  const walk = (list) => {
    for (const id of list ?? []) {
      if (want.has(id)) {
        want.delete(id);
        out.push(id);
      }
      if (want.size) walk(blocks[id]?.k);
    }
  };
  walk(view?.roots);
  return out;
}

export function richOf(view, key) {
  if (!view) return [];
  if (key === 'title') return view.title ?? [];
  if (typeof key === 'string' && key.startsWith('cell:')) {
    const [row, col] = keyRef(key, view).cell;
    return view.blocks?.[row]?.cells?.[col] ?? [];
  }
  return view.blocks?.[key]?.text ?? [];
}

// ---- Local application of one text operation ----------------------------------------------------

function applyRich(rich, op) {
  switch (op.op) {
    case 'ins':
      return insertText(rich, op.at, String(op.text ?? ''), op.marks ?? undefined);
    case 'insRich':
      return insertSegs(rich, op.at, op.text);
    case 'del':
      return deleteRange(rich, op.from, op.to);
    case 'mark':
      return setMark(rich, op.from, op.to, op.k, op.v ?? null);
    case 'toggleMark':
      return toggleMark(rich, op.from, op.to, op.k);
    default:
      return rich;
  }
}

// What a text operation changes: {title} or {id, block} (a new block object). Null when the
// target does not exist.
export function applyTextOp(view, op) {
  const r = op.r;
  if (r?.t === 'title') return { title: applyRich(view.title ?? [], op) };
  if (typeof r?.b === 'string') {
    const b = view.blocks?.[r.b];
    if (!b) return null;
    return { id: r.b, block: { ...b, text: applyRich(b.text ?? [], op) } };
  }
  if (Array.isArray(r?.cell)) {
    const [row, col] = r.cell;
    const b = view.blocks?.[row];
    if (!b) return null;
    const cells = { ...(b.cells ?? {}) };
    cells[col] = applyRich(cells[col] ?? [], op);
    return { id: row, block: { ...b, cells } };
  }
  return null;
}

// The operations queued for one text operation: its marks never travel with an "ins"; eight
// "mark" operations follow instead, so the back end ends with exactly the chosen marks.
export function queuedOps(op) {
  if (op.op !== 'ins') return [op];
  const { marks, ...plain } = op;
  if (!marks) return [plain];
  const len = String(op.text ?? '').length;
  const out = [plain];
  for (const k of MARK_KEYS) {
    out.push({ op: 'mark', r: op.r, from: op.at, to: op.at + len, k, v: marks[k] ?? null });
  }
  return out;
}

// Whether two JSON values are equal, member order aside. A page answer compares every block
// with the one shown, so this walks the values instead of writing both out as text.
export function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const list = Array.isArray(a);
  if (list !== Array.isArray(b)) return false;
  if (list) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    if (!Object.hasOwn(b, key) || !sameJson(a[key], b[key])) return false;
  }
  return true;
}

// A fresh view whose unchanged blocks keep the objects of the old one, so that nothing which
// did not change renders again. The view's other fields do the same (the title, the roots when
// a change stayed inside a block, the icon, the properties): everything the screen derives
// from one of them (the title's text, the long page's window over the roots) is then not
// worked out again after every change of structure.
export function keepUnchanged(oldView, next) {
  if (!oldView || !next || oldView.id !== next.id) return next;
  const blocks = {};
  for (const [id, b] of Object.entries(next.blocks ?? {})) {
    const old = oldView.blocks?.[id];
    blocks[id] = old && sameJson(old, b) ? old : b;
  }
  const out = { ...next, blocks };
  for (const key of Object.keys(next)) {
    if (key === 'blocks' || !Object.hasOwn(oldView, key)) continue;
    const was = oldView[key];
    if (was !== out[key] && typeof was === 'object' && sameJson(was, out[key])) out[key] = was;
  }
  return out;
}

// A blocks answer merged into the view's own block map, in place (the map is the store's: typed
// text writes into it the same way): each returned block replaces the shown one unless its JSON
// is the same (the shown object stays) or `keep` holds its id (local text the answer does not
// know yet). Returns the ids whose entry changed, so that only those are written to the
// reactive map; copying and walking every block of a long page on each batch cost as much as
// the rest of the answer.
export function mergeBlocks(map, answered, keep) {
  const changed = [];
  for (const [bid, b] of Object.entries(answered ?? {})) {
    if (keep.has(bid)) continue;
    const old = map[bid];
    if (old && sameJson(old, b)) continue;
    map[bid] = b;
    changed.push(bid);
  }
  return changed;
}

// The references to look up in a view: page ids and user ids.
// `seen` (optional, a WeakSet) holds block objects read before: their references were looked up
// then, and a page answer keeps the object of every unchanged block, so only new objects are
// read again.
export function viewRefs(view, seen = null) {
  const pages = new Set();
  const users = new Set();
  const scan = (rich) => {
    for (const seg of rich ?? []) {
      if (!isEmbed(seg)) continue;
      const kind = seg.m?.m ?? seg.e?.m;
      const id = seg.e?.id ?? seg.m?.id;
      if (kind === 'page' && id) pages.add(id);
      if (kind === 'user' && id) users.add(id);
    }
  };
  scan(view?.title);
  for (const b of Object.values(view?.blocks ?? {})) {
    if (seen && b && typeof b === 'object') {
      if (seen.has(b)) continue;
      seen.add(b);
    }
    scan(b?.text);
    for (const cell of Object.values(b?.cells ?? {})) scan(cell);
    if ((b?.t === 'page_link' || b?.t === 'child_page') && typeof b.a?.page === 'string') {
      pages.add(b.a.page);
    }
  }
  if (view?.created?.by) users.add(view.created.by);
  return { pages: [...pages], users: [...users] };
}

// ---- A split drawn before its answer --------------------------------------------------------------

const SPLIT_KEEPS_TYPE = new Set(['ul', 'ol', 'todo']);

// What splitting block `id` at UTF-16 position `at` will make of the view, worked out here so that
// Enter draws at once instead of after the back end's round trip; the answer then replaces it.
// The new block is named `temp` until the answer names it. Mirrors the back end's split: the new
// block is a "ul", "ol" or "todo" like the split one, else a "p", and takes neither attributes
// nor colour; at the start of a non-empty text an empty block goes before it and the caret stays;
// otherwise the new block takes the text after the caret and the split one's children. A toggle
// (or callout, or toggle heading) with children puts the tail into a new first child instead:
// that one is not guessed (null), nor a block the view does not hold or that has no text.
// Returns { roots } (when the top level changed), `set` (id → the new block object, the parent's
// included when its children changed), `focus` ({ b, at }: where the caret goes), `parent` and
// `index` (where the new block stands among its siblings).
export function guessSplit(view, id, at, temp) {
  const b = view?.blocks?.[id];
  if (!b || !Array.isArray(b.text) || NON_TEXT.has(b.t)) return null;
  const kids = Array.isArray(b.k) ? b.k : [];
  const toggle = kids.length > 0 && (b.t === 'toggle' || b.t === 'callout' || (/^h[123]$/.test(b.t) && b.a?.toggle === true));
  if (toggle) return null;
  const parent = parentOf(view, id);
  const siblings = parent === null ? view.roots ?? [] : view.blocks[parent].k ?? [];
  const i = siblings.indexOf(id);
  if (i < 0) return null;
  const len = richLen(b.text);
  const pos = Math.max(0, Math.min(Number(at) || 0, len));
  const type = SPLIT_KEEPS_TYPE.has(b.t) ? b.t : 'p';
  const set = {};
  let index;
  let focus;
  if (pos === 0 && len > 0) {
    set[temp] = { id: temp, t: type, text: [] };
    index = i;
    focus = { b: id, at: 0 };
  } else {
    const [head, tail] = splitAt(b.text, pos);
    const made = { id: temp, t: type, text: tail };
    const shown = kids.filter((k) => Object.hasOwn(view.blocks, k));
    if (shown.length) made.k = shown;
    const left = { ...b, text: head };
    delete left.k;
    set[id] = left;
    set[temp] = made;
    index = i + 1;
    focus = { b: temp, at: 0 };
  }
  const next = [...siblings.slice(0, index), temp, ...siblings.slice(index)];
  const out = { temp, set, focus, parent, index };
  if (parent === null) out.roots = next;
  else set[parent] = { ...(set[parent] ?? view.blocks[parent]), k: next };
  return out;
}

// A copy of the view with a guess laid over it.
export function withGuess(view, guess) {
  const out = { ...view, blocks: { ...view.blocks, ...guess.set } };
  if (guess.roots) out.roots = guess.roots;
  return out;
}

// The id the back end gave the block a guess called `temp`: the one standing where the guess put
// it, if the view before did not hold it.
export function guessedId(guess, before, after) {
  const list = guess.parent === null ? after?.roots : after?.blocks?.[guess.parent]?.k;
  const id = list?.[guess.index];
  return typeof id === 'string' && !Object.hasOwn(before?.blocks ?? {}, id) ? id : null;
}

// Where a guess and the answer differ, the temporary id read as the real one: block ids (the
// blocks the guess wrote) whose answered object is not the guessed one, member order aside.
export function guessMisses(guess, real, after) {
  const name = (x) => (x === guess.temp ? real : x);
  const misses = [];
  for (const [bid, b] of Object.entries(guess.set)) {
    const want = { ...b, id: name(b.id) };
    if (Array.isArray(want.k)) want.k = want.k.map(name);
    if (!sameJson(want, after?.blocks?.[name(bid)])) misses.push(name(bid));
  }
  if (guess.roots && !sameJson(guess.roots.map(name), after?.roots)) misses.push('roots');
  return misses;
}

// ---- The store ------------------------------------------------------------------------------------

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

  let queue = [];
  let timer = null;
  let chain = Promise.resolve();
  let focusSeq = 0;
  // A batch was refused: what was queued on top of it assumed its text, so the reload that
  // follows drops it instead of sending it.
  let dropQueue = false;
  let inFlight = 0;
  const askedPages = new Set();
  const askedUsers = new Set();
  let askedFor = null;
  let presenceTimer = null;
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

  // Steps on the chain not yet settled.
  let steps = 0;
  const stepDone = () => {
    steps--;
  };

  function seq(fn) {
    steps++;
    const run = chain.then(
      () => fn(),
      () => fn(),
    );
    chain = run.then(stepDone, stepDone);
    return run;
  }

  // `seq`, but run in this task when nothing is on the chain: a request then leaves before the
  // page's update of this task (a microtask queued by its first write) instead of after it.
  function seqNow(fn) {
    if (steps > 0) return seq(fn);
    steps++;
    let run;
    try {
      run = Promise.resolve(fn());
    } catch (error) {
      run = Promise.reject(error);
    }
    chain = run.then(stepDone, stepDone);
    return run;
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
    for (const q of queuedOps(op)) queue.push(q);
    page.updatedAt = now();
    if (timer !== null) clearTimer(timer);
    timer = setTimer(() => {
      timer = null;
      seq(flushNow);
    }, FLUSH_MS);
  }

  function flushNow() {
    if (timer !== null) {
      clearTimer(timer);
      timer = null;
    }
    const ops = queue;
    queue = [];
    return sendOps(ops);
  }

  // Which local texts a send's answer must not overwrite: those with operations still queued.
  function queuedTargets() {
    const ids = new Set();
    let title = false;
    for (const op of queue) {
      if (op.r?.t === 'title') title = true;
      const b = blockOfRef(op.r);
      if (b) ids.add(b);
    }
    return { ids, title };
  }

  // A whole page read before the queued operations: the texts they edit stay as typed (their
  // answer brings them), everything else is taken from the page.
  function keepQueued(view, next) {
    const keep = queuedTargets();
    if (!view || (keep.ids.size === 0 && !keep.title)) return next;
    const merged = { ...next.blocks };
    for (const bid of keep.ids) if (view.blocks[bid] && merged[bid]) merged[bid] = view.blocks[bid];
    const out = { ...next, blocks: merged };
    if (keep.title) out.title = view.title;
    return out;
  }

  // The trace of an answer. A page answer names what it changed against the view shown before
  // (the roots when they moved, the blocks that differ, the ids gone): writing out every block of a
  // long page on every Enter cost about as much as applying the answer.
  function answerLine(answer, before, after) {
    return JSON.stringify(answerTrace(answer, before, after));
  }

  // What `answerLine` writes out, taken when the answer is applied: the block objects it names
  // are never changed afterwards (edits replace them), so the text can be written later.
  function answerTrace(answer, before, after) {
    if (!answer?.page) return answer?.blocks ?? null;
    if (!before || !after || before.id !== after.id) return { roots: answer.page.roots, blocks: answer.page.blocks };
    const out = {};
    if (!sameJson(before.roots, after.roots)) out.roots = after.roots;
    const blocks = {};
    for (const [bid, b] of Object.entries(after.blocks ?? {})) if (before.blocks?.[bid] !== b) blocks[bid] = b;
    out.blocks = blocks;
    const gone = Object.keys(before.blocks ?? {}).filter((bid) => !Object.hasOwn(after.blocks ?? {}, bid));
    if (gone.length) out.gone = gone;
    return out;
  }

  // Trace lines of page answers are written after the frame (deps.later): writing out a long
  // page's roots and sending them to the log took several milliseconds of the Enter it traced.
  // The store's lines keep their order: a line written at once first writes those waiting.
  const traceQueue = [];
  let traceDue = false;
  function flushTrace() {
    traceDue = false;
    while (traceQueue.length) log(traceQueue.shift()());
  }
  function traceLater(make) {
    if (!deps.later) {
      flushTrace();
      log(make());
      return;
    }
    traceQueue.push(make);
    if (!traceDue) {
      traceDue = true;
      deps.later(flushTrace);
    }
  }
  function traceNow(line) {
    flushTrace();
    log(line);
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
      if (misses.length) traceNow('GUESS MISS ' + JSON.stringify({ misses, set: g.set, roots: !!g.roots }));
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
      if (debug()) traceNow('EDITFAIL ' + JSON.stringify(ops) + ' -> ' + JSON.stringify(error));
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
    if (debug() && !(answer?.page && page.id === id)) traceNow('EDIT ' + JSON.stringify(ops) + ' -> ' + answerLine(answer));
    if (page.id !== id) {
      if (g && guess === g) guess = null;
      answered?.(answer);
      return answer;
    }
    const view = page.view;
    if (answer && 'page' in answer) {
      if (answer.page) {
        const t1 = debug() ? now() : 0;
        applyView(keepQueued(view, answer.page));
        if (debug()) {
          const perf = 'PERF page answer ' + (t1 - t0) + ' ms, applied in ' + (now() - t1) + ' ms';
          const trace = answerTrace(answer, view, page.view);
          const sent = JSON.stringify(ops);
          traceLater(() => perf);
          traceLater(() => 'EDIT ' + sent + ' -> ' + JSON.stringify(trace));
        }
      }
      if (g) settleGuess(g, view, answer);
    } else if (view && answer) {
      const keep = queuedTargets();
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
    const run = seqNow(() => (queue.length > 0 ? flushNow().then(() => sendOps(ops, null, g)) : sendOps(ops, null, g)));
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
      if (timer !== null) clearTimer(timer);
      timer = null;
      queue = [];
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
    applyView(keepQueued(old, fresh));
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
      refreshPeers();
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

  function sendPresence(typing) {
    if (presenceTimer !== null) return;
    presenceTimer = setTimer(() => {
      presenceTimer = null;
      if (!page.id || !synced()) return;
      const f = page.focus;
      const selection = f ? { r: keyRef(f.b, page.view), anchor: f.at, focus: f.to ?? f.at } : null;
      call('presence', { id: page.id, selection, typing }).catch(() => {});
    }, PRESENCE_MS);
  }

  async function refreshPeers() {
    if (!page.id) return;
    const id = page.id;
    try {
      const list = await call('peers', { id });
      if (page.id !== id) return;
      page.peers = Array.isArray(list) ? list : [];
      let added = false;
      const users = { ...page.users };
      for (const p of page.peers) {
        if (p?.userId && p.name) {
          users[p.userId] = p.name;
          added = true;
        }
      }
      if (added) {
        page.users = users;
        page.lookRev += 1;
      }
    } catch {
      if (page.id === id) page.peers = [];
    }
  }

  // The caches hold one account's answers; the first lookup after a switch starts them afresh.
  function sameAccount() {
    const now = account();
    if (askedFor === now) return;
    askedFor = now;
    askedPages.clear();
    askedUsers.clear();
    page.pages = {};
    page.users = {};
  }

  async function lookupPage(id) {
    sameAccount();
    if (askedPages.has(id)) return;
    askedPages.add(id);
    const asking = askedFor;
    try {
      const s = await call('summary', { id });
      // An answer of the account the window has left is not this one's.
      if (asking !== askedFor) return;
      page.pages = { ...page.pages, [id]: { title: s?.page?.title ?? '', icon: s?.page?.icon ?? null } };
      page.lookRev += 1;
    } catch {
      // A page that cannot be read keeps its "…" until asked again.
    }
  }

  async function lookupUser(id) {
    sameAccount();
    if (askedUsers.has(id)) return;
    askedUsers.add(id);
    let name;
    const asking = askedFor;
    try {
      const p = await call('person', { user: id });
      name = p?.name ? p.name : p?.username ? '@' + p.username : someone();
    } catch {
      name = someone();
    }
    if (asking !== askedFor) return;
    page.users = { ...page.users, [id]: name };
    page.lookRev += 1;
  }

  function forgetPage(id) {
    askedPages.delete(id);
  }

  const lookup = {
    page: (id) => page.pages[id] ?? null,
    user: (id) => page.users[id] ?? null,
  };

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
    refreshPeers,
    reload,
    sendPresence,
    seq,
    setFocus,
    splitOp,
    guessing,
    drawKey,
    structOp,
    textOp,
    unload,
    // For tests and the exit path: whether text is waiting or a send is out.
    busy: () => queue.length > 0 || inFlight > 0,
    richLen: (key) => richLen(richOf(page.view, key)),
  };
}
