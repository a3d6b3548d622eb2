// The page's pure operations: text keys and the targets they name, the tree and its reading
// order, one text operation applied to a view, what a page answer keeps of the view shown, the
// references to look up, and a split drawn before its answer. Nothing here holds state: the
// store (page-store.js) calls these on the view it holds.
import {
  insertText,
  insertSegs,
  deleteRange,
  setMark,
  toggleMark,
  richLen,
  isEmbed,
  splitAt,
  MARK_KEYS,
} from './richtext.js';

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
