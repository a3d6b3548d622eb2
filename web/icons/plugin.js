// Build plugin: the module "virtual:vell-icons" maps each icon name to the path data of its
// drawing, read from @fluentui/svg-icons at build time. Only path data leaves the package files:
// a file that holds anything but plain paths on the 20-pixel grid stops the build, so no markup
// of the package can reach the page.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { ICON_NAMES } from './names.js';

const require = createRequire(import.meta.url);
const ID = 'virtual:vell-icons';
const RESOLVED = '\0' + ID;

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

export default function vellIcons() {
  return {
    name: 'vell-icons',
    resolveId(id) {
      return id === ID ? RESOLVED : null;
    },
    load(id) {
      return id === RESOLVED ? `export default ${JSON.stringify(iconTable())};` : null;
    },
  };
}
