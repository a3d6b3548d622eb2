// Markup enters the DOM as markup only where it was built from escaped text (escapeHtml) or is
// one of our own drawings. Every `{@html …}` of the components, and every script line that
// writes markup (innerHTML and its kin), is listed here; a new one fails this test until
// someone has checked where its markup comes from and added it below.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = fileURLToPath(new URL('..', import.meta.url));

// [file under web/, expression] — keep each with a word on why its markup is safe.
const ALLOWED = [
  // KaTeX with `trust` off and its default limits; a failure is the escaped TeX.
  ['editor/EquationBlock.svelte', 'renderTex(editing ? text : tex, true)'],
];

// The same for the script-side doors to markup: [file under web/, the line's code, trimmed].
const ALLOWED_SINKS = [
  // The editor's text element: `renderRich` escapes every spliced value, the code renderer
  // is highlight.js over the text (or the escaped text), equations are KaTeX as above.
  ['editor/RichEditable.svelte', 'el.innerHTML = h;'],
  ['editor/RichEditable.svelte', "el.innerHTML = '';"],
  // The same markup, parsed aside so that only what changed is carried into the element.
  ['editor/RichEditable.svelte', 'scratch.innerHTML = h;'],
];
const SINK = /\.(innerHTML|outerHTML)\s*\+?=(?!=)|\bbind:innerHTML\b|\binsertAdjacentHTML\s*\(|\bdocument\.write(ln)?\s*\(|\bcreateContextualFragment\s*\(/;

const SKIP = new Set(['node_modules', 'dist', '.git']);

function filesOf(dir, ends, out = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (SKIP.has(entry.name)) continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) filesOf(path, ends, out);
    else if (ends.some((e) => entry.name.endsWith(e))) out.push(path);
  }
  return out;
}

const webPath = (path) => relative(WEB, path).split('\\').join('/');

// Each `{@html expr}` of a component's text: the line and the expression, whitespace collapsed.
// Braces inside the expression are counted so an object literal does not end it early.
function htmlTags(source) {
  const found = [];
  const re = /\{\s*@html\b/g;
  let m;
  while ((m = re.exec(source))) {
    let depth = 1;
    let i = m.index + m[0].length;
    for (; i < source.length && depth > 0; i++) {
      if (source[i] === '{') depth += 1;
      else if (source[i] === '}') depth -= 1;
    }
    const expr = source.slice(m.index + m[0].length, i - 1).replace(/\s+/g, ' ').trim();
    const line = source.slice(0, m.index).split('\n').length;
    found.push({ line, expr });
  }
  return found;
}

test('the scanner finds every form of the tag', () => {
  const src = 'a\n{@html escapeHtml(x)}\n<p>{ @html render({ a: 1 }) }</p>\n{@htmlx}\n';
  assert.deepEqual(htmlTags(src), [
    { line: 2, expr: 'escapeHtml(x)' },
    { line: 3, expr: 'render({ a: 1 })' },
  ]);
});

test('every {@html} of the components is on the allow list', () => {
  const allowed = new Set(ALLOWED.map(([file, expr]) => `${file}\n${expr}`));
  const seen = new Set();
  const unexpected = [];
  for (const path of filesOf(WEB, ['.svelte'])) {
    const file = webPath(path);
    for (const { line, expr } of htmlTags(readFileSync(path, 'utf8'))) {
      const id = `${file}\n${expr}`;
      seen.add(id);
      if (!allowed.has(id)) unexpected.push(`${file}:${line}: {@html ${expr}}`);
    }
  }
  assert.deepEqual(unexpected, [], 'markup spliced in without a check');
  // An entry whose tag has gone is removed, so the list keeps saying what is really there.
  const stale = [...allowed].filter((id) => !seen.has(id)).map((id) => id.replace('\n', ': '));
  assert.deepEqual(stale, [], 'allow-list entries with no tag behind them');
});

test('every markup sink in the scripts is on the allow list', () => {
  const allowed = new Set(ALLOWED_SINKS.map(([file, code]) => `${file}\n${code}`));
  const unexpected = [];
  for (const path of filesOf(WEB, ['.js', '.mjs', '.svelte'])) {
    const file = webPath(path);
    if (file.startsWith('test/')) continue;
    readFileSync(path, 'utf8').split('\n').forEach((text, i) => {
      if (SINK.test(text) && !allowed.has(`${file}\n${text.trim()}`)) {
        unexpected.push(`${file}:${i + 1}: ${text.trim()}`);
      }
    });
  }
  assert.deepEqual(unexpected, [], 'markup written into the DOM without a check');
});
