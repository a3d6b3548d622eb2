import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  visibleProps, columnWidth, hideColumn, resizeColumn, toggleColumn, liveWidth, groupRowValues, columnValue,
  tableDropAfter, boardDropAfter, readNumber, formatNumber, cellText, formulaErrorText, nextOptionColor,
  optionChoices, toggleSelect, urlTarget, dateFieldsValue, withCellValue, viewItems, gridLines, cardsPerLine,
} from '../lib/db.js';
import { readFilter, writeFilter, conditionsOf, switchConjunction, removeCondition, updateCondition, conditionValue, filterRules, addSort, groupChoice, flipHideEmpty } from '../lib/db-editors.js';
import { placePopover } from '../lib/overlays.js';

const schema = {
  props: [
    { id: 'title', name: 'Name', type: 'title', k: 'a0' },
    { id: 'n', name: 'Hours', type: 'number', k: 'a1', cfg: {} },
    { id: 's', name: 'Status', type: 'select', k: 'a2', options: [{ id: 'o1', name: 'Todo', color: 'gray' }, { id: 'o2', name: 'Done', color: 'green' }] },
    { id: 'c', name: 'Done', type: 'checkbox', k: 'a3' },
  ],
};
const ids = (list) => list.map((p) => p.id);

test('visibleProps by view type and column entries', () => {
  const cases = [
    [{ type: 'table', props: [] }, true, ['title', 'n', 's', 'c']],
    [{ type: 'table', props: [{ id: 'c', show: true }, { id: 'n', show: false }] }, true, ['title', 'c', 's']],
    [{ type: 'board', props: [] }, false, []],
    [{ type: 'board', props: [{ id: 's', show: true }, { id: 's', show: false }, { id: 'gone', show: true }] }, false, ['s']],
    [{ type: 'list', props: [{ id: 'n', show: true }] }, true, ['title', 'n']],
    [null, false, ['n', 's', 'c']],
  ];
  for (const [view, withTitle, want] of cases) assert.deepEqual(ids(visibleProps(schema, view, withTitle)), want, JSON.stringify(view));
});

test('columnWidth: the entry, else by type', () => {
  const view = { props: [{ id: 'n', show: true, w: 120 }, { id: 's', show: true, w: 0 }] };
  assert.deepEqual(schema.props.map((p) => columnWidth(view, p)), [280, 120, 180, 90]);
});

test('column entries: hide, toggle and resize keep widths and the title only when resized', () => {
  const view = { type: 'table', props: [{ id: 'n', show: true, w: 120 }] };
  assert.deepEqual(hideColumn(schema, view, 's'), [{ id: 'n', show: true, w: 120 }, { id: 's', show: false }, { id: 'c', show: true }]);
  assert.deepEqual(toggleColumn(schema, { type: 'board', props: [] }, 'c'), [{ id: 'n', show: false }, { id: 's', show: false }, { id: 'c', show: true }]);
  assert.deepEqual(resizeColumn(schema, view, 'c', 99.6), [{ id: 'n', show: true, w: 120 }, { id: 's', show: true }, { id: 'c', show: true, w: 100 }]);
  assert.deepEqual(resizeColumn(schema, view, 'title', 300)[0], { id: 'title', show: true, w: 300 });
  assert.deepEqual([liveWidth(180, -200), liveWidth(180, 20)], [70, 200]);
});

test('values of a group and of a board column', () => {
  const sel = schema.props[2];
  const multi = { id: 'm', type: 'multi_select' };
  const box = schema.props[3];
  const num = schema.props[1];
  const cases = [
    [sel, 'o1', { s: { select: 'o1' } }, { select: 'o1' }],
    [sel, '__none__', undefined, { select: null }],
    [multi, 'x', { m: { multi: ['x'] } }, { multi: ['x'] }],
    [multi, '', undefined, { multi: [] }],
    [box, 'true', { c: { checkbox: true } }, { checkbox: true }],
    [box, 'false', { c: { checkbox: false } }, { checkbox: false }],
    [num, '3', undefined, null],
  ];
  for (const [p, key, group, column] of cases) {
    assert.deepEqual(groupRowValues(p, key), group, p.type + key);
    assert.deepEqual(columnValue(p, key), column, p.type + key);
  }
});

test('drop places in a table and a board', () => {
  const rows = ['a', 'b', 'c', 'd'];
  const table = [['a', 'b', 'b'], ['c', 'b', 'a'], ['d', 'a', null], ['b', 'b', undefined], ['a', 'd', 'd']];
  for (const [from, to, want] of table) assert.equal(tableDropAfter(rows, from, to), want, from + '→' + to);
  const board = [['a', 'b', undefined], ['c', 'a', null], ['x', 'c', 'b'], ['x', null, 'd'], ['d', null, undefined], ['x', null, 'd']];
  for (const [from, to, want] of board) assert.equal(boardDropAfter(rows, from, to), want, from + '→' + to);
  assert.equal(boardDropAfter([], 'x', null), null);
});

test('reading numbers with the language marks', () => {
  const cases = [
    ['1,5', 'en', 1.5], ['1,234', 'en', 1234], ['1,234.5', 'en', 1234.5], ['1.5', 'en', 1.5], ['-2', 'en', -2],
    ['  ', 'en', null], ['abc', 'en', NaN], ['1.2.3', 'en', NaN], ['1,23,4', 'en', NaN], ['12,34', 'en', 12.34],
    ['1,5', 'es', 1.5], ['1.234', 'es', 1234], ['1.234,5', 'es', 1234.5], ['1.5', 'es', 1.5],
    ['1 234,5', 'fr', 1234.5], ['1.234,5', 'de', 1234.5], ['0,123', 'en', 0.123],
  ];
  for (const [text, lang, want] of cases) assert.deepEqual(readNumber(text, lang), want, text + ' ' + lang);
});

test('formatNumber by format', () => {
  const p = (format) => ({ cfg: format ? { format } : {} });
  const cases = [
    [0.5, 'percent', 'en', '50%'], [0.12345, 'percent', 'en', '12.35%'], [1234567.5, 'number_commas', 'en', '1,234,567.5'],
    [3.5, 'EUR', 'es', '3,50 €'], [3.5, 'euro', 'en', '€3.50'], [3.5, 'USD', 'en', '$3.50'], [3.5, 'dollar', 'en', '$3.50'],
    [1234.5, 'ABC', 'en', '1234.5'], [1234.5, null, 'en', '1234.5'], [1 / 3, null, 'en', '0.333333'], [NaN, null, 'en', ''],
  ];
  for (const [n, format, lang, want] of cases) assert.equal(formatNumber(n, p(format), lang).replace(/\u00a0/g, ' '), want, format);
  assert.equal(formatNumber(undefined, p(), 'en'), '');
});

const env = { lang: 'en', dayLabel: (d, t) => (t ? d + ' ' + t : d), dateTimeText: (ms) => 'T' + ms, msg: (k, ...a) => [k, ...a].join('|') };

test('cellText for every value kind', () => {
  const sel = schema.props[2];
  const people = { u1: 'Ana' };
  const cases = [
    [{ text: [{ t: 'a' }, { t: 'b' }] }, sel, 'ab'],
    [{ number: 2 }, schema.props[1], '2'],
    [{ select: 'o2' }, sel, 'Done'],
    [{ select: 'zz' }, sel, ''],
    [{ multi: ['o2', 'zz', 'o1'] }, sel, 'Done, Todo'],
    [{ date: { start: '2026-03-01', end: '2026-03-02', end_time: '10:00' } }, sel, '2026-03-01 → 2026-03-02 10:00'],
    [{ person: ['u1', 'abcdefgh'] }, sel, 'Ana, abcdef'],
    [{ checkbox: true }, sel, '✓'],
    [{ checkbox: false }, sel, ''],
    [{ short: 'x@y' }, sel, 'x@y'],
    [{ relation: ['p1', 'p2'] }, sel, 'One'],
    [{ uid: 3, label: 'T-3' }, sel, 'T-3'],
    [{ computed: { list: [{ num: 1 }, { str: '' }, { bool: false }] } }, sel, '1, ✗'],
    [{ computed: { error: { code: 'cycle' } } }, sel, '⚠'],
    [{ time: 5 }, sel, 'T5'],
    [{ time: 0 }, sel, ''],
    [{ by: 'u1' }, sel, 'Ana'],
    [null, sel, ''],
  ];
  for (const [v, p, want] of cases) assert.equal(cellText(v, p, people, { p1: 'One' }, env), want, JSON.stringify(v));
});

test('formulaErrorText names each of the sixteen codes', () => {
  const codes = ['empty', 'unexpected_char', 'invalid_number', 'unterminated_string', 'expected', 'too_deep', 'unknown_function', 'unknown_property', 'arg_count', 'type_mismatch', 'cycle', 'division_by_zero', 'invalid_regex', 'invalid_date', 'limit', 'property_error'];
  for (const code of codes) assert.equal(formulaErrorText({ code, args: ['a', 'b'] }, env.msg), `db_formula_err_${code}|a|b`);
  assert.equal(formulaErrorText('x', env.msg), '');
  assert.equal(formulaErrorText(null, env.msg), '');
});

test('option colours run gray to red and start again at gray', () => {
  const got = Array.from({ length: 10 }, (_, i) => nextOptionColor(i));
  assert.deepEqual(got, ['gray', 'brown', 'orange', 'yellow', 'green', 'blue', 'purple', 'pink', 'red', 'gray']);
});

test('option picker: search, create offer, select toggle', () => {
  const sel = schema.props[2];
  assert.deepEqual(optionChoices(sel, 'do').list.map((o) => o.id), ['o1', 'o2']);
  assert.equal(optionChoices(sel, ' DONE ').create, false);
  assert.equal(optionChoices(sel, 'Doing').create, true);
  assert.equal(optionChoices(sel, '  ').create, false);
  assert.deepEqual(toggleSelect('o1', 'o1'), { select: null });
  assert.deepEqual(toggleSelect('o1', 'o2'), { select: 'o2' });
});

test('URL targets and date fields', () => {
  assert.equal(urlTarget('example.com'), 'https://example.com');
  assert.equal(urlTarget('FTP:host'), 'FTP:host');
  assert.deepEqual(dateFieldsValue({ start: '2026-01-02', end: '', endOn: true, timeOn: false }), { date: { start: '2026-01-02' } });
  assert.deepEqual(dateFieldsValue({ start: '', end: 'x' }), { date: null });
});

test('a saved cell goes into the kept result, rows and groups', () => {
  const row = { id: 'r', title: [], values: { n: { number: 1 } } };
  const res = { rows: [row], groups: [{ key: 'k', rows: [row] }] };
  const next = withCellValue(res, 'r', 'n', { number: 2 });
  assert.equal(next.rows[0].values.n.number, 2);
  assert.equal(next.groups[0].rows[0].values.n.number, 2);
  assert.deepEqual(withCellValue(res, 'r', 'title', { text: [{ t: 'x' }] }).rows[0].title, [{ t: 'x' }]);
});

test('windowed items: group heads, rows with their group, new-row buttons; grid lines', () => {
  const r = (id) => ({ id });
  const flat = { rows: [r('a'), r('b')], groups: null };
  const grouped = {
    groups: [
      { key: 'o1', rows: [r('a')] },
      { key: 'hid', hidden: true, rows: [r('x')] },
      { key: '__none__', rows: [r('b'), r('c')] },
    ],
  };
  const shape = (items) => items.map((it) => it.key + (it.ids ? '[' + it.ids.join() + ']' : '')).join(' ');
  const cases = [
    [flat, {}, 'r:a[a,b] r:b[a,b]'],
    [flat, { newRows: true }, 'r:a[a,b] r:b[a,b] n:'],
    [grouped, { newRows: true }, 'g:o1 r:a[a] n:o1 g:__none__ r:b[b,c] r:c[b,c] n:__none__'],
    [grouped, { newRows: true, collapsed: { o1: true } }, 'g:o1 g:__none__ r:b[b,c] r:c[b,c] n:__none__'],
    [grouped, {}, 'g:o1 r:a[a] g:__none__ r:b[b,c] r:c[b,c]'],
    [{}, {}, ''],
  ];
  for (const [res, opts, want] of cases) assert.equal(shape(viewItems(res, opts)), want, JSON.stringify(opts));
  // Cards per line: as many of the card width as fit with their gaps, at least one.
  for (const [width, min, want] of [[800, 240, 3], [253, 240, 1], [100, 240, 1], [1000, 180, 5], [1048, 320, 3]]) {
    assert.equal(cardsPerLine(width, min, 14), want, `${width}/${min}`);
  }
  const cards = ['a', 'b', 'c', 'd', 'e'].map(r);
  assert.deepEqual(gridLines(cards, 2, (c) => c.id).map((l) => l.key + ':' + l.cards.map((c) => c.id).join('')), ['l:a:ab', 'l:c:cd', 'l:e:e']);
  assert.deepEqual(gridLines(cards, 0, (c) => c.id).length, 5);
});

test('filter editor writes: conjunction switch, last rule to null, nested groups kept', () => {
  const nested = { or: [{ prop: 'a', op: 'is_empty' }] };
  const f = { and: [{ prop: 'n', op: 'gt', v: 1 }, nested, { prop: 's', op: 'is', v: 'o1' }] };
  const read = readFilter(f);
  assert.equal(read.conj, 'and');
  assert.deepEqual(conditionsOf(read).map((c) => c.prop), ['n', 's']);
  assert.deepEqual(updateCondition(read, 1, { v: '' }), { and: [{ prop: 'n', op: 'gt', v: 1 }, nested, { prop: 's', op: 'is' }] });
  assert.deepEqual(switchConjunction(read, 'or'), { or: [{ prop: 'n', op: 'gt', v: 1 }, nested, { prop: 's', op: 'is', v: 'o1' }] });
  const one = removeCondition(read, 0);
  assert.deepEqual(one, { and: [nested, { prop: 's', op: 'is', v: 'o1' }] });
  assert.equal(removeCondition(readFilter({ prop: 'n', op: 'gt', v: 1 }), 0), null);
  assert.deepEqual(removeCondition(readFilter({ and: [nested, { prop: 'n', op: 'eq' }] }), 0), { and: [nested] });
  assert.deepEqual(writeFilter('and', [{ prop: 'n', op: 'eq', v: '' }]), { and: [{ prop: 'n', op: 'eq' }] });
  assert.equal(filterRules({ and: [1, 2] }), 2);
  assert.equal(filterRules({ prop: 'a', op: 'is' }), 1);
  assert.equal(filterRules(null), 0);
});

test('condition values: an emptied number leaves v unset, exact dates from the local calendar', () => {
  assert.equal(conditionValue('number', ''), undefined);
  assert.equal(conditionValue('number', '2,5', 'en'), 2.5);
  assert.equal(conditionValue('number', 'x', 'en'), undefined);
  const late = new Date(2026, 2, 31, 23, 30);
  assert.deepEqual(conditionValue('exact', null, 'en', late), { date: '2026-03-31' });
});

test('sort and group menus', () => {
  const rel = { props: [...schema.props, { id: 'r', type: 'relation' }] };
  assert.deepEqual(addSort(rel, []), [{ prop: 'title', dir: 'asc' }]);
  assert.deepEqual(addSort(rel, [{ prop: 'title', dir: 'asc' }]).at(-1), { prop: 'n', dir: 'asc' });
  const all = ['title', 'n', 's', 'c'].map((prop) => ({ prop, dir: 'desc' }));
  assert.deepEqual(addSort(rel, all).at(-1), { prop: 'title', dir: 'asc' });
  assert.deepEqual(groupChoice('s'), { prop: 's' });
  assert.deepEqual(flipHideEmpty({ prop: 's', order: ['a'] }), { prop: 's', order: ['a'], hide_empty: true });
  assert.deepEqual(flipHideEmpty({ prop: 's', hide_empty: true }), { prop: 's', hide_empty: false });
});

test('Popover placement stays inside the window', () => {
  const cases = [
    [[100, 100, 320, 200, 1000, 800], { x: 100, y: 100 }],
    [[900, 100, 320, 200, 1000, 800], { x: 672, y: 100 }],
    [[-50, 700, 320, 200, 1000, 800], { x: 8, y: 592 }],
    [[0, 100, 320, 900, 1000, 800], { x: 8, y: 8 }],
  ];
  for (const [args, want] of cases) assert.deepEqual(placePopover(...args), want, JSON.stringify(args));
});
