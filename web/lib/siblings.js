// The sibling apps of the link: the table of known apps, the rail's entries, and the page turned
// into the texts that the mail, chat and calendar apps take.
import { cutText, safeCut, cutUtf8, utf8Length } from './cut.js';

export const SIBLING_APPS = {
  mail: { color: '#1164CC', icon: 'mail', name: 'Vell Mail' },
  calendar: { color: '#5F52CB', icon: 'calendar_ltr', name: 'Vell Calendar' },
  note: { color: '#0E7C61', icon: 'notebook', name: 'Vell Note' },
  talk: { color: '#AE2C77', icon: 'chat', name: 'Vell Talk' },
  pass: { color: '#037687', icon: 'shield', name: 'Vell Pass' },
  desk: { color: '#01729F', icon: 'desktop', name: 'Vell Desk' },
  docs: { color: '#01729F', icon: 'document', name: 'Vell Docs' },
  files: { color: '#935A00', icon: 'folder', name: 'Vell Files' },
  music: { color: '#B63600', icon: 'music_note_2', name: 'Vell Music' },
  scan: { color: '#037687', icon: 'scan_text', name: 'Vell Scan' },
  recorder: { color: '#B63600', icon: 'mic', name: 'Vell Recorder' },
  photos: { color: '#AE2C77', icon: 'image', name: 'Vell Photos' },
  dock: { color: '#1164CC', icon: 'apps', name: 'Vell Dock' },
};

export const SELF_APP = 'note';
const RAIL_ORDER = ['mail', 'calendar', 'note', 'talk', 'docs', 'files', 'pass', 'desk', 'music', 'scan', 'photos'];

export const CHAT_MAX = 12000;
export const MAIL_MAX_BYTES = 194560;
export const SUBJECT_MAX = 998;
export const TITLE_MAX = 300;
export const EXCERPT_MAX = 360;

export function appInfo(id) {
  return Object.hasOwn(SIBLING_APPS, id) ? SIBLING_APPS[id] : { color: '#606369', icon: 'apps', name: String(id ?? '') };
}

export const pageLink = (id) => 'vellnote:page/' + id;

export function appAccepts(apps, app, action) {
  return (apps ?? []).some((a) => a?.app === app && Array.isArray(a.actions) && a.actions.includes(action));
}

export const showRail = (apps) => (apps ?? []).some((a) => a?.app !== 'dock');

// The rail's entries: the linked apps but the dock, and this app, in the family's order; apps
// the order does not know come first, as reported.
export function railEntries(apps) {
  const list = (apps ?? []).filter((a) => a && a.app !== 'dock' && a.app !== SELF_APP);
  list.push({ app: SELF_APP, name: SIBLING_APPS.note.name, actions: [], unread: null });
  const rank = (a) => RAIL_ORDER.indexOf(a.app);
  return list
    .map((a) => ({ ...a, label: Object.hasOwn(SIBLING_APPS, a.app) ? SIBLING_APPS[a.app].name : a.name || a.app }))
    .sort((a, b) => rank(a) - rank(b));
}

export function badgeText(unread) {
  if (typeof unread !== 'number' || !unread) return '';
  return unread > 99 ? '99+' : String(unread);
}

export function userNames(names, account) {
  const out = names instanceof Map ? Object.fromEntries(names) : { ...(names ?? {}) };
  if (account?.userId && account?.name) out[account.userId] = account.name;
  return out;
}

// ---- Markdown to plain texts ------------------------------------------------------------------

const MENTION = /@\[((?:\\[\s\S]|[^\]\\])*)\]\(([A-Za-z0-9]+):([^)]*)\)/g;
const unescapeLabel = (s) => s.replace(/\\([\s\S])/g, '$1');

function nameOf(names, id) {
  const v = names instanceof Map ? names.get(id) : names && Object.hasOwn(names, id) ? names[id] : undefined;
  return typeof v === 'string' && v ? v : null;
}

// Mentions "@[label](kind:id)" as text: people by their known name, the rest by their label.
export function mentionsToText(text, names, fallback) {
  return text.replace(MENTION, (_, raw, kind, id) => {
    const label = unescapeLabel(raw);
    if (kind.toLowerCase() !== 'user') return label;
    return '@' + (nameOf(names, id) ?? (label && label !== 'user' ? label : fallback));
  });
}

const dropBlank = (lines) => {
  let i = 0;
  while (i < lines.length && !lines[i].trim()) i++;
  return lines.slice(i);
};

// The page's Markdown without leading blank lines, front matter and a first heading that only
// repeats the title, split into lines.
export function bodyLines(md, title, loneCr = false) {
  let text = String(md ?? '').replace(/\r\n/g, '\n');
  if (loneCr) text = text.replace(/\r/g, '\n');
  let lines = dropBlank(text.split('\n'));
  if (lines.length && lines[0].trimEnd() === '---') {
    const end = lines.findIndex((l, i) => i > 0 && l.trimEnd() === '---');
    if (end > 0) lines = lines.slice(end + 1);
  }
  lines = dropBlank(lines);
  const t = String(title ?? '').trim();
  if (lines.length && lines[0].startsWith('# ') && lines[0].slice(2).trim() === t) lines = lines.slice(1);
  return lines;
}

export function chatText(title, md, note, names, fallback) {
  const lines = [];
  for (const line of bodyLines(md, title)) {
    if (/^\s*<\/?aside>\s*$/i.test(line)) continue;
    const h = /^#{1,6}\s+(.*)$/.exec(line);
    lines.push(mentionsToText(h ? `**${h[1].trim()}**` : line, names, fallback));
  }
  const body = lines.join('\n').replace(/\n{3,}/g, '\n\n').trim();
  const t = String(title ?? '').trim();
  let text = t ? `**${t}**` + (body ? '\n\n' + body : '') : body;
  if (text.length > CHAT_MAX) {
    const nl = text.lastIndexOf('\n', CHAT_MAX);
    const at = nl < CHAT_MAX / 2 ? safeCut(text, CHAT_MAX) : nl;
    text = text.slice(0, at).trimEnd() + '\n\n… ' + note;
  }
  return text;
}

// Placeholders keep protected pieces away from the later steps: NUL, the piece's number, SOH.
const PH = /\u0000(\d+)\u0001/g;
const ASCII_PUNCT = /[!-\/:-@\[-`{-~]/;
const W = '[\\p{L}\\p{N}_]';

function protect(text, pieces) {
  let out = '';
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    if (c === '\\' && i + 1 < text.length && ASCII_PUNCT.test(text[i + 1])) {
      out += `\u0000${pieces.push(text[i + 1]) - 1}\u0001`;
      i += 2;
    } else if (c === '`') {
      let n = 0;
      while (text[i + n] === '`') n++;
      const run = '`'.repeat(n);
      let j = text.indexOf(run, i + n);
      while (j >= 0 && (text[j + n] === '`' || text[j - 1] === '`')) {
        let k = j;
        while (text[k] === '`') k++;
        j = text.indexOf(run, k);
      }
      if (j < 0) {
        out += run;
        i += n;
      } else {
        const inner = text.slice(i + n, j);
        out += `\u0000${pieces.push(inner.trim() || inner) - 1}\u0001`;
        i = j + n;
      }
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

const WEB_SCHEME = /^(https?|mailto|ftp|tel):/i;
const noMailto = (url) => url.replace(/^mailto:/i, '');

function linkText(label, url) {
  let u = url.trim().replace(/%3C/gi, '<').replace(/%3E/gi, '>');
  if (u.startsWith('<') && u.endsWith('>')) u = u.slice(1, -1).trim();
  if (!WEB_SCHEME.test(u)) return label;
  const shown = noMailto(u);
  const l = label.trim();
  return l && l !== u && l !== shown ? `${l} (${shown})` : shown;
}

function charRef(code, whole) {
  // NUL and SOH would forge placeholders; surrogates and values beyond Unicode are no characters
  if (code <= 1 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return whole;
  return String.fromCodePoint(code);
}

function restore(text, pieces, depth = 0) {
  if (depth > 4) return text.replace(PH, '');
  return text.replace(PH, (_, n) => restore(pieces[Number(n)] ?? '', pieces, depth + 1));
}

// One piece of Markdown inline text as plain text for a mail.
export function plainInline(text, names, fallback) {
  const pieces = [];
  let s = mentionsToText(String(text ?? '').replace(/[\u0000\u0001]/g, ''), names, fallback);
  s = protect(s, pieces);
  s = s.replace(/!\[((?:\\.|[^\]\\])*)\]\((?:[^()\s]|\([^()]*\))*(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g, (_, alt) => alt);
  s = s.replace(
    /\[((?:\\.|[^\]\\])*)\]\(\s*(<[^>]*>|(?:[^()\s]|\([^()]*\))*)(?:\s+(?:"[^"]*"|'[^']*'|\([^)]*\)))?\s*\)/g,
    (_, label, url) => linkText(label, url),
  );
  s = s.replace(/<((?:https?|mailto|ftp):[^<>\s]*)>/gi, (_, url) => noMailto(url));
  s = s.replace(/<br\s*\/?\s*>/gi, '\n');
  s = s.replace(/<\/?(?:u|ins|mark|sub|sup|span|kbd|s|del|b|i|em|strong)(?:\s[^>]*)?>/gi, '');
  const inner = '(?!\\s)(.+?)(?<!\\s)';
  s = s
    .replace(new RegExp(`\\*\\*${inner}\\*\\*`, 'gu'), '$1')
    .replace(new RegExp(`__${inner}__(?!${W})`, 'gu'), '$1')
    .replace(new RegExp(`~~${inner}~~`, 'gu'), '$1')
    .replace(new RegExp(`(?<![\\p{L}\\p{N}_*])\\*(?![\\s*])(.+?)(?<![\\s*])\\*(?![\\p{L}\\p{N}_*])`, 'gu'), '$1')
    .replace(new RegExp(`(?<!${W})_${inner}_(?!${W})`, 'gu'), '$1')
    .replace(new RegExp(`(?<![\\p{L}\\p{N}_$])\\$${inner}\\$(?![\\p{L}\\p{N}_$])`, 'gu'), '$1');
  s = s
    .replace(/&#(\d+);/g, (m, d) => charRef(Number(d), m))
    .replace(/&#x([0-9a-f]+);/gi, (m, h) => charRef(parseInt(h, 16), m))
    .replace(/&nbsp;/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&amp;/g, '&');
  return restore(s, pieces);
}

const THEMATIC = /^([-*_])(?:\s*\1){2,}\s*$/;
const HEADING = /^#{1,6}\s+(.*?)(?:\s+#+)?\s*$/;
const DELIMITER_ROW = /^[|:\- ]+$/;

// The page as the plain-text body of a mail.
export function mailBody(title, md, names, fallback) {
  const clean = (t) => plainInline(t, names, fallback);
  const out = [];
  const para = () => {
    if (out.length && out[out.length - 1] !== '') out.push('');
  };
  let fence = null;
  let math = false;
  for (const line of bodyLines(md, title, true)) {
    if (fence) {
      if (line.trim() === fence) {
        fence = null;
        para();
      } else out.push('    ' + line.replace(/^ {1,4}/, ''));
      continue;
    }
    const open = /^\s*(`{3,}|~{3,})/.exec(line);
    if (open) {
      fence = open[1];
      para();
      continue;
    }
    if (line.trim() === '$$') {
      math = !math;
      continue;
    }
    if (math) {
      out.push('    ' + line.trim());
      continue;
    }
    if (/^\s*<\/?(?:aside|details)>\s*$/i.test(line)) {
      para();
      continue;
    }
    const summary = /^\s*<summary>(.*)<\/summary>\s*$/i.exec(line);
    if (summary) {
      para();
      out.push(('▸ ' + clean(summary[1].replace(/^\s*#+\s*/, ''))).trim());
      continue;
    }
    const lead = /^ */.exec(line)[0].length;
    const indent = ' '.repeat(Math.floor(lead / 4) * 2 + (lead % 4));
    let rest = line.slice(lead);
    if (THEMATIC.test(rest)) {
      para();
      out.push('─'.repeat(12), '');
      continue;
    }
    const h = HEADING.exec(rest);
    if (h) {
      para();
      out.push((indent + clean(h[1])).trimEnd(), '');
      continue;
    }
    const trimmed = rest.trim();
    if (DELIMITER_ROW.test(trimmed) && /--/.test(trimmed) && trimmed.includes('|')) continue;
    let quotes = '';
    let text;
    if (trimmed.length > 1 && trimmed.startsWith('|') && trimmed.endsWith('|')) {
      text = trimmed
        .slice(1, -1)
        .split(/(?<!\\)\|/)
        .map((cell) => clean(cell.replace(/\\\|/g, '|').trim()).trim())
        .join('  |  ');
    } else {
      const q = /^(?:>\s?)+/.exec(rest);
      if (q) {
        quotes = '│ '.repeat((q[0].match(/>/g) ?? []).length);
        rest = rest.slice(q[0].length);
      }
      let m;
      if ((m = /^[-*+]\s+\[([ xX])\](?:\s+(.*))?$/.exec(rest))) text = (m[1] === ' ' ? '☐ ' : '☑ ') + clean(m[2] ?? '');
      else if ((m = /^[-*+]\s+(.*)$/.exec(rest))) text = '• ' + clean(m[1]);
      else if ((m = /^(\d{1,9})[.)]\s+(.*)$/.exec(rest))) text = m[1] + '. ' + clean(m[2]);
      else text = clean(rest);
    }
    const parts = text.split('\n');
    const first = (indent + quotes + parts[0]).trimEnd();
    if (parts.length === 1 && !first.trim()) {
      if (quotes) out.push((indent + quotes).trimEnd());
      else para();
      continue;
    }
    out.push(first, ...parts.slice(1).map((p) => (indent + quotes + p).trimEnd()));
  }
  let body = out.join('\n').replace(/\n{3,}/g, '\n\n').trim();
  if (utf8Length(body) > MAIL_MAX_BYTES) body = cutUtf8(body, MAIL_MAX_BYTES - 4) + '\n…';
  return body;
}

// ---- Payloads of the three send actions ------------------------------------------------------

export function attachmentOf(path) {
  const name = String(path ?? '').split(/[\\/]/).pop();
  return { name: name || 'page.md', mime: 'text/markdown', path };
}

export function mailPayload(out, pageId, names, fallback) {
  return {
    subject: cutText(String(out.title ?? '').replace(/[\r\n]+/g, ' '), SUBJECT_MAX),
    body_text: mailBody(out.title, out.md, names, fallback),
    attachments: [attachmentOf(out.path)],
    source: { kind: 'other', link: pageLink(pageId) },
  };
}

export function chatPayload(out, pageId, note, names, fallback) {
  const title = cutText(String(out.title ?? '').trim(), TITLE_MAX);
  return {
    title,
    text: chatText(title, out.md, note, names, fallback),
    format: 'markdown',
    link: pageLink(pageId),
    attachments: [attachmentOf(out.path)],
  };
}

const pad = (n) => String(n).padStart(2, '0');

// A local time as "YYYY-MM-DDTHH:MM:00" with its UTC offset ("+02:00").
export function localStamp(d) {
  const off = -d.getTimezoneOffset();
  const sign = off < 0 ? '-' : '+';
  const a = Math.abs(off);
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:00` +
    `${sign}${pad(Math.floor(a / 60))}:${pad(a % 60)}`
  );
}

export function systemZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || null;
  } catch {
    return null;
  }
}

// An event of one hour from the next full hour after `now`.
export function calendarPayload(title, description, pageId, now = new Date(), tzid = systemZone()) {
  const top = new Date(now.getTime());
  top.setMinutes(0, 0, 0);
  const start = new Date(top.getTime() + 3600000);
  const end = new Date(start.getTime() + 3600000);
  const p = { title: cutText(String(title ?? ''), TITLE_MAX), start: localStamp(start), end: localStamp(end) };
  if (tzid) p.tzid = tzid;
  p.description = description ?? '';
  p.url = pageLink(pageId);
  p.source = { kind: 'other', link: pageLink(pageId) };
  return p;
}

// ---- The incoming-note dialog ----------------------------------------------------------------

export function noteExcerpt(body) {
  const text = String(body ?? '')
    .replace(/[*_#>`]/g, '')
    .replace(/\r\n?/g, '\n')
    .replace(/\n(?:[ \t]*\n)+/g, '\n')
    .trim();
  return cutText(text, EXCERPT_MAX);
}

const PRIVACY_BY_KIND = {
  email: 'n10_from_app_privacy',
  event: 'n10_priv_event',
  recording: 'n10_priv_recording',
  scan: 'n10_priv_scan',
  meeting: 'n10_priv_meeting',
  web: 'n10_priv_web',
};
const PRIVACY_BY_APP = {
  mail: 'n10_from_app_privacy',
  calendar: 'n10_priv_event',
  recorder: 'n10_priv_recording',
  scan: 'n10_priv_scan',
  talk: 'n10_priv_message',
};

export function privacyKey(kind, app) {
  if (kind && Object.hasOwn(PRIVACY_BY_KIND, kind)) return PRIVACY_BY_KIND[kind];
  if (app && Object.hasOwn(PRIVACY_BY_APP, app)) return PRIVACY_BY_APP[app];
  return 'n10_priv_other';
}

// The notebook first chosen for a note: the remembered one when offered, else the first.
export function initialNotebook(remembered, notebooks) {
  if (remembered && notebooks.some((n) => n.id === remembered)) return remembered;
  return notebooks[0]?.id ?? '';
}
