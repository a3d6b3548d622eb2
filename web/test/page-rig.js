// The page store over a fake bridge and clock, and seeded blocks, for the page tests.
import { makePageStore, initialPage } from '../lib/page-store.js';

export function rig(answers = {}) {
  const calls = [];
  const timers = [];
  let clock = 1000;
  const page = initialPage();
  const blocks = new Map();
  const failures = [];
  const pendingEdits = [];
  const store = makePageStore({
    page,
    blocks,
    toggles: new Set(),
    now: () => clock,
    setTimer: (fn, ms) => {
      const t = { fn, at: clock + ms, live: true };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      if (t) t.live = false;
    },
    fail: (e) => failures.push(e),
    call: (name, args) => {
      calls.push([name, structuredClone(args)]);
      if (name === 'page_edit' && answers.hold) {
        return new Promise((resolve, reject) => pendingEdits.push({ resolve, reject, args }));
      }
      const a = answers[name];
      if (typeof a === 'function') return Promise.resolve().then(() => a(args));
      return Promise.resolve(a ?? null);
    },
    ...answers.deps,
  });
  const advance = async (ms) => {
    clock += ms;
    for (const t of timers) {
      if (t.live && t.at <= clock) {
        t.live = false;
        t.fn();
      }
    }
    await settle();
  };
  return { store, page, blocks, calls, advance, failures, pendingEdits, edits: () => calls.filter((c) => c[0] === 'page_edit') };
}

export const settle = () => new Promise((r) => setTimeout(r, 0));

export function view(extra = {}) {
  return {
    id: 'P',
    title: [],
    roots: ['a', 'b'],
    blocks: { a: { id: 'a', t: 'p', text: [{ t: 'hello' }] }, b: { id: 'b', t: 'p', text: [] } },
    canUndo: false,
    canRedo: false,
    ...extra,
  };
}

export async function opened(answers = {}) {
  const r = rig({ page_open: view(), page_get: view(), ...answers });
  await r.store.load('P');
  return r;
}

export function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// A random block as the back end writes it: text with marks and embeds, attributes, children.
export function randomBlock(rnd, id) {
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const text = [];
  for (let i = Math.floor(rnd() * 3); i > 0; i--) {
    if (rnd() < 0.2) text.push({ e: pick([{ m: 'page', id: 'p' + Math.floor(rnd() * 4) }, { m: 'user', id: 'u' + Math.floor(rnd() * 4) }, { m: 'eq', tex: 'x' }]) });
    else text.push(rnd() < 0.5 ? { t: pick(['a', 'b', 'hello']) } : { t: pick(['a', 'b']), m: { bold: true } });
  }
  const b = { id, t: pick(['p', 'h1', 'todo', 'page_link']), text, c: pick(['default', 'red']), k: rnd() < 0.2 ? ['k' + Math.floor(rnd() * 3)] : [] };
  if (rnd() < 0.5) b.a = rnd() < 0.5 ? { checked: rnd() < 0.5 } : { page: 'p' + Math.floor(rnd() * 4) };
  return b;
}
