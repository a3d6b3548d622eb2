// The quick switcher's pure logic: the text a search sends, the scope filter, the result list
// with its groups, the highlighted terms and the keys of its input.
import { escapeHtml } from './i18n.js';

export const SEARCH_DELAY_MS = 40;
export const SEARCH_LIMIT = 60;
export const RECENTS_LIMIT = 10;
export const SCOPES = ['all', 'pages', 'content', 'voice'];

// The text sent for the trimmed query `q`: a chosen notebook narrows it with `in:"…"` (its
// double quotes removed, they would end the operator), the voice scope adds `has:audio`.
export function searchText(q, scope, notebook) {
  let text = q;
  if (notebook) text += ' in:"' + String(notebook.title ?? '').replaceAll('"', '') + '"';
  if (scope === 'voice') text += ' has:audio';
  return text;
}

const titleHas = (hit, lower) => String(hit?.page?.title ?? '').toLowerCase().includes(lower);

// The hits a scope keeps: `pages` those whose title holds the query, `content` the others.
export function scopeHits(hits, q, scope) {
  const lower = q.toLowerCase();
  const list = Array.isArray(hits) ? hits.filter((h) => h && h.page) : [];
  if (scope === 'pages') return list.filter((h) => titleHas(h, lower));
  if (scope === 'content') return list.filter((h) => !titleHas(h, lower));
  return list;
}

// The next scope for Tab (or the previous one for Shift+Tab), wrapping around.
export function nextScope(scope, back = false) {
  const i = Math.max(0, SCOPES.indexOf(scope));
  return SCOPES[(i + (back ? SCOPES.length - 1 : 1)) % SCOPES.length];
}

// The highlighted row after ArrowDown (+1) or ArrowUp (-1) over `n` items.
export function moveHot(hot, n, dir) {
  if (dir > 0) return Math.max(0, Math.min(n - 1, hot + 1));
  return Math.max(0, hot - 1);
}

const REGEX_SPECIAL = /[.*+?^${}()|[\]\\"-]/g;

// The words of a query worth marking: longer than one character and no operator (no colon).
export function highlightWords(query) {
  return String(query ?? '')
    .split(/\s+/)
    .filter((w) => w.length > 1 && !w.includes(':'));
}

// The pattern of the last query, kept: a result list marks two texts per row with the same one.
let lastQuery = null;
let lastPattern = null;
function termPattern(query) {
  const q = String(query ?? '');
  if (q !== lastQuery) {
    const words = highlightWords(q);
    lastPattern = words.length ? new RegExp(words.map((w) => w.replace(REGEX_SPECIAL, '\\$&')).join('|'), 'gi') : null;
    lastQuery = q;
  }
  return lastPattern;
}

// The pieces of `text` around the query's words: plain text at even places, a case-insensitive
// occurrence of a word at odd ones, so there is always one piece more of plain text than of
// marked (either may be empty). The words are matched in the raw text.
export function highlightPieces(text, query) {
  const raw = String(text ?? '');
  const pattern = termPattern(query);
  if (!pattern) return [raw];
  const out = [];
  let at = 0;
  for (const m of raw.matchAll(pattern)) {
    if (m[0].length === 0) continue;
    out.push(raw.slice(at, m.index), m[0]);
    at = m.index + m[0].length;
  }
  out.push(raw.slice(at));
  return out;
}

// `text` as HTML with every case-insensitive occurrence of the query's words in a `mark`. Each
// piece is escaped on its own, so a word such as "amp" or "quot" never matches inside an entity
// the escaping made.
export function highlightTerms(text, query) {
  return piecesHtml(highlightPieces(text, query));
}

// Pieces as `highlightPieces` gives them, as HTML.
export function piecesHtml(pieces) {
  let out = '';
  for (let i = 0; i < pieces.length; i++) {
    out += i % 2 ? '<mark>' + escapeHtml(pieces[i]) + '</mark>' : escapeHtml(pieces[i]);
  }
  return out;
}

// The command rows, in the table's order, as records without their actions: `id`, the message
// `label` key with its `args`, `sub` key, `icon`, `key` hint and the sibling `app`. `ctx`:
// `pageRoute` (a page is shown), `parentTitle` (the shown page's parent page title when the
// sidebar knows it, else undefined), `offers` ({ calendar, mail, talk } booleans), `dark`, `q`.
export function switcherCommands(ctx) {
  const out = [];
  if (ctx.parentTitle !== undefined && ctx.pageRoute) {
    out.push({ id: 'new', label: 'n10_k_new_in', args: [ctx.parentTitle || null], sub: 'n10_k_new_in_sub', icon: 'add', key: 'Ctrl N' });
  } else {
    out.push({ id: 'new', label: 'tree_new_page', icon: 'add', key: 'Ctrl N' });
  }
  if (ctx.pageRoute && ctx.offers?.calendar) {
    out.push({ id: 'cal', label: 'n10_k_calendar', sub: 'n10_k_calendar_sub', icon: 'calendar_add', app: 'calendar' });
  }
  if (ctx.pageRoute && ctx.offers?.mail) {
    out.push({ id: 'mail', label: 'n10_k_mail', sub: 'n10_k_mail_sub', icon: 'mail', app: 'mail' });
  }
  if (ctx.pageRoute && ctx.offers?.talk) {
    out.push({ id: 'talk', label: 'n11_k_talk', sub: 'n11_k_talk_sub', icon: 'chat', app: 'talk' });
  }
  out.push({ id: 'nb', label: 'nd_new_notebook', icon: 'notebook' });
  out.push(
    ctx.dark
      ? { id: 'theme', label: 'nd_k_light', icon: 'weather_sunny', key: 'Ctrl Shift L' }
      : { id: 'theme', label: 'nd_k_dark', icon: 'weather_moon', key: 'Ctrl Shift L' },
  );
  out.push({ id: 'settings', label: 'settings', icon: 'settings', key: 'Ctrl ,' });
  out.push({ id: 'suggest', label: 'n16_suggest_menu', icon: 'lightbulb' });
  out.push({ id: 'inbox', label: 'ntc_title', icon: 'mail_inbox' });
  out.push({ id: 'trash', label: 'tree_trash', icon: 'delete' });
  out.push({ id: 'import', label: 'nd_set_import', icon: 'arrow_enter_left' });
  if (ctx.q) out.push({ id: 'create', label: 'nd_k_new_page_in', args: [ctx.q], icon: 'add' });
  return out;
}

// How many characters the back end's excerpt holds at most: one that long may have been cut
// before the end of the page's text.
const EXCERPT_CHARS = 160;

// What a body hit's second line shows of its excerpt. The back end cuts the excerpt from the
// page's title, a blank and its text, starting 40 characters before the match or at the start;
// a match among the first words thus brings (part of) the title, which the row shows already.
// When the excerpt after such a title piece is where the page's text begins (`bodyStart`, the
// page record's snippet), that piece is dropped and nothing was cut in front: `lead` is false.
// `tail` is whether the excerpt may go on past its end.
export function excerptParts(title, snippet, bodyStart) {
  const text = snippet ?? '';
  const head = (title ?? '') + ' ';
  const body = (bodyStart ?? '').replaceAll('\n', ' ');
  const tail = Array.from(text).length >= EXCERPT_CHARS;
  for (let k = 0; k < head.length; k++) {
    const piece = head.slice(k);
    if (!text.startsWith(piece)) continue;
    const rest = text.slice(piece.length);
    if (body.startsWith(rest) || rest.startsWith(body)) return { text: rest, lead: false, tail };
  }
  return { text, lead: true, tail };
}

// The result rows: `{ kind: 'page', page, snippet, excerpt, path, inBody, group }` and
// `{ kind: 'cmd', cmd, group }`. `label(cmd)` gives a command's shown text (for the query
// match). Empty query: the recent pages, then every command but `create`. With a query: the
// title matches, the body matches, `create`, then the commands whose text holds the query and
// every sibling-app command.
export function switcherItems({ q, hits, recents, commands, label }) {
  const lower = q.toLowerCase();
  if (!q) {
    const pages = (recents ?? []).filter(Boolean).map((page) => ({ kind: 'page', page, group: 'recent' }));
    const cmds = commands.filter((c) => c.id !== 'create').map((cmd) => ({ kind: 'cmd', cmd, group: 'actions' }));
    return [...pages, ...cmds];
  }
  const rows = (hits ?? []).map((h) => ({
    kind: 'page',
    page: h.page,
    snippet: h.snippet ?? '',
    excerpt: excerptParts(h.page?.title, h.snippet, h.page?.snippet),
    path: Array.isArray(h.path) ? h.path.join(' / ') : '',
    inBody: !titleHas(h, lower),
  }));
  const title = rows.filter((r) => !r.inBody).map((r) => ({ ...r, group: 'pages' }));
  const body = rows.filter((r) => r.inBody).map((r) => ({ ...r, group: 'content' }));
  const create = commands.filter((c) => c.id === 'create');
  const rest = commands.filter((c) => c.id !== 'create' && (c.app || label(c).toLowerCase().includes(lower)));
  const cmds = [...create, ...rest].map((cmd) => ({ kind: 'cmd', cmd, group: 'actions' }));
  return [...title, ...body, ...cmds];
}

// The height the result list keeps (0 for none) while the answer for a changed query is awaited:
// the one it had when the query changed, so the layer neither shrinks to the few commands that
// match the new text nor grows back when the hits come in a moment later (each a repaint of the
// whole layer and of the window under it). None without a query: the recent pages show at once.
// `measure()` reads the list's current height; a hold already taken is kept.
export function pendingHold(held, q, measure) {
  if (!q) return 0;
  return held > 0 ? held : Math.max(0, measure() || 0);
}

// The message key of the group header shown above row `i`, or null when it continues the group
// of the row before it.
export const GROUP_KEYS = { recent: 'nd_k_recent', pages: 'n10_k_pages', content: 'n10_k_in_content', actions: 'n10_k_actions' };

export function groupHeader(items, i) {
  const g = items[i]?.group;
  if (!g || (i > 0 && items[i - 1]?.group === g)) return null;
  return GROUP_KEYS[g];
}

// The result list as the switcher draws it: its groups in order, each `{ group, header, rows }`
// (`header` the message key above it), a row `{ key, index, kind, item }` and for a page row
// what it shows, worked out once: `emoji` (or ''), `icon` (a name of PAGE_ROW_ICONS), `title`
// and `sub` as `highlightPieces` (the sub line of a body hit with its «…» around the excerpt).
// `text`: { untitled, age(time, edited), edited(time), emoji(icon) } give the texts a row needs.
// `kept` is the previous call's answer: a page row that shows the same at the same place is
// that very record again, so the list leaves its row alone.
export const PAGE_ROW_ICONS = ['table', 'text_align_left', 'document'];

export function switcherGroups(items, q, text, kept = null) {
  const before = new Map();
  for (const g of kept ?? []) for (const row of g.rows) if (row.kind === 'page') before.set(row.key, row);
  const groups = [];
  for (let i = 0; i < items.length; i++) {
    const item = items[i];
    const header = groupHeader(items, i);
    if (header !== null || groups.length === 0) groups.push({ group: item.group, header, rows: [] });
    const rows = groups[groups.length - 1].rows;
    if (item.kind !== 'page') {
      rows.push({ key: 'cmd:' + item.cmd.id, index: i, kind: 'cmd', item });
      continue;
    }
    const page = item.page;
    const body = item.inBody && item.excerpt?.text;
    let sub;
    if (body) {
      sub = highlightPieces(item.excerpt.text, q);
      sub[0] = '«' + (item.excerpt.lead ? '…' : '') + sub[0];
      sub[sub.length - 1] += (item.excerpt.tail ? '…' : '') + '»';
    } else if (item.path) {
      sub = [item.path + ' · ' + text.age(page.updatedAt, true)];
    } else {
      sub = [text.edited(page.updatedAt)];
    }
    const row = {
      key: 'page:' + page.id,
      index: i,
      kind: 'page',
      item,
      emoji: text.emoji(page.icon) || '',
      icon: page.isDb ? 'table' : body ? 'text_align_left' : 'document',
      title: highlightPieces(page.title || text.untitled, q),
      sub,
    };
    const old = before.get(row.key);
    rows.push(old && samePageRow(old, row) ? old : row);
  }
  return groups;
}

const samePieces = (a, b) => a.length === b.length && a.every((p, i) => p === b[i]);

function samePageRow(a, b) {
  return a.index === b.index && a.emoji === b.emoji && a.icon === b.icon && a.item.page.id === b.item.page.id &&
    samePieces(a.title, b.title) && samePieces(a.sub, b.sub);
}

// The diagnostic line of a search.
export function perfLine(sent, hits, ms) {
  return `PERF search "${sent}" ${hits} hits ${ms} ms`;
}

// The title of page `id` as the sidebar's loaded lists know it, or undefined.
export function knownTitle(kids, id) {
  if (!id) return undefined;
  for (const list of Object.values(kids ?? {})) {
    for (const item of list ?? []) if (item?.id === id) return item.title ?? '';
  }
  return undefined;
}
