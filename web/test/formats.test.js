import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createFormats, intlTag, lookupMsg, lookupMsgN } from '../lib/i18n.js';

const en = JSON.parse(readFileSync(new URL('../i18n/en.json', import.meta.url), 'utf8'));

// Sunday 15 March 2026, 12:00 UTC: 08:00 in New York, 21:00 in Tokyo.
const NOW = Date.UTC(2026, 2, 15, 12, 0);
const MIN = 60_000;
const HOUR = 60 * MIN;

function formats(lang, timeZone, now = NOW) {
  return createFormats({
    lang: () => lang,
    now: () => now,
    timeZone: () => timeZone,
    msg: (key, ...args) => lookupMsg({}, en, key, args),
    msgN: (key, n, ...args) => lookupMsgN({}, en, lang, key, n, args),
  });
}

function table(fn, cases) {
  for (const [lang, zone, input, want] of cases) {
    const got = fn(formats(lang, zone), ...input);
    assert.equal(got, want, `${lang} ${zone} ${JSON.stringify(input)}`);
  }
}

test('intlTag: Spanish of Spain is spelt out, the rest as they are', () => {
  assert.equal(intlTag('es'), 'es-ES');
  assert.equal(intlTag('es-MX'), 'es-MX');
  assert.equal(intlTag('zh-TW'), 'zh-TW');
});

test('ageText: minutes, hours, then the short date', () => {
  const NY = 'America/New_York';
  table((f, t, edited) => f.ageText(t, edited), [
    ['en', NY, [NOW - 59_000], 'Just now'],
    ['en', NY, [NOW - 59_000, true], 'Edited just now'],
    ['en', NY, [NOW + 5 * MIN], 'Just now'],
    ['en', NY, [NOW - MIN], '1 min ago'],
    ['en', NY, [NOW - 59 * MIN], '59 min ago'],
    ['en', NY, [NOW - 5 * MIN, true], 'Edited 5 min ago'],
    ['en', NY, [NOW - 61 * MIN], '1 hour ago'],
    ['en', NY, [NOW - (23 * HOUR + 59 * MIN)], '23 hours ago'],
    ['en', NY, [NOW - 2 * HOUR, true], 'Edited 2 hours ago'],
    ['en', NY, [NOW - 24 * HOUR], 'Mar 14'],
    ['en', NY, [NOW - 25 * HOUR, true], 'Edited Mar 14'],
    ['en', NY, [Date.UTC(2025, 5, 1, 12)], 'Jun 1, 2025'],
  ]);
});

test('shortDate: the year only when it is not the current one, in the given zone', () => {
  // 31 December 2025, 20:00 UTC: still 2025 in New York, already 1 January 2026 in Tokyo.
  const NEW_YEAR = Date.UTC(2025, 11, 31, 20);
  table((f, t) => f.shortDate(t), [
    ['en', 'America/New_York', [NOW], 'Mar 15'],
    ['en', 'America/New_York', [NEW_YEAR], 'Dec 31, 2025'],
    ['en', 'Asia/Tokyo', [NEW_YEAR], 'Jan 1'],
    ['de', 'Asia/Tokyo', [NOW], '15. März'],
    ['es', 'UTC', [NEW_YEAR], '31 dic 2025'],
    ['ja', 'Asia/Tokyo', [NOW], '3月15日'],
  ]);
});

test('dateTimeText and timeText: two-digit hours and minutes in the zone', () => {
  const T = Date.UTC(2026, 2, 15, 13, 5);
  table((f, t) => f.dateTimeText(t), [
    ['en', 'America/New_York', [T], 'Mar 15, 2026, 09:05 AM'],
    ['de', 'Asia/Tokyo', [T], '15. März 2026, 22:05'],
    ['es', 'UTC', [T], '15 mar 2026, 13:05'],
  ]);
  table((f, t) => f.timeText(t), [
    ['en', 'America/New_York', [T], '09:05 AM'],
    ['de', 'Asia/Tokyo', [T], '22:05'],
    ['fr', 'UTC', [Date.UTC(2026, 0, 1, 7, 3)], '07:03'],
  ]);
});

test('isoDay: the local calendar date, zero-padded', () => {
  const EARLY = Date.UTC(2026, 2, 15, 2);
  table((f, d) => f.isoDay(d), [
    ['en', 'America/New_York', [EARLY], '2026-03-14'],
    ['en', 'Asia/Tokyo', [EARLY], '2026-03-15'],
    ['en', 'UTC', [new Date(Date.UTC(2026, 0, 5, 10))], '2026-01-05'],
  ]);
});

test('dayLabel: today, tomorrow and yesterday by the zone, else a short date', () => {
  const TK = 'Asia/Tokyo';
  table((f, day, suffix) => f.dayLabel(day, suffix), [
    ['en', TK, ['2026-03-15'], 'Today'],
    ['en', TK, ['2026-03-16'], 'Tomorrow'],
    ['en', TK, ['2026-03-14'], 'Yesterday'],
    ['en', TK, ['2026-03-20'], 'Mar 20'],
    ['en', TK, ['2025-12-31', '10:30'], 'Dec 31, 2025 10:30'],
    ['en', TK, ['2026-03-15', '10:30'], 'Today 10:30'],
    ['en', TK, ['2026'], 'Jan 1'],
    ['en', TK, ['2026-03'], 'Mar 1'],
    ['en', TK, ['abcd-03-15'], 'abcd-03-15'],
    ['en', TK, [''], ''],
    ['de', TK, ['2026-03-20'], '20. März'],
  ]);
  // At 02:00 UTC it is still the 14th in New York: the same day reads differently.
  const early = Date.UTC(2026, 2, 15, 2);
  assert.equal(formats('en', 'America/New_York', early).dayLabel('2026-03-14'), 'Today');
  assert.equal(formats('en', 'Asia/Tokyo', early).dayLabel('2026-03-14'), 'Yesterday');
});

test('sizeText: bytes, then KB, MB and GB with one decimal under 10', () => {
  table((f, n) => f.sizeText(n), [
    ['en', 'UTC', [0], '0 B'],
    ['en', 'UTC', [1023], '1023 B'],
    ['en', 'UTC', [1024], '1 KB'],
    ['en', 'UTC', [1536], '1.5 KB'],
    ['en', 'UTC', [10240], '10 KB'],
    ['en', 'UTC', [1.5 * 1024 ** 2], '1.5 MB'],
    ['en', 'UTC', [700 * 1024 ** 3], '700 GB'],
    ['en', 'UTC', [5 * 1024 ** 4], '5,120 GB'],
    ['de', 'UTC', [1536], '1,5 KB'],
    ['de', 'UTC', [5 * 1024 ** 4], '5.120 GB'],
  ]);
});

test('durationText: minutes and zero-padded seconds', () => {
  table((f, s) => f.durationText(s), [
    ['en', 'UTC', [0], '0:00'],
    ['en', 'UTC', [187], '3:07'],
    ['en', 'UTC', [59.6], '1:00'],
    ['en', 'UTC', [-5], '0:00'],
    ['en', 'UTC', [3600], '60:00'],
    ['en', 'UTC', [NaN], '0:00'],
  ]);
});

test('shortDate follows a clock that crosses New Year and a zone that changes, on one formatter set', () => {
  // One set of formats, as the page keeps it: its clock and zone move under it.
  let clock = Date.UTC(2025, 11, 31, 23, 59, 30);
  let zone = 'UTC';
  const f = createFormats({
    lang: () => 'en',
    now: () => clock,
    timeZone: () => zone,
    msg: (key, ...args) => lookupMsg({}, en, key, args),
    msgN: (key, n, ...args) => lookupMsgN({}, en, 'en', key, n, args),
  });
  const DEC_30 = Date.UTC(2025, 11, 30, 12);
  const cases = [
    // [clock, zone, time, want]
    [Date.UTC(2025, 11, 31, 23, 59, 30), 'UTC', DEC_30, 'Dec 30'],
    [Date.UTC(2025, 11, 31, 23, 59, 59), 'UTC', DEC_30, 'Dec 30'],
    [Date.UTC(2026, 0, 1, 0, 0, 0), 'UTC', DEC_30, 'Dec 30, 2025'],
    [Date.UTC(2026, 0, 1, 0, 0, 1), 'UTC', DEC_30, 'Dec 30, 2025'],
    // Still 31 December in New York: the year is the current one again.
    [Date.UTC(2026, 0, 1, 0, 0, 1), 'America/New_York', DEC_30, 'Dec 30'],
    [Date.UTC(2026, 0, 1, 0, 0, 1), 'Asia/Tokyo', DEC_30, 'Dec 30, 2025'],
  ];
  for (const [at, z, time, want] of cases) {
    clock = at;
    zone = z;
    assert.equal(f.shortDate(time), want, `${new Date(at).toISOString()} ${z}`);
  }
  // The other formats of the same set still answer for the zone in force.
  zone = 'Asia/Tokyo';
  assert.equal(f.timeText(Date.UTC(2026, 2, 15, 12)), '09:00 PM');
  zone = 'UTC';
  assert.equal(f.timeText(Date.UTC(2026, 2, 15, 12)), '12:00 PM');
  assert.equal(f.sizeText(1536), '1.5 KB');
  assert.equal(f.sizeText(20 * 1024), '20 KB');
});
