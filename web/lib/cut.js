// Cutting texts to a length without splitting a character. Lengths count UTF-16 code units (as
// string lengths do) or UTF-8 bytes; a cut never falls between the two halves of a surrogate
// pair, since a lone half shows as garbage and the back end refuses text that holds one.

const isHigh = (c) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c) => c >= 0xdc00 && c <= 0xdfff;

// The position at or before `pos` that falls between code points of `text`.
export function safeCut(text, pos) {
  if (pos <= 0) return 0;
  if (pos >= text.length) return text.length;
  return isLow(text.charCodeAt(pos)) && isHigh(text.charCodeAt(pos - 1)) ? pos - 1 : pos;
}

// `text` cut to at most `max` UTF-16 code units.
export function cutText(text, max) {
  const s = String(text ?? '');
  return s.length <= max ? s : s.slice(0, safeCut(s, max));
}

// UTF-8 length of a text (a lone surrogate counts as the three bytes of its replacement).
export function utf8Length(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (isHigh(c) && isLow(text.charCodeAt(i + 1))) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// The longest prefix of `text` that takes at most `maxBytes` bytes of UTF-8.
export function cutUtf8(text, maxBytes) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    const pair = isHigh(c) && isLow(text.charCodeAt(i + 1));
    const w = c < 0x80 ? 1 : c < 0x800 ? 2 : pair ? 4 : 3;
    if (n + w > maxBytes) return text.slice(0, i);
    n += w;
    if (pair) i++;
  }
  return text;
}

let segmenter;
// The first user-perceived character of a text (a whole emoji sequence or a letter with its
// accents), else its first code point where the platform has no segmenter; "" for "".
export function firstChar(text) {
  const s = String(text ?? '');
  if (!s) return '';
  if (segmenter === undefined) {
    segmenter = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
  }
  if (segmenter) {
    for (const { segment } of segmenter.segment(s)) return segment;
  }
  return String.fromCodePoint(s.codePointAt(0));
}
