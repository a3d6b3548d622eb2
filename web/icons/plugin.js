// Build plugin: the module "virtual:vell-icons" maps each icon name to the path data of its
// drawing, read from @fluentui/svg-icons at build time. Only path data leaves the package files:
// a file that holds anything but plain paths on the 20-pixel grid stops the build, so no markup
// of the package can reach the page.
//
// "virtual:vell-icons-first" is the part of that table the first load can draw: the icons whose
// names appear as strings in the modules of the chunk it ends up in (the main bundle), filled in
// once the chunks are known. The whole table is a chunk of its own that the page fetches after
// its start (icons/table.svelte.js), so the main bundle carries some 27 KB of drawings instead of
// 75 KB.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { ICON_NAMES } from './names.js';

const require = createRequire(import.meta.url);
const ID = 'virtual:vell-icons';
const RESOLVED = '\0' + ID;
const FIRST_ID = 'virtual:vell-icons-first';
const FIRST_RESOLVED = '\0' + FIRST_ID;
// What the first table's module holds until its chunk is rendered.
const FIRST_MARK = '__vell_first_icons__';
const FIRST_MARK_RE = /\{\s*["'`]?__vell_first_icons__["'`]?\s*:\s*0\s*,?\s*\}/;

const SVG = /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" width="20" height="20" viewBox="0 0 20 20">((?:<path d="[^"]*"\/>)*)<\/svg>\s*$/;
const PATH = /<path d="([^"]*)"\/>/g;
const PATH_DATA = /^[MmLlHhVvCcSsQqTtAaZz0-9.,\s+eE-]+$/;

export function iconFile(name) {
  const filled = name.endsWith('_f');
  const base = filled ? name.slice(0, -2) : name;
  return `${base}_20_${filled ? 'filled' : 'regular'}.svg`;
}

// Name → list of path data, for every icon of the set.
export function iconTable(dir = join(dirname(require.resolve('@fluentui/svg-icons/package.json')), 'icons')) {
  const table = {};
  for (const name of ICON_NAMES) {
    const file = iconFile(name);
    const svg = readFileSync(join(dir, file), 'utf8');
    const m = SVG.exec(svg);
    if (!m) throw new Error(`icon ${name}: ${file} is not a plain 20-pixel path drawing`);
    const paths = [...m[1].matchAll(PATH)].map((p) => p[1]);
    if (!paths.length || !paths.every((d) => PATH_DATA.test(d))) {
      throw new Error(`icon ${name}: ${file} holds no usable path data`);
    }
    table[name] = paths;
  }
  return table;
}

// The icon names that appear as quoted strings in `codes` (whole strings only), in table order.
export function namesInCode(codes, names = ICON_NAMES) {
  const found = new Set();
  for (const code of codes) {
    for (const m of code.matchAll(/["'`]([a-z0-9_]+)["'`]/g)) found.add(m[1]);
  }
  return names.filter((name) => found.has(name));
}

// The table of `names` only.
export function tableOf(table, names) {
  return Object.fromEntries(names.map((name) => [name, table[name]]));
}

export default function vellIcons() {
  return {
    name: 'vell-icons',
    resolveId(id) {
      if (id === ID) return RESOLVED;
      if (id === FIRST_ID) return FIRST_RESOLVED;
      return null;
    },
    load(id) {
      if (id === RESOLVED) return `export default ${JSON.stringify(iconTable())};`;
      if (id === FIRST_RESOLVED) return `export default { ${FIRST_MARK}: 0 };`;
      return null;
    },
    renderChunk(code, chunk) {
      if (!chunk.moduleIds.includes(FIRST_RESOLVED)) return null;
      if (!FIRST_MARK_RE.test(code)) throw new Error('icons: the first table is missing from its chunk');
      // The list of every name (names.js) says nothing of what is drawn.
      const codes = chunk.moduleIds
        .filter((id) => id !== FIRST_RESOLVED && id !== RESOLVED && !id.endsWith('/icons/names.js'))
        .map((id) => this.getModuleInfo(id)?.code ?? '');
      const first = tableOf(iconTable(), namesInCode(codes));
      return { code: code.replace(FIRST_MARK_RE, () => JSON.stringify(first)), map: null };
    },
  };
}
