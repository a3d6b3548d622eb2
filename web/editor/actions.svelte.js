// What the user does in a page, turned into page edits: typed text with its Markdown shortcuts,
// the menus opened by typing, the block actions (Enter, Backspace at the start, indent, types,
// inserting, deleting, moving, undo), the clipboard and links. Every action leaves a focus
// request where the caret belongs afterwards; the text elements show it after their render.
import { app } from '../app/state.svelte.js';
import { ac, callCommand, trace, traceOn } from '../app/bridge.js';
import { fail, toast } from '../app/overlays.svelte.js';
import { openPage } from '../app/nav.svelte.js';
import { msg } from '../i18n/locale.svelte.js';
import {
  page,
  toggles,
  textOp,
  structOp,
  splitOp,
  setFocus,
  keyRef,
  richOf,
  parentOf,
  siblingsOf,
  textOrder,
  inPageOrder,
  blk,
  sendPresence,
} from './store.svelte.js';
import { marksAt, plainText, textOnly, richLen, charBefore, charAfter } from '../lib/richtext.js';
import {
  blockPrefix,
  inlinePattern,
  menuTrigger,
  menuQuery,
  linkOfAnswer,
  openableLink,
  htmlHasBlocks,
} from '../lib/editor-text.js';

export const TEXT_KINDS = new Set(['p', 'h1', 'h2', 'h3', 'ul', 'ol', 'todo', 'quote', 'toggle', 'callout']);
export const LIST_KINDS = new Set(['ul', 'ol', 'todo', 'toggle']);

export function isText(b) {
  return !!b && TEXT_KINDS.has(b.t);
}

const isBlockKey = (key) => key !== 'title' && !String(key).startsWith('cell:');

// ---- Menus opened by typing -------------------------------------------------------------------------

// `hot` the highlighted choice's index, `pin` the key of the choice the user moved to.
export const menu = $state({ kind: '', key: '', at: 0, query: '', x: 0, y: 0, hot: 0, pin: '' });

export function openTextMenu(kind, key, at) {
  queueMicrotask(() =>
    requestAnimationFrame(() => {
      const sel = window.getSelection();
      let rect = null;
      if (sel && sel.rangeCount) {
        const r = sel.getRangeAt(0).cloneRange();
        r.collapse(false);
        const rects = r.getClientRects();
        rect = rects.length ? rects[rects.length - 1] : null;
        if (!rect) rect = sel.focusNode?.parentElement?.getBoundingClientRect() ?? null;
      }
      Object.assign(menu, {
        kind,
        key,
        at,
        query: '',
        hot: 0,
        pin: '',
        x: rect ? rect.left : 200,
        y: rect ? rect.bottom + 6 : 200,
      });
      // Keys typed before this frame came are already in the text: the menu opens filtered by
      // them, not on its full list.
      updateMenuQuery();
    }),
  );
}

export function closeMenu() {
  menu.kind = '';
}

export function updateMenuQuery() {
  if (!menu.kind) return;
  const f = page.focus;
  if (!f || f.b !== menu.key) return closeMenu();
  const caret = f.to ?? f.at;
  const q = menuQuery(menu.kind, menu.at, plainText(richOf(page.view, menu.key)), caret);
  if (q === null) return closeMenu();
  menu.query = q;
  menu.hot = 0;
  menu.pin = '';
}

export function eatTrigger() {
  const f = page.focus;
  const at = menu.at;
  const caret = Math.max(at + 1, f?.b === menu.key ? (f.to ?? f.at) : at + 1);
  textOp({ op: 'del', r: keyRef(menu.key), from: at, to: caret });
  setFocus(menu.key, at);
  return at;
}

export function insertEmbed(key, at, embed) {
  textOp({ op: 'insRich', r: keyRef(key), at, text: [{ e: embed }, { t: ' ' }] });
  setFocus(key, at + 2);
}

// ---- The input queue -----------------------------------------------------------------------------------

export const input = $state({ busy: 0, queue: [] });

export async function busyRun(fn) {
  input.busy += 1;
  try {
    return await fn();
  } finally {
    input.busy -= 1;
    if (input.busy === 0) await replay();
  }
}

export function flushInput() {
  if (input.busy === 0) void replay();
}

export function holdInput(item) {
  input.queue.push(item);
}

async function replay() {
  while (input.queue.length > 0 && input.busy === 0) {
    const item = input.queue.shift();
    const f = page.focus;
    if (!f) {
      input.queue.length = 0;
      return;
    }
    const from = Math.min(f.at, f.to ?? f.at);
    const to = Math.max(f.at, f.to ?? f.at);
    const key = f.b;
    switch (item.k) {
      case 'text':
        typeText(key, from, to, item.s);
        break;
      case 'enter':
        await enter(key, from, to);
        break;
      case 'tab':
        await indent(key, item.shift);
        break;
      case 'back':
      case 'del':
        await deleteFallback(key, from, to, item.k === 'back');
        break;
    }
  }
}

// Backspace or Delete without a range from the browser: a selection, else one character
// (both halves of a surrogate pair), else the block actions at the edges.
export async function deleteFallback(key, from, to, backward) {
  const text = plainText(richOf(page.view, key));
  let range;
  if (to > from) range = [from, to];
  else if (backward) {
    if (from === 0) return backspaceStart(key);
    range = charBefore(text, from);
  } else {
    if (from >= text.length) return deleteEnd(key);
    range = charAfter(text, from);
  }
  textOp({ op: 'del', r: keyRef(key), from: range[0], to: range[1] });
  setFocus(key, range[0]);
  sendPresence(true);
  if (menu.kind && menu.key === key) updateMenuQuery();
}

// ---- Typing ---------------------------------------------------------------------------------------------

export function typeText(key, from, to, text) {
  if (traceOn()) trace('TYPE ' + key + ' ' + from + '-' + to + ' ' + JSON.stringify(text) + ' busy=' + input.busy);
  const r = keyRef(key);
  if (to > from) textOp({ op: 'del', r, from, to });
  let marks;
  if (page.pending) {
    marks = { ...marksAt(richOf(page.view, key), from) };
    for (const [k, v] of Object.entries(page.pending)) {
      if (v === null) delete marks[k];
      else marks[k] = true;
    }
  }
  textOp(marks ? { op: 'ins', r, at: from, text, marks } : { op: 'ins', r, at: from, text });
  const p = from + text.length;
  setFocus(key, p);
  if (text.length === 1) shortcuts(key, p, text);
}

function shortcuts(key, p, c) {
  const T = plainText(richOf(page.view, key));
  const b = isBlockKey(key) ? blk(key) : null;
  const r = keyRef(key);
  if (c === ' ' && b?.t === 'p') {
    const m = blockPrefix(T.slice(0, p - 1));
    if (m) {
      textOp({ op: 'del', r, from: 0, to: p });
      setFocus(key, 0);
      void busyRun(async () => {
        if (m.eq) {
          const ids = await insertAfter(key, [{ t: 'equation', a: { tex: '' } }]);
          if (ids[0]) editEquation.id = ids[0];
        } else {
          await turnInto(key, m.t, m.a);
          setFocus(key, 0);
        }
      });
      return;
    }
  }
  if (c === '-' && b?.t === 'p' && T === '---') {
    void busyRun(async () => {
      textOp({ op: 'del', r, from: 0, to: 3 });
      await turnInto(key, 'divider');
      const ids = await insertAfter(key, [{ t: 'p', text: [] }]);
      if (ids[0]) setFocus(ids[0], 0);
    });
    return;
  }
  if (c === '`' && b?.t === 'p' && T === '```') {
    textOp({ op: 'del', r, from: 0, to: 3 });
    setFocus(key, 0);
    void busyRun(async () => {
      await turnInto(key, 'code');
      setFocus(key, 0);
    });
    return;
  }
  if (['*', '_', '`', '~'].includes(c)) {
    const m = inlinePattern(T.slice(0, p));
    if (m) {
      textOp({ op: 'del', r, from: p - m.d, to: p });
      textOp({ op: 'del', r, from: m.l, to: m.l + m.d });
      textOp({ op: 'mark', r, from: m.l, to: m.l + m.n, k: m.k, v: true });
      setFocus(key, m.l + m.n);
      page.pending = { [m.k]: null };
      return;
    }
  }
  const trig = menuTrigger(c, p >= 2 ? T[p - 2] : undefined, undefined, p, key === 'title');
  // Cells take the inline objects only: the catalogue's blocks need a block to stand beside.
  if (trig && !(trig.kind === 'slash' && String(key).startsWith('cell:'))) openTextMenu(trig.kind, key, trig.at);
  else if (menu.kind && menu.key === key) updateMenuQuery();
}

// Toggles a mark over the selection, or for the next typed text at a caret.
export function toggleMarkAt(key, from, to, k) {
  if (to <= from) {
    const pending = { ...(page.pending ?? {}) };
    const cur = k in pending ? pending[k] === true : k in marksAt(richOf(page.view, key), from);
    pending[k] = cur ? null : true;
    page.pending = pending;
    return;
  }
  textOp({ op: 'toggleMark', r: keyRef(key), from, to, k });
  setFocus(key, from, to);
}

export function promptLink(key, from, to) {
  app.dialog = {
    k: 'prompt',
    title: msg('bed_link'),
    label: 'https://',
    value: '',
    ok: msg('ok'),
    run: (answer) => {
      textOp({ op: 'mark', r: keyRef(key), from, to, k: 'link', v: linkOfAnswer(answer) });
      setFocus(key, to);
    },
  };
}

// ---- Block actions --------------------------------------------------------------------------------------

export const editEquation = $state({ id: '' });

function result(answer, i) {
  return answer?.results?.[i];
}

export async function enter(key, from, to) {
  const view = page.view;
  if (!view) return;
  if (key === 'title') {
    const len = richLen(view.title);
    const moved = richOf(view, 'title');
    const tail = [];
    // The title's text after the caret becomes the first paragraph.
    let at = 0;
    for (const seg of moved) {
      const l = 'e' in seg ? 1 : seg.t.length;
      if (at + l > to) {
        if ('e' in seg) tail.push(seg);
        else tail.push({ ...seg, t: seg.t.slice(Math.max(0, to - at)) });
      }
      at += l;
    }
    if (from < len) textOp({ op: 'del', r: { t: 'title' }, from, to: len });
    await structOp([{ op: 'new', spec: { t: 'p', text: tail }, parent: null, after: null }], focusNew);
    return;
  }
  if (!isBlockKey(key)) return;
  const b = blk(key);
  if (!b) return;
  const len = richLen(b.text);
  const all = to > from && from === 0 && to >= len;
  if (to > from) textOp({ op: 'del', r: { b: key }, from, to });
  const empty = len === 0 || all;
  if (empty && TEXT_KINDS.has(b.t) && b.t !== 'p' && !(b.k?.length > 0)) {
    const parent = parentOf(page.view, key);
    if (parent && LIST_KINDS.has(blk(parent)?.t)) {
      await structOp([{ op: 'outdent', b: key }]);
    } else {
      await structOp([
        { op: 'type', b: key, t: 'p' },
        { op: 'attr', b: key, k: 'checked', v: null },
        { op: 'attr', b: key, k: 'toggle', v: null },
      ]);
    }
    setFocus(key, 0);
    return;
  }
  const toggle = b.t === 'toggle' || b.a?.toggle === true;
  if (toggle && !toggles.has(key) && b.k?.length > 0 && from >= richLen(blk(key)?.text)) {
    await structOp(
      [{ op: 'new', spec: { t: b.t === 'toggle' ? 'toggle' : 'p', text: [] }, parent: parentOf(page.view, key), after: key }],
      focusNew,
    );
    return;
  }
  if (toggle) toggles.add(key);
  await splitOp(key, from);
}

// The caret at the start of the first block a "new" created, asked for with the answer that
// draws it.
function focusNew(answer) {
  const ids = result(answer, 0);
  if (Array.isArray(ids) && ids[0]) setFocus(ids[0], 0);
}

export async function backspaceStart(key) {
  if (!isBlockKey(key)) return;
  const view = page.view;
  const b = blk(key);
  if (!b || !view) return;
  if (TEXT_KINDS.has(b.t) && b.t !== 'p') {
    await structOp([
      { op: 'type', b: key, t: 'p' },
      { op: 'attr', b: key, k: 'toggle', v: null },
    ]);
    setFocus(key, 0);
    return;
  }
  const parent = parentOf(view, key);
  if (parent && LIST_KINDS.has(blk(parent)?.t)) {
    const kids = blk(parent).k ?? [];
    if (kids[kids.length - 1] === key) {
      await structOp([{ op: 'outdent', b: key }]);
      setFocus(key, 0);
      return;
    }
  }
  const sibs = siblingsOf(view, key);
  const i = sibs.indexOf(key);
  const prev = i > 0 ? blk(sibs[i - 1]) : null;
  const order = textOrder(view);
  const at = order.indexOf(key);
  if (prev && !TEXT_KINDS.has(prev.t) && prev.t !== 'code' && prev.t !== 'raw') {
    if (richLen(b.text) === 0) {
      const before = at > 0 ? order[at - 1] : null;
      await structOp([{ op: 'delete', ids: [key] }]);
      if (before) setFocus(before, richLen(richOf(page.view, before)));
    } else {
      page.selected = [prev.id];
      /** @type {HTMLElement|null} */ (document.activeElement)?.blur?.();
    }
    return;
  }
  if (at <= 0) {
    if (richLen(b.text) === 0 && view.roots.length > 1) await structOp([{ op: 'delete', ids: [key] }]);
    setFocus('title', richLen(page.view?.title));
    return;
  }
  const prevText = order[at - 1];
  const prevLen = richLen(richOf(view, prevText));
  const answer = await structOp([{ op: 'merge', b: key }]);
  const res = result(answer, 0);
  if (res && res.r && typeof res.r.b === 'string') setFocus(res.r.b, res.at ?? 0);
  else if (answer) setFocus(prevText, prevLen);
}

export async function deleteEnd(key) {
  if (!isBlockKey(key)) return;
  const order = textOrder(page.view);
  const next = order[order.indexOf(key) + 1];
  if (!next) return;
  const end = richLen(richOf(page.view, key));
  await structOp([{ op: 'merge', b: next }]);
  setFocus(key, end);
}

export async function indent(key, shift) {
  if (!isBlockKey(key)) return;
  const f = page.focus;
  await structOp([{ op: shift ? 'outdent' : 'indent', b: key }]);
  if (f && f.b === key) setFocus(key, f.at, f.to);
}

export async function turnInto(id, type, attrs) {
  const b = blk(id);
  const ops = [{ op: 'type', b: id, t: type }];
  if (type === 'todo' && !(b?.a && 'checked' in b.a) && !(attrs && 'checked' in attrs)) {
    ops.push({ op: 'attr', b: id, k: 'checked', v: false });
  }
  if (b?.a && 'toggle' in b.a && !(attrs && 'toggle' in attrs)) ops.push({ op: 'attr', b: id, k: 'toggle', v: null });
  for (const [k, v] of Object.entries(attrs ?? {})) ops.push({ op: 'attr', b: id, k, v });
  return structOp(ops);
}

export function setAttr(id, k, v) {
  return structOp([{ op: 'attr', b: id, k, v }]);
}

export async function insertAfter(id, specs, parent) {
  const p = parent === undefined ? (id ? parentOf(page.view, id) : null) : parent;
  const answer = await structOp([{ op: 'new', specs, parent: p, after: id ?? null }]);
  const ids = result(answer, 0);
  return Array.isArray(ids) ? ids : [];
}

// Blocks put in at a block: an empty paragraph (no children) is where the user wanted them, so
// they take its place; after any other block they follow it. The new ids.
async function insertOver(key, specs) {
  const b = blk(key);
  if (b && b.t === 'p' && richLen(b.text) === 0 && !(b.k?.length > 0)) {
    const answer = await structOp([
      { op: 'new', specs, parent: parentOf(page.view, key), after: key },
      { op: 'delete', ids: [key] },
    ]);
    const ids = result(answer, 0);
    return Array.isArray(ids) ? ids : [];
  }
  return insertAfter(key, specs);
}

export async function replaceOrInsert(key, spec) {
  if (key === 'title' || !blk(key)) {
    const ids = await insertAfter(null, [spec], null);
    return ids[0] ?? null;
  }
  const ids = await insertOver(key, [spec]);
  return ids[0] ?? null;
}

export async function deleteBlocks(ids) {
  if (!ids.length) return;
  const order = textOrder(page.view);
  const firstText = order.findIndex((id) => ids.includes(id));
  await structOp([{ op: 'delete', ids }]);
  page.selected = [];
  const now = textOrder(page.view);
  let target = null;
  if (firstText >= 0) {
    const gone = new Set(ids);
    for (let i = firstText - 1; i >= 0; i--) {
      if (!gone.has(order[i]) && now.includes(order[i])) {
        target = order[i];
        break;
      }
    }
  }
  target ??= now[0] ?? null;
  if (target) setFocus(target, richLen(richOf(page.view, target)));
}

export async function duplicate(list) {
  const ids = inPageOrder(page.view, list);
  if (!ids.length) return;
  const copies = await insertAfter(ids[ids.length - 1], specs(ids));
  page.selected = copies;
}

export async function moveBy(list, dir) {
  const ids = inPageOrder(page.view, list);
  if (!ids.length) return;
  const sibs = siblingsOf(page.view, ids[0]);
  const first = sibs.indexOf(ids[0]);
  const last = sibs.indexOf(ids[ids.length - 1]);
  let pred;
  if (dir < 0) {
    if (first <= 0) return;
    pred = first >= 2 ? sibs[first - 2] : null;
  } else {
    if (last >= sibs.length - 1) return;
    pred = sibs[last + 1];
  }
  const parent = parentOf(page.view, ids[0]);
  const f = page.focus;
  const ops = [];
  let after = pred;
  for (const id of ids) {
    ops.push({ op: 'move', b: id, parent, after });
    after = id;
  }
  await structOp(ops);
  if (f) setFocus(f.b, f.at, f.to);
}

export async function moveTo(ids, parent, after) {
  if (ids.includes(parent)) return;
  const ops = [];
  let a = after;
  for (const id of ids) {
    ops.push({ op: 'move', b: id, parent, after: a });
    a = id;
  }
  await structOp(ops);
}

export async function undo(redo = false) {
  const f = page.focus;
  await structOp([{ op: redo ? 'redo' : 'undo' }]);
  if (!f) return;
  const exists = f.b === 'title' || String(f.b).startsWith('cell:') || !!blk(f.b);
  if (exists) setFocus(f.b, Math.min(f.at, richLen(richOf(page.view, f.b))));
}

export function toggleTodo(id) {
  const b = blk(id);
  if (b?.t !== 'todo') return;
  return setAttr(id, 'checked', b.a?.checked !== true);
}

export function moveVertical(key, down) {
  const order = ['title', ...textOrder(page.view)];
  const i = order.indexOf(key);
  if (i < 0) return null;
  return order[i + (down ? 1 : -1)] ?? null;
}

// The caret leaves a block that holds it (a code block, a finished equation) for the paragraph
// after it: the next sibling when that is a text block, else a new empty paragraph put there,
// so that the keys that follow have somewhere to go.
export function leaveBlock(id) {
  return busyRun(async () => {
    const sibs = siblingsOf(page.view, id);
    const next = blk(sibs[sibs.indexOf(id) + 1]);
    if (next && isText(next)) return setFocus(next.id, 0);
    const ids = await insertAfter(id, [{ t: 'p', text: [] }]);
    if (ids[0]) setFocus(ids[0], 0);
  });
}

// The first cell of a table, for the caret after the table is made.
export function firstCellKey(id) {
  const t = blk(id);
  const row = t?.k?.[0];
  const col = t?.cols?.[0]?.id;
  return row && col ? 'cell:' + row + ':' + col : null;
}

// ---- Block specs and the clipboard -----------------------------------------------------------------------

export function specs(ids) {
  const out = [];
  const view = page.view;
  const one = (id) => {
    const b = view?.blocks?.[id];
    if (!b) return null;
    const s = { t: b.t };
    if (Array.isArray(b.text)) s.text = b.text;
    if (b.a && Object.keys(b.a).length) s.a = b.a;
    if (b.c && b.c !== 'default') s.c = b.c;
    const kids = (b.k ?? []).map(one).filter(Boolean);
    if (kids.length) s.kids = kids;
    if (b.t === 'table') s.cols = (b.cols ?? []).map((c) => (typeof c.w === 'number' ? c.w : null));
    if (b.t === 'row') {
      const parent = view.blocks[parentOf(view, id)];
      s.cells = (parent?.cols ?? []).map((c) => b.cells?.[c.id] ?? []);
    }
    return s;
  };
  for (const id of ids) {
    const s = one(id);
    if (s) out.push(s);
  }
  return out;
}

export function blockText(rich) {
  return textOnly(rich);
}

export function blocksToClipboard(list, transfer) {
  const ids = inPageOrder(page.view, list);
  transfer.setData('application/x-vellnote-blocks', JSON.stringify(specs(ids)));
  transfer.setData('text/plain', ids.map((id) => textOnly(blk(id)?.text ?? [])).join('\n'));
}

export async function pasteInto(key, from, to, transfer) {
  const files = [...(transfer.files ?? [])];
  if (files.length && key !== 'title') return insertFiles(key, files);
  const blocksJson = transfer.getData('application/x-vellnote-blocks');
  if (blocksJson && isBlockKey(key)) {
    try {
      const parsed = JSON.parse(blocksJson);
      if (Array.isArray(parsed)) {
        if (to > from) textOp({ op: 'del', r: keyRef(key), from, to });
        const ids = await insertOver(key, parsed);
        const last = ids[ids.length - 1];
        if (last) setFocus(last, richLen(richOf(page.view, last)));
        return;
      }
    } catch {
      // Not ours after all: pasted as text below.
    }
  }
  let text = transfer.getData('text/plain') ?? '';
  const html = transfer.getData('text/html') ?? '';
  if (key === 'title' || !isBlockKey(key) || (!text.includes('\n') && !htmlHasBlocks(html))) {
    if (key === 'title') text = text.replace(/\s*\n\s*/g, ' ');
    const trimmed = text.trim();
    if (to > from && /^https?:\/\/\S+$/.test(trimmed)) {
      textOp({ op: 'mark', r: keyRef(key), from, to, k: 'link', v: trimmed });
      setFocus(key, to);
      return;
    }
    if (text) typeText(key, from, to, text);
    return;
  }
  let got;
  try {
    got = await ac('paste_blocks', { html: html || null, text });
  } catch {
    typeText(key, from, to, text);
    return;
  }
  if (!Array.isArray(got) || !got.length) return;
  if (to > from) textOp({ op: 'del', r: keyRef(key), from, to });
  const ids = await insertOver(key, got);
  const last = ids[ids.length - 1];
  if (last) setFocus(last, richLen(richOf(page.view, last)));
}

// ---- Attachments ------------------------------------------------------------------------------------------

export function attachmentSpec(att) {
  const mime = String(att?.mime ?? '');
  const t = mime.startsWith('image/') ? 'image' : mime.startsWith('audio/') ? 'audio' : 'file';
  return { t, a: { att: att.id } };
}

// Bytes go to the back end as the request body, never as a list of numbers; the other
// arguments travel in the query.
export async function sendBytes(command, args, bytes) {
  const query = new URLSearchParams();
  query.set('bytes', '');
  for (const [k, v] of Object.entries({ account: app.acct, ...args })) {
    if (v !== null && v !== undefined) query.set(k, String(v));
  }
  const response = await fetch('ipc://localhost/' + encodeURIComponent(command) + '?' + query, {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream' },
    body: bytes,
  });
  const text = await response.text();
  const value = text === '' ? null : JSON.parse(text);
  if (!response.ok) throw typeof value === 'string' ? { code: 'error', message: value } : value;
  return value;
}

async function placeSpecs(key, list) {
  if (!list.length) return;
  page.selected = [];
  if (key && isBlockKey(key) && blk(key)) {
    await insertOver(key, list);
    return;
  }
  const roots = page.view?.roots ?? [];
  await insertAfter(roots[roots.length - 1] ?? null, list, null);
}

export async function insertFiles(key, files) {
  const list = [];
  for (const file of files) {
    try {
      const bytes = await file.arrayBuffer();
      const att = await sendBytes('add_attachment', { page: page.id, name: file.name, mime: file.type || null }, bytes);
      list.push(attachmentSpec(att));
    } catch (error) {
      fail(error);
    }
  }
  await placeSpecs(key, list);
}

export async function insertPaths(key, paths) {
  const list = [];
  for (const path of paths) {
    try {
      const att = await ac('add_attachment', { page: page.id, path, data: null, name: null, mime: null });
      list.push(attachmentSpec(att));
    } catch (error) {
      fail(error);
    }
  }
  await placeSpecs(key, list);
}

// ---- File pickers -------------------------------------------------------------------------------------

// The desktop's file dialog; it belongs to the window, not to an account.
export async function pickOpen(req) {
  const list = await callCommand('pick_paths', { req: { kind: 'open', ...req } });
  return Array.isArray(list) ? list : [];
}

export async function pickFolder(req) {
  const list = await callCommand('pick_paths', { req: { kind: 'folder', ...req } });
  return Array.isArray(list) && list[0] ? list[0] : null;
}

export async function pickSave(req) {
  const list = await callCommand('pick_paths', { req: { kind: 'save', ...req } });
  return Array.isArray(list) && list[0] ? list[0] : null;
}

// ---- Links and page mentions ------------------------------------------------------------------------------

async function openUrl(url) {
  try {
    await ac('open_link', { url });
  } catch (error) {
    fail(error);
  }
}

// Links of the schemes the back end opens go straight to it; any other asks first.
export function openLink(url) {
  if (openableLink(url)) return openUrl(url);
  app.dialog = { k: 'confirm', title: url, text: '', ok: msg('open'), run: () => openUrl(url) };
}

export function openLinkOrPage(event) {
  const el = event.target instanceof Element ? event.target.closest('[data-page],[data-href]') : null;
  if (!el) return false;
  if (el.hasAttribute('data-page')) {
    openPage(el.getAttribute('data-page'));
    event.preventDefault();
    return true;
  }
  const editable = el.closest('[contenteditable="true"]');
  const inert = el.closest('[contenteditable="false"]');
  if (event.ctrlKey || event.metaKey || !editable || (inert && editable.contains(inert))) {
    openLink(el.getAttribute('data-href'));
    event.preventDefault();
    return true;
  }
  return false;
}

export function copiedToast() {
  toast(msg('n9_copied'));
}

// ---- Dragging blocks ------------------------------------------------------------------------------------

export const drag = $state({ ids: [], over: '', zone: '' });

const INSIDE = new Set(['toggle', 'callout', 'quote', 'ul', 'ol', 'todo']);

export function dragStart(e, id, el) {
  const ids = page.selected.includes(id) ? (page.view?.roots ?? []).filter((r) => page.selected.includes(r)) : [id];
  drag.ids = ids.length ? ids : [id];
  e.dataTransfer.setData('application/x-vellnote-block', drag.ids.join(','));
  e.dataTransfer.effectAllowed = 'move';
  if (el) e.dataTransfer.setDragImage(el, 20, 14);
}

export function dragEnd() {
  drag.ids = [];
  drag.over = '';
  drag.zone = '';
}

export function dragOver(e, id) {
  const files = [...(e.dataTransfer?.types ?? [])].includes('Files');
  if (!files && drag.ids.length === 0) return;
  if (drag.ids.includes(id)) return;
  e.preventDefault();
  e.stopPropagation();
  const el = e.currentTarget;
  const box = el.getBoundingClientRect();
  const y = e.clientY - box.top;
  let zone = y < Math.min(box.height / 2, 18) ? 'before' : 'after';
  const b = blk(id);
  if (!files && INSIDE.has(b?.t) && y > 18 && box.bottom - e.clientY > 8 && e.clientX - box.left > 60) zone = 'inside';
  e.dataTransfer.dropEffect = files ? 'copy' : 'move';
  drag.over = id;
  drag.zone = zone;
}

export async function dropOn(e, id) {
  const zone = drag.zone;
  const ids = drag.ids;
  const files = [...(e.dataTransfer?.files ?? [])];
  if (!files.length && !ids.length) return;
  e.preventDefault();
  e.stopPropagation();
  dragEnd();
  const view = page.view;
  const parent = parentOf(view, id);
  const sibs = siblingsOf(view, id);
  if (files.length) {
    if (zone === 'before') {
      const i = sibs.indexOf(id);
      const list = [];
      for (const f of files) {
        try {
          list.push(attachmentSpec(await sendBytes('add_attachment', { page: page.id, name: f.name, mime: f.type || null }, await f.arrayBuffer())));
        } catch (error) {
          fail(error);
        }
      }
      if (list.length) await insertAfter(i > 0 ? sibs[i - 1] : null, list, parent);
    } else await insertFiles(id, files);
    return;
  }
  if (zone === 'inside') {
    const kids = (blk(id)?.k ?? []).filter((k) => !ids.includes(k));
    await moveTo(ids, id, kids[kids.length - 1] ?? null);
  } else if (zone === 'after') {
    await moveTo(ids, parent, id);
  } else {
    let i = sibs.indexOf(id) - 1;
    while (i >= 0 && ids.includes(sibs[i])) i--;
    await moveTo(ids, parent, i >= 0 ? sibs[i] : null);
  }
}
