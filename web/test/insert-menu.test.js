import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CATALOGUE,
  filterCatalogue,
  slashItems,
  dateItems,
  mentionItems,
  pageItem,
  pageItems,
  peopleOf,
  moveHot,
  hotIndex,
  itemKey,
  blockColorItems,
  textColorItems,
  formatBarPos,
  menuPos,
  columnsSpec,
  fold,
} from '../lib/insert-menu.js';

const EN = {
  blk_t_todo: 'To-do list', blk_t_text: 'Text', blk_t_h2: 'Heading 2', blk_t_quote: 'Quote', n10_slash_cal: 'Vell Calendar event',
  blk_date_today: 'Today', blk_date_tomorrow: 'Tomorrow', blk_date_yesterday: 'Yesterday', blk_date_day_after: 'Day after tomorrow',
  blk_color_default: 'Default', blk_color_gray: 'Gray', blk_color_red: 'Red', blk_color_text: 'Text color', blk_color_bg: 'Background',
};
const msg = (k, ...a) => (k === 'blk_color_bg_named' ? a[0] + ' background' : (EN[k] ?? k));
const title = (e) => msg(e.title, e.count);

test('catalogue filter: prefixes of titles or aliases come before entries that only contain the query', () => {
  const ids = filterCatalogue('tod', title).map((e) => e.id);
  assert.equal(ids[0], 'todo');
  // "date" has the alias "today": a prefix too, so it belongs to the first band, in catalogue order.
  assert.ok(ids.indexOf('todo') < ids.indexOf('date'));
  // Accents fold both ways: the query "reunion" finds the alias "reunión", "ÉVENT" finds "event".
  assert.deepEqual(filterCatalogue('reunion', title).map((e) => e.id), ['app_calendar']);
  assert.deepEqual(filterCatalogue('  ÉVENT ', title).map((e) => e.id), ['app_calendar']);
  // Containing only, second band: "ading 2" is inside "Heading 2" and "toggle heading 2".
  assert.deepEqual(filterCatalogue('ading 2', title).map((e) => e.id), ['h2', 'toggle_h2']);
  assert.equal(filterCatalogue('', title).length, CATALOGUE.length);
  assert.equal(fold('Ñandú'), 'nandu');
});

test('slash items: group headings without a query, sibling apps only when they can be sent', () => {
  const none = () => false;
  const items = slashItems('', title, none);
  assert.deepEqual(items.slice(0, 2).map((i) => i.k), ['head', 'slash']);
  assert.equal(items.filter((i) => i.k === 'head').length, 5); // no "apps" heading: nothing in it
  assert.ok(!items.some((i) => i.it?.app));
  assert.deepEqual(slashItems('calendario', title, none), []);
  const cal = slashItems('calendario', title, (app, action) => app === 'calendar' && action === 'calendar.create');
  assert.deepEqual(cal.map((i) => i.it.id), ['app_calendar']);
  assert.ok(slashItems('calendar', title, () => true).every((i) => i.k === 'slash'));
});

test('date items: today and tomorrow for an empty query, a typed date first, local days', () => {
  const now = new Date(2026, 2, 31, 23, 30).getTime();
  assert.deepEqual(dateItems('', now, msg), [
    { k: 'date', label: 'Today', day: '2026-03-31' },
    { k: 'date', label: 'Tomorrow', day: '2026-04-01' },
  ]);
  assert.deepEqual(dateItems('2026-3-7', now, msg), [{ k: 'date', label: '2026-3-7', day: '2026-03-07' }]);
  assert.deepEqual(dateItems('2026-2-30', now, msg), []);
  assert.deepEqual(dateItems('to', now, msg).map((d) => d.label), ['Today', 'Tomorrow']);
  assert.deepEqual(dateItems('Y', now, msg).map((d) => d.day), ['2026-03-30']);
  assert.deepEqual(dateItems('day', now, msg).map((d) => d.day), ['2026-04-02']);
});

test('mention items: people (at most 6) by folded name, dates, pages, then a new page for the query', () => {
  const people = peopleOf({ id: 'u0', name: '' }, [
    { userId: 'u0', person: { name: 'Me again' } },
    { userId: 'abcdefghij', person: {} },
    ...Array.from({ length: 8 }, (_, i) => ({ userId: 'p' + i, person: { name: 'Ana ' + i } })),
  ], 'You');
  assert.deepEqual(people.slice(0, 2), [{ id: 'u0', name: 'You', me: true }, { id: 'abcdefghij', name: 'abcdef', me: false }]);
  const pages = [pageItem({ page: { id: 'pg', title: 'Ána' }, path: ['Top', 'Mid'] })];
  assert.deepEqual(pages[0], { k: 'page', p: { id: 'pg', title: 'Ána', icon: null }, path: 'Top / Mid' });
  const items = mentionItems({ kind: 'mention', query: 'ana', people, pages, dates: [] });
  assert.deepEqual(items.map((i) => i.k), ['head', 'person', 'person', 'person', 'person', 'person', 'person', 'head', 'page', 'newpage']);
  assert.equal(items.at(-1).title, 'ana');
  const empty = mentionItems({ kind: 'mention', query: '', people: people.slice(0, 1), pages, dates: dateItems('', 0, msg) });
  assert.deepEqual(empty.map((i) => i.k), ['head', 'person', 'head', 'date', 'date', 'head', 'page']);
  const link = mentionItems({ kind: 'link', query: ' x ', people, pages, dates: [] });
  assert.deepEqual(link.map((i) => i.k), ['page', 'newpage']);
  assert.equal(link[1].title, 'x');
  assert.equal(pageItem({ id: 'r', title: 'Recent' }).path, '');
});

test('the page menus offer each page once and leave out database rows without a title', () => {
  const row = (id, title) => ({ id, title, parentKind: 'db', parentId: 'db1' });
  const recents = [{ id: 'a', title: 'Notes', parentKind: 'page' }, row('r1', ''), row('r2', '  '), row('r3', 'Informe'),
    { id: 'a', title: 'Notes', parentKind: 'page' }, { id: 'u', title: '', parentKind: 'page' }];
  const shown = (items) => items.map((i) => i.p.id + ':' + i.p.title + (i.path ? ' @' + i.path : ''));
  assert.deepEqual(shown(pageItems(recents, false)), ['a:Notes', 'r3:Informe', 'u:']);
  const hits = [{ page: row('r1', ''), path: ['Tareas'] }, { page: row('r3', 'Informe'), path: ['Tareas'] },
    { page: row('r3', 'Informe'), path: ['Tareas'] }];
  assert.deepEqual(shown(pageItems(hits, true)), ['r3:Informe @Tareas']);
  assert.deepEqual(pageItems(null, true), []);
});

test('menu highlight wraps around and is clamped to the last item', () => {
  assert.equal(moveHot(0, 3, false), 2);
  assert.equal(moveHot(2, 3, true), 0);
  assert.equal(moveHot(9, 3, true), 0);
  assert.equal(moveHot(0, 0, true), 0);
});

test('a highlight the user moved stays on its item when a late answer reorders the list', () => {
  const zebra = pageItem({ id: 'zebra', title: 'Zebrafish notes' });
  const self = pageItem({ id: 'self', title: 'This page' });
  const fresh = { k: 'newpage', title: 'Zebrafish' };
  // Each kind of item has a key of its own, stable across lists.
  const keys = [zebra, self, fresh, { k: 'person', id: 'u1', name: 'Ana' }, { k: 'date', label: 'Today', day: '2026-03-30' },
    { k: 'slash', it: { id: 'todo' } }].map(itemKey);
  assert.deepEqual(keys, ['page:zebra', 'page:self', 'newpage:Zebrafish', 'person:u1', 'date:2026-03-30', 'slash:todo']);
  assert.equal(itemKey(pageItem({ id: 'zebra', title: 'Renamed' })), 'page:zebra');
  const cases = [
    // [list, hot index, pinned key, expected index]
    [[zebra, self, fresh], 0, 'page:self', 1],
    [[self, zebra, fresh], 1, 'page:zebra', 1],
    [[zebra, self, fresh], 1, 'page:zebra', 0], // the answer moved the chosen page up
    [[self, fresh], 1, 'page:zebra', 1], // gone: the index, clamped
    [[self, fresh], 5, 'page:zebra', 1],
    [[zebra, self, fresh], 0, '', 0], // nothing chosen yet: the first
    [[], 3, 'page:zebra', 0],
  ];
  for (const [list, hot, pin, want] of cases) assert.equal(hotIndex(list, hot, pin), want, JSON.stringify([list.map(itemKey), hot, pin]));
});

test('colour menus: ten text colours, nine backgrounds, the current one checked; marks to clear', () => {
  const sent = [];
  const block = blockColorItems('red_bg', msg, (c) => sent.push(c));
  const entries = block.filter((i) => i.label);
  assert.equal(entries.length, 19);
  assert.deepEqual(entries.filter((i) => i.check).map((i) => i.label), ['Red background']);
  assert.equal(entries[0].dot, 'var(--text)');
  assert.equal(entries[1].dot, 'var(--tc-gray)');
  entries[10].run();
  assert.deepEqual(sent, ['gray_bg']);
  assert.equal(blockColorItems(undefined, msg, () => {}).find((i) => i.check).label, 'Default');
  const marks = [];
  const text = textColorItems(msg, (k, v) => marks.push([k, v])).filter((i) => i.label);
  assert.equal(text.length, 20);
  text[0].run();
  text[1].run();
  text[10].run();
  text[19].run();
  assert.deepEqual(marks, [['color', null], ['color', 'gray'], ['bg', null], ['bg', 'red']]);
  assert.equal(text[10].dot, 'transparent');
});

test('toolbar and menu placement stay inside the window', () => {
  assert.deepEqual(formatBarPos({ left: 0, top: 20, width: 10, height: 16 }, 1200), { x: 8, y: 56 });
  assert.deepEqual(formatBarPos({ left: 1100, top: 400, width: 100, height: 16 }, 1200), { x: 840, y: 354 });
  assert.deepEqual(menuPos(100, 700, 300, 200, 1200, 800), { left: 100, top: 468 });
  assert.deepEqual(menuPos(1100, 100, 300, 200, 1200, 800), { left: 888, top: 100 });
});

test('columns share their width evenly, three of a third each', () => {
  assert.deepEqual(columnsSpec(3).kids.map((k) => k.a.ratio), [0.333, 0.333, 0.333]);
  assert.equal(columnsSpec(2).kids[0].kids[0].t, 'p');
});
