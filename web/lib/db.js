// What the database screens share: the type tables, which columns a view shows, cell texts and
// number formats, reading numbers as typed, and the records the views send back (column
// entries, drop places, the values that put a row into a group). Everything here is plain and
// takes the locale and the message lookup from its caller.
import { intlTag } from './formats.js';

export const propTypes = [
  'text', 'number', 'select', 'multi_select', 'date', 'person', 'checkbox', 'url', 'email', 'phone',
  'relation', 'rollup', 'formula', 'created_time', 'created_by', 'edited_time', 'edited_by', 'unique_id',
];

const PROP_ICONS = {
  title: 'text_t', text: 'text_align_left', number: 'data_bar_vertical', select: 'chevron_down',
  multi_select: 'text_bullet_list', date: 'calendar_ltr', person: 'person', checkbox: 'checkbox_checked',
  url: 'link', email: 'mail', phone: 'phone', relation: 'arrow_forward', rollup: 'search',
  formula: 'math_formula', created_time: 'clock', created_by: 'person_circle', edited_time: 'clock',
  edited_by: 'person_circle', unique_id: 'tag',
};
export const propTypeIcons = PROP_ICONS;
export const viewTypes = ['table', 'board', 'list', 'gallery', 'calendar', 'timeline'];
export const viewTypeIcons = {
  table: 'table', board: 'board', list: 'list', calendar: 'calendar_ltr', gallery: 'grid', timeline: 'data_bar_vertical',
};
export const optionColors = ['default', 'gray', 'brown', 'orange', 'yellow', 'green', 'blue', 'purple', 'pink', 'red'];

export const typeIcon = (type) => PROP_ICONS[type] ?? 'text_t';
export const viewIcon = (type) => viewTypeIcons[type] ?? 'table';

// Types whose cells are computed or toggled in place: no editor opens on them.
const NO_EDITOR = new Set(['created_time', 'edited_time', 'created_by', 'edited_by', 'formula', 'rollup', 'unique_id', 'checkbox']);
export const opensEditor = (type) => !NO_EDITOR.has(type);

// The colour of the next option created on a property that has `count` options: gray to red in
// turn, never the default.
export const nextOptionColor = (count) => optionColors[1 + (count % 9)];

export const plainTitle = (runs) => (Array.isArray(runs) ? runs.map((s) => s?.t ?? '').join('') : '');

// ---- Columns ------------------------------------------------------------------------------------

// The properties a view shows, in order (the title first when asked for).
export function visibleProps(schema, view, withTitle = true) {
  const props = schema?.props ?? [];
  const byId = new Map(props.map((p) => [p.id, p]));
  const out = [];
  const taken = new Set();
  if (withTitle) {
    const title = props.find((p) => p.type === 'title');
    if (title) {
      out.push(title);
      taken.add(title.id);
    }
  }
  const table = !view || view.type === 'table';
  for (const e of view?.props ?? []) {
    const p = byId.get(e?.id);
    if (!p || taken.has(p.id)) continue;
    taken.add(p.id);
    if (e.show) out.push(p);
  }
  if (table) {
    for (const p of props) {
      if (p.type === 'title' || taken.has(p.id)) continue;
      out.push(p);
      taken.add(p.id);
    }
  }
  return out;
}

export function columnWidth(view, p) {
  const e = (view?.props ?? []).find((c) => c?.id === p.id);
  if (e && e.w) return e.w;
  return p.type === 'title' ? 280 : p.type === 'checkbox' ? 90 : 180;
}

// Column entries for every property but the title (the title too when `withTitle`), in schema
// order: `show` from `showOf(p, entry, shownNow)`, widths kept unless `widthOf` gives one.
export function columnEntries(schema, view, { showOf, widthOf = () => undefined, withTitle = false }) {
  const shown = new Set(visibleProps(schema, view, false).map((p) => p.id));
  const entries = new Map((view?.props ?? []).map((e) => [e.id, e]));
  const out = [];
  for (const p of schema?.props ?? []) {
    if (p.type === 'title' && !withTitle) continue;
    const e = entries.get(p.id);
    const now = p.type === 'title' ? true : shown.has(p.id);
    const rec = { id: p.id, show: showOf(p, e, now) };
    const w = widthOf(p) ?? e?.w;
    if (w != null) rec.w = w;
    out.push(rec);
  }
  return out;
}

const keptShow = (e, now) => (e ? e.show !== false : now);

export const hideColumn = (schema, view, id) =>
  columnEntries(schema, view, { showOf: (p, e, now) => (p.id === id ? false : keptShow(e, now)) });

export const toggleColumn = (schema, view, id) =>
  columnEntries(schema, view, { showOf: (p, e, now) => (p.id === id ? !now : keptShow(e, now)) });

export const resizeColumn = (schema, view, id, width) =>
  columnEntries(schema, view, {
    withTitle: schema?.props?.find((p) => p.id === id)?.type === 'title',
    showOf: (p, e, now) => keptShow(e, now),
    widthOf: (p) => (p.id === id ? Math.round(width) : undefined),
  });

export const MIN_COLUMN = 70;
export const liveWidth = (start, moved) => Math.max(MIN_COLUMN, start + moved);

// ---- Rows, groups and drops -------------------------------------------------------------------

// The flat list a windowed view draws: a head per group of the answer (none without groups),
// the group's rows (each with the ids of its group, for drops) and, with `newRows`, the group's
// new-row button; the rows of a group folded in `collapsed` are left out.
export function viewItems(res, { collapsed = {}, newRows = false } = {}) {
  const out = [];
  const groups = res?.groups ? res.groups.filter((g) => !g.hidden) : [{ key: '', rows: res?.rows ?? [], head: false }];
  for (const g of groups) {
    const head = g.head !== false;
    if (head) out.push({ k: 'g', key: 'g:' + g.key, g });
    if (head && collapsed[g.key]) continue;
    const rows = g.rows ?? [];
    const ids = rows.map((r) => r.id);
    for (const r of rows) out.push({ k: 'r', key: 'r:' + r.id, row: r, ids });
    if (newRows) out.push({ k: 'n', key: 'n:' + g.key, g });
  }
  return out;
}

// Cards in lines of `perLine` (at least one), for a grid drawn a line at a time; each line is
// keyed by its first card.
export function gridLines(cards, perLine, keyOf) {
  const n = Math.max(1, Math.floor(perLine) || 1);
  const out = [];
  for (let i = 0; i < cards.length; i += n) {
    const line = cards.slice(i, i + n);
    out.push({ key: 'l:' + keyOf(line[0]), cards: line });
  }
  return out;
}

// How many cards of at least `min` pixels fit in `width` with `gap` between them.
export const cardsPerLine = (width, min, gap) => Math.max(1, Math.floor((width + gap) / (min + gap)));

// A press turns into a drag once the pointer has moved this far.
export const DRAG_FROM_PX = 5;
export const pastDragStart = (dx, dy) => dx * dx + dy * dy >= DRAG_FROM_PX * DRAG_FROM_PX;

// The values of a new row made under a table group.
export function groupRowValues(prop, key) {
  if (!prop || !key || key === '__none__') return undefined;
  if (prop.type === 'select') return { [prop.id]: { select: key } };
  if (prop.type === 'multi_select') return { [prop.id]: { multi: [key] } };
  if (prop.type === 'checkbox') return { [prop.id]: { checkbox: key === 'true' } };
  return undefined;
}

// The value that puts a row into the board column `key`, or null when the property gives none
// (a board grouped by such a property only reorders).
export function columnValue(prop, key) {
  if (!prop) return null;
  const none = !key || key === '__none__';
  if (prop.type === 'multi_select') return { multi: none ? [] : [key] };
  if (prop.type === 'select') return { select: none ? null : key };
  if (prop.type === 'checkbox') return { checkbox: key === 'true' };
  return null;
}

// Where a row dropped on `target` goes in a table: after the target when it came from above,
// else after the row before the target (null: first). Undefined when nothing moves.
export function tableDropAfter(ids, dragged, target) {
  if (!dragged || !target || dragged === target) return undefined;
  const from = ids.indexOf(dragged);
  const to = ids.indexOf(target);
  if (to < 0) return undefined;
  if (from >= 0 && from < to) return target;
  return to > 0 ? ids[to - 1] : null;
}

// Where a card dropped into a board column goes: after the card before the target (null:
// first), or after the column's last card without a target. Undefined when that is the card
// itself (no move).
export function boardDropAfter(ids, dragged, target) {
  const to = target ? ids.indexOf(target) : -1;
  const after = to > 0 ? ids[to - 1] : to === 0 ? null : (ids.at(-1) ?? null);
  return after === dragged ? undefined : after;
}

// ---- Numbers ------------------------------------------------------------------------------------

const marksCache = new Map();
// The decimal and group marks of a language, as its number format writes them.
export function numberMarks(lang) {
  const tag = intlTag(lang || 'en');
  let m = marksCache.get(tag);
  if (!m) {
    m = { decimal: '.', group: ',' };
    try {
      for (const part of new Intl.NumberFormat(tag, { numberingSystem: 'latn' }).formatToParts(12345.6)) {
        if (part.type === 'decimal') m.decimal = part.value;
        if (part.type === 'group') m.group = part.value;
      }
    } catch {
      /* the defaults */
    }
    marksCache.set(tag, m);
  }
  return m;
}

const SPACES = /[\s\u00a0\u202f\u2009']/g;
const groupsWell = (int, mark) => {
  const parts = int.split(mark);
  return parts[0].length >= 1 && parts[0].length <= 3 && parts.slice(1).every((p) => p.length === 3);
};

// Reads a number typed in the language: null for a blank text, NaN for a text that does not
// read. The language's group mark separates thousands; a mark that cannot group ("1,5" in
// English, "1.5" in Spanish) is the decimal mark.
export function readNumber(text, lang) {
  const raw = String(text ?? '').trim();
  if (raw === '') return null;
  const { decimal } = numberMarks(lang);
  let s = raw.replace(SPACES, '');
  let sign = '';
  if (/^[+\-\u2212]/.test(s)) {
    sign = s[0] === '+' ? '' : '-';
    s = s.slice(1);
  }
  if (decimal !== '.' && decimal !== ',') s = s.split(decimal).join('.');
  const dec = decimal === ',' ? ',' : '.';
  const other = dec === ',' ? '.' : ',';
  if (!/^[\d.,]+$/.test(s) || !/\d/.test(s)) return NaN;
  let int = s;
  let frac = '';
  const marks = [...s].filter((c) => c === '.' || c === ',');
  if (marks.includes(dec) && marks.includes(other)) {
    // Both marks: the language's decimal mark ends the whole part, which groups by the other.
    const at = s.lastIndexOf(dec);
    int = s.slice(0, at);
    frac = s.slice(at + 1);
    if (int.includes(dec) || !groupsWell(int, other)) return NaN;
    int = int.split(other).join('');
  } else if (marks.length === 1) {
    const [a, b] = s.split(marks[0]);
    // One mark: the group mark when it stands before three digits of a whole part, else decimal.
    if (marks[0] === other && groupsWell(s, other) && a !== '0') int = a + b;
    else [int, frac] = [a, b];
  } else if (marks.length > 1) {
    if (marks.some((c) => c !== marks[0]) || !groupsWell(s, marks[0])) return NaN;
    int = s.split(marks[0]).join('');
  }
  if (!/^\d*$/.test(int) || !/^\d*$/.test(frac) || (int === '' && frac === '')) return NaN;
  return Number(sign + (int || '0') + (frac ? '.' + frac : ''));
}

const nfCache = new Map();
function nf(tag, key, options) {
  const k = tag + '|' + key;
  let f = nfCache.get(k);
  if (!f) {
    f = new Intl.NumberFormat(tag, options);
    nfCache.set(k, f);
  }
  return f;
}

let currencies = null;
function currencySupported(code) {
  if (typeof Intl.supportedValuesOf !== 'function') return true;
  currencies ??= new Set(Intl.supportedValuesOf('currency'));
  return currencies.has(code);
}

export function formatNumber(n, p, lang) {
  if (typeof n !== 'number' || Number.isNaN(n)) return '';
  const tag = intlTag(lang || 'en');
  const format = p?.cfg?.format ?? 'number';
  if (format === 'percent') return nf(tag, 'pct', { style: 'percent', maximumFractionDigits: 2 }).format(n);
  if (format === 'number_commas') return nf(tag, 'commas', { maximumFractionDigits: 6, useGrouping: true }).format(n);
  const code = format === 'euro' ? 'EUR' : format === 'dollar' ? 'USD' : format;
  if (/^[A-Z]{3}$/.test(code) && currencySupported(code)) {
    try {
      return nf(tag, 'cur' + code, { style: 'currency', currency: code }).format(n);
    } catch {
      /* the plain form */
    }
  }
  return nf(tag, 'plain', { maximumFractionDigits: 6, useGrouping: false }).format(n);
}

// ---- Cell texts ---------------------------------------------------------------------------------

// The first tag key of a cell value, in the order the page recognises them.
const TAGS = ['text', 'number', 'select', 'multi', 'date', 'person', 'checkbox', 'short', 'relation', 'uid', 'computed', 'time', 'by'];
export function valueTag(v) {
  if (!v || typeof v !== 'object') return null;
  for (const t of TAGS) if (t in v) return t;
  return null;
}

// env: lang, msg(key, ...args), dayLabel(day, suffix), dateTimeText(ms).
export function formatDateValue(d, env) {
  if (!d || !d.start) return '';
  const first = env.dayLabel(d.start, d.time);
  return d.end ? first + ' → ' + env.dayLabel(d.end, d.end_time) : first;
}

export const personName = (people, id) => people?.[id] ?? String(id ?? '').slice(0, 6);

export function formatComputed(c, p, people, env) {
  if (c == null || typeof c !== 'object') return '';
  if ('num' in c) return formatNumber(c.num, p, env.lang);
  if ('str' in c) return String(c.str ?? '');
  if ('bool' in c) return c.bool ? '✓' : '✗';
  if ('date' in c) return formatDateValue(c.date, env);
  if ('person' in c) return personName(people, c.person);
  if ('page' in c) return String(c.title ?? '');
  if ('list' in c) return (c.list ?? []).map((x) => formatComputed(x, p, people, env)).filter((s) => s !== '').join(', ');
  if ('error' in c) return '⚠';
  return '';
}

const optionName = (p, id) => (p?.options ?? []).find((o) => o.id === id)?.name;

export function cellText(v, p, people, titles, env) {
  switch (valueTag(v)) {
    case 'text': return plainTitle(v.text);
    case 'number': return formatNumber(v.number, p, env.lang);
    case 'select': return optionName(p, v.select) ?? '';
    case 'multi': return (v.multi ?? []).map((id) => optionName(p, id)).filter((n) => n != null).join(', ');
    case 'date': return formatDateValue(v.date, env);
    case 'person': return (v.person ?? []).map((id) => personName(people, id)).join(', ');
    case 'checkbox': return v.checkbox ? '✓' : '';
    case 'short': return v.short ?? '';
    case 'relation': return (v.relation ?? []).map((id) => titles?.[id]).filter((t) => t != null && t !== '').join(', ');
    case 'uid': return String(v.label ?? '');
    case 'computed': return formatComputed(v.computed, p, people, env);
    case 'time': return v.time ? env.dateTimeText(v.time) : '';
    case 'by': return people?.[v.by] ?? '';
    default: return '';
  }
}

export function formulaErrorText(err, msg) {
  if (!err || typeof err !== 'object' || Array.isArray(err)) return '';
  return msg('db_formula_err_' + err.code, ...(Array.isArray(err.args) ? err.args : []));
}

// ---- Writing cell values -----------------------------------------------------------------------

export const textValue = (text) => ({ text: text ? [{ t: text }] : [] });

export function shortValue(text) {
  const t = String(text ?? '').trim();
  return { short: t === '' ? null : t };
}

// The link an URL cell opens: as typed when it starts with a scheme, else https.
export function urlTarget(text) {
  const t = String(text ?? '').trim();
  return /^[a-z][a-z0-9+.-]*:/i.test(t) ? t : 'https://' + t;
}

// The date value an editor writes from its fields.
export function dateFieldsValue({ start, end, time, endOn, timeOn }) {
  if (!start) return { date: null };
  const d = { start };
  if (endOn && end) d.end = end;
  if (timeOn && time) d.time = time;
  return { date: d };
}

// Options of a property whose name holds the search text (case ignored), and whether "Create"
// is offered for it.
export function optionChoices(p, search) {
  const q = String(search ?? '').trim().toLowerCase();
  const raw = String(search ?? '').toLowerCase();
  const options = p?.options ?? [];
  return {
    list: options.filter((o) => o.name.toLowerCase().includes(raw)),
    create: q !== '' && !options.some((o) => o.name.toLowerCase() === q),
  };
}

// A select's new value after choosing `id`: the same option again clears it.
export const toggleSelect = (current, id) => ({ select: current === id ? null : id });
export const toggleIn = (list, id) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);

// The value a cell shows and edits: the title property reads the row's title.
export const cellValue = (p, row) => (p.type === 'title' ? { text: row?.title ?? [] } : row?.values?.[p.id]);

// A created or edited time in the system's locale, medium date and short time. One formatter for
// every cell: making one per call cost a table of a thousand rows a good part of its opening.
let systemTime = null;
export function systemTimeText(ms) {
  systemTime ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  return systemTime.format(ms);
}

// The kept result with one row's value replaced everywhere it is drawn (rows and groups), so a
// saved cell shows before the next answer.
export function rowWithValue(row, prop, value) {
  if (!row) return row;
  if (prop === 'title') return { ...row, title: value?.text ?? [] };
  return { ...row, values: { ...row.values, [prop]: value } };
}

export function withCellValue(res, rowId, prop, value) {
  if (!res) return res;
  const put = (row) => (row.id === rowId ? rowWithValue(row, prop, value) : row);
  return {
    ...res,
    rows: (res.rows ?? []).map(put),
    groups: res.groups ? res.groups.map((g) => ({ ...g, rows: (g.rows ?? []).map(put) })) : res.groups,
  };
}
