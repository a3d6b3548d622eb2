// The HTML of a rich text as the editor shows it, and the mapping between DOM points and text
// positions over that HTML. Every value spliced into the HTML (text, names, titles, emoji,
// ids, links, dates) goes through `escapeHtml`: a page title or a link is outside input.
import { escapeHtml } from './i18n.js';
import { isEmbed } from './richtext.js';

// env: dayLabel (day, time) → text, avatar (user id, name) → HTML of a small avatar,
// tex (tex, display) → HTML, icon (name, size) → SVG HTML (names are ours, never input).
export function renderRich(rich, lookup, trailing = true, env = {}) {
  let html = '';
  const segs = rich ?? [];
  segs.forEach((seg, i) => {
    html += isEmbed(seg) ? renderEmbed(seg, i, lookup, env) : renderText(seg);
  });
  if (trailing) {
    const last = segs[segs.length - 1];
    if (segs.length === 0 || (last && !isEmbed(last) && String(last.t).endsWith('\n'))) {
      html += '<br data-x="1">';
    }
  }
  return html;
}

function colorName(v) {
  return String(v).replace(/_bg$/, '');
}

function renderText(seg) {
  const m = seg.m ?? {};
  let h = escapeHtml(seg.t);
  if (m.code) h = '<code>' + h + '</code>';
  if (m.bold) h = '<b>' + h + '</b>';
  if (m.italic) h = '<i>' + h + '</i>';
  if (m.underline) h = '<u>' + h + '</u>';
  if (m.strike) h = '<s>' + h + '</s>';
  const cls = [];
  if (typeof m.color === 'string') cls.push('tc-' + colorName(m.color));
  if (typeof m.bg === 'string') cls.push('bg-' + colorName(m.bg));
  if (cls.length) h = '<span class="' + escapeHtml(cls.join(' ')) + '">' + h + '</span>';
  if (typeof m.link === 'string') {
    // Only the schemes the back end opens get a live address; a click on any link goes
    // through the editor, which reads `data-href`.
    const href = escapeHtml(m.link);
    const live = /^(https?|mailto):/i.test(m.link.trim()) ? href : '#';
    h = '<a href="' + live + '" data-href="' + href + '" class="lnk">' + h + '</a>';
  }
  return h;
}

function renderEmbed(seg, i, lookup, env) {
  const e = seg.e ?? {};
  const kind = e.m ?? seg.m?.m;
  const open = (cls, extra = '') =>
    '<span contenteditable="false" data-e="' + i + '" class="' + cls + '"' + extra + '>';
  switch (kind) {
    case 'user': {
      const name = lookup?.user?.(e.id);
      const av = env.avatar ? env.avatar(e.id, name ?? '') : '';
      return open('mention') + av + escapeHtml(name ?? '…') + '</span>';
    }
    case 'page': {
      const p = lookup?.page?.(e.id);
      const emo = p?.icon?.emoji ? '<span class="emo">' + escapeHtml(p.icon.emoji) + '</span>' : '';
      const title = p ? p.title || (env.untitled ?? 'Untitled') : '…';
      return open('mention pmention', ' data-page="' + escapeHtml(e.id) + '"') + emo + escapeHtml(title) + '</span>';
    }
    case 'date': {
      const clock = e.remind && env.icon ? env.icon('clock', 13) : '';
      const label = (day, time) => escapeHtml(env.dayLabel ? env.dayLabel(day, time) : day);
      let text = label(e.start ?? '', e.time ?? '');
      if (e.end) text += ' → ' + label(e.end, '');
      return open('datechip') + clock + text + '</span>';
    }
    case 'eq':
      return open('ieq') + (env.tex ? env.tex(String(e.tex ?? ''), false) : escapeHtml(e.tex ?? '')) + '</span>';
    case 'att':
      return open('attchip') + (env.icon ? env.icon('attach', 14) : '📎') + '</span>';
    default:
      return open('embed-unk') + '◆</span>';
  }
}

// ---- DOM positions -------------------------------------------------------------------------------

// The text length of a node: text its length, an embed 1, a `br` 1 unless it is the trailing
// one the renderer adds.
export function nodeLen(node) {
  if (node.nodeType === 3) return node.nodeValue.length;
  if (node.nodeType !== 1) return 0;
  if (node.hasAttribute('data-e')) return 1;
  if (node.nodeName === 'BR') return node.hasAttribute('data-x') ? 0 : 1;
  let n = 0;
  for (let c = node.firstChild; c; c = c.nextSibling) n += nodeLen(c);
  return n;
}

function lenBefore(root, node) {
  let n = 0;
  let cur = node;
  while (cur && cur !== root) {
    for (let s = cur.previousSibling; s; s = s.previousSibling) n += nodeLen(s);
    cur = cur.parentNode;
  }
  return n;
}

export function posOfPoint(root, node, offset) {
  if (!root.contains(node)) {
    // DOCUMENT_POSITION_FOLLOWING: the root comes after the node.
    return node.compareDocumentPosition(root) & 4 ? 0 : nodeLen(root);
  }
  for (let cur = node; cur && cur !== root; cur = cur.parentNode) {
    if (cur.nodeType === 1 && cur.hasAttribute('data-e')) {
      return lenBefore(root, cur) + (offset > 0 && cur !== node ? 1 : offset > 0 ? 1 : 0);
    }
  }
  if (node.nodeType === 3) return lenBefore(root, node) + Math.min(offset, node.nodeValue.length);
  let n = node === root ? 0 : lenBefore(root, node);
  let c = node.firstChild;
  for (let i = 0; i < offset && c; i++, c = c.nextSibling) n += nodeLen(c);
  return n;
}

export function pointOfPos(root, pos) {
  let rest = pos;
  let found = null;
  const walk = (el) => {
    const kids = [...el.childNodes];
    for (let i = 0; i < kids.length; i++) {
      const c = kids[i];
      if (c.nodeType === 3) {
        if (c.nodeValue.length >= rest) {
          found = [c, rest];
          return true;
        }
        rest -= c.nodeValue.length;
        continue;
      }
      if (c.nodeType !== 1) continue;
      const atomic = c.hasAttribute('data-e') || c.nodeName === 'BR';
      if (atomic) {
        const len = nodeLen(c);
        if (rest === 0) {
          found = [el, i];
          return true;
        }
        if (rest < len || (rest === len && i === kids.length - 1)) {
          found = [el, i + 1];
          return true;
        }
        rest -= len;
        continue;
      }
      if (walk(c)) return true;
    }
    return false;
  };
  if (walk(root)) return found;
  const last = root.lastChild;
  if (last && last.nodeName === 'BR' && last.hasAttribute?.('data-x')) {
    return [root, root.childNodes.length - 1];
  }
  return [root, root.childNodes.length];
}

// Brings the children of `el` to those of `fresh` (a parsed copy of the new HTML) changing as
// little as it can: nodes equal at both ends stay, a text node that changed gets only its
// changed stretch, an element of the same tag and attributes is brought up to date inside, and
// anything else is replaced. A key typed into a long text thus touches one text node, and the
// browser lays out, shapes and spell-checks only around it, not the whole text again.
export function morphChildren(el, fresh) {
  const a = el.childNodes;
  const b = fresh.childNodes;
  let head = 0;
  while (head < a.length && head < b.length && a[head].isEqualNode(b[head])) head++;
  let tail = 0;
  while (
    tail < a.length - head &&
    tail < b.length - head &&
    a[a.length - 1 - tail].isEqualNode(b[b.length - 1 - tail])
  ) {
    tail++;
  }
  const oldMid = a.length - head - tail;
  const newMid = b.length - head - tail;
  if (oldMid === newMid) {
    for (let i = head; i < head + oldMid; i++) morphNode(a[i], b[i]);
    return;
  }
  const before = a[a.length - tail] ?? null;
  for (let i = 0; i < oldMid; i++) el.removeChild(a[head]);
  // Nodes leave `fresh` as they are moved, so the next one to take is always at `head`.
  for (let i = 0; i < newMid; i++) el.insertBefore(b[head], before);
}

function morphNode(old, neu) {
  if (old.nodeType === 3 && neu.nodeType === 3) return morphText(old, neu.data);
  if (old.nodeType === 1 && neu.nodeType === 1 && old.tagName === neu.tagName && sameAttributes(old, neu)) {
    return morphChildren(old, neu);
  }
  old.replaceWith(neu.cloneNode(true));
}

function morphText(node, text) {
  const was = node.data;
  if (was === text) return;
  let p = 0;
  const short = Math.min(was.length, text.length);
  while (p < short && was.charCodeAt(p) === text.charCodeAt(p)) p++;
  let s = 0;
  while (s < short - p && was.charCodeAt(was.length - 1 - s) === text.charCodeAt(text.length - 1 - s)) s++;
  node.replaceData(p, was.length - p - s, text.slice(p, text.length - s));
}

function sameAttributes(x, y) {
  if (x.attributes.length !== y.attributes.length) return false;
  for (const at of x.attributes) if (y.getAttribute(at.name) !== at.value) return false;
  return true;
}
