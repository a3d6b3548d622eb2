// Looks shared by every screen: avatar colours and initials, notebook and tag colours, and the
// picture of a user. Pure functions over the records they are given.
import { firstChar } from './cut.js';

export const AVATAR_COLORS = ['#0E7C61', '#AE2C77', '#5F52CB', '#B63600', '#1164CC', '#935A00', '#037687', '#606369'];

// Colour names of notebooks; each names the style sheet's --c-<name> and --c-<name>-bg.
export const NOTEBOOK_COLORS = ['green', 'blue', 'violet', 'rose', 'orange', 'amber', 'gray'];

// The notebook icons of the "Color and icon" menu: key, icon name and the emoji that becomes the
// page's own icon. Labels are the message keys "n9_icon_" + key.
export const NOTEBOOK_ICONS = [
  { key: 'notebook', icon: 'notebook', emoji: '📓' },
  { key: 'briefcase', icon: 'briefcase', emoji: '💼' },
  { key: 'heart', icon: 'heart', emoji: '❤️' },
  { key: 'airplane', icon: 'airplane', emoji: '✈️' },
  { key: 'food', icon: 'food', emoji: '🍳' },
  { key: 'book', icon: 'book', emoji: '📚' },
  { key: 'lightbulb', icon: 'lightbulb', emoji: '💡' },
  { key: 'home', icon: 'home', emoji: '🏠' },
  { key: 'people', icon: 'people_team', emoji: '👥' },
  { key: 'code', icon: 'code', emoji: '💻' },
  { key: 'calendar', icon: 'calendar_ltr', emoji: '🗓️' },
  { key: 'star', icon: 'star', emoji: '⭐' },
  { key: 'globe', icon: 'globe', emoji: '🌍' },
  { key: 'flag', icon: 'flag', emoji: '🚩' },
  { key: 'image', icon: 'image', emoji: '🖼️' },
  { key: 'mic', icon: 'mic', emoji: '🎙️' },
  { key: 'folder', icon: 'folder', emoji: '📁' },
  { key: 'sparkle', icon: 'sparkle', emoji: '✨' },
];

// Offered by the callout block's icon menu, in this order.
export const CALLOUT_EMOJI = ['💡', '📌', '⚠️', '✅', '❗', '📝', 'ℹ️', '🔥', '⭐', '🚀', '❤️', '📎'];

const LOOK_COLORS = ['violet', 'orange', 'blue', 'rose', 'amber', 'green', 'gray'];
const TAG_COLORS = ['violet', 'rose', 'amber', 'blue', 'green', 'orange'];

// Emoji that stand for one of the notebook icons (compared without variation selectors).
const EMOJI_LOOKS = [
  ['💼', 'violet', 'briefcase'],
  ['❤', 'orange', 'heart'],
  ['♥', 'orange', 'heart'],
  ['✈', 'blue', 'airplane'],
  ['🍳', 'amber', 'food'],
  ['🍽', 'amber', 'food'],
];

// 32-bit signed string hash over UTF-16 code units (h = h * 31 + c).
export function hash32(text) {
  let h = 0;
  const s = String(text ?? '');
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) | 0;
  return h;
}

const modPos = (h, n) => ((h % n) + n) % n;

export function avColor(text) {
  return AVATAR_COLORS[Math.abs(hash32(text)) % AVATAR_COLORS.length];
}

export function initials(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter(Boolean);
  if (!words.length) return '?';
  let out = firstChar(words[0]);
  if (words.length > 1) out += firstChar(words[words.length - 1]);
  return out.toUpperCase();
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

const iconOfKey = (key) => (NOTEBOOK_ICONS.find((n) => n.key === key) ?? NOTEBOOK_ICONS[0]).icon;

export function notebookPref(prefs, id) {
  const p = prefs?.['desk.nb.' + id];
  if (!isRecord(p) || typeof p.c !== 'string' || !p.c) return null;
  return { c: p.c, i: typeof p.i === 'string' && p.i ? p.i : 'notebook' };
}

export function notebookLook(prefs, id, emoji, title) {
  const pref = notebookPref(prefs, id);
  if (pref) return { color: pref.c, icon: iconOfKey(pref.i), letter: null };
  const bare = String(emoji ?? '').replace(/\uFE0F/g, '');
  const known = EMOJI_LOOKS.find(([e]) => e === bare);
  if (known) return { color: known[1], icon: known[2], letter: null };
  const color = LOOK_COLORS[modPos(hash32(id), LOOK_COLORS.length)];
  const letter = emoji ? String(emoji) : firstChar(String(title ?? '').trim()).toUpperCase();
  return letter ? { color, icon: null, letter } : { color, icon: 'notebook', letter: null };
}

export function tagColor(prefs, id, name) {
  const p = prefs?.['desk.tag.' + id];
  if (typeof p === 'string' && p) return p;
  return TAG_COLORS[modPos(hash32(String(name ?? '').toLowerCase()), TAG_COLORS.length)];
}

// The picture source of a user from the avatar store (user id → { small, large }).
export function avatarSrc(store, id, large) {
  if (!id) return null;
  const rec = store?.[id];
  if (!isRecord(rec)) return null;
  return (large && rec.large) || rec.small || null;
}

// Pixel size of a notebook tile's icon.
export const tileIconSize = (size) => Math.round(size * 0.68);
