// Calendar and timeline days in three zones with summer time: each zone runs this file again
// in a child process with TZ set, so the platform's own local calendar is the one under test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import {
  monthGrid, calendarWindow, dayText, dayStart, movedDate, dayKey, rowsByDay, axisStart, timelineWindow, ticks,
  barRange, barBox, barDrop, xOfTime, pxPerDay, addDays,
} from '../lib/db-dates.js';

const ZONES = ['Europe/Madrid', 'America/Santiago', 'Pacific/Auckland'];

if (!process.env.DB_DATES_CHILD) {
  for (const zone of ZONES) {
    test(`local calendar days in ${zone}`, () => {
      const run = spawnSync(process.execPath, ['--test', fileURLToPath(import.meta.url)], {
        // Without the runner's own context, the child reports its failures by its exit status.
        env: { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'NODE_TEST_CONTEXT')), TZ: zone, DB_DATES_CHILD: '1' },
        encoding: 'utf8',
      });
      assert.equal(run.status, 0, run.stdout + run.stderr);
    });
  }
} else {
  test('month grids hold 42 distinct days in order, from a Monday', () => {
    for (let month = 0; month < 12; month++) {
      const grid = monthGrid(2026, month);
      const texts = grid.map(dayText);
      assert.equal(new Set(texts).size, 42, texts.join());
      assert.equal(grid[0].getDay(), 1);
      for (let i = 1; i < 42; i++) assert.equal(dayText(addDays(grid[i - 1], 1)), texts[i]);
      assert.ok(grid.every((d) => d.getHours() === 0 || d.getMinutes() === 0));
    }
    // June 2026 begins on a Monday: the grid starts on the first.
    assert.equal(dayText(monthGrid(2026, 5)[0]), '2026-06-01');
    assert.equal(dayText(monthGrid(2026, 2)[0]), '2026-02-23');
    assert.equal(dayText(monthGrid(2026, 9)[41]), '2026-11-08');
  });

  test('the calendar window runs from the first local midnight to the day after the last', () => {
    const grid = monthGrid(2026, 2);
    const w = calendarWindow(grid, 'd');
    assert.equal(w.from, dayStart('2026-02-23').getTime());
    assert.equal(w.to, dayStart('2026-04-06').getTime());
    assert.deepEqual([w.prop, w.end], ['d', null]);
  });

  test('dropping moves the start, keeps the span and every other field', () => {
    const cases = [
      [{ start: '2026-03-03', end: '2026-03-04' }, '2026-03-10', { start: '2026-03-10', end: '2026-03-11' }],
      [{ start: '2026-03-27', end: '2026-03-30', time: '09:00', end_time: '10:00', tz: 'Europe/Madrid' }, '2026-03-29',
        { start: '2026-03-29', end: '2026-04-01', time: '09:00', end_time: '10:00', tz: 'Europe/Madrid' }],
      [{ start: '2026-10-20' }, '2026-10-25', { start: '2026-10-25' }],
      [null, '2026-04-05', { start: '2026-04-05' }],
    ];
    for (const [old, day, want] of cases) assert.deepEqual(movedDate(old, day), want);
  });

  test('day keys and rows per day', () => {
    const created = new Date(2026, 2, 29, 0, 30).getTime();
    assert.equal(dayKey({ time: created }), '2026-03-29');
    assert.equal(dayKey({ date: { start: '2026-10-25' } }), '2026-10-25');
    assert.equal(dayKey({ text: [] }), null);
    const rows = ['a', 'b', 'c', 'd'].map((id) => ({ id, values: { d: { date: { start: '2026-03-29' } } } }));
    const { byDay, none } = rowsByDay([...rows, { id: 'e', values: {} }], 'd');
    assert.deepEqual(byDay.get('2026-03-29').map((r) => r.id), ['a', 'b', 'c', 'd']);
    assert.equal(none, 1);
  });

  test('timeline axis steps by whole days and three steps make the span', () => {
    const today = new Date(2026, 2, 20);
    assert.equal(dayText(axisStart(today, 'week')), '2026-03-13');
    assert.equal(dayText(axisStart(today, 'week', 1)), '2026-04-10');
    assert.equal(dayText(axisStart(today, 'quarter', 3)), dayText(addDays(new Date(2026, 2, 13), 400)));
    assert.equal(dayText(axisStart(today, 'quarter', 1)), dayText(addDays(new Date(2026, 2, 13), 133)));
    const start = axisStart(today, 'week');
    const w = timelineWindow(start, 'week', 's', null);
    assert.equal(w.to, dayStart('2026-06-05').getTime());
  });

  test('ticks stand on whole days across the change of time', () => {
    const start = dayStart('2026-03-20');
    const day = ticks(start, 'day');
    assert.equal(day.length, 30);
    day.forEach((t, i) => assert.equal(t.x, i * 44));
    assert.deepEqual(day.filter((t) => t.major).map((t) => dayText(t.date)), ['2026-04-01']);
    const week = ticks(dayStart('2026-09-20'), 'week');
    assert.ok(week.every((t) => t.date.getDay() === 1 && Number.isInteger(t.x / 20)));
    const month = ticks(dayStart('2026-01-15'), 'month');
    assert.deepEqual(month.map((t) => dayText(t.date)).slice(0, 3), ['2026-02-01', '2026-03-01', '2026-04-01']);
  });

  test('bars: ranges, boxes, the today line', () => {
    const ppd = pxPerDay('day');
    const start = dayStart('2026-03-25');
    const row = { values: { s: { date: { start: '2026-03-28', end: '2026-03-30' } }, e: { date: { start: '2026-03-26' } } } };
    assert.deepEqual(barRange(row, 's'), { start: '2026-03-28', end: '2026-03-30' });
    assert.deepEqual(barRange(row, 's', 'e'), { start: '2026-03-28', end: '2026-03-28' });
    assert.equal(barRange({ values: {} }, 's'), null);
    assert.deepEqual(barBox({ start: '2026-03-28', end: '2026-03-30' }, start, ppd), { left: 3 * 44, width: 3 * 44 });
    assert.deepEqual(barBox({ start: '2026-03-28', end: '2026-03-28' }, start, ppd), { left: 132, width: 44 });
    const noon = new Date(2026, 2, 29, 12).getTime();
    const x = xOfTime(start, noon, ppd);
    assert.ok(x > 4 * 44 && x < 5 * 44, String(x));
    assert.equal(xOfTime(start, dayStart('2026-03-30').getTime(), ppd), 5 * 44);
  });

  test('bar drags keep time and zone; a resize before the start writes only the start', () => {
    const timed = { values: { s: { date: { start: '2026-03-27', end: '2026-03-28', time: '09:30', end_time: '11:00', tz: 'Europe/Madrid' } } } };
    const range = barRange(timed, 's');
    assert.deepEqual(barDrop(timed, range, 2, 'move', 's'), [
      ['s', { date: { start: '2026-03-29', end: '2026-03-30', time: '09:30', end_time: '11:00', tz: 'Europe/Madrid' } }],
    ]);
    assert.deepEqual(barDrop(timed, range, -3, 'resize', 's'), [['s', { date: { start: '2026-03-27', time: '09:30', tz: 'Europe/Madrid' } }]]);
    assert.deepEqual(barDrop(timed, range, 0, 'move', 's'), []);
    // A same-day span moved keeps its end and the end's time; one without an end gains none.
    const sameDay = { values: { s: { date: { start: '2026-03-28', end: '2026-03-28', time: '09:30', end_time: '11:00', tz: 'Europe/Madrid' } } } };
    assert.deepEqual(barDrop(sameDay, barRange(sameDay, 's'), 1, 'move', 's'), [
      ['s', { date: { start: '2026-03-29', end: '2026-03-29', time: '09:30', end_time: '11:00', tz: 'Europe/Madrid' } }],
    ]);
    const oneDay = { values: { s: { date: { start: '2026-03-28', time: '09:30' } } } };
    assert.deepEqual(barDrop(oneDay, barRange(oneDay, 's'), 1, 'move', 's'), [['s', { date: { start: '2026-03-29', time: '09:30' } }]]);
    const two = { values: { s: { date: { start: '2026-10-24', time: '08:00' } }, e: { date: { start: '2026-10-26' } } } };
    assert.deepEqual(barDrop(two, barRange(two, 's', 'e'), 1, 'move', 's', 'e'), [
      ['s', { date: { start: '2026-10-25', time: '08:00' } }],
      ['e', { date: { start: '2026-10-27' } }],
    ]);
  });
}
