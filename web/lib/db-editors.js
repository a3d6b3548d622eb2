// The view editors' records: filter conditions as the editor lists and writes them, the sort
// and group menus' changes. Nested filter groups, which the editor does not list, stay where
// they stood when it writes.
import { readNumber } from './db.js';
import { dayText } from './db-dates.js';

export function filterKind(type) {
  if (type === 'number') return 'number';
  if (type === 'select') return 'select';
  if (['multi_select', 'person', 'relation', 'created_by', 'edited_by'].includes(type)) return 'set';
  if (type === 'checkbox') return 'checkbox';
  if (['date', 'created_time', 'edited_time'].includes(type)) return 'date';
  return 'text';
}

export const filterOps = {
  text: ['is', 'is_not', 'contains', 'not_contains', 'starts_with', 'ends_with', 'is_empty', 'is_not_empty'],
  number: ['eq', 'ne', 'gt', 'ge', 'lt', 'le', 'is_empty', 'is_not_empty'],
  select: ['is', 'is_not', 'is_empty', 'is_not_empty'],
  set: ['contains', 'not_contains', 'is_empty', 'is_not_empty'],
  checkbox: ['is'],
  date: ['is', 'before', 'after', 'on_or_before', 'on_or_after', 'within', 'is_empty', 'is_not_empty'],
};
export const opKey = (kind, op) => (kind === 'date' && op === 'is' ? 'dbv_op_is_date' : 'dbv_op_' + op);
export const withinPeriods = ['past_week', 'past_month', 'past_year', 'this_week', 'next_week', 'next_month', 'next_year'];
export const relativeDays = ['today', 'tomorrow', 'yesterday', 'one_week_ago', 'one_week_from_now', 'one_month_ago', 'one_month_from_now'];
export const noValueOps = new Set(['is_empty', 'is_not_empty']);

const isCondition = (x) => !!x && typeof x === 'object' && typeof x.prop === 'string';

// The filter as the editor holds it: the conjunction and the items of the top-level list
// (conditions and any nested groups), of which the conditions are listed.
export function readFilter(filter) {
  if (!filter || typeof filter !== 'object') return { conj: 'and', items: [] };
  if (Array.isArray(filter.and)) return { conj: 'and', items: filter.and };
  if (Array.isArray(filter.or)) return { conj: 'or', items: filter.or };
  return { conj: 'and', items: isCondition(filter) ? [filter] : [] };
}

export const conditionsOf = (read) => read.items.filter(isCondition);

function clean(c) {
  const out = { prop: c.prop, op: c.op };
  if (c.v !== undefined && c.v !== null && c.v !== '') out.v = c.v;
  return out;
}

export function writeFilter(conj, items) {
  if (!items.length) return null;
  return { [conj]: items.map((x) => (isCondition(x) ? clean(x) : x)) };
}

// The items with the i-th listed condition replaced by `f(cond)` (removed when it gives null).
function mapCondition(read, i, f) {
  let n = -1;
  const out = [];
  for (const x of read.items) {
    if (isCondition(x) && ++n === i) {
      const y = f(x);
      if (y) out.push(y);
    } else out.push(x);
  }
  return out;
}

export const switchConjunction = (read, conj) => writeFilter(conj, read.items);
export const removeCondition = (read, i) => writeFilter(read.conj, mapCondition(read, i, () => null));
export const updateCondition = (read, i, patch) => writeFilter(read.conj, mapCondition(read, i, (c) => ({ ...c, ...patch })));
export function addCondition(read, schema) {
  const p = schema?.props?.[0];
  if (!p) return writeFilter(read.conj, read.items);
  return writeFilter(read.conj, [...read.items, { prop: p.id, op: filterOps[filterKind(p.type)][0] }]);
}

// A condition on another property: the kind's first operator, and true for a checkbox.
export function retarget(p) {
  const kind = filterKind(p.type);
  const c = { prop: p.id, op: filterOps[kind][0] };
  if (kind === 'checkbox') c.v = true;
  return c;
}

// The value an input writes: a number as read in the language (none when emptied or
// unreadable), an exact date from today's local calendar.
export function conditionValue(kind, input, lang, now = new Date()) {
  if (kind === 'number') {
    const n = readNumber(input, lang);
    return n == null || Number.isNaN(n) ? undefined : n;
  }
  if (kind === 'exact') return { date: dayText(now) };
  return input === '' ? undefined : input;
}

export function filterRules(filter) {
  if (!filter) return 0;
  if (Array.isArray(filter.and)) return filter.and.length;
  if (Array.isArray(filter.or)) return filter.or.length;
  return 1;
}

export function addSort(schema, sorts) {
  const used = new Set(sorts.map((s) => s.prop));
  const p = (schema?.props ?? []).find((x) => x.type !== 'relation' && !used.has(x.id));
  return [...sorts, { prop: p ? p.id : 'title', dir: 'asc' }];
}

export const groupTypes = new Set(['select', 'multi_select', 'person', 'checkbox', 'date', 'created_by', 'edited_by', 'created_time', 'edited_time', 'relation', 'number', 'text', 'title', 'url']);
export const groupByThisTypes = new Set(['select', 'multi_select', 'person', 'checkbox', 'date', 'relation']);
export const groupChoice = (prop) => ({ prop });
export const flipHideEmpty = (group) => ({ ...group, hide_empty: !group.hide_empty });
