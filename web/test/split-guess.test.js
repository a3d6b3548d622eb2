// The split Enter draws before the back end answers: what guessSplit makes of a view, and the
// store drawing it, matching it to its answer and sending what names the new block meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePageStore, initialPage, guessSplit, withGuess, guessedId, guessMisses } from '../lib/page-store.js';
import { richLen, plainText } from '../lib/richtext.js';

const T = 'guess:1';

function page(blocks, roots) {
  return { id: 'P', title: [], roots, blocks, canUndo: false, canRedo: false };
}

test('a split is guessed as the back end makes it, or not at all', () => {
  const bold = { bold: true };
  const cases = [
    {
      name: 'p in the middle: the tail goes to a new p after it, the caret with it',
      view: page({ a: { id: 'a', t: 'p', text: [{ t: 'abc' }] }, z: { id: 'z', t: 'p', text: [] } }, ['a', 'z']),
      id: 'a',
      at: 1,
      roots: ['a', T, 'z'],
      set: { a: { id: 'a', t: 'p', text: [{ t: 'a' }] }, [T]: { id: T, t: 'p', text: [{ t: 'bc' }] } },
      focus: { b: T, at: 0 },
    },
    {
      name: 'a heading at its end: an empty p, no attributes, no colour',
      view: page({ h: { id: 'h', t: 'h2', c: 'red', a: { x: 1 }, text: [{ t: 'Title' }] } }, ['h']),
      id: 'h',
      at: 5,
      roots: ['h', T],
      set: { h: { id: 'h', t: 'h2', c: 'red', a: { x: 1 }, text: [{ t: 'Title' }] }, [T]: { id: T, t: 'p', text: [] } },
      focus: { b: T, at: 0 },
    },
    {
      name: 'a checked to-do stays a to-do, never checked',
      view: page({ d: { id: 'd', t: 'todo', a: { checked: true }, text: [{ t: 'do it' }] } }, ['d']),
      id: 'd',
      at: 2,
      roots: ['d', T],
      set: { d: { id: 'd', t: 'todo', a: { checked: true }, text: [{ t: 'do' }] }, [T]: { id: T, t: 'todo', text: [{ t: ' it' }] } },
      focus: { b: T, at: 0 },
    },
    {
      name: 'a nested list item: its parent lists the new item, the roots stay',
      view: page(
        {
          p: { id: 'p', t: 'ul', text: [{ t: 'top' }], k: ['c1', 'c2'] },
          c1: { id: 'c1', t: 'ul', text: [{ t: 'one' }] },
          c2: { id: 'c2', t: 'ul', text: [{ t: 'two' }] },
        },
        ['p'],
      ),
      id: 'c1',
      at: 3,
      roots: undefined,
      set: {
        c1: { id: 'c1', t: 'ul', text: [{ t: 'one' }] },
        [T]: { id: T, t: 'ul', text: [] },
        p: { id: 'p', t: 'ul', text: [{ t: 'top' }], k: ['c1', T, 'c2'] },
      },
      focus: { b: T, at: 0 },
    },
    {
      name: 'at the start of a text: an empty block before it, the caret stays',
      view: page({ a: { id: 'a', t: 'quote', text: [{ t: 'abc' }] } }, ['a']),
      id: 'a',
      at: 0,
      roots: [T, 'a'],
      set: { [T]: { id: T, t: 'p', text: [] } },
      focus: { b: 'a', at: 0 },
    },
    {
      name: 'an empty p with children: an empty p after it takes them',
      view: page({ a: { id: 'a', t: 'p', text: [], k: ['k1', 'gone'] }, k1: { id: 'k1', t: 'p', text: [{ t: 'x' }] } }, ['a']),
      id: 'a',
      at: 0,
      roots: ['a', T],
      set: { a: { id: 'a', t: 'p', text: [] }, [T]: { id: T, t: 'p', text: [], k: ['k1'] } },
      focus: { b: T, at: 0 },
    },
    {
      name: 'marks and embeds are cut with the text; a position past the end splits at the end',
      view: page({ a: { id: 'a', t: 'p', text: [{ t: 'ab', m: bold }, { e: { m: 'page', id: 'Q' } }, { t: 'cd' }] } }, ['a']),
      id: 'a',
      at: 1,
      roots: ['a', T],
      set: {
        a: { id: 'a', t: 'p', text: [{ t: 'a', m: bold }] },
        [T]: { id: T, t: 'p', text: [{ t: 'b', m: bold }, { e: { m: 'page', id: 'Q' } }, { t: 'cd' }] },
      },
      focus: { b: T, at: 0 },
    },
    {
      name: 'past the end',
      view: page({ a: { id: 'a', t: 'p', text: [{ t: 'ab' }] } }, ['a']),
      id: 'a',
      at: 99,
      roots: ['a', T],
      set: { a: { id: 'a', t: 'p', text: [{ t: 'ab' }] }, [T]: { id: T, t: 'p', text: [] } },
      focus: { b: T, at: 0 },
    },
    {
      name: 'a heading marked as toggle but without children splits like a heading',
      view: page({ h: { id: 'h', t: 'h1', a: { toggle: true }, text: [{ t: 'ab' }] } }, ['h']),
      id: 'h',
      at: 1,
      roots: ['h', T],
      set: { h: { id: 'h', t: 'h1', a: { toggle: true }, text: [{ t: 'a' }] }, [T]: { id: T, t: 'p', text: [{ t: 'b' }] } },
      focus: { b: T, at: 0 },
    },
  ];
  for (const c of cases) {
    const g = guessSplit(c.view, c.id, c.at, T);
    assert.ok(g, c.name);
    assert.deepEqual(g.roots, c.roots, c.name + ': roots');
    assert.deepEqual(g.set, c.set, c.name + ': blocks');
    assert.deepEqual(g.focus, c.focus, c.name + ': caret');
    assert.equal(g.temp, T);
  }
  // Not guessed: the tail of a toggle with children becomes its first child; blocks the view
  // does not hold, or without text.
  const kid = { id: 'k', t: 'p', text: [] };
  const none = [
    [page({ a: { id: 'a', t: 'toggle', text: [{ t: 'ab' }], k: ['k'] }, k: kid }, ['a']), 'a'],
    [page({ a: { id: 'a', t: 'callout', text: [{ t: 'ab' }], k: ['k'] }, k: kid }, ['a']), 'a'],
    [page({ a: { id: 'a', t: 'h3', a: { toggle: true }, text: [{ t: 'ab' }], k: ['k'] }, k: kid }, ['a']), 'a'],
    [page({ a: { id: 'a', t: 'image', text: [], a: {} } }, ['a']), 'a'],
    [page({ a: { id: 'a', t: 'divider' } }, ['a']), 'a'],
    [page({ a: { id: 'a', t: 'p', text: [] } }, ['a']), 'missing'],
  ];
  for (const [v, id] of none) assert.equal(guessSplit(v, id, 1, T), null, JSON.stringify(v.blocks[id] ?? id));
});

// A seeded generator (mulberry32), so that a failure can be run again.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

test('random splits keep every unit of the text, in order with its marks, and place one new block', () => {
  const next = rng(20261219);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const units = (rich) => {
    const out = [];
    for (const seg of rich) {
      if ('e' in seg) out.push(JSON.stringify([seg.e, seg.m ?? {}]));
      else for (const ch of seg.t) for (let i = 0; i < ch.length; i++) out.push(JSON.stringify([ch, seg.m ?? {}]));
    }
    return out;
  };
  for (let round = 0; round < 400; round++) {
    const blocks = {};
    const roots = [];
    const n = 1 + Math.floor(next() * 5);
    for (let i = 0; i < n; i++) {
      const id = 'b' + i;
      const text = [];
      for (let s = Math.floor(next() * 4); s > 0; s--) {
        if (next() < 0.2) text.push({ e: { m: 'page', id: 'Q' + s } });
        else text.push(next() < 0.5 ? { t: pick(['ab', 'x', '😀y', 'cd e']), m: pick([{ bold: true }, { italic: true, bold: true }]) } : { t: pick(['ab', 'x', '😀y', 'cd e']) });
      }
      blocks[id] = { id, t: pick(['p', 'h1', 'ul', 'ol', 'todo', 'quote']), text };
      if (i > 0 && next() < 0.3) {
        const parent = 'b' + Math.floor(next() * i);
        blocks[parent] = { ...blocks[parent], k: [...(blocks[parent].k ?? []), id] };
      } else roots.push(id);
    }
    const v = page(blocks, roots);
    const id = pick(Object.keys(blocks));
    const b = blocks[id];
    // Split positions between code units are what the caret gives; a pair is never cut.
    const plain = plainText(b.text);
    const cuts = [0];
    for (let i = 1; i <= plain.length; i++) if (!(i < plain.length && /[\uDC00-\uDFFF]/.test(plain[i]))) cuts.push(i);
    const at = pick(cuts);
    const g = guessSplit(v, id, at, T);
    assert.ok(g, 'guessed');
    const after = withGuess(v, g);
    const len = richLen(b.text);
    const lists = [after.roots, ...Object.values(after.blocks).map((x) => x.k ?? [])];
    assert.equal(lists.flat().filter((x) => x === T).length, 1, 'the new block stands once');
    if (at === 0 && len > 0) {
      assert.deepEqual(after.blocks[id], b, 'the split block unchanged');
      assert.deepEqual(after.blocks[T].text, []);
      assert.equal(g.focus.b, id);
    } else {
      assert.deepEqual([...units(after.blocks[id].text), ...units(after.blocks[T].text)], units(b.text), 'the text kept');
      assert.equal(richLen(after.blocks[id].text), at);
      assert.deepEqual(after.blocks[T].k ?? [], b.k ?? [], 'the children moved');
      assert.equal(g.focus.b, T);
    }
    assert.equal(after.blocks[T].t, ['ul', 'ol', 'todo'].includes(b.t) ? b.t : 'p');
    // Read against an answer equal to the guess under a real id, nothing differs.
    const real = 'R';
    const rename = (x) => (x === T ? real : x);
    const answered = { ...after, roots: after.roots.map(rename), blocks: {} };
    for (const [k, x] of Object.entries(after.blocks)) answered.blocks[rename(k)] = { ...x, id: rename(x.id), ...(x.k ? { k: x.k.map(rename) } : {}) };
    assert.equal(guessedId(g, after, answered), real);
    assert.deepEqual(guessMisses(g, real, answered), []);
    answered.blocks[real] = { ...answered.blocks[real], t: 'h1' };
    assert.deepEqual(guessMisses(g, real, answered), [real]);
  }
});

// ---- The store ------------------------------------------------------------------------------------

function rig() {
  const p = initialPage();
  const blocks = new Map();
  const calls = [];
  const held = [];
  const lines = [];
  let fresh = null;
  const store = makePageStore({
    page: p,
    blocks,
    toggles: new Set(),
    debug: () => true,
    log: (line) => lines.push(line),
    call: (name, args) => {
      calls.push([name, structuredClone(args)]);
      if (name === 'page_open') return Promise.resolve(base());
      if (name === 'page_get') return Promise.resolve(fresh ?? base());
      if (name === 'page_edit') return new Promise((resolve, reject) => held.push({ resolve, reject, args }));
      return Promise.resolve(null);
    },
  });
  return { store, page: p, blocks, calls, held, lines, setFresh: (v) => (fresh = v) };
}

function base() {
  return page({ a: { id: 'a', t: 'p', text: [{ t: 'hello' }] }, b: { id: 'b', t: 'p', text: [] } }, ['a', 'b']);
}

// The page answer of a split of "a" at 2, its new block named `id`.
function splitAnswer(id, tailType = 'p') {
  const v = base();
  v.roots = ['a', id, 'b'];
  v.blocks.a = { id: 'a', t: 'p', text: [{ t: 'he' }] };
  v.blocks[id] = { id, t: tailType, text: [{ t: 'llo' }] };
  v.canUndo = true;
  return { results: [id], page: v };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

test('a split draws at once, and its answer gives the new block its id, caret and all', async () => {
  const r = rig();
  await r.store.load('P');
  const oldA = r.page.view.blocks.a;
  const done = r.store.splitOp('a', 2);
  // Nothing was out: the request left at once, in this task, ahead of the page's update.
  assert.equal(r.held.length, 1);
  // Drawn before any answer: the tail in a new block after "a", the caret there.
  assert.ok(r.store.guessing());
  const temp = r.page.view.roots[1];
  assert.deepEqual(r.page.view.roots, ['a', temp, 'b']);
  assert.deepEqual(r.blocks.get(temp).text, [{ t: 'llo' }]);
  assert.deepEqual(r.blocks.get('a').text, [{ t: 'he' }]);
  assert.notEqual(r.blocks.get('a'), oldA);
  assert.equal(r.page.focus.b, temp);
  const seq = r.page.focus.seq;
  await settle();
  assert.deepEqual(r.held.map((h) => h.args.ops), [[{ op: 'split', b: 'a', at: 2 }]]);
  // Typed into the new block before the answer (the text batch goes out after it).
  r.store.textOp({ op: 'ins', r: { b: temp }, at: 3, text: '!' });
  r.held[0].resolve(splitAnswer('n1'));
  await done;
  assert.equal(r.store.guessing(), false);
  assert.deepEqual(r.page.view.roots, ['a', 'n1', 'b']);
  assert.equal(r.blocks.has(temp), false);
  assert.equal(r.page.focus.b, 'n1');
  assert.equal(r.page.focus.at, 0);
  // The caret request is the one the drawn block already shows, renamed.
  assert.equal(r.page.focus.seq, seq);
  // Keyed lists draw the block under the name it was drawn with.
  assert.equal(r.store.drawKey('n1'), temp);
  assert.equal(r.store.drawKey('a'), 'a');
  assert.deepEqual(r.lines.filter((l) => l.startsWith('GUESS MISS')), []);
  // The guessed "a" equals the answer's: its object stays.
  assert.deepEqual(r.page.view.blocks.a.text, [{ t: 'he' }]);
  // What named the guess goes out under the real id.
  const sent = r.store.flushNow();
  await settle();
  assert.deepEqual(r.held[1].args.ops, [{ op: 'ins', r: { b: 'n1' }, at: 3, text: '!' }]);
  r.held[1].resolve({ results: [null], blocks: {} });
  await sent;
});

test('an answer that differs from the guess is what shows, and the trace names the difference', async () => {
  const r = rig();
  await r.store.load('P');
  const done = r.store.splitOp('a', 2);
  await settle();
  r.held[0].resolve(splitAnswer('n1', 'h1'));
  await done;
  assert.equal(r.page.view.blocks.n1.t, 'h1');
  assert.equal(r.lines.filter((l) => l.startsWith('GUESS MISS')).length, 1);
});

test('a text batch answered while the split is drawn keeps the guessed texts', async () => {
  const r = rig();
  await r.store.load('P');
  r.store.textOp({ op: 'ins', r: { b: 'a' }, at: 5, text: '!' });
  const done = r.store.splitOp('a', 2);
  const temp = r.page.view.roots[1];
  await settle();
  // The typed text went first; its answer carries "a" whole, as the back end has it before the split.
  assert.deepEqual(r.held[0].args.ops.map((o) => o.op), ['ins']);
  // The split waits for it, and an edit asked for meanwhile waits behind the split.
  assert.equal(r.held.length, 1);
  const later = r.store.structOp([{ op: 'indent', b: temp }]);
  r.held[0].resolve({ results: [null], blocks: { a: { id: 'a', t: 'p', text: [{ t: 'hello!' }] } } });
  await settle();
  assert.deepEqual(r.page.view.blocks.a.text, [{ t: 'he' }]);
  assert.deepEqual(r.blocks.get('a').text, [{ t: 'he' }]);
  assert.deepEqual(r.blocks.get(temp).text, [{ t: 'llo!' }]);
  assert.deepEqual(r.held[1].args.ops, [{ op: 'split', b: 'a', at: 2 }]);
  assert.equal(r.held.length, 2);
  r.held[1].reject({ code: 'error', message: 'nope' });
  await done;
  await settle();
  // The indent went out after the refusal, still naming the block that never got an id.
  assert.deepEqual(r.held[2]?.args.ops, [{ op: 'indent', b: temp }]);
  r.held[2].resolve({ results: [false], blocks: {} });
  await later;
  await settle();
  // Refused: the page is read again and the guess goes with it.
  assert.equal(r.store.guessing(), false);
  assert.deepEqual(r.page.view.roots, ['a', 'b']);
  assert.equal(r.blocks.has(temp), false);
});

test('a toggle with children is not guessed: the caret goes where the answer says', async () => {
  const r = rig();
  const v = base();
  v.blocks.a = { id: 'a', t: 'toggle', text: [{ t: 'hello' }], k: ['b'] };
  v.roots = ['a'];
  r.setFresh(v);
  await r.store.load('P');
  r.store.applyView(v);
  const done = r.store.splitOp('a', 2);
  assert.equal(r.store.guessing(), false);
  assert.deepEqual(r.page.view.roots, ['a']);
  await settle();
  const after = structuredClone(v);
  after.blocks.a.k = ['n', 'b'];
  after.blocks.a.text = [{ t: 'he' }];
  after.blocks.n = { id: 'n', t: 'p', text: [{ t: 'llo' }] };
  r.held[0].resolve({ results: ['n'], page: after });
  await done;
  assert.equal(r.page.focus.b, 'n');
});
