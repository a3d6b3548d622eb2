import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buckets, encodeWave, waveBars, nextSpeed, audioBlobUrl } from '../lib/voice.js';

test('buckets take the maximum of each span and scale by the largest', () => {
  assert.deepEqual(buckets([], 64), []);
  assert.deepEqual(buckets([0.1, 0.5, 0.2, 0.4], 2), [1, 0.8]);
  // Fewer levels than buckets: each bucket still spans one level.
  assert.deepEqual(buckets([0.5], 3), [1, 1, 1]);
  const quiet = buckets([0, 0], 2);
  assert.deepEqual(quiet, [0, 0]);
});

test('a stored waveform round-trips; a missing or broken one draws 64 synthetic bars', () => {
  const wave = encodeWave([0, 0.5, 1]);
  const bars = waveBars(wave);
  assert.equal(bars.length, 64);
  assert.equal(Math.max(...bars), 1);
  assert.ok(Math.min(...bars) >= 0.08);
  for (const w of [undefined, '', '***']) {
    const b = waveBars(w);
    assert.equal(b.length, 64);
    assert.equal(b[0], 0.25);
  }
});

test('speed cycles 1, 1.5, 2, 1', () => {
  assert.deepEqual([1, 1.5, 2].map(nextSpeed), [1.5, 2, 1]);
});

import { coverPresets, coverCss } from '../lib/covers.js';

test('twenty cover presets; an unknown name falls back to the first gradient', () => {
  assert.equal(coverPresets.length, 20);
  assert.equal(coverCss('solid-gray'), '#9B9A97');
  assert.equal(coverCss('gradient-3'), 'linear-gradient(to bottom right, #43CEA2, #185A9D)');
  assert.equal(coverCss('url(evil)'), coverCss('gradient-1'));
});

test('a player gets its file as a blob address, fetched once; a file past the limit is none', async () => {
  const asked = [];
  const fetchFn = async (url) => {
    asked.push(url);
    if (url.includes('missing')) return { ok: false, status: 404 };
    return { ok: true, status: 200, blob: async () => ({ size: url.includes('big') ? 11 : 3 }) };
  };
  const makeUrl = (b) => `blob:vell://localhost/${b.size}`;
  const opts = { limit: 10, fetchFn, makeUrl };
  assert.equal(await audioBlobUrl('att://localhost/a/p/x', 3, opts), 'blob:vell://localhost/3');
  // The stored size already says too big: nothing is fetched.
  assert.equal(await audioBlobUrl('att://localhost/a/p/y', 11, opts), null);
  // A size not known beforehand is checked on what arrived.
  assert.equal(await audioBlobUrl('att://localhost/a/p/big', undefined, opts), null);
  await assert.rejects(audioBlobUrl('att://localhost/a/p/missing', 3, opts), /att 404/);
  assert.deepEqual(asked, ['att://localhost/a/p/x', 'att://localhost/a/p/big', 'att://localhost/a/p/missing']);
});
