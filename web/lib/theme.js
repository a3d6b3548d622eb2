// Themes, accents and colour families as data, and the pure decisions of the theme function.
// The stylesheet is the one place that paints; these tables are what it must agree with (the
// tests hold it to them) and what code that cannot use CSS variables (canvas, sticky notes)
// reads.

// Tokens whose values differ between the light and the dark theme.
export const THEME_TOKENS = {
  light: {
    '--bg-app': '#f4f2ef',
    '--bg-card': '#fff',
    '--bg-subtle': '#faf8f6',
    '--bg-sunken': '#efece8',
    '--canvas': '#fff',
    '--bg-hover': '#1f23290e',
    '--bg-pressed': '#1f232917',
    '--bg-input': '#fff',
    '--stroke': '#dedcd8',
    '--stroke-subtle': '#eae8e5',
    '--stroke-strong': '#bdbab6',
    '--text': '#1f2329',
    '--text-2': '#3d434b',
    '--text-3': '#626872',
    '--text-4': '#878c94',
    '--text-dis': '#b4b7bc',
    '--danger': '#c42b1c',
    '--danger-tint': '#fde7e9',
    '--success': '#107c41',
    '--warning': '#9d5d00',
    '--warning-tint': '#fff4ce',
    '--scrim': '#14161a5c',
    '--focus': '#1f2329',
    '--hl': '#fff1b8',
    '--sh-1': '0 0 2px #00000014, 0 1px 3px #00000014',
    '--sh-2': '0 0 2px #0000001a, 0 4px 8px #0000001f',
    '--sh-3': '0 0 0 1px #0000000d, 0 2px 4px #0000000d, 0 12px 28px -4px #0f172a29',
    '--sh-dialog': '0 0 0 1px #0000000d, 0 2px 6px #0000000f, 0 24px 48px -8px #0f172a38',
  },
  dark: {
    '--bg-app': '#16171a',
    '--bg-card': '#1f2023',
    '--bg-subtle': '#1a1c1f',
    '--bg-sunken': '#131417',
    '--canvas': '#1d1e21',
    '--bg-hover': '#ffffff0f',
    '--bg-pressed': '#ffffff18',
    '--bg-input': '#1a1c1f',
    '--stroke': '#35373b',
    '--stroke-subtle': '#2a2b2f',
    '--stroke-strong': '#53555a',
    '--text': '#eeeff1',
    '--text-2': '#cfd1d5',
    '--text-3': '#a0a4ab',
    '--text-4': '#7c8087',
    '--text-dis': '#56595f',
    '--danger': '#ff7a6e',
    '--danger-tint': '#3b1f1d',
    '--success': '#5ad08a',
    '--warning': '#f2c05c',
    '--warning-tint': '#352a14',
    '--scrim': '#0000008c',
    '--focus': '#eeeff1',
    '--hl': '#f2c05c47',
    '--sh-1': '0 0 0 1px #ffffff0a, 0 1px 3px #00000059',
    '--sh-2': '0 0 0 1px #ffffff0d, 0 4px 10px #0006',
    '--sh-3': '0 0 0 1px #ffffff12, 0 2px 6px #0000004d, 0 16px 36px -4px #0000008c',
    '--sh-dialog': '0 0 0 1px #ffffff12, 0 2px 6px #0000004d, 0 28px 56px -8px #0009',
  },
};

// The two accent palettes, keyed by their root attribute name ("azul" for the setting "blue").
export const ACCENT_PALETTES = {
  jade: {
    light: {
      '--accent': '#0e7c61',
      '--accent-hover': '#0b6b53',
      '--accent-pressed': '#095a46',
      '--on-accent': '#fff',
      '--accent-text': '#0a7258',
      '--accent-tint': '#e8f6f0',
      '--accent-tint-2': '#d2eee3',
      '--accent-stroke': '#8ed2ba',
    },
    dark: {
      '--accent': '#34d3a1',
      '--accent-hover': '#4bdcaf',
      '--accent-pressed': '#27b88b',
      '--on-accent': '#0b0f14',
      '--accent-text': '#5ee0b6',
      '--accent-tint': '#113227',
      '--accent-tint-2': '#0f4232',
      '--accent-stroke': '#1e7359',
    },
  },
  azul: {
    light: {
      '--accent': '#1164cc',
      '--accent-hover': '#0e57b3',
      '--accent-pressed': '#0b4a99',
      '--on-accent': '#fff',
      '--accent-text': '#0f5ec2',
      '--accent-tint': '#ebf3fd',
      '--accent-tint-2': '#dceafb',
      '--accent-stroke': '#9dc2f0',
    },
    dark: {
      '--accent': '#7eb3ff',
      '--accent-hover': '#95c0fe',
      '--accent-pressed': '#649ff4',
      '--on-accent': '#0b0f14',
      '--accent-text': '#95c0fe',
      '--accent-tint': '#1d2c42',
      '--accent-tint-2': '#233857',
      '--accent-stroke': '#416496',
    },
  },
};

// The nine inks every colour family is built from: [light, dark] for text and background.
export const INKS = {
  gris: { text: ['#606369', '#babec4'], bg: ['#eef0f3', '#2e3034'] },
  marron: { text: ['#82583b', '#dbb59c'], bg: ['#f9eee7', '#392e26'] },
  rojo: { text: ['#b02a2d', '#ffa098'], bg: ['#feebe9', '#472623'] },
  naranja: { text: ['#9c4700', '#fca676'], bg: ['#ffece2', '#43291b'] },
  ambar: { text: ['#825b00', '#e1b66d'], bg: ['#faefdb', '#3b2e19'] },
  verde: { text: ['#137738', '#8cd19a'], bg: ['#e3f6e6', '#223626'] },
  azul: { text: ['#0065b0', '#89c3fe'], bg: ['#e6f2fe', '#1e3246'] },
  indigo: { text: ['#5a4ebf', '#b4b5ff'], bg: ['#eeefff', '#2d2d49'] },
  magenta: { text: ['#a13170', '#fb9ac9'], bg: ['#feeaf2', '#432634'] },
};

// Colour names stored in blocks, inline marks and select options.
export const COLOR_NAMES = [
  'default', 'gray', 'brown', 'orange', 'yellow', 'green', 'blue', 'purple', 'pink', 'red',
];

// Ink of each stored colour name; "default" has none (it is the ordinary text).
export const COLOR_INK = {
  gray: 'gris',
  brown: 'marron',
  orange: 'naranja',
  yellow: 'ambar',
  green: 'verde',
  blue: 'azul',
  purple: 'indigo',
  pink: 'magenta',
  red: 'rojo',
};

// Notebook and tag colours have names of their own.
export const NOTEBOOK_COLOR_INK = {
  green: 'verde',
  blue: 'azul',
  violet: 'indigo',
  rose: 'magenta',
  orange: 'naranja',
  amber: 'ambar',
  gray: 'gris',
};

// The dot of an option without colour is the same grey in both themes.
export const OPTION_DEFAULT_DOT = '#b9bec6';

// Sticky notes keep one paper colour whatever the theme.
export const STICKY_COLORS = {
  yellow: 'rgb(255,229,128)',
  pink: 'rgb(255,196,222)',
  green: 'rgb(184,240,176)',
  blue: 'rgb(166,214,255)',
  purple: 'rgb(216,200,255)',
  glass: 'var(--bg-subtle)',
};

export const THEME_ANIM_CLASS = 'theme-anim';
export const THEME_ANIM_MS = 300;

const inkVar = (ink, bg) => `var(--ink-${ink}${bg ? '-bg' : ''})`;

// The family tokens as the stylesheet defines them, each by reference to an ink, so that they
// follow the theme without rules of their own.
export function familyTokens() {
  const out = {};
  out['--tc-default'] = 'var(--text)';
  out['--bgc-default'] = inkVar('gris', true);
  for (const [name, ink] of Object.entries(COLOR_INK)) {
    out[`--tc-${name}`] = inkVar(ink, false);
    out[`--bgc-${name}`] = inkVar(ink, true);
  }
  out['--oc-default'] = OPTION_DEFAULT_DOT;
  for (const name of Object.keys(COLOR_INK)) out[`--oc-${name}`] = `var(--tc-${name})`;
  for (const [name, ink] of Object.entries(NOTEBOOK_COLOR_INK)) {
    out[`--c-${name}`] = inkVar(ink, false);
    out[`--c-${name}-bg`] = inkVar(ink, true);
  }
  return out;
}

// The ink tokens of one theme.
export function inkTokens(dark) {
  const i = dark ? 1 : 0;
  const out = {};
  for (const [name, ink] of Object.entries(INKS)) {
    out[`--ink-${name}`] = ink.text[i];
    out[`--ink-${name}-bg`] = ink.bg[i];
  }
  return out;
}

// Whether the dark scheme is in force for a theme setting.
export function isDark(theme, systemDark) {
  return theme === 'dark' || (theme === 'system' && !!systemDark);
}

// The root's accent attribute for an accent setting; null means "no attribute".
export function accentAttr(accent) {
  return accent === 'blue' ? 'azul' : null;
}

// The palette name in force for an accent setting.
export function accentPalette(accent) {
  return accentAttr(accent) ?? 'jade';
}

// The root's zoom for a text-scale setting, as the CSS value, or null for none. A stored value
// that is not a positive number would hide or mirror the page, so it counts as the default.
export function zoomFor(textScale) {
  const n = textScale === undefined || textScale === null || textScale === '' ? 100 : Number(textScale);
  if (!Number.isFinite(n) || n <= 0 || n === 100) return null;
  return String(n / 100);
}

// Everything the theme function writes on the root element, from the state it reads.
// `accent` null means the attribute is removed; `zoom` null means the property is removed.
export function rootState({ theme, accent, os, textScale, systemDark }) {
  const dark = isDark(theme ?? 'system', systemDark);
  return {
    dark,
    theme: dark ? 'dark' : 'light',
    app: 'note',
    accent: accentAttr(accent),
    os: os || 'linux',
    zoom: zoomFor(textScale),
  };
}

// The theme setting that Ctrl+Shift+L and the quick switcher switch to.
export function otherTheme(dark) {
  return dark ? 'light' : 'dark';
}

// A stored colour value split into its name and whether it is a background. Unknown names give
// null: a value from a newer or foreign document must not become an arbitrary class.
export function parseColor(value) {
  if (typeof value !== 'string' || value === '') return null;
  const bg = value.endsWith('_bg');
  const name = bg ? value.slice(0, -3) : value;
  if (!COLOR_NAMES.includes(name)) return null;
  return { name, bg };
}

// The class of a block row painted with a stored colour ("" for none or "default").
export function blockColorClass(value) {
  const c = parseColor(value);
  if (!c || c.name === 'default') return '';
  return `${c.bg ? 'bgc' : 'tc'}-${c.name}`;
}

// The class of inline text carrying a text colour or a background colour mark.
export function inlineColorClass(value) {
  const c = parseColor(value);
  if (!c || c.name === 'default') return '';
  return `${c.bg ? 'bg' : 'tc'}-${c.name}`;
}

// The custom property that paints a stored colour: text colour or background.
export function colorToken(value) {
  const c = parseColor(value);
  if (!c) return null;
  return `--${c.bg ? 'bgc' : 'tc'}-${c.name}`;
}

// Classes of a select-option chip; a chip without a known colour has the default background.
export function optionClass(name) {
  const c = parseColor(name);
  return c && !c.bg && c.name !== 'default' ? `opt oc-${c.name}` : 'opt';
}

// The dot colour of a select option, as a CSS value.
export function optionDot(name) {
  const c = parseColor(name);
  return `var(--oc-${c && !c.bg ? c.name : 'default'})`;
}

// Notebook and tag colour tokens; unknown names fall back to gray.
export function notebookColor(name) {
  const n = Object.hasOwn(NOTEBOOK_COLOR_INK, name) ? name : 'gray';
  return { fg: `var(--c-${n})`, bg: `var(--c-${n}-bg)` };
}

// The paper colour of a sticky note; unknown names are yellow, the first one.
export function stickyColor(name) {
  return Object.hasOwn(STICKY_COLORS, name) ? STICKY_COLORS[name] : STICKY_COLORS.yellow;
}

// Resolves `var(--x)` references against a token map, for the tables that the tests and
// canvas drawing need as plain colours.
export function resolveVar(value, tokens, depth = 0) {
  if (depth > 16) return value;
  return value.replace(/var\((--[\w-]+)\)/g, (m, name) =>
    name in tokens ? resolveVar(tokens[name], tokens, depth + 1) : m);
}

// Every colour token of a theme and accent setting, resolved to its value.
export function resolveTokens(theme, accent) {
  const dark = theme === 'dark';
  const tokens = {
    ...THEME_TOKENS[dark ? 'dark' : 'light'],
    ...ACCENT_PALETTES[accentPalette(accent)][dark ? 'dark' : 'light'],
    ...inkTokens(dark),
    ...familyTokens(),
  };
  const out = {};
  for (const [k, v] of Object.entries(tokens)) out[k] = resolveVar(v, tokens);
  return out;
}
