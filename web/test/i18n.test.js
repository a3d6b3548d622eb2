import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  escapeHtml,
  fillArgs,
  localeCodes,
  localeSwitcher,
  lookupMsg,
  lookupMsgN,
  placeholders,
  pluralCategories,
  resolveLocale,
} from '../lib/i18n.js';
import { latestWins } from '../lib/latest.js';

const en = JSON.parse(readFileSync(new URL('../i18n/en.json', import.meta.url), 'utf8'));

test('resolveLocale: setting first, then the system languages, then English', () => {
  const cases = [
    // [setting, system languages, expected]
    ['system', ['de-CH', 'en'], 'de'],
    ['system', ['pt'], 'pt-BR'],
    ['system', ['pt-PT'], 'pt-PT'],
    ['system', ['es-419'], 'es-MX'],
    ['system', ['es'], 'es'],
    ['system', ['es-ES'], 'es'],
    ['system', ['es_AR'], 'es-MX'],
    ['system', ['zh-Hant-HK'], 'zh-TW'],
    ['system', ['zh-HK'], 'zh-TW'],
    ['system', ['zh-MO'], 'zh-TW'],
    ['system', ['zh-SG'], 'zh-CN'],
    ['system', ['zh'], 'zh-CN'],
    ['system', ['nn-NO'], 'nb'],
    ['system', ['no'], 'nb'],
    ['system', ['en_GB'], 'en'],
    ['system', ['de-AT'], 'de'],
    ['system', ['fil'], 'en'],
    ['system', [], 'en'],
    ['system', ['', 'fr-CA'], 'fr'],
    ['fr', ['de-DE', 'ja'], 'fr'],
    ['xx', ['ja-JP'], 'ja'],
    ['', ['ko'], 'ko'],
    ['es-MX', ['de'], 'es-MX'],
    // Not a code as written (case-sensitive), but its parts still resolve.
    ['pt-br', [], 'pt-BR'],
    ['zh-tw', [], 'zh-TW'],
    [undefined, ['ru-RU'], 'ru'],
  ];
  for (const [setting, system, want] of cases) {
    assert.equal(resolveLocale(setting, system), want, `${setting} with ${system.join(',')}`);
  }
});

test('the locale table: 22 codes in the settings order, plural sets for each', () => {
  assert.equal(localeCodes.length, 22);
  assert.deepEqual(localeCodes.slice(0, 3), ['en', 'es', 'es-MX']);
  assert.equal(localeCodes.at(-1), 'id');
  for (const code of localeCodes) assert.ok(pluralCategories[code], code);
});

test('fillArgs: positions, running order, missing arguments and "%%"', () => {
  const cases = [
    ['%2$s of %1$s', ['a', 'b'], 'b of a'],
    ['%1$s', [], '%1$s'],
    ['%1$d', [1234.5], '1234.5'],
    ['%s and %s', ['x', 'y'], 'x and y'],
    ['%2$s, %s, %s', ['a', 'b'], 'b, a, b'],
    ['100%% of %1$d', [3], '100% of 3'],
    ['%1$s %2$s', ['only'], 'only %2$s'],
    ['%1$s', [null], 'null'],
    ['%1$s', [0], '0'],
    ['no placeholder', ['x'], 'no placeholder'],
  ];
  for (const [tpl, args, want] of cases) assert.equal(fillArgs(tpl, args), want, tpl);
});

test('placeholders: the set of positions and kinds a text uses', () => {
  assert.deepEqual([...placeholders('%2$s of %1$s')].sort(), ['%1$s', '%2$s']);
  assert.deepEqual([...placeholders('%s and %d, 5%%')], ['%1$s', '%2$d']);
  assert.equal(placeholders('plain').size, 0);
});

test('msg: current catalogue, then English, then the key itself', () => {
  const es = { ok: 'Aceptar', nd_pages_count: { one: '%1$d página', many: '%1$d de páginas', other: '%1$d páginas' } };
  assert.equal(lookupMsg(es, en, 'ok'), 'Aceptar');
  assert.equal(lookupMsg(es, en, 'cancel'), 'Cancel');
  assert.equal(lookupMsg(es, en, 'team_err_brand_new_code'), 'team_err_brand_new_code');
  assert.equal(lookupMsg(es, en, 'nd_tm_preview', ['Ana', 'Editor']), 'Ana invited you as Editor');
  // A plural record gives its `other` form, filled or left as written.
  assert.equal(lookupMsg(es, en, 'nd_pages_count', [4]), '4 páginas');
  assert.equal(lookupMsg({}, en, 'nd_pages_count'), '%1$d pages');
  assert.equal(lookupMsg({}, { k: { one: 'just one' } }, 'k'), 'just one');
});

test('msgN: plural forms by the locale rules', () => {
  const cases = [
    // [locale, catalogue, key, count, expected]
    ['en', {}, 'nd_pages_count', 1, '1 page'],
    ['en', {}, 'nd_pages_count', 0, '0 pages'],
    ['en', {}, 'nd_pages_count', 2, '2 pages'],
    ['en', {}, 'ntc_unread', 1, '1 unread'],
    ['en', {}, 'ntc_unread', 3, '3 unread'],
    ['en', {}, 'dbv_n_rules', 3, '3 rules'],
    ['en', {}, 'no_such_key', 3, 'no_such_key'],
  ];
  const pl = { n: { one: '%1$d strona', few: '%1$d strony', many: '%1$d stron', other: '%1$d strony (ułamek)' } };
  for (const [n, want] of [[1, '1 strona'], [3, '3 strony'], [22, '22 strony'], [5, '5 stron'], [12, '12 stron'], [0, '0 stron'], [1.5, '1.5 strony (ułamek)']]) {
    cases.push(['pl', pl, 'n', n, want]);
  }
  const ru = { n: { one: '%1$d день', few: '%1$d дня', many: '%1$d дней', other: '%1$d дня' } };
  cases.push(['ru', ru, 'n', 21, '21 день'], ['ru', ru, 'n', 24, '24 дня'], ['ru', ru, 'n', 11, '11 дней']);
  // A category the record lacks falls back to `other`, then to the empty text.
  cases.push(['fr', { n: { one: 'un', other: 'plusieurs %1$d' } }, 'n', 1000000, 'plusieurs 1000000']);
  cases.push(['fr', { n: { one: 'un' } }, 'n', 5, '']);
  for (const [code, dict, key, count, want] of cases) {
    assert.equal(lookupMsgN(dict, en, code, key, count), want, `${code} ${key} ${count}`);
  }
  assert.equal(lookupMsgN({}, en, 'en', 'team_invite_uses', 2, [5]), '2 of 5 used');
});

test('escapeHtml escapes the five markup characters', () => {
  const cases = [
    ['a & b', 'a &amp; b'],
    ['<img src=x onerror="y">', '&lt;img src=x onerror=&quot;y&quot;&gt;'],
    ["it's", 'it&#39;s'],
    ['&amp;', '&amp;amp;'],
    ['plain', 'plain'],
    [null, ''],
    [42, '42'],
  ];
  for (const [input, want] of cases) assert.equal(escapeHtml(input), want, String(input));
});

// A load that the test settles by hand, to make answers arrive out of order.
function deferredLoads() {
  const pending = new Map();
  return {
    load: (code) => new Promise((resolve, reject) => pending.set(code, { resolve, reject })),
    settle: (code, dict) => pending.get(code).resolve(dict),
    fail: (code, err) => pending.get(code).reject(err),
  };
}

test('setLocale: an older answer that arrives last does not win', async () => {
  const loads = deferredLoads();
  const applied = [];
  const setLocale = localeSwitcher({
    requests: latestWins(),
    load: loads.load,
    apply: (code, dict) => applied.push([code, dict.name]),
  });
  const first = setLocale('de');
  const second = setLocale('fr');
  loads.settle('fr', { name: 'fr' });
  assert.equal(await second, true);
  loads.settle('de', { name: 'de' });
  assert.equal(await first, false);
  assert.deepEqual(applied, [['fr', 'fr']]);
});

test('setLocale: a failed load rejects and changes nothing', async () => {
  const loads = deferredLoads();
  const applied = [];
  const setLocale = localeSwitcher({
    requests: latestWins(),
    load: loads.load,
    systemLanguages: () => ['ja-JP'],
    apply: (code) => applied.push(code),
  });
  const p = setLocale('system');
  loads.fail('ja', new Error('chunk failed'));
  await assert.rejects(p, /chunk failed/);
  assert.deepEqual(applied, []);
});
