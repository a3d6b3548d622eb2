// Theme decisions, colour-name mapping, and the stylesheet held to the token tables: the CSS
// text is parsed and the rules on the root element are cascaded for each root state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import {
  THEME_TOKENS, ACCENT_PALETTES, INKS, COLOR_NAMES, COLOR_INK, NOTEBOOK_COLOR_INK,
  rootState, zoomFor, otherTheme, parseColor, blockColorClass, inlineColorClass, colorToken,
  optionClass, optionDot, notebookColor, stickyColor, resolveTokens, resolveVar,
} from '../lib/theme.js';
import { FONT_FILES, readFontFiles } from '../scripts/font-assets.js';

const WEB = path.join(import.meta.dirname, '..');
const CSS = readFileSync(path.join(WEB, 'styles', 'app.css'), 'utf8');

// ---- A small CSS reader: enough for the stylesheet's own grammar --------------------------

function parseDecls(body) {
  const out = {};
  for (const part of body.split(';')) {
    const i = part.indexOf(':');
    if (i < 0) continue;
    const prop = part.slice(0, i).trim();
    if (prop) out[prop] = part.slice(i + 1).trim().replace(/\s+/g, ' ');
  }
  return out;
}

// Nodes: { kind: 'rule', selectors, decls, media } | { kind: '@font-face', decls } |
// { kind: '@keyframes', name }.
function parseCss(text, media = null, out = []) {
  text = text.replace(/\/\*[\s\S]*?\*\//g, '');
  let i = 0;
  while (i < text.length) {
    const open = text.indexOf('{', i);
    if (open < 0) break;
    const head = text.slice(i, open).trim();
    let depth = 1;
    let j = open + 1;
    while (depth > 0 && j < text.length) {
      if (text[j] === '{') depth++;
      else if (text[j] === '}') depth--;
      j++;
    }
    const body = text.slice(open + 1, j - 1);
    if (head.startsWith('@media')) parseCss(body, head.slice(6).trim(), out);
    else if (head.startsWith('@font-face')) out.push({ kind: '@font-face', decls: parseDecls(body) });
    else if (head.startsWith('@keyframes')) out.push({ kind: '@keyframes', name: head.split(/\s+/)[1] });
    else out.push({
      kind: 'rule', media, decls: parseDecls(body),
      selectors: head.split(',').map((s) => s.trim().replace(/\s+/g, ' ')),
    });
    i = j;
  }
  return out;
}

const NODES = parseCss(CSS);
const RULES = NODES.filter((n) => n.kind === 'rule');

// A compound selector on the root element, as conditions with their specificity; null when
// the selector reaches below the root.
function rootSelector(sel) {
  if (!sel.startsWith(':root')) return null;
  const conds = [{ spec: 1, test: () => true }];
  let rest = sel.slice(5);
  const re = /^(?:\[([\w-]+)(?:="?([^"\]]*)"?)?\]|\.([\w-]+)|:where\(([^()]*)\))/;
  while (rest) {
    const m = re.exec(rest);
    if (!m) return null;
    if (m[1]) {
      const [name, value] = [m[1], m[2]];
      conds.push({ spec: 1, test: (el) => name in el.attrs && (value === undefined || el.attrs[name] === value) });
    } else if (m[3]) {
      const cls = m[3];
      conds.push({ spec: 1, test: (el) => el.classes.includes(cls) });
    } else {
      const inner = rootSelector(':root' + m[4]);
      if (!inner) return null;
      conds.push({ spec: 0, test: (el) => inner.test(el) });
    }
    rest = rest.slice(m[0].length);
  }
  return { spec: conds.reduce((a, c) => a + c.spec, 0), test: (el) => conds.every((c) => c.test(el)) };
}

// The custom properties of the root element for given attributes, cascaded and resolved.
function rootTokens(attrs, { classes = [], media = null } = {}) {
  const el = { attrs, classes };
  const won = {};
  RULES.forEach((rule, order) => {
    if (rule.media !== null && rule.media !== media) return;
    let best = -1;
    for (const s of rule.selectors) {
      const r = rootSelector(s);
      if (r && r.test(el)) best = Math.max(best, r.spec);
    }
    if (best < 0) return;
    for (const [prop, value] of Object.entries(rule.decls)) {
      const prev = won[prop];
      if (!prev || best >= prev.spec) won[prop] = { spec: best, order, value };
    }
  });
  const raw = Object.fromEntries(Object.entries(won).map(([k, v]) => [k, v.value]));
  return Object.fromEntries(Object.entries(raw).map(([k, v]) => [k, resolveVar(v, raw)]));
}

// Root attributes as the theme function writes them.
function attrsOf(setting) {
  const s = rootState(setting);
  const attrs = { 'data-theme': s.theme, 'data-app': s.app, 'data-os': s.os };
  if (s.accent !== null) attrs['data-accent'] = s.accent;
  return attrs;
}

const rulesFor = (selector) => RULES.filter((r) => r.media === null && r.selectors.includes(selector));
const declOf = (selector, prop) => rulesFor(selector).map((r) => r.decls[prop]).filter(Boolean).at(-1);

// ---- Theme function decisions -------------------------------------------------------------

test('root state from the theme, accent, system scheme, os and text scale', () => {
  const cases = [
    [{ theme: 'system', systemDark: true }, { theme: 'dark', dark: true }],
    [{ theme: 'system', systemDark: false }, { theme: 'light', dark: false }],
    [{ theme: 'dark', systemDark: false }, { theme: 'dark', dark: true }],
    [{ theme: 'light', systemDark: true }, { theme: 'light', dark: false }],
    [{ theme: undefined, systemDark: true }, { theme: 'dark' }],
    [{ accent: 'blue' }, { accent: 'azul' }],
    [{ accent: 'jade' }, { accent: null }],
    [{ accent: undefined }, { accent: null }],
    [{ os: 'windows' }, { os: 'windows' }],
    [{ os: undefined }, { os: 'linux' }],
    [{ os: '' }, { os: 'linux' }],
    [{}, { app: 'note', zoom: null }],
  ];
  for (const [setting, want] of cases) {
    const got = rootState(setting);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${JSON.stringify(setting)} ${k}`);
  }
});

test('text scale to zoom', () => {
  const cases = [
    [undefined, null], [null, null], [100, null], ['100', null], [125, '1.25'], ['125', '1.25'],
    [80, '0.8'], [150, '1.5'], [0, null], [-20, null], ['big', null], [NaN, null],
  ];
  for (const [scale, zoom] of cases) assert.equal(zoomFor(scale), zoom, String(scale));
});

test('Ctrl+Shift+L switches to the other scheme than the one in force', () => {
  assert.equal(otherTheme(true), 'light');
  assert.equal(otherTheme(false), 'dark');
  // From "system" on a dark desktop the toggle lands on light, and back on dark.
  const dark = rootState({ theme: 'system', systemDark: true }).dark;
  assert.equal(otherTheme(dark), 'light');
  const after = rootState({ theme: otherTheme(rootState({ theme: 'light' }).dark) });
  const tokens = rootTokens(attrsOf({ theme: after.theme }));
  assert.equal(after.theme, 'dark');
  assert.equal(tokens['--accent'], '#34d3a1');
});

// ---- Colour names -------------------------------------------------------------------------

test('every stored colour name maps to its classes and tokens', () => {
  const inks = { ...COLOR_INK };
  for (const name of COLOR_NAMES) {
    const isDefault = name === 'default';
    assert.deepEqual(parseColor(name), { name, bg: false });
    assert.deepEqual(parseColor(`${name}_bg`), { name, bg: true });
    assert.equal(blockColorClass(name), isDefault ? '' : `tc-${name}`);
    assert.equal(blockColorClass(`${name}_bg`), isDefault ? '' : `bgc-${name}`);
    assert.equal(inlineColorClass(name), isDefault ? '' : `tc-${name}`);
    assert.equal(inlineColorClass(`${name}_bg`), isDefault ? '' : `bg-${name}`);
    assert.equal(colorToken(name), `--tc-${name}`);
    assert.equal(colorToken(`${name}_bg`), `--bgc-${name}`);
    assert.equal(optionClass(name), isDefault ? 'opt' : `opt oc-${name}`);
    if (!isDefault) assert.ok(INKS[inks[name]], `${name} has an ink`);
  }
  for (const bad of ['', 'teal', 'red_bg_bg', '_bg', 'Red', 'red bgc-blue', null, 3, undefined]) {
    assert.equal(parseColor(bad), null, String(bad));
    assert.equal(blockColorClass(bad), '');
    assert.equal(inlineColorClass(bad), '');
    assert.equal(colorToken(bad), null);
    assert.equal(optionClass(bad), 'opt');
  }
});

test('colour names resolve to the ink colours of each theme', () => {
  for (const theme of ['light', 'dark']) {
    const t = resolveTokens(theme, 'jade');
    const i = theme === 'dark' ? 1 : 0;
    for (const [name, ink] of Object.entries(COLOR_INK)) {
      assert.equal(t[colorToken(name)], INKS[ink].text[i], `${theme} ${name}`);
      assert.equal(t[colorToken(`${name}_bg`)], INKS[ink].bg[i], `${theme} ${name}_bg`);
      assert.equal(t[`--oc-${name}`], INKS[ink].text[i]);
    }
    assert.equal(t['--tc-default'], THEME_TOKENS[theme]['--text']);
    assert.equal(t['--bgc-default'], INKS.gris.bg[i]);
    assert.equal(t['--oc-default'], '#b9bec6');
    for (const [name, ink] of Object.entries(NOTEBOOK_COLOR_INK)) {
      assert.equal(t[`--c-${name}`], INKS[ink].text[i]);
      assert.equal(t[`--c-${name}-bg`], INKS[ink].bg[i]);
    }
  }
  assert.equal(optionDot(undefined), 'var(--oc-default)');
  assert.equal(optionDot('red'), 'var(--oc-red)');
  assert.deepEqual(notebookColor('violet'), { fg: 'var(--c-violet)', bg: 'var(--c-violet-bg)' });
  assert.deepEqual(notebookColor('purple'), { fg: 'var(--c-gray)', bg: 'var(--c-gray-bg)' });
  assert.equal(stickyColor('pink'), 'rgb(255,196,222)');
  assert.equal(stickyColor('glass'), 'var(--bg-subtle)');
  assert.equal(stickyColor('toString'), 'rgb(255,229,128)');
});

// ---- The stylesheet against the tables ------------------------------------------------------

test('the stylesheet gives every theme and accent token its value in each root state', () => {
  for (const theme of ['light', 'dark']) {
    for (const accent of ['jade', 'blue']) {
      const css = rootTokens(attrsOf({ theme, accent }));
      const want = resolveTokens(theme, accent);
      for (const [token, value] of Object.entries(want)) {
        assert.equal(css[token], value, `${theme}/${accent} ${token}`);
      }
      assert.equal(css['color-scheme'], theme);
    }
  }
  // The token tables themselves are complete.
  assert.equal(Object.keys(THEME_TOKENS.light).length, 28);
  assert.deepEqual(Object.keys(THEME_TOKENS.dark), Object.keys(THEME_TOKENS.light));
  for (const p of Object.values(ACCENT_PALETTES)) {
    assert.deepEqual(Object.keys(p.dark), Object.keys(p.light));
    assert.equal(Object.keys(p.light).length, 8);
  }
});

test('the worked cases of the theme', () => {
  const sysDark = rootTokens(attrsOf({ theme: 'system', systemDark: true }));
  assert.equal(sysDark['--bg-app'], '#16171a');
  assert.equal(sysDark['--accent'], '#34d3a1');

  assert.equal(rootTokens(attrsOf({ theme: 'light', accent: 'blue' }))['--accent'], '#1164cc');
  assert.equal(rootTokens(attrsOf({ theme: 'light', accent: 'jade' }))['--accent'], '#0e7c61');
  assert.equal(rootTokens(attrsOf({ theme: 'dark', accent: 'blue' }))['--accent'], '#7eb3ff');

  // The entry document before the theme function has run: light, jade, no data-app.
  const entry = rootTokens({ 'data-theme': 'light', 'data-accent': 'jade' });
  assert.equal(entry['--accent'], '#0e7c61');
  assert.equal(entry['--bg-app'], '#f4f2ef');

  const light = rootTokens(attrsOf({ theme: 'light' }));
  const dark = rootTokens(attrsOf({ theme: 'dark' }));
  assert.equal(light[colorToken('red_bg')], '#feebe9');
  assert.equal(dark[colorToken('red_bg')], '#472623');
  assert.equal(light[colorToken('red')], '#b02a2d');
  assert.equal(dark[colorToken('red')], '#ffa098');
  assert.equal(declOf('.opt', 'background-color'), 'var(--bgc-default)');
  assert.equal(light['--bgc-default'], '#eef0f3');
  assert.equal(resolveVar(optionDot(null), dark), '#b9bec6');
  assert.equal(light['--mention-bg'], 'color-mix(in srgb, #0e7c61 10%, transparent)');
});

test('theme-independent tokens and the Windows font order', () => {
  const want = {
    '--font': '"Inter Vell", Inter, "Segoe UI Variable Text", "Segoe UI", Cantarell, system-ui, sans-serif',
    '--font-head': '"Inter Vell", Inter, "Segoe UI Variable Display", "Segoe UI", system-ui, sans-serif',
    '--font-display': 'Newsreader, "Source Serif 4", Georgia, serif',
    '--font-serif': '"Source Serif 4", "Iowan Old Style", Georgia, serif',
    '--font-mono': '"Cascadia Mono", "JetBrains Mono", "DejaVu Sans Mono", ui-monospace, monospace',
    '--fs-caption2': '12px', '--fs-caption': '13px', '--fs-body': '14px', '--fs-body-l': '15px',
    '--fs-title3': '20px', '--lh-title3': '28px', '--fs-title2': '24px',
    '--fs-display-m': '40px', '--lh-display-m': '46px',
    '--fs-editor-body': '16px', '--lh-editor-body': '26px',
    '--fs-editor-h1': '30px', '--fs-editor-h2': '23px', '--fs-editor-h3': '18px',
    '--fs-editor-title': '40px', '--lh-editor-title': '48px',
    '--ed-body': '16px', '--ed-lh': '26px', '--ed-title': '40px',
    '--ed-h1': '30px', '--ed-h2': '23px', '--ed-h3': '18px',
    '--r-xs': '4px', '--r-s': '6px', '--r-m': '8px', '--r-l': '12px', '--r-pill': '999px',
    '--dur-fast': '.1s', '--dur-normal': '.16s', '--dur-gentle': '.24s', '--dur-slow': '.32s',
    '--ease-standard': 'cubic-bezier(.33,0,.67,1)', '--ease-enter': 'cubic-bezier(.1,.9,.2,1)',
    '--size-titlebar': '48px', '--w-side': '264px', '--w-rail': '52px',
    '--size-sidebar-row': '36px', '--size-control': '36px', '--size-control-s': '30px',
    '--size-rail-button': '44px',
  };
  for (const theme of ['light', 'dark']) {
    const t = rootTokens(attrsOf({ theme }));
    for (const [k, v] of Object.entries(want)) assert.equal(t[k], v, `${theme} ${k}`);
    assert.equal(t['--bg-control'], THEME_TOKENS[theme]['--bg-card']);
    assert.equal(t['--bg-code'], THEME_TOKENS[theme]['--bg-subtle']);
  }
  const win = rootTokens(attrsOf({ os: 'windows' }));
  assert.equal(win['--font'], '"Segoe UI Variable Text", "Segoe UI", "Inter Vell", system-ui, sans-serif');
  assert.equal(win['--font-head'], '"Segoe UI Variable Display", "Segoe UI", "Inter Vell", system-ui, sans-serif');

  const reduced = rootTokens(attrsOf({}), { media: '(prefers-reduced-motion: reduce)' });
  assert.equal(reduced['--dur-gentle'], '.1s');
  assert.equal(reduced['--dur-slow'], '.1s');
  assert.equal(reduced['--dur-normal'], '.16s');
  const anyReduced = RULES.find((r) => r.media === '(prefers-reduced-motion: reduce)' && r.selectors.includes('*'));
  assert.equal(anyReduced.decls['animation-duration'], '1ms !important');
  assert.equal(anyReduced.decls['transition-duration'], '1ms !important');
});

test('colour classes paint with their family tokens', () => {
  for (const name of COLOR_NAMES.filter((n) => n !== 'default')) {
    assert.equal(declOf(`.tc-${name}`, 'color'), `var(--tc-${name})`, name);
    assert.equal(declOf(`.bgc-${name}`, 'background-color'), `var(--bgc-${name})`, name);
    assert.equal(declOf(`.bg-${name}`, 'background-color'), `var(--bgc-${name})`, name);
    assert.equal(declOf(`.oc-${name}`, 'background-color'), `var(--bgc-${name})`, name);
  }
  assert.equal(rulesFor('.tc-default').length, 0);
});

test('syntax highlighting colours in both themes', () => {
  const want = {
    '.hljs-keyword': ['#b4378b', '#e29bff'], '.hljs-selector-tag': ['#b4378b', '#e29bff'],
    '.hljs-built_in': ['#b4378b', '#e29bff'], '.hljs-string': ['#0a7d4f', '#7fe0a8'],
    '.hljs-attr': ['#0a7d4f', '#7fe0a8'], '.hljs-title': ['#1d5fc4', '#7db8ff'],
    '.hljs-function': ['#1d5fc4', '#7db8ff'], '.hljs-section': ['#1d5fc4', '#7db8ff'],
    '.hljs-number': ['#b05a00', '#ffb86b'], '.hljs-literal': ['#b05a00', '#ffb86b'],
    '.hljs-variable': ['#b05a00', '#ffb86b'], '.hljs-type': ['#b05a00', '#ffb86b'],
    '.hljs-meta': ['#6b57e0', '#a797ff'], '.hljs-tag': ['#6b57e0', '#a797ff'],
    '.hljs-name': ['#6b57e0', '#a797ff'],
  };
  const light = rulesFor('.code').reduce((a, r) => ({ ...a, ...r.decls }), {});
  const dark = { ...light, ...rulesFor(':root[data-theme="dark"] .code').reduce((a, r) => ({ ...a, ...r.decls }), {}) };
  for (const [cls, [l, d]] of Object.entries(want)) {
    const color = declOf(`.code ${cls}`, 'color');
    assert.ok(color, cls);
    assert.equal(resolveVar(color, light), l, `light ${cls}`);
    assert.equal(resolveVar(color, dark), d, `dark ${cls}`);
  }
  for (const cls of ['.hljs-comment', '.hljs-quote']) {
    assert.equal(declOf(`.code ${cls}`, 'color'), 'var(--text-4)');
    assert.equal(declOf(`.code ${cls}`, 'font-style'), 'italic');
  }
});

test('font faces name exactly the files the build copies', () => {
  const faces = NODES.filter((n) => n.kind === '@font-face');
  const fonts = FONT_FILES.filter((f) => f.out.endsWith('.woff2'));
  assert.equal(faces.length, fonts.length);
  for (const f of fonts) {
    const face = faces.find((x) => x.decls.src.includes(`url("/fonts/${f.out}")`));
    assert.ok(face, f.out);
    assert.equal(face.decls['font-family'].replace(/"/g, ''), f.family);
    assert.equal(face.decls['font-weight'], f.weight);
    assert.equal(face.decls['font-display'], f.family === 'Inter Vell' ? 'block' : 'swap');
    assert.ok(face.decls['unicode-range'], f.out);
  }
  assert.deepEqual(FONT_FILES.map((f) => f.out).sort(), [
    'Newsreader-OFL.txt', 'inter-latin-ext.woff2', 'inter-latin.woff2',
    'newsreader-latin-ext.woff2', 'newsreader-latin.woff2', 'newsreader-vietnamese.woff2',
  ]);
  assert.match(declOf('body', 'font-feature-settings'), /"cv11", "ss03"/);
});

test('the font packages hold every file the build copies', { skip: !existsSync(path.join(WEB, 'node_modules', '@fontsource-variable')) }, () => {
  const files = readFontFiles(WEB);
  for (const f of FONT_FILES) {
    const bytes = files.get(f.out);
    if (f.out.endsWith('.woff2')) assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2', f.out);
    else assert.match(bytes.toString('utf8'), /SIL OPEN FONT LICENSE/);
  }
});

test('shared animations exist', () => {
  const names = NODES.filter((n) => n.kind === '@keyframes').map((n) => n.name).sort();
  assert.deepEqual(names, ['blink', 'dlg', 'fade', 'pop', 'popup', 'pulse', 'spin', 'toast']);
});
