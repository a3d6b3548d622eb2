// Voice-note waveforms: levels reduced to a fixed number of buckets, and the stored form (one
// byte per bucket, Base64).

export function buckets(levels, n = 64) {
  const L = levels?.length ?? 0;
  if (L === 0) return [];
  const out = [];
  for (let i = 0; i < n; i++) {
    const from = Math.floor((i * L) / n);
    const to = Math.max(from + 1, Math.floor(((i + 1) * L) / n));
    let m = 0;
    for (let j = from; j < to && j < L; j++) m = Math.max(m, levels[j]);
    out.push(m);
  }
  const top = Math.max(0.01, ...out);
  return out.map((v) => v / top);
}

export function encodeWave(levels) {
  const bytes = levels.map((v) => Math.round(Math.min(1, Math.max(0, v)) * 255));
  return btoa(String.fromCharCode(...bytes));
}

// The bars a player draws: the stored waveform, or 64 gentle synthetic bars when there is none.
export function waveBars(wave) {
  let levels = null;
  if (typeof wave === 'string' && wave !== '') {
    try {
      const raw = atob(wave);
      levels = [...raw].map((c) => c.charCodeAt(0) / 255);
    } catch {
      levels = null;
    }
  }
  if (!levels || levels.length === 0) {
    return Array.from({ length: 64 }, (_, i) => 0.25 + 0.2 * Math.abs(Math.sin(1.7 * i)));
  }
  return buckets(levels, 64).map((v) => Math.max(0.08, v));
}

export function nextSpeed(s) {
  return s === 1 ? 1.5 : s === 1.5 ? 2 : 1;
}

// WebKitGTK's player takes media only from http(s), blob and a few schemes of its own: an att
// address never loads there (no source element serves it), while the same bytes as a blob play
// and seek. So a player is given its file as a blob, fetched whole once; a file past `limit`
// bytes is not held in memory for that and is answered null (the player says it cannot play).
export const AUDIO_BLOB_LIMIT = 256 * 1024 * 1024;

export async function audioBlobUrl(url, size, { limit = AUDIO_BLOB_LIMIT, fetchFn = fetch, makeUrl = (b) => URL.createObjectURL(b) } = {}) {
  if (Number(size) > limit) return null;
  const answer = await fetchFn(url);
  if (!answer.ok) throw new Error(`att ${answer.status}`);
  const blob = await answer.blob();
  if (blob.size > limit) return null;
  return makeUrl(blob);
}
