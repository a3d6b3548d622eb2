// Equations and highlighted code as HTML for the editor, and what the rich-text renderer needs
// of the page (dates, avatars, icons). KaTeX keeps `trust` off and its default limits; its
// output and the highlighter's are the only HTML besides our own rendering.
import katex from 'katex';
import 'katex/dist/katex.min.css';
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import c from 'highlight.js/lib/languages/c';
import cpp from 'highlight.js/lib/languages/cpp';
import csharp from 'highlight.js/lib/languages/csharp';
import css from 'highlight.js/lib/languages/css';
import diff from 'highlight.js/lib/languages/diff';
import go from 'highlight.js/lib/languages/go';
import java from 'highlight.js/lib/languages/java';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import kotlin from 'highlight.js/lib/languages/kotlin';
import markdown from 'highlight.js/lib/languages/markdown';
import php from 'highlight.js/lib/languages/php';
import python from 'highlight.js/lib/languages/python';
import ruby from 'highlight.js/lib/languages/ruby';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import swift from 'highlight.js/lib/languages/swift';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';
import ini from 'highlight.js/lib/languages/ini';
import powershell from 'highlight.js/lib/languages/powershell';
import dockerfile from 'highlight.js/lib/languages/dockerfile';
import icons from '../icons/icon-table.js';
import { escapeHtml, dayLabel, msg } from '../i18n/locale.svelte.js';
import { avColor, initials } from '../lib/display.js';
import { codeLang, HIGHLIGHT_LIMIT } from '../lib/editor-text.js';
import { isEmbed } from '../lib/richtext.js';

const LANGS = {
  bash, c, cpp, csharp, css, diff, go, java, javascript, json, kotlin, markdown, php, python,
  ruby, rust, sql, swift, typescript, xml, yaml, ini, powershell, dockerfile,
};
for (const [name, lang] of Object.entries(LANGS)) hljs.registerLanguage(name, lang);

const texCache = new Map();

export function renderTex(tex, display) {
  const key = (display ? 'D' : 'I') + tex;
  const hit = texCache.get(key);
  if (hit !== undefined) return hit;
  let html;
  try {
    html = katex.renderToString(tex === '' ? '\\square' : tex, {
      displayMode: !!display,
      throwOnError: false,
      output: 'html',
      strict: false,
    });
  } catch {
    html = '<span class="tex-err">' + escapeHtml(tex) + '</span>';
  }
  if (texCache.size > 500) texCache.clear();
  texCache.set(key, html);
  return html;
}

// The code of a code block as HTML of the same text length as the model: embeds become one
// blank each, so caret positions stay valid.
export function renderCode(rich, lang) {
  let text = '';
  for (const seg of rich ?? []) text += isEmbed(seg) ? ' ' : seg.t;
  const l = codeLang(lang);
  let html;
  if (l && l !== 'plain' && hljs.getLanguage(l) && text.length <= HIGHLIGHT_LIMIT) {
    try {
      html = hljs.highlight(text, { language: l, ignoreIllegals: true }).value;
    } catch {
      html = escapeHtml(text);
    }
  } else html = escapeHtml(text);
  if (text === '' || text.endsWith('\n')) html += '<br data-x="1">';
  return html;
}

export function iconSvg(name, size) {
  const paths = Object.hasOwn(icons, name) ? icons[name] : null;
  if (!paths) return '';
  return (
    '<svg class="ic" width="' + size + '" height="' + size + '" viewBox="0 0 20 20" fill="currentColor" aria-hidden="true">' +
    paths.map((d) => '<path d="' + escapeHtml(d) + '"/>').join('') +
    '</svg>'
  );
}

export const richEnv = {
  dayLabel: (day, time) => dayLabel(day, time),
  avatar: (id, name) =>
    '<span class="av xs" style="background:' + escapeHtml(avColor(String(id ?? ''))) + '">' + escapeHtml(initials(name)) + '</span>',
  tex: (tex, display) => renderTex(tex, display),
  icon: iconSvg,
  get untitled() {
    return msg('untitled');
  },
};
