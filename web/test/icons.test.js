import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, copyFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createRequire } from 'node:module';
import { ICON_NAMES } from '../icons/names.js';
import { iconTable, iconFile, namesInCode, tableOf } from '../icons/plugin.js';

test('211 distinct icon names, each drawn from the package as path data only', () => {
  assert.equal(ICON_NAMES.length, 211);
  assert.equal(new Set(ICON_NAMES).size, 211);
  const table = iconTable();
  assert.deepEqual(Object.keys(table), ICON_NAMES);
  for (const [name, paths] of Object.entries(table)) {
    assert.ok(paths.length > 0, name);
    for (const d of paths) assert.match(d, /^[MmLlHhVvCcSsQqTtAaZz0-9.,\s+eE-]+$/, name);
  }
});

test('"_f" names take the filled drawing', () => {
  assert.equal(iconFile('star'), 'star_20_regular.svg');
  assert.equal(iconFile('star_f'), 'star_20_filled.svg');
  const table = iconTable();
  assert.notDeepEqual(table.star, table.star_f);
});

test('a drawing with anything but plain paths stops the build', () => {
  const require = createRequire(import.meta.url);
  const src = join(dirname(require.resolve('@fluentui/svg-icons/package.json')), 'icons');
  const dir = mkdtempSync(join(tmpdir(), 'icons-'));
  for (const name of ICON_NAMES) copyFileSync(join(src, iconFile(name)), join(dir, iconFile(name)));
  writeFileSync(
    join(dir, iconFile('add')),
    '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 20 20"><script>x()</script></svg>',
  );
  assert.throws(() => iconTable(dir), /icon add/);
  writeFileSync(
    join(dir, iconFile('add')),
    '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 20 20"><path d="M0 0&quot;/>"/></svg>',
  );
  assert.throws(() => iconTable(dir), /icon add/);
});

test('the first table holds the icons whose names the first load quotes, whole, in table order', () => {
  const cases = [
    ['Icon(node, { name: "add", size: 18 })', ['add']],
    ["const syncIcon = local ? 'desktop' : off ? 'cloud_off' : 'arrow_sync';", ['desktop', 'cloud_off', 'arrow_sync']],
    ['`star_f` and "star"', ['star', 'star_f']],
    // Parts of longer strings, names in markup or comments, and unknown names are not icons.
    ['"add-row" "my_add" <Icon name=add> // add', []],
    ['"no_such_icon" "Add"', []],
  ];
  for (const [code, names] of cases) {
    const expected = ICON_NAMES.filter((n) => names.includes(n));
    assert.deepEqual(namesInCode([code]), expected, code);
  }
  // Several modules add up; each name once.
  assert.deepEqual(namesInCode(['"home" "add"', '"add"']), ['add', 'home']);
  const table = iconTable();
  const first = tableOf(table, ['add', 'home']);
  assert.deepEqual(Object.keys(first), ['add', 'home']);
  assert.deepEqual(first.home, table.home);
});
