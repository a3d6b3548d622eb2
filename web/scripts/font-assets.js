// Copies the page's own fonts and the Newsreader licence from the font packages into the build
// output under /fonts/, so the stylesheet can name them by fixed paths and the page needs nothing
// from outside its own origin. The table below and the stylesheet's @font-face rules must agree;
// the theme tests check that they do.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

// The packages hold one static file per weight, so each face ships the regular weight and the
// stylesheet declares just that weight: heavier text is then emboldened by the web view rather
// than drawn regular.
export const FONT_FILES = [
  { out: 'inter-latin.woff2', pkg: '@fontsource-variable/inter', file: 'files/inter-latin-wght-normal.woff2',
    family: 'Inter Vell', weight: '100 900' },
  { out: 'inter-latin-ext.woff2', pkg: '@fontsource-variable/inter',
    file: 'files/inter-latin-ext-wght-normal.woff2', family: 'Inter Vell', weight: '100 900' },
  { out: 'newsreader-latin.woff2', pkg: '@fontsource-variable/newsreader',
    file: 'files/newsreader-latin-wght-normal.woff2', family: 'Newsreader', weight: '200 800' },
  { out: 'newsreader-latin-ext.woff2', pkg: '@fontsource-variable/newsreader',
    file: 'files/newsreader-latin-ext-wght-normal.woff2', family: 'Newsreader', weight: '200 800' },
  { out: 'newsreader-vietnamese.woff2', pkg: '@fontsource-variable/newsreader',
    file: 'files/newsreader-vietnamese-wght-normal.woff2', family: 'Newsreader', weight: '200 800' },
  { out: 'Newsreader-OFL.txt', pkg: '@fontsource-variable/newsreader', file: 'LICENSE' },
];

const require = createRequire(import.meta.url);

// A package's folder, found the way Node finds the package (its main entry is exported).
function packageDir(pkg, root) {
  return path.dirname(require.resolve(pkg, { paths: [root] }));
}

// The bytes of every output file, keyed by its name under fonts/.
export function readFontFiles(root) {
  const out = new Map();
  for (const f of FONT_FILES) {
    const src = path.join(packageDir(f.pkg, root), f.file);
    let bytes;
    try {
      bytes = readFileSync(src);
    } catch (e) {
      throw new Error(`font file ${f.pkg}/${f.file} for /fonts/${f.out} is missing: ${e.message}`);
    }
    out.set(f.out, bytes);
  }
  return out;
}

const TYPES = { woff2: 'font/woff2', txt: 'text/plain; charset=utf-8' };

export default function fontAssets() {
  let root = process.cwd();
  let files = null;
  const load = () => (files ??= readFontFiles(root));
  return {
    name: 'vell-font-assets',
    // The stylesheet's /fonts/ addresses exist only in the output: they stay as written.
    config() {
      return { build: { rolldownOptions: { external: [/^\/fonts\//] } } };
    },
    configResolved(config) {
      root = config.root;
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const m = /^\/fonts\/([^/?#]+)/.exec(req.url || '');
        const bytes = m && load().get(m[1]);
        if (!bytes) return next();
        res.setHeader('Content-Type', TYPES[m[1].split('.').pop()] || 'application/octet-stream');
        res.end(bytes);
      });
    },
    generateBundle() {
      try {
        for (const [name, source] of load()) {
          this.emitFile({ type: 'asset', fileName: `fonts/${name}`, source });
        }
      } catch (e) {
        this.error(e.message);
      }
    },
  };
}
