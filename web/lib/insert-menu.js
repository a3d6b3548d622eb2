// The insert menu's pure logic: the block catalogue, the filter the typed query applies, the
// items of the "/", "@" and "[[" menus, the date items, and the colour lists of the formatting
// and block menus.

const T = (t, a) => ({ k: 'text', t, ...(a ? { a } : {}) });

export const CATALOGUE = [
  { id: 'text', group: 'basic', icon: 'text_t', title: 'blk_t_text', desc: 'blk_d_text', pv: 'nd_pv_text', aliases: ['text', 'paragraph', 'plain'], act: T('p') },
  { id: 'h1', group: 'basic', icon: 'text_header_1', title: 'blk_t_h1', desc: 'blk_d_h1', pv: 'nd_pv_h1', aliases: ['heading 1', 'h1', 'title', 'big'], sc: '#', act: T('h1') },
  { id: 'todo', group: 'basic', icon: 'checkbox_checked', title: 'blk_t_todo', desc: 'blk_d_todo', pv: 'nd_pv_todo', aliases: ['to-do list', 'todo', 'task', 'checkbox', 'check'], sc: '[]', act: T('todo', { checked: false }) },
  { id: 'app_calendar', group: 'apps', icon: 'calendar_add', title: 'n10_slash_cal', desc: 'n10_slash_cal_d', aliases: ['event', 'calendar', 'meeting', 'evento', 'calendario', 'reunión', 'cita', 'vell calendar'], app: 'calendar', act: { k: 'app', app: 'calendar', action: 'calendar.create' } },
  { id: 'app_mail', group: 'apps', icon: 'mail', title: 'n10_slash_mail', desc: 'n10_slash_mail_d', aliases: ['mail', 'email', 'send', 'correo', 'enviar', 'vell mail'], app: 'mail', act: { k: 'app', app: 'mail', action: 'mail.compose' } },
  { id: 'h2', group: 'more', icon: 'text_header_2', title: 'blk_t_h2', desc: 'blk_d_h2', pv: 'nd_pv_h2', aliases: ['heading 2', 'h2', 'subtitle'], sc: '##', act: T('h2') },
  { id: 'h3', group: 'more', icon: 'text_header_3', title: 'blk_t_h3', desc: 'blk_d_h3', pv: 'nd_pv_h3', aliases: ['heading 3', 'h3', 'small'], sc: '###', act: T('h3') },
  { id: 'ul', group: 'more', icon: 'text_bullet_list', title: 'blk_t_ul', desc: 'blk_d_ul', pv: 'nd_pv_ul', aliases: ['bulleted list', 'bullet', 'ul', 'list', 'unordered'], sc: '-', act: T('ul') },
  { id: 'ol', group: 'more', icon: 'text_number_list_ltr', title: 'blk_t_ol', desc: 'blk_d_ol', pv: 'nd_pv_ol', aliases: ['numbered list', 'ol', 'numbers', 'ordered'], sc: '1.', act: T('ol') },
  { id: 'toggle', group: 'more', icon: 'chevron_right', title: 'blk_t_toggle', desc: 'blk_d_toggle', pv: 'nd_pv_toggle', aliases: ['toggle list', 'toggle', 'collapse', 'details', 'fold'], sc: '>>', act: T('toggle') },
  { id: 'quote', group: 'more', icon: 'text_quote', title: 'blk_t_quote', desc: 'blk_d_quote', pv: 'nd_pv_quote', aliases: ['quote', 'blockquote', 'citation'], sc: '>', act: T('quote') },
  { id: 'callout', group: 'more', icon: 'lightbulb', title: 'blk_t_callout', desc: 'blk_d_callout', pv: 'nd_pv_callout', aliases: ['callout', 'aside', 'note', 'tip', 'info', 'warning'], sc: '!>', act: T('callout') },
  { id: 'divider', group: 'more', icon: 'line_horizontal_1', title: 'blk_t_divider', desc: 'blk_d_divider', pv: 'nd_pv_divider', aliases: ['divider', 'hr', 'line', 'separator', 'rule'], sc: '---', act: { k: 'insert', spec: { t: 'divider' } } },
  { id: 'page', group: 'more', icon: 'document_add', title: 'blk_t_page', desc: 'blk_d_page', pv: 'nd_pv_page', aliases: ['page', 'subpage', 'child page', 'new page'], act: { k: 'subpage' } },
  { id: 'link_page', group: 'more', icon: 'arrow_forward', title: 'blk_t_link_page', desc: 'blk_d_link_page', pv: 'nd_pv_link_page', aliases: ['link to page', 'page link', 'link'], sc: '[[', act: { k: 'linkpage' } },
  { id: 'toggle_h1', group: 'more', icon: 'chevron_right', glyph: '▸H1', title: 'blk_t_toggle_h1', desc: 'blk_d_toggle_h', pv: 'nd_pv_toggle', aliases: ['toggle heading 1', 'toggle h1', 'collapsible heading'], act: T('h1', { toggle: true }) },
  { id: 'toggle_h2', group: 'more', icon: 'chevron_right', glyph: '▸H2', title: 'blk_t_toggle_h2', desc: 'blk_d_toggle_h', pv: 'nd_pv_toggle', aliases: ['toggle heading 2', 'toggle h2'], act: T('h2', { toggle: true }) },
  { id: 'toggle_h3', group: 'more', icon: 'chevron_right', glyph: '▸H3', title: 'blk_t_toggle_h3', desc: 'blk_d_toggle_h', pv: 'nd_pv_toggle', aliases: ['toggle heading 3', 'toggle h3'], act: T('h3', { toggle: true }) },
  {
    id: 'table', group: 'more', icon: 'table_simple', title: 'blk_t_table', desc: 'blk_d_table', pv: 'nd_pv_table', aliases: ['table', 'grid', 'simple table'],
    act: { k: 'insert', spec: { t: 'table', a: { header_row: true }, cols: [null, null, null], kids: [0, 1, 2].map(() => ({ t: 'row', cells: [[], [], []] })) } },
  },
  { id: 'code', group: 'more', icon: 'code', title: 'blk_t_code', desc: 'blk_d_code', pv: 'nd_pv_code', aliases: ['code', 'snippet', 'pre', 'monospace'], sc: '```', act: T('code') },
  { id: 'db_inline', group: 'more', icon: 'table', title: 'dbi_slash_inline', desc: 'dbi_slash_inline_desc', pv: 'nd_pv_db_inline', aliases: ['inline database', 'database', 'db', 'table view', 'board', 'kanban', 'list view', 'base de datos'], act: { k: 'dbInline' } },
  { id: 'db_page', group: 'more', icon: 'database', title: 'dbi_slash_page', desc: 'dbi_slash_page_desc', pv: 'nd_pv_db_page', aliases: ['database full page', 'full page database', 'database page', 'new database'], act: { k: 'dbPage' } },
  { id: 'voice', group: 'media', icon: 'mic', title: 'aud_t_voice', desc: 'aud_d_voice', pv: 'nd_pv_voice', aliases: ['voice note', 'voice', 'audio', 'record', 'recording', 'microphone', 'mic', 'dictate'], act: { k: 'voice' } },
  { id: 'image', group: 'media', icon: 'image', title: 'blk_t_image', desc: 'blk_d_image', pv: 'nd_pv_image', aliases: ['image', 'picture', 'photo', 'img'], act: { k: 'image' } },
  { id: 'file', group: 'media', icon: 'attach', title: 'blk_t_file', desc: 'blk_d_file', pv: 'nd_pv_file', aliases: ['file', 'attachment', 'upload', 'pdf'], act: { k: 'file' } },
  { id: 'bookmark', group: 'media', icon: 'globe', title: 'blk_t_bookmark', desc: 'blk_d_bookmark', pv: 'nd_pv_bookmark', aliases: ['web bookmark', 'bookmark', 'link', 'url', 'web'], act: { k: 'insert', spec: { t: 'bookmark' } } },
  { id: 'audio_file', group: 'media', icon: 'speaker_2', title: 'aud_t_audio_file', desc: 'aud_d_audio_file', aliases: ['audio file', 'audio', 'sound', 'music', 'mp3', 'm4a', 'podcast'], act: { k: 'audiofile' } },
  { id: 'equation', group: 'advanced', icon: 'math_formula', title: 'blk_t_equation', desc: 'blk_d_equation', pv: 'nd_pv_equation', aliases: ['block equation', 'equation', 'math', 'tex', 'latex', 'formula'], sc: '$$', act: { k: 'insert', spec: { t: 'equation', a: { tex: '' } } } },
  ...[2, 3, 4].map((n) => ({
    id: 'columns' + n, group: 'advanced', icon: 'column_triple', title: 'blk_t_columns', desc: 'blk_d_columns', pv: 'nd_pv_columns', count: n,
    aliases: [n + ' columns', 'columns', ['two', 'three', 'four'][n - 2] + ' columns', 'layout'],
    act: { k: 'insert', spec: columnsSpec(n) },
  })),
  { id: 'raw', group: 'advanced', icon: 'document_text', title: 'blk_t_raw', desc: 'blk_d_raw', pv: 'nd_pv_raw', aliases: ['markdown source', 'raw', 'html', 'source', 'markdown'], act: T('raw') },
  { id: 'mention', group: 'inline', icon: 'mention', title: 'blk_t_mention_page', desc: 'blk_d_mention_page', pv: 'nd_pv_mention', aliases: ['mention a page', 'mention', 'page mention'], sc: '@', act: { k: 'mention' } },
  { id: 'person', group: 'inline', icon: 'person', title: 'blk_t_mention_person', desc: 'blk_d_mention_person', pv: 'nd_pv_person', aliases: ['mention a person', 'person', 'people', 'user', 'me'], sc: '@', act: { k: 'mention' } },
  { id: 'date', group: 'inline', icon: 'calendar_ltr', title: 'blk_t_date', desc: 'blk_d_date', pv: 'nd_pv_date', aliases: ['date', 'today', 'now', 'reminder', 'time'], sc: '@', act: { k: 'today' } },
  { id: 'inline_equation', group: 'inline', icon: 'math_formula', title: 'blk_t_inline_equation', desc: 'blk_d_inline_equation', pv: 'nd_pv_inline_equation', aliases: ['inline equation', 'inline math', 'tex'], sc: '$', act: { k: 'ieq' } },
];

export function columnsSpec(n) {
  const ratio = Math.round(1000 / n) / 1000;
  return { t: 'columns', kids: Array.from({ length: n }, () => ({ t: 'column', a: { ratio }, kids: [{ t: 'p', text: [] }] })) };
}

export const GROUP_LABELS = {
  basic: 'blk_group_basic',
  apps: 'n10_group_apps',
  more: 'n10_group_more',
  media: 'blk_group_media',
  advanced: 'blk_group_advanced',
  inline: 'blk_group_inline',
};

// Unicode decomposition with the combining marks dropped, in lower case: "Reunión" finds "reunion".
export function fold(s) {
  return String(s ?? '').normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

// Entries whose title (in the user's language) or an alias starts with the query come first,
// those that only contain it after; each band keeps the catalogue's order.
export function filterCatalogue(query, titleOf) {
  const q = fold(String(query ?? '').trim());
  if (!q) return CATALOGUE;
  const first = [];
  const second = [];
  for (const e of CATALOGUE) {
    const words = [fold(titleOf(e)), ...e.aliases.map(fold)];
    if (words.some((w) => w.startsWith(q))) first.push(e);
    else if (words.some((w) => w.includes(q))) second.push(e);
  }
  return [...first, ...second];
}

// The slash menu's items: the filtered catalogue without the sibling-app entries that cannot be
// sent; with no query a heading before each group.
export function slashItems(query, titleOf, canSend) {
  const entries = filterCatalogue(query, titleOf).filter((e) => !e.app || canSend(e.app, e.act.action));
  if (String(query ?? '').trim()) return entries.map((it) => ({ k: 'slash', it }));
  const out = [];
  let group = '';
  for (const it of entries) {
    if (it.group !== group) {
      group = it.group;
      out.push({ k: 'head', label: GROUP_LABELS[group] });
    }
    out.push({ k: 'slash', it });
  }
  return out;
}

const pad = (n) => String(n).padStart(2, '0');
export const dayOf = (d) => d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());

function addDays(now, n) {
  const d = new Date(now);
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() + n);
  return d;
}

const DATE_WORDS = [
  ['blk_date_today', 0],
  ['blk_date_tomorrow', 1],
  ['blk_date_yesterday', -1],
  ['blk_date_day_after', 2],
];

// Date items {k: "date", label, day}, days in local time. An empty query offers today and
// tomorrow; otherwise the words that start with it, after a typed date (2026-3-7) of its own.
export function dateItems(query, now, label) {
  const q = fold(String(query ?? '').trim());
  const words = DATE_WORDS.map(([key, n]) => ({ k: 'date', label: label(key), day: dayOf(addDays(now, n)) }));
  if (!q) return words.slice(0, 2);
  const out = [];
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(q);
  if (m) {
    const y = Number(m[1]);
    const mo = Number(m[2]);
    const d = Number(m[3]);
    const dt = new Date(y, mo - 1, d);
    if (mo >= 1 && mo <= 12 && dt.getMonth() === mo - 1 && dt.getDate() === d) {
      out.push({ k: 'date', label: String(query).trim(), day: m[1] + '-' + pad(mo) + '-' + pad(d) });
    }
  }
  for (const w of words) if (fold(w.label).startsWith(q)) out.push(w);
  return out;
}

// A page record or search hit as a menu item.
export function pageItem(rec) {
  const p = rec?.page ?? rec;
  if (!p?.id) return null;
  const title = Array.isArray(p.title) ? p.title.map((s) => s.t ?? '').join('') : String(p.title ?? '');
  const path = Array.isArray(rec?.path) ? rec.path.map((t) => (Array.isArray(t) ? t.map((s) => s.t ?? '').join('') : String(t ?? ''))).join(' / ') : '';
  return { k: 'page', p: { id: p.id, title, icon: p.icon ?? null }, path };
}

// The pages the mention and link menus offer, from search hits or recent pages: each page
// once, and no database row without a title: rows start untitled, and several of them would
// show as the same "Untitled" entries that tell the user nothing.
export function pageItems(list, hits) {
  const out = [];
  const seen = new Set();
  for (const r of Array.isArray(list) ? list : []) {
    const item = hits ? pageItem(r) : pageItem({ page: r?.page ?? r });
    if (!item || seen.has(item.p.id)) continue;
    const rec = r?.page ?? r;
    if (rec?.parentKind === 'db' && !item.p.title.trim()) continue;
    seen.add(item.p.id);
    out.push(item);
  }
  return out;
}

// The mention and link menus' items. `people` are {id, name, me}; `pages` page items.
export function mentionItems({ kind, query, people, pages, dates, label }) {
  const q = fold(query);
  const trimmed = String(query ?? '').trim();
  const out = [];
  if (kind === 'mention') {
    const ps = (people ?? []).filter((p) => fold(p.name).includes(q)).slice(0, 6);
    if (ps.length) out.push({ k: 'head', label: 'blk_group_people' }, ...ps.map((p) => ({ k: 'person', ...p })));
    if (dates.length) out.push({ k: 'head', label: 'blk_group_dates' }, ...dates);
    if (pages.length) out.push({ k: 'head', label: 'blk_group_pages' }, ...pages);
  } else {
    out.push(...pages);
  }
  if (trimmed) out.push({ k: 'newpage', title: trimmed });
  void label;
  return out;
}

// The selectable items (headings are not) and the highlighted one, clamped to the last.
export function selectable(items) {
  return items.filter((i) => i.k !== 'head');
}

export function moveHot(hot, n, down) {
  if (n <= 0) return 0;
  return (Math.min(hot, n - 1) + (down ? 1 : n - 1)) % n;
}

// What an item is across lists, whatever its place in them.
export function itemKey(item) {
  return item.k + ':' + (item.it?.id ?? item.id ?? item.day ?? item.p?.id ?? item.label ?? item.title);
}

// The highlighted choice's index. The item the user moved to (`pinned`, its key) stays
// highlighted wherever a list that answers late puts it, so Enter takes what was chosen; else
// the index `hot`, clamped to the list.
export function hotIndex(choices, hot, pinned) {
  if (pinned) {
    const i = choices.findIndex((c) => itemKey(c) === pinned);
    if (i >= 0) return i;
  }
  return Math.min(hot, Math.max(0, choices.length - 1));
}

// The people of the mention menu: the current user first, then the space's members.
export function peopleOf(me, members, youLabel) {
  const out = [];
  if (me?.id) out.push({ id: me.id, name: me.name || youLabel, me: true });
  for (const m of members ?? []) {
    const id = m?.userId;
    if (!id || id === me?.id) continue;
    out.push({ id, name: m.person?.name || id.slice(0, 6), me: false });
  }
  return out;
}

// The ten colours of text and blocks, in menu order.
export const COLORS = ['default', 'gray', 'brown', 'orange', 'yellow', 'green', 'blue', 'purple', 'pink', 'red'];

export const TURN_TYPES = ['p', 'h1', 'h2', 'h3', 'ul', 'ol', 'todo', 'toggle', 'quote', 'callout', 'code'];

const TURN_ENTRY = { p: 'text', h1: 'h1', h2: 'h2', h3: 'h3', ul: 'ul', ol: 'ol', todo: 'todo', toggle: 'toggle', quote: 'quote', callout: 'callout', code: 'code' };

// The catalogue entry (title and icon) of a block type the menus turn blocks into.
export function turnEntry(t) {
  return CATALOGUE.find((e) => e.id === TURN_ENTRY[t]);
}

const colorLabel = (c, msg) => msg('blk_color_' + c);

// The block menu's colour submenu: text colours, then backgrounds; `current` the block's colour.
export function blockColorItems(current, msg, apply) {
  const cur = current || 'default';
  const items = [{ heading: msg('blk_color_text') }];
  for (const c of COLORS) {
    items.push({ label: colorLabel(c, msg), dot: c === 'default' ? 'var(--text)' : 'var(--tc-' + c + ')', check: cur === c, run: () => apply(c) });
  }
  items.push({ sep: true }, { heading: msg('blk_color_bg') });
  for (const c of COLORS.slice(1)) {
    items.push({ label: msg('blk_color_bg_named', colorLabel(c, msg)), dot: 'var(--bgc-' + c + ')', check: cur === c + '_bg', run: () => apply(c + '_bg') });
  }
  return items;
}

// The formatting toolbar's colour menu: each choice is a mark {k: "color" | "bg", v}.
export function textColorItems(msg, apply) {
  const items = [{ heading: msg('blk_color_text') }];
  for (const c of COLORS) {
    items.push({ label: colorLabel(c, msg), dot: c === 'default' ? 'var(--text)' : 'var(--tc-' + c + ')', run: () => apply('color', c === 'default' ? null : c) });
  }
  items.push({ sep: true }, { heading: msg('blk_color_bg') });
  items.push({ label: colorLabel('default', msg), dot: 'transparent', run: () => apply('bg', null) });
  for (const c of COLORS.slice(1)) {
    items.push({ label: msg('blk_color_bg_named', colorLabel(c, msg)), dot: 'var(--bgc-' + c + ')', run: () => apply('bg', c) });
  }
  return items;
}

// Where the formatting toolbar goes for a selection's bounding box.
export function formatBarPos(box, winW) {
  return { x: Math.max(8, Math.min(box.left + box.width / 2 - 170, winW - 360)), y: Math.max(56, box.top - 46) };
}

// Where the insert menu goes once laid out: above the caret when it would reach the bottom.
export function menuPos(x, y, w, h, winW, winH) {
  let top = y;
  if (y + h > winH - 12) top = Math.max(8, y - h - 32);
  const left = Math.max(8, Math.min(x, winW - w - 12));
  return { left, top };
}
