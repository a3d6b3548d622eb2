// The page tree's pure logic: which child lists a refresh reloads, what revealing
// a page opens, and where a dragged page lands.

import { pkey, parsePkey } from './bridge.js';

// The reference under which a page's own children are listed.
export function childRef(item) {
  return { t: item.isDb ? 'db' : 'page', id: item.id };
}

// The child lists a sidebar refresh loads: every space's top level, and again every list
// that was loaded before, so that expanded rows keep showing fresh children.
export function sidebarKeys(spaces, kids) {
  const keys = new Set();
  for (const s of spaces ?? []) keys.add(`space:${s.id}`);
  for (const k of Object.keys(kids ?? {})) keys.add(k);
  return [...keys];
}

// Revealing a page: the ancestors from `path_of` (outermost first, the page itself possibly
// last) that get opened, and, among them, those whose child lists still have to be loaded.
export function revealSteps(path, id, kids) {
  const open = [];
  const load = [];
  for (const entry of path ?? []) {
    if (!entry || entry.id === id) continue;
    open.push(entry.id);
    const ref = childRef(entry);
    if (!(pkey(ref) in (kids ?? {}))) load.push(ref);
  }
  return { open, load };
}

// Walks `revealSteps` in order, awaiting each missing list before the next (a deeper list can
// only be asked for once the row above it exists), and answers the new open marks. The caller
// writes them in one go, so a failure half way leaves the tree as it was.
export async function revealInTreeWith(id, { pathOf, kids, loadKids }) {
  const path = await pathOf(id);
  const { open, load } = revealSteps(path, id, kids());
  for (const ref of load) if (!(pkey(ref) in kids())) await loadKids(ref);
  return Object.fromEntries(open.map((oid) => [oid, true]));
}

// The drop zone from the pointer's height inside a row.
export function dropZone(offsetY, height) {
  const f = height > 0 ? offsetY / height : 0.5;
  if (f < 0.28) return 'before';
  if (f > 0.72) return 'after';
  return 'inside';
}

// Where a drop on `row` (a page item in the list `siblings` under `parent`) puts the page
// `dragged`: the new parent, the sibling to follow (null for the first place), whether to go
// to the end of the parent's list instead, and the row to expand afterwards.
export function dropMove(zone, row, parent, siblings, dragged) {
  if (zone === 'inside') {
    return { parent: childRef(row), after: null, atEnd: true, expand: row.id };
  }
  if (zone === 'after') return { parent, after: row.id, atEnd: false, expand: null };
  // "before": after the nearest previous sibling; the dragged page itself is no anchor, since
  // placing a page after itself would leave it where it was.
  const list = siblings ?? [];
  let i = list.findIndex((s) => s.id === row.id) - 1;
  while (i >= 0 && list[i].id === dragged) i--;
  return { parent, after: i >= 0 ? list[i].id : null, atEnd: false, expand: null };
}

// The sibling an "at the end" move follows: the last entry other than the dragged page.
export function lastOtherThan(list, dragged) {
  for (let i = (list ?? []).length - 1; i >= 0; i--) if (list[i].id !== dragged) return list[i].id;
  return null;
}

// Indents of a row and of the "no pages inside" line, in pixels.
export function rowIndent(depth) {
  return 4 + 16 * depth;
}

export function emptyIndent(depth) {
  return 30 + 16 * (depth + 1);
}

// The letter on a team space's tile: the first character of its name, "?" without one.
export function spaceLetter(name) {
  const t = String(name ?? '').trim();
  return t ? Array.from(t)[0].toUpperCase() : '?';
}

// The next or previous tree row from `current` among `rows` (document order), or null.
export function neighbourRow(rows, current, dir) {
  const i = rows.indexOf(current);
  if (i < 0) return null;
  return rows[i + dir] ?? null;
}

// The emoji of a page item: lists carry it as text, page records as a record with `emoji`.
export function iconEmoji(icon) {
  if (typeof icon === 'string') return icon || null;
  return typeof icon?.emoji === 'string' && icon.emoji ? icon.emoji : null;
}

// The attachment of a page item's picture icon: lists carry it as `iconAtt`, page records as
// a record with `att`.
export function iconPicture(item) {
  const att = item?.iconAtt ?? item?.icon?.att;
  return typeof att === 'string' && att ? att : null;
}

// What a tree row draws as its icon: a notebook its tile, unless it has no colour of its own
// chosen and its icon is a picture; a page its emoji, else its picture, else its sticky colour,
// else the table or document icon. `pref` is the notebook's colour preference, if any.
export function rowIcon(item, { notebook = false, pref = null, sticky = null } = {}) {
  const emoji = iconEmoji(item?.icon);
  const picture = emoji ? null : iconPicture(item);
  if (notebook && (pref || !picture)) return { k: 'tile' };
  if (emoji) return { k: 'emoji', emoji };
  if (picture) return { k: 'picture', att: picture };
  if (sticky) return { k: 'sticky', color: sticky };
  return { k: 'icon', name: item?.isDb ? 'table' : 'document' };
}

// Whether a page row shows its expand arrow.
export function hasChildren(item, loaded) {
  return !!item.hasChildren || (item.childCount ?? 0) > 0 || (loaded?.length ?? 0) > 0;
}

// The notebook look a "Color and icon" choice saves: a colour keeps the preference's icon
// ("notebook" without one); an icon keeps the preference's colour, else the look's, else green.
// `icons` is the table of notebook icons (key, icon, emoji).
export function notebookChoice(pref, look, pick, icons) {
  const c = pick.color ?? pref?.c ?? look?.color ?? 'green';
  const i = pick.icon ?? pref?.i ?? 'notebook';
  const entry = icons.find((n) => n.key === i) ?? icons[0];
  return { c, i, emoji: entry.emoji };
}

// The parent of a page made without one: the shown page when the setting `newInCurrent` is
// on, else the personal space (an empty id while none is known).
export function defaultParent(route, settings, personalId) {
  if (route?.k === 'page' && settings?.newInCurrent === true) return { t: 'page', id: route.id };
  return { t: 'space', id: personalId ?? '' };
}

// Whether two answer values are the same JSON: records compared member by member, lists item
// by item.
export function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (!Object.hasOwn(b, k) || !sameJson(a[k], b[k])) return false;
  return true;
}

// A fresh list answer that keeps the old record of every item that did not change, and the old
// list itself when nothing changed: the rows of unchanged pages then render nothing again.
export function shareItems(old, fresh) {
  if (!Array.isArray(fresh)) return [];
  if (!Array.isArray(old) || old.length === 0) return fresh;
  const byId = new Map();
  for (const item of old) if (item && item.id !== undefined) byId.set(item.id, item);
  let same = old.length === fresh.length;
  const out = fresh.map((item, i) => {
    const prev = item ? byId.get(item.id) : undefined;
    const kept = prev !== undefined && sameJson(prev, item) ? prev : item;
    if (kept !== old[i]) same = false;
    return kept;
  });
  return same ? old : out;
}

// `shareItems` for a list `old` that was built from the answer `raw` (the same items in the same
// order, each either the record of `raw` or one kept from before): the comparisons read `raw`,
// plain records, and `old` only for the items kept, so a list held in reactive state is not read
// through its proxies item by item.
export function shareItemsFrom(old, raw, fresh) {
  if (!Array.isArray(fresh)) return [];
  if (!Array.isArray(old) || !Array.isArray(raw) || old.length !== raw.length) return shareItems(old, fresh);
  if (raw.length === 0) return fresh;
  const at = new Map();
  raw.forEach((item, i) => {
    if (item && item.id !== undefined) at.set(item.id, i);
  });
  let same = raw.length === fresh.length;
  // The index in `raw` of each fresh item that did not change, -1 for one that did.
  const from = fresh.map((item, i) => {
    const j = item ? at.get(item.id) : undefined;
    if (j === undefined || !sameJson(raw[j], item)) {
      same = false;
      return -1;
    }
    if (j !== i) same = false;
    return j;
  });
  return same ? old : fresh.map((item, i) => (from[i] < 0 ? item : old[from[i]]));
}

// A fresh record that stays the old one when it is the same JSON.
export function shareValue(old, fresh) {
  return sameJson(old, fresh) ? old : fresh;
}

// Long child lists are drawn a step at a time as they scroll into view: a notebook of ten
// thousand pages opens with its first rows at once. A step is somewhat more than the tallest
// sidebar shows (rows of about 36 px); the next one follows as soon as the list's end comes
// within 600 px of the view, so a taller view grows it at once. Every row drawn past the view
// is time before the opening's first paint: 150 rows cost some 60-100 ms more than 50.
export const TREE_STEP = 50;

// How many of a list's `items` a list drawing `limit` rows shows: at least the limit (all when
// fewer), and always far enough to include the page `currentId` (a revealed page).
export function shownCount(items, limit, currentId) {
  const n = items?.length ?? 0;
  let count = Math.min(n, limit);
  if (currentId && count < n) {
    for (let i = count; i < n; i++) {
      if (items[i]?.id === currentId) {
        count = i + 1;
        break;
      }
    }
  }
  return count;
}

// The tree's list loading over a state record (`acct`, `spaces`, `favorites`, `tags`, `prefs`,
// `sticky`, `kids`, `open`, `treeBump`), a per-account command function `call` and the
// latest-wins `requests` (lib/latest.js). A list answer is written only while its request is
// the newest of its list and the account is still the one it was asked for. `knownSpaces()`
// names the spaces known before `spaces` answers (the account's personal one): the first
// refresh asks for their top levels at once instead of a round trip later. `callText`, when
// given, is `call` answering the result's JSON text: child lists then come as text, and an
// answer equal to the one last written is not read at all. `callSince(name, args, since)`,
// when given, is `callText` naming the answer held by its tag and resolving with { tag, text },
// `text` null when the answer is the held one again: an unchanged list then does not even
// travel, and is written as its held text would be.
export function makeTreeLoader(
  state,
  { call, callText = null, callSince = null, requests, warn = console.warn, knownSpaces = () => [] },
) {
  const orEmpty = (promise, empty) => promise.then((v) => v ?? empty, () => empty);

  // The answer last written for each child list, as it came (plain records, not the state's
  // reactive ones, and its text when it came as text, with the tag that names that text to
  // `callSince`), with the list the state held after that write. The next answer is compared with it: an unchanged list, a refresh's usual case, then
  // costs no read of the state at all.
  const written = new Map();

  // Writes one child list's answer under its key: only a list that changed is written, alone,
  // so only the rows that show it render again.
  function storeList(key, fresh, text, tag) {
    const old = state.kids[key];
    const last = written.get(key);
    const known = last !== undefined && last.list === old;
    if (known && sameJson(last.raw, fresh)) {
      // The same answer: its text, when it came as one, now stands for it.
      if (text !== undefined) {
        last.text = text;
        last.tag = tag;
      }
      return;
    }
    const list = known ? shareItemsFrom(old, last.raw, fresh) : shareItems(old, fresh);
    if (list !== old || !(key in state.kids)) state.kids[key] = list;
    written.set(key, { list: state.kids[key], raw: fresh, text, tag });
  }

  // One child list's answer: `{ text, tag }` through `callSince`, `{ text }` through `callText`,
  // else `{ value }`. Rejects as the command does.
  function askList(ref) {
    const args = { parent: { t: ref.t, id: ref.id } };
    if (callSince) {
      // The tag and its text as they are now: a write while the call runs does not change what
      // "unchanged" refers to.
      const last = written.get(pkey(ref));
      const since = last?.tag ? last.tag : '';
      const held = since ? last.text : undefined;
      return callSince('children', args, since).then(({ tag, text }) => {
        if (text !== null && text !== undefined) return { text, tag };
        if (held === undefined) throw new Error('children: unchanged answer without one held');
        return { text: held, tag };
      });
    }
    if (callText) return callText('children', args).then((text) => ({ text }));
    return call('children', args).then((value) => ({ value }));
  }

  // Writes an answer of `askList`. A text equal to the last one written under the key, while the
  // state still holds the list made from it, is the same list: nothing is read or written.
  // Otherwise the text is read as the bridge reads an answer; a text that does not read throws.
  function storeAnswer(key, answer) {
    if (answer.text === undefined) {
      storeList(key, Array.isArray(answer.value) ? answer.value : []);
      return;
    }
    const last = written.get(key);
    if (last !== undefined && last.text === answer.text && last.list === state.kids[key]) {
      last.tag = answer.tag;
      return;
    }
    const value = answer.text === '' ? null : JSON.parse(answer.text);
    storeList(key, Array.isArray(value) ? value : [], answer.text, answer.tag);
  }

  async function loadKids(ref) {
    const key = pkey(ref);
    const acct = state.acct;
    const current = requests.begin(key);
    let answer;
    try {
      answer = await askList(ref);
    } catch (error) {
      warn('children', key, error);
      return;
    }
    if (!current() || acct !== state.acct) return;
    try {
      storeAnswer(key, answer);
    } catch (error) {
      warn('children', key, error);
    }
  }

  async function refreshSidebar() {
    const acct = state.acct;
    if (!acct) return;
    const current = requests.begin('sidebar');
    // The child lists already loaded are asked for at once, beside the five lists: only the
    // top levels of spaces that were not known yet have to wait for `spaces`. Each list takes
    // its own ticket too: one loaded alone while this refresh runs is newer.
    const asked = new Map();
    const ask = (k) => {
      if (!asked.has(k)) {
        const ticket = requests.begin(k);
        asked.set(k, { ticket, answer: orEmpty(askList(parsePkey(k)), { value: [] }) });
      }
      return asked.get(k);
    };
    for (const k of Object.keys(state.kids)) ask(k);
    for (const id of knownSpaces() ?? []) if (id) ask(`space:${id}`);
    const [spaces, favorites, tags, prefs, sticky] = await Promise.all([
      orEmpty(call('spaces', {}), []),
      orEmpty(call('favorites', {}), []),
      orEmpty(call('tags', {}), []),
      orEmpty(call('user_prefs', {}), {}),
      orEmpty(call('sticky_info', {}), {}),
    ]);
    if (!current() || acct !== state.acct) return;
    state.spaces = shareItems(state.spaces, spaces);
    state.favorites = shareItems(state.favorites, favorites);
    state.tags = shareItems(state.tags, tags);
    state.prefs = shareValue(state.prefs, prefs);
    state.sticky = shareValue(state.sticky, { root: sticky.root ?? null, colors: sticky.colors ?? {} });

    const keys = sidebarKeys(spaces, state.kids);
    const lists = keys.map(ask);
    const answers = await Promise.all(lists.map((l) => l.answer));
    if (!current() || acct !== state.acct) return;
    // A list loaded alone while this refresh ran (a row expanded meanwhile) is newer than the
    // refresh's answer and stays; lists the refresh did not ask for stay as they are. A text
    // that does not read counts as a failed list: empty.
    const store = (k, answer) => {
      try {
        storeAnswer(k, answer);
      } catch {
        storeList(k, []);
      }
    };
    keys.forEach((k, i) => {
      if (lists[i].ticket()) store(k, answers[i]);
      else if (!(k in state.kids)) store(k, answers[i]);
    });
    state.treeBump += 1;
  }

  async function revealInTree(id) {
    try {
      const marks = await revealInTreeWith(id, {
        pathOf: (pid) => call('path_of', { id: pid }),
        kids: () => state.kids,
        loadKids,
      });
      state.open = { ...state.open, ...marks };
    } catch (error) {
      warn('path_of', id, error);
    }
  }

  async function toggleOpen(item, flag) {
    const next = flag ?? !state.open[item.id];
    if (next) await loadKids(childRef(item));
    state.open = { ...state.open, [item.id]: next };
  }

  return { loadKids, refreshSidebar, revealInTree, toggleOpen };
}
