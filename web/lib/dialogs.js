// The page dialogs' pure logic: the move target, the image viewer's steps and zoom, the import
// choices and report, the suggestion checks, the update sentence, the guide's addresses and the
// photo framing.

export const MOVE_DELAY_MS = 60;
export const MOVE_SEARCH_LIMIT = 20;
export const MOVE_RECENTS_LIMIT = 12;

// The parent a move row names: a space row, or a page row (a database takes `db`).
export function moveParent(row) {
  if (row.space) return { t: 'space', id: row.space.id };
  return { t: row.page.isDb ? 'db' : 'page', id: row.page.id };
}

// The rows of the move list: every space first, then the candidates but the moved page.
export function moveRows(spaces, candidates, moved) {
  const out = (spaces ?? []).filter(Boolean).map((space) => ({ space }));
  for (const c of candidates ?? []) {
    const page = c?.page ?? c;
    if (!page || page.id === moved) continue;
    out.push({ page, path: Array.isArray(c?.path) ? c.path.join(' / ') : '' });
  }
  return out;
}

export const ZOOM_MIN = 0.2;
export const ZOOM_MAX = 8;
export const zoomIn = (z) => Math.min(ZOOM_MAX, z * 1.25);
export const zoomOut = (z) => Math.max(ZOOM_MIN, z / 1.25);
export const zoomToggle = (z) => (z === 1 ? 2 : 1);
export const zoomPercent = (z) => Math.round(z * 100) + '%';

// The viewer's first image: the position of `att` in `list`, 0 when it is not there.
export function viewerStart(list, att) {
  const i = (list ?? []).indexOf(att);
  return i < 0 ? 0 : i;
}

// The viewer's key: the new { index, zoom }, or null for a key it leaves alone.
export function viewerKey(key, index, zoom, count) {
  switch (key) {
    case 'ArrowRight':
      return { index: Math.min(Math.max(0, count - 1), index + 1), zoom };
    case 'ArrowLeft':
      return { index: Math.max(0, index - 1), zoom };
    case '+':
    case '=':
      return { index, zoom: zoomIn(zoom) };
    case '-':
      return { index, zoom: zoomOut(zoom) };
    case '0':
      return { index, zoom: 1 };
    default:
      return null;
  }
}

// The import dialog's choices: key, icon, name and description message keys (or literal
// texts), and the picker each opens.
export const IMPORT_CHOICES = [
  { key: 'zip', icon: 'archive', name: { key: 'c1_import_zip' }, sub: { key: 'c1_import_zip_sub' }, filter: { name: 'Zip', ext: ['zip'] } },
  { key: 'folder', icon: 'folder_open', name: { key: 'nd_pick_title_folder' }, sub: { key: 'c1_import_folder_sub' }, folder: true },
  { key: 'enex', icon: 'notebook', name: { text: 'Evernote (.enex)' }, sub: { key: 'c1_import_enex_sub' }, filter: { nameKey: 'nd_pick_filter_enex', ext: ['enex'] } },
  { key: 'files', icon: 'document_text', name: { text: 'Markdown / HTML' }, sub: { text: '.md · .html · .txt' }, filter: { name: 'Markdown / HTML / Text', ext: ['md', 'markdown', 'txt', 'html', 'htm'] } },
  { key: 'csv', icon: 'table', name: { key: 'dbi_menu_import_csv' }, sub: { csv: true }, filter: { name: 'CSV', ext: ['csv'] } },
];

// The `pick_paths` request of a choice; `msg` gives the catalogue's texts.
export function importPickReq(choice, msg) {
  if (choice.folder) return { kind: 'folder', purpose: 'attach', title: msg('nd_pick_title_folder') };
  return {
    kind: 'open',
    purpose: 'attach',
    multiple: true,
    title: msg('nd_lg_import'),
    filterName: choice.filter.nameKey ? msg(choice.filter.nameKey) : choice.filter.name,
    extensions: choice.filter.ext,
  };
}

// The toasts after an import: the count (with "Open" for the first page when there is one) and,
// when parts were skipped, the first three of them.
export function importReport(answer) {
  const pages = Array.isArray(answer?.pages) ? answer.pages : [];
  const skipped = Array.isArray(answer?.skipped) ? answer.skipped.map(String) : [];
  return {
    count: pages.length,
    open: pages[0] ?? null,
    warnings: skipped.length ? skipped.slice(0, 3).join(', ') : null,
  };
}

export const SUGGEST_MAX = 4000;
export const EMAIL_MAX = 254;

// An e-mail the suggestion accepts: empty, or local@domain.tld with no blanks, "@", "<", ">"
// or ",", a local part of 1 to 64 characters and a last label of two or more.
const EMAIL = /^[^\s@<>,]{1,64}@[^\s@<>,]+\.[^\s@<>,.]{2,}$/u;

export function emailValid(text) {
  const t = String(text ?? '').trim();
  return t === '' || EMAIL.test(t);
}

// The local refusal of a suggestion (a message key), or null to send it.
export function suggestionError(message, email) {
  if (String(message ?? '').trim().length < 3) return 'n16_suggest_tooShort';
  if (!emailValid(email)) return 'n16_suggest_badEmail';
  return null;
}

// The request a suggestion sends.
export function suggestionRequest(kind, message, email, lang) {
  const e = String(email ?? '').trim();
  return { kind, text: String(message ?? '').trim(), email: e || null, lang };
}

// The error text of a refused `suggest_send`: its known words as their sentences.
export function suggestionFailure(message) {
  if (message === 'bad_email') return { key: 'n16_suggest_badEmail' };
  if (message === 'too_short') return { key: 'n16_suggest_tooShort' };
  return { text: String(message ?? '') };
}

// The sentence of an update state, as { key, args, suffix }.
export function updateText(raw) {
  const s = raw ?? {};
  switch (s.state) {
    case 'checking':
      return { key: 'nd9_up_checking', args: [] };
    case 'upToDate':
      return { key: 'nd9_up_up_to_date', args: [] };
    case 'available':
      return { key: 'nd9_up_available', args: [s.version ?? ''] };
    case 'downloading': {
      const total = Number(s.total);
      const suffix = total > 0 ? ' ' + Math.round((Number(s.done ?? 0) / total) * 100) + ' %' : '';
      return { key: 'nd9_up_downloading', args: [s.version ?? ''], suffix };
    }
    case 'ready':
      return { key: 'nd9_up_ready', args: [s.version ?? ''] };
    case 'failed': {
      const e = String(s.error ?? '').toLowerCase();
      if (e.includes('firma') || e.includes('signature')) return { key: 'nd9_up_err_signature', args: [] };
      if (e.includes('descarga') || e.includes('sha')) return { key: 'nd9_up_err_download', args: [] };
      if (e.includes('conect') || e.includes('connect') || e.includes('dns')) return { key: 'nd9_up_err_offline', args: [] };
      return { key: 'nd9_up_err_feed', args: [] };
    }
    default:
      return { key: 'nd9_up_never_checked', args: [] };
  }
}

// What "Download" does for an update state: open the release page when the app cannot install
// the package itself, else install.
export function installAction(raw) {
  if (raw?.state === 'available' && !raw.kind && raw.page) return { open: raw.page };
  return { install: true };
}

// The guide's site root; a build setting.
export const GUIDE_ROOT = 'https://tessaridge.com/';

// The maker's product page, which the About tab links to by its host name; a build setting.
export const MAKER_PAGE = 'https://tessaridge.com/note/';

// The host name of an address, as a link's text shows it.
export function siteText(url) {
  return String(url ?? '').replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').split('/')[0];
}

export const HELP_TOPICS = {
  index: ['', ''],
  start: ['getting-started/', 'primeros-pasos/'],
  pages: ['pages-and-blocks/', 'paginas-y-bloques/'],
  organize: ['notebooks-and-search/', 'cuadernos-y-busqueda/'],
  databases: ['databases/', 'bases-de-datos/'],
  media: ['images-files-and-voice/', 'imagenes-archivos-y-voz/'],
  sync: ['sync-and-devices/', 'sincronizacion-y-dispositivos/'],
  teams: ['sharing-and-teams/', 'compartir-y-equipos/'],
  transfer: ['import-and-export/', 'importar-y-exportar/'],
  settings: ['settings-and-troubleshooting/', 'ajustes-y-problemas/'],
};

const GUIDE_BASES = new Set(['fr', 'de', 'it', 'da', 'sv', 'pl', 'ro', 'ru', 'tr', 'hi', 'ja', 'ko', 'vi', 'id']);

// The guide's language segment of a language code, or '' for none.
export function guideSegment(code) {
  const [base0, region0] = String(code ?? '').split(/[-_]/, 2);
  const base = (base0 ?? '').toLowerCase();
  const region = (region0 ?? '').toUpperCase();
  if (base === 'es') return region === 'MX' ? 'es-mx' : 'es';
  if (base === 'pt') return region === 'PT' ? 'pt-pt' : 'pt-br';
  if (base === 'nb' || base === 'no' || base === 'nn') return 'no';
  if (base === 'zh') return ['TW', 'HK', 'MO', 'HANT'].includes(region) ? 'zh-hant' : 'zh-hans';
  if (GUIDE_BASES.has(base)) return base;
  return '';
}

export function helpLink(code, topic = 'index', anchor, root = GUIDE_ROOT) {
  const seg = guideSegment(code);
  const spanish = seg.startsWith('es');
  const paths = HELP_TOPICS[topic] ?? HELP_TOPICS.index;
  let url = root + (seg ? seg + '/' : '') + 'note/' + (spanish ? 'guia/' : 'guide/') + (spanish ? paths[1] : paths[0]);
  if (anchor) url += '#' + anchor;
  return url;
}

// ---- Photo framing ----

export const VIEW = 280;
export const Z_MIN = 1;
export const Z_MAX = 4;

// The framing of a w × h picture: { z, cx, cy } clamped; `side` and `scale` derived.
export function frameOf(w, h, z = 1, cx = w / 2, cy = h / 2) {
  const zoom = Math.min(Z_MAX, Math.max(Z_MIN, z));
  // The side from the shorter side directly: 280 / (base × z) in exact terms.
  const side = Math.min(w, h) / zoom;
  const scale = VIEW / side;
  const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), Math.max(lo, hi));
  return {
    z: zoom,
    scale,
    side,
    cx: clamp(cx, side / 2, w - side / 2),
    cy: clamp(cy, side / 2, h - side / 2),
  };
}

// A key on the view: the new framing, or null for a key it leaves alone.
export function frameKey(f, w, h, key) {
  const step = f.side / 20;
  switch (key) {
    case 'ArrowLeft':
      return frameOf(w, h, f.z, f.cx - step, f.cy);
    case 'ArrowRight':
      return frameOf(w, h, f.z, f.cx + step, f.cy);
    case 'ArrowUp':
      return frameOf(w, h, f.z, f.cx, f.cy - step);
    case 'ArrowDown':
      return frameOf(w, h, f.z, f.cx, f.cy + step);
    case '+':
    case '=':
      return frameOf(w, h, f.z * 1.15, f.cx, f.cy);
    case '-':
      return frameOf(w, h, f.z / 1.15, f.cx, f.cy);
    default:
      return null;
  }
}

// The crop saved: fractions of the picture's width, also for y.
export function frameCrop(f, w) {
  return { x: (f.cx - f.side / 2) / w, y: (f.cy - f.side / 2) / w, size: f.side / w };
}
