import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  sidebarKeys, revealSteps, revealInTreeWith, dropZone, dropMove,
  lastOtherThan, spaceLetter, iconEmoji, iconPicture, rowIcon, notebookChoice, makeTreeLoader, defaultParent,
  shareItems, shareItemsFrom, shareValue, sameJson, shownCount, TREE_STEP,
} from '../lib/tree.js';
import { pkey as parentKey } from '../lib/bridge.js';
import { latestWins } from '../lib/latest.js';

test('a refresh reloads every space and every list loaded before', () => {
  const keys = sidebarKeys([{ id: 's1' }, { id: 's2' }], { 'space:s1': [], 'page:p': [] });
  assert.deepEqual(keys.sort(), ['page:p', 'space:s1', 'space:s2']);
});

test('reveal opens the ancestors, not the page, and loads only missing lists', () => {
  const path = [{ id: 'a' }, { id: 'd', isDb: true }, { id: 'x' }];
  const { open, load } = revealSteps(path, 'x', { 'page:a': [] });
  assert.deepEqual(open, ['a', 'd']);
  assert.deepEqual(load, [{ t: 'db', id: 'd' }]);
});

test('reveal awaits the lists in order and fails without marks', async () => {
  const kids = {};
  const order = [];
  const marks = await revealInTreeWith('c', {
    pathOf: async () => [{ id: 'a' }, { id: 'b' }, { id: 'c' }],
    kids: () => kids,
    loadKids: async (ref) => { order.push(ref.id); kids[parentKey(ref)] = []; },
  });
  assert.deepEqual(order, ['a', 'b']);
  assert.deepEqual(marks, { a: true, b: true });
  await assert.rejects(revealInTreeWith('c', {
    pathOf: async () => { throw new Error('unknown page'); }, kids: () => ({}), loadKids: async () => {},
  }));
});

test('drop zones by height', () => {
  const cases = [[0, 'before'], [27, 'before'], [28, 'inside'], [72, 'inside'], [73, 'after'], [100, 'after']];
  for (const [y, zone] of cases) assert.equal(dropZone(y, 100), zone, `y=${y}`);
});

test('where a drop lands', () => {
  const parent = { t: 'space', id: 's' };
  const sibs = [{ id: 'a' }, { id: 'b' }, { id: 'c', isDb: true }];
  // Top of the first row: first place.
  assert.deepEqual(dropMove('before', sibs[0], parent, sibs, 'z'), { parent, after: null, atEnd: false, expand: null });
  assert.equal(dropMove('before', sibs[2], parent, sibs, 'z').after, 'b');
  // The dragged page is no anchor for "before".
  assert.equal(dropMove('before', sibs[2], parent, sibs, 'b').after, 'a');
  assert.equal(dropMove('after', sibs[1], parent, sibs, 'z').after, 'b');
  assert.deepEqual(dropMove('inside', sibs[2], parent, sibs, 'z'), { parent: { t: 'db', id: 'c' }, after: null, atEnd: true, expand: 'c' });
});

test('the end of a list skips the dragged page', () => {
  assert.equal(lastOtherThan([{ id: 'a' }, { id: 'b' }], 'b'), 'a');
  assert.equal(lastOtherThan([{ id: 'b' }], 'b'), null);
  assert.equal(lastOtherThan(undefined, 'b'), null);
});

test('space tile letter', () => {
  assert.equal(spaceLetter(' équipe'), 'É');
  assert.equal(spaceLetter(''), '?');
});

test('page icons come as text or as a record', () => {
  assert.equal(iconEmoji('📓'), '📓');
  assert.equal(iconEmoji({ emoji: '💼' }), '💼');
  assert.equal(iconEmoji(null), null);
  assert.equal(iconEmoji(''), null);
});

test('a notebook colour keeps the icon, an icon keeps the colour', () => {
  const icons = [{ key: 'notebook', emoji: '📓' }, { key: 'heart', emoji: '❤️' }];
  const look = { color: 'rose' };
  assert.deepEqual(notebookChoice(null, look, { color: 'blue' }, icons), { c: 'blue', i: 'notebook', emoji: '📓' });
  assert.deepEqual(notebookChoice({ c: 'amber', i: 'heart' }, look, { color: 'blue' }, icons), { c: 'blue', i: 'heart', emoji: '❤️' });
  assert.deepEqual(notebookChoice(null, look, { icon: 'heart' }, icons), { c: 'rose', i: 'heart', emoji: '❤️' });
  assert.deepEqual(notebookChoice(null, null, { icon: 'heart' }, icons).c, 'green');
  assert.deepEqual(notebookChoice({ c: 'gray', i: 'notebook' }, look, { icon: 'heart' }, icons).c, 'gray');
});

// A command function whose answers the test releases one by one, in any order.
function deferredCalls(answer) {
  const pending = [];
  const call = (name, args) =>
    new Promise((resolve, reject) => pending.push({ name, args, resolve, reject, answer: () => answer(name, args) }));
  const release = async (pred) => {
    const i = pending.findIndex(pred);
    const [p] = pending.splice(i, 1);
    try {
      p.resolve(await p.answer());
    } catch (e) {
      p.reject(e);
    }
    await new Promise((r) => setImmediate(r));
  };
  const releaseAll = async () => {
    while (pending.length) await release(() => true);
  };
  return { call, pending, release, releaseAll };
}

function treeState() {
  return { acct: 'a', spaces: [], favorites: [], tags: [], prefs: {}, sticky: { root: null, colors: {} }, kids: {}, open: {}, treeBump: 0 };
}

test('a refresh reloads the five lists and every child list, with fallbacks', async () => {
  const state = treeState();
  state.kids = { 'page:p1': [{ id: 'old' }] };
  const calls = [];
  const loader = makeTreeLoader(state, {
    requests: latestWins(),
    call: async (name, args) => {
      calls.push(name + (args.parent ? ' ' + args.parent.t + ':' + args.parent.id : ''));
      if (name === 'spaces') return [{ id: 's', kind: 'personal' }];
      if (name === 'tags' || name === 'sticky_info') throw { code: 'error', message: 'boom' };
      if (name === 'children') return [{ id: 'k-' + args.parent.id }];
      return null;
    },
  });
  await loader.refreshSidebar();
  assert.deepEqual(state.kids, { 'space:s': [{ id: 'k-s' }], 'page:p1': [{ id: 'k-p1' }] });
  assert.deepEqual([state.tags, state.favorites, state.prefs, state.sticky], [[], [], {}, { root: null, colors: {} }]);
  assert.equal(state.treeBump, 1);
  assert.ok(calls.includes('children page:p1'));
});

test('a refresh asks for the loaded child lists beside the five lists, a new space after them', async () => {
  const state = treeState();
  state.kids = { 'space:s': [], 'page:p': [] };
  const d = deferredCalls((name, args) => {
    if (name === 'spaces') return [{ id: 's' }, { id: 't' }];
    if (name === 'children') return [{ id: 'in-' + args.parent.id }];
    return null;
  });
  const loader = makeTreeLoader(state, { call: d.call, requests: latestWins(), warn() {} });
  const refresh = loader.refreshSidebar();
  const asked = () => d.pending.map((p) => p.name + (p.args.parent ? ' ' + p.args.parent.t + ':' + p.args.parent.id : ''));
  // Nothing has answered yet: one round of requests holds both loaded lists.
  assert.deepEqual(asked().sort(), ['children page:p', 'children space:s', 'favorites', 'spaces', 'sticky_info', 'tags', 'user_prefs']);
  while (d.pending.some((p) => p.name !== 'children')) await d.release((p) => p.name !== 'children');
  // The space that `spaces` named first is asked for now, and only it.
  assert.deepEqual(asked().sort(), ['children page:p', 'children space:s', 'children space:t']);
  await d.releaseAll();
  await refresh;
  assert.deepEqual(state.kids, { 'space:s': [{ id: 'in-s' }], 'page:p': [{ id: 'in-p' }], 'space:t': [{ id: 'in-t' }] });
  assert.equal(state.treeBump, 1);
});

test('a first refresh asks for the known spaces\' top levels beside the five lists', async () => {
  const cases = [
    // [known spaces, spaces answered, lists asked in the first round, lists written]
    [['s'], [{ id: 's' }], ['children space:s'], ['space:s']],
    [['s', ''], [{ id: 's' }, { id: 't' }], ['children space:s'], ['space:s', 'space:t']],
    // A known space the answer does not name is asked for, but not written.
    [['gone'], [{ id: 's' }], ['children space:gone'], ['space:s']],
    [[], [{ id: 's' }], [], ['space:s']],
  ];
  for (const [known, spaces, first, written] of cases) {
    const state = treeState();
    const d = deferredCalls((name, args) => {
      if (name === 'spaces') return spaces;
      if (name === 'children') return [{ id: 'in-' + args.parent.id }];
      return null;
    });
    const loader = makeTreeLoader(state, { call: d.call, requests: latestWins(), warn() {}, knownSpaces: () => known });
    const refresh = loader.refreshSidebar();
    const asked = d.pending.map((p) => p.name + (p.args.parent ? ' ' + p.args.parent.t + ':' + p.args.parent.id : ''));
    assert.deepEqual(asked.filter((n) => n.startsWith('children')), first, String(known));
    await d.releaseAll();
    await refresh;
    assert.deepEqual(Object.keys(state.kids).sort(), written, String(known));
    for (const k of written) assert.deepEqual(state.kids[k], [{ id: 'in-' + k.slice(6) }]);
  }
});

test('an older list answer never overwrites a newer one', async () => {
  const state = treeState();
  let n = 0;
  const d = deferredCalls((name) => (name === 'children' ? [{ id: 'v' + ++n }] : []));
  const loader = makeTreeLoader(state, { call: d.call, requests: latestWins(), warn() {} });
  const first = loader.loadKids({ t: 'page', id: 'x' });
  const second = loader.loadKids({ t: 'page', id: 'x' });
  await d.release((p) => p === d.pending[1]); // the newer answers first: v1
  await d.release(() => true); // the older answers late: v2, dropped
  await Promise.all([first, second]);
  assert.deepEqual(state.kids['page:x'], [{ id: 'v1' }]);
});

test('a list loaded alone during a refresh is kept; two refreshes: the newer wins', async () => {
  const state = treeState();
  state.kids = { 'page:x': [] };
  let n = 0;
  const d = deferredCalls((name, args) => {
    if (name === 'spaces') return [{ id: 's' }];
    if (name === 'children') return [{ id: args.parent.id + '#' + ++n }];
    return null;
  });
  const loader = makeTreeLoader(state, { call: d.call, requests: latestWins(), warn() {} });
  const r1 = loader.refreshSidebar();
  while (d.pending.some((p) => p.name !== 'children')) await d.release((p) => p.name !== 'children');
  const single = loader.loadKids({ t: 'page', id: 'x' });
  // The single load answers first, then the refresh's lists.
  await d.release((p) => p.name === 'children' && p === d.pending.at(-1));
  await d.releaseAll();
  await Promise.all([r1, single]);
  assert.equal(state.kids['page:x'][0].id, 'x#1');
  assert.equal(state.treeBump, 1);

  const r2 = loader.refreshSidebar();
  const r3 = loader.refreshSidebar();
  await d.releaseAll();
  await d.releaseAll();
  await Promise.all([r2, r3]);
  assert.equal(state.treeBump, 2);
});

test('answers for an account left behind are dropped', async () => {
  const state = treeState();
  const d = deferredCalls(() => [{ id: 'stale' }]);
  const loader = makeTreeLoader(state, { call: d.call, requests: latestWins(), warn() {} });
  const p = loader.loadKids({ t: 'space', id: 's' });
  state.acct = 'b';
  await d.releaseAll();
  await p;
  assert.deepEqual(state.kids, {});
});

test('a failing child list keeps the old one; a failing reveal keeps the marks', async () => {
  const state = treeState();
  state.kids = { 'page:x': [{ id: 'keep' }] };
  state.open = { a: true };
  const warned = [];
  const loader = makeTreeLoader(state, {
    call: async () => {
      throw { code: 'error', message: 'gone' };
    },
    requests: latestWins(),
    warn: (...a) => warned.push(a[0]),
  });
  await loader.loadKids({ t: 'page', id: 'x' });
  await loader.revealInTree('x');
  assert.deepEqual(state.kids['page:x'], [{ id: 'keep' }]);
  assert.deepEqual(state.open, { a: true });
  assert.deepEqual(warned, ['children', 'path_of']);
});

test('toggling a row loads its children before it opens', async () => {
  const state = treeState();
  const loader = makeTreeLoader(state, { call: async () => [{ id: 'c' }], requests: latestWins() });
  await loader.toggleOpen({ id: 'd', isDb: true });
  assert.deepEqual([state.open.d, state.kids['db:d']], [true, [{ id: 'c' }]]);
  await loader.toggleOpen({ id: 'd', isDb: true });
  assert.equal(state.open.d, false);
  await loader.toggleOpen({ id: 'd', isDb: true }, false);
  assert.equal(state.open.d, false);
});

test('a new page without parent goes under the shown page only with newInCurrent', () => {
  const page = { k: 'page', id: 'p' };
  assert.deepEqual(defaultParent(page, { newInCurrent: true }, 's'), { t: 'page', id: 'p' });
  assert.deepEqual(defaultParent(page, {}, 's'), { t: 'space', id: 's' });
  assert.deepEqual(defaultParent({ k: 'home' }, { newInCurrent: true }, undefined), { t: 'space', id: '' });
});

test('a fresh list keeps the records of unchanged items, and the old list when all are unchanged', () => {
  const a = { id: 'a', title: 'A', icon: { emoji: '📘' } };
  const b = { id: 'b', title: 'B', childCount: 2 };
  const old = [a, b];
  assert.equal(shareItems(old, [{ id: 'a', title: 'A', icon: { emoji: '📘' } }, { ...b }]), old);
  const renamed = shareItems(old, [{ ...a }, { id: 'b', title: 'B2', childCount: 2 }]);
  assert.notEqual(renamed, old);
  assert.equal(renamed[0], a);
  assert.equal(renamed[1].title, 'B2');
  const moved = shareItems(old, [{ ...b }, { ...a }]);
  assert.notEqual(moved, old);
  assert.deepEqual([moved[0] === b, moved[1] === a], [true, true]);
  const fewer = shareItems(old, [{ ...a }]);
  assert.deepEqual([fewer.length, fewer[0] === a], [1, true]);
  assert.deepEqual(shareItems(old, null), []);
  const fresh = [{ id: 'x' }];
  assert.equal(shareItems(undefined, fresh), fresh);
  // A member that only one side has is a change.
  assert.notEqual(shareItems([{ id: 'a' }], [{ id: 'a', extra: null }])[0], undefined);
  assert.equal(sameJson({ id: 'a' }, { id: 'a', extra: null }), false);
  assert.equal(sameJson([1, { x: [2] }], [1, { x: [2] }]), true);
  const prefs = { 'desk.nb.a': 'red' };
  assert.equal(shareValue(prefs, { 'desk.nb.a': 'red' }), prefs);
  assert.notEqual(shareValue(prefs, { 'desk.nb.a': 'blue' }), prefs);
});

test('a long list shows a step of rows, and always as far as the revealed page', () => {
  const items = Array.from({ length: 1000 }, (_, i) => ({ id: 'p' + i }));
  const cases = [
    [items, TREE_STEP, null, TREE_STEP],
    [items, TREE_STEP, 'p3', TREE_STEP],
    [items, TREE_STEP, 'p700', 701],
    [items, TREE_STEP, 'gone', TREE_STEP],
    [items, 5000, null, 1000],
    [items.slice(0, 10), TREE_STEP, 'p9', 10],
    [[], TREE_STEP, 'p1', 0],
    [undefined, TREE_STEP, null, 0],
  ];
  for (const [list, limit, current, want] of cases) {
    assert.equal(shownCount(list, limit, current), want, `${limit} ${current}`);
  }
});

test('a refresh keeps unchanged rows as they were and a list first loaded while it ran', async () => {
  const state = treeState();
  const a = { id: 'a', title: 'A' };
  state.kids = { 'space:s': [a] };
  const d = deferredCalls((name, args) => {
    if (name === 'spaces') return [{ id: 's' }];
    if (name === 'children') return args.parent.t === 'space' ? [{ id: 'a', title: 'A' }] : [{ id: 'n1' }];
    return null;
  });
  const loader = makeTreeLoader(state, { call: d.call, requests: latestWins(), warn() {} });
  const oldList = state.kids['space:s'];
  const refresh = loader.refreshSidebar();
  while (d.pending.some((p) => p.name !== 'children')) await d.release((p) => p.name !== 'children');
  // The refresh has asked for its lists; a row is expanded now and its list answers first.
  const toggle = loader.toggleOpen({ id: 'a' }, true);
  await d.release((p) => p.name === 'children' && p.args.parent.t === 'page');
  await d.releaseAll();
  await Promise.all([refresh, toggle]);
  assert.deepEqual(state.kids['page:a'], [{ id: 'n1' }]);
  assert.equal(state.kids['space:s'], oldList);
  assert.equal(state.open.a, true);
});

test('a refresh writes only the child lists that changed, and nothing when none did', async () => {
  const state = treeState();
  const writes = [];
  // Records every write to the map of child lists, as the rows reading those keys would see.
  const watched = (target) =>
    new Proxy(target, {
      set(t, key, value) {
        writes.push(key);
        t[key] = value;
        return true;
      },
    });
  state.kids = watched({ 'page:a': [] });
  const lists = { 'space:s': [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }], 'page:a': [{ id: 'c' }] };
  const loader = makeTreeLoader(state, {
    requests: latestWins(),
    call: async (name, args) => {
      if (name === 'spaces') return [{ id: 's' }];
      if (name === 'children') return structuredClone(lists[args.parent.t + ':' + args.parent.id] ?? []);
      return null;
    },
  });
  const cases = [
    ['the first refresh fills both lists', () => {}, ['space:s', 'page:a']],
    ['nothing changed', () => {}, []],
    ['one title changed', () => (lists['space:s'][1].title = 'B2'), ['space:s']],
    ['a child added', () => lists['page:a'].push({ id: 'd' }), ['page:a']],
  ];
  for (const [name, change, want] of cases) {
    change();
    writes.length = 0;
    const before = { ...state.kids };
    await loader.refreshSidebar();
    assert.deepEqual(writes.sort(), [...want].sort(), name);
    assert.deepEqual(state.kids, lists, name);
    for (const k of Object.keys(before)) if (!want.includes(k)) assert.equal(state.kids[k], before[k], name);
  }
  // A row that did not change keeps its record in a list that did.
  const b2 = state.kids['space:s'][1];
  lists['space:s'][0].title = 'A2';
  await loader.refreshSidebar();
  assert.equal(state.kids['space:s'][1], b2);
  // An emptied map (an account switch) is filled again even where the answer is unchanged.
  state.kids = watched({});
  writes.length = 0;
  await loader.refreshSidebar();
  assert.deepEqual(writes, ['space:s']);
});

test('a list built from an answer is compared through that answer, never through its own records', () => {
  const raw = [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }, { id: 'c', title: 'C' }];
  // The state's records of the list, counting which of them are read.
  const kept = raw.map((item) => ({ ...item }));
  const reads = [];
  const old = new Proxy(kept, {
    get(t, k) {
      if (/^[0-9]+$/.test(String(k))) reads.push(Number(k));
      return t[k];
    },
  });
  const cases = [
    ['unchanged', raw, 'old', []],
    ['one renamed', [{ id: 'a', title: 'A' }, { id: 'b', title: 'B2' }, { id: 'c', title: 'C' }], [0, 'new', 2], [0, 2]],
    ['reordered', [{ id: 'c', title: 'C' }, { id: 'a', title: 'A' }], [2, 0], [2, 0]],
    ['one added', [...raw, { id: 'd' }], [0, 1, 2, 'new'], [0, 1, 2]],
  ];
  for (const [name, fresh, want, wantReads] of cases) {
    reads.length = 0;
    const got = shareItemsFrom(old, raw, structuredClone(fresh));
    assert.deepEqual(reads, wantReads, name);
    if (want === 'old') assert.equal(got, old, name);
    else assert.deepEqual(got.map((item, i) => (want[i] === 'new' ? 'new' : kept.indexOf(item))), want, name);
    assert.deepEqual(got, fresh, name);
  }
  // Without a matching answer it falls back to comparing the records themselves.
  assert.equal(shareItemsFrom(kept, raw.slice(1), structuredClone(raw)), kept);
});

test('a tree row draws its notebook tile, emoji, picture, sticky colour or page icon', () => {
  const pref = { c: 'blue', i: 'heart' };
  const cases = [
    // item, options, drawn
    [{ icon: '📓' }, {}, { k: 'emoji', emoji: '📓' }],
    [{ icon: null, iconAtt: 'a1' }, {}, { k: 'picture', att: 'a1' }],
    [{ icon: { att: 'a2' } }, {}, { k: 'picture', att: 'a2' }],
    [{ icon: { emoji: '💼' } }, {}, { k: 'emoji', emoji: '💼' }],
    [{ icon: null, iconAtt: 'a1' }, { sticky: 'yellow' }, { k: 'picture', att: 'a1' }],
    [{ icon: null, iconAtt: '' }, { sticky: 'yellow' }, { k: 'sticky', color: 'yellow' }],
    [{ icon: null }, {}, { k: 'icon', name: 'document' }],
    [{ icon: null, isDb: true }, {}, { k: 'icon', name: 'table' }],
    // A notebook shows its picture, not the first letter of its title, unless a colour was chosen.
    [{ title: 'Memories', icon: null, iconAtt: 'a1' }, { notebook: true }, { k: 'picture', att: 'a1' }],
    [{ title: 'Memories', icon: null, iconAtt: 'a1' }, { notebook: true, pref }, { k: 'tile' }],
    [{ title: 'Memories', icon: null }, { notebook: true }, { k: 'tile' }],
    [{ title: 'Memories', icon: '💼' }, { notebook: true }, { k: 'tile' }],
  ];
  for (const [item, options, drawn] of cases) {
    assert.deepEqual(rowIcon(item, options), drawn, JSON.stringify([item, options]));
  }
  assert.equal(iconPicture({ iconAtt: null, icon: null }), null);
  assert.equal(iconPicture(null), null);
});

// A small seeded generator, so that a failing sequence can be replayed.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Runs the same seeded steps through the tree loaders of `roads` (the first the reference) and
// compares their states, writes and kept records after each step. Roads: "value" (answers read
// at once), "text" (answers as their text) and "since" (texts that name the one held by its tag,
// through a shell that keeps a bounded set of tags, modelled here with random forgetting).
async function compareRoads(roads) {
  for (let seed = 1; seed <= 40; seed++) {
    const rnd = seeded(seed);
    const forget = seeded(seed + 1000);
    const pick = (list) => list[Math.floor(rnd() * list.length)];
    // The back end's lists, changed between steps.
    let serial = 0;
    const record = () => ({ id: 'p' + serial++, title: 'T' + Math.floor(rnd() * 3), childCount: 0, icon: null });
    const lists = { 'space:s': [record(), record()], 'page:p0': [record()], 'page:p1': [] };
    const keys = Object.keys(lists);
    // How the next answer of each list goes: as it is, a rejection, or a text that does not read.
    let fault = null;
    const answerOf = (k) => (fault === k ? 'reject' : fault === '~' + k ? 'garbage' : 'ok');
    const run = (road) => {
      const text = road !== 'value';
      const state = treeState();
      const writes = [];
      const watch = (target) =>
        new Proxy(target, {
          set(t, key, value) {
            writes.push(key);
            t[key] = value;
            return true;
          },
        });
      state.kids = watch({});
      const answer = (name, args) => {
        if (name === 'spaces') return [{ id: 's' }];
        if (name !== 'children') return null;
        const k = args.parent.t + ':' + args.parent.id;
        const how = answerOf(k);
        if (how === 'reject') throw { code: 'error', message: 'boom' };
        // A text that does not read: the bridge that parses rejects with the parse error.
        if (how === 'garbage') {
          if (text) return '[{"id":';
          throw new SyntaxError('bad answer');
        }
        return text ? JSON.stringify(lists[k] ?? []) : structuredClone(lists[k] ?? []);
      };
      // The shell's kept answers of this side: tag to text.
      const memo = new Map();
      let tags = 0;
      const callSince = async (name, args, since) => {
        const body = answer(name, args);
        for (const t of [...memo.keys()]) if (forget() < 0.1) memo.delete(t);
        if (since && memo.get(since) === body) return { tag: since, text: null };
        memo.delete(since);
        const tag = String(++tags);
        memo.set(tag, body);
        return { tag, text: body };
      };
      const loader = makeTreeLoader(state, {
        requests: latestWins(),
        warn() {},
        call: async (name, args) => answer(name, args),
        callText: text ? async (name, args) => answer(name, args) : null,
        callSince: road === 'since' ? callSince : null,
      });
      return { state, writes, loader, watch };
    };
    const [a, b] = roads.map(run);
    const steps = [];
    for (let step = 0; step < 30; step++) {
      // A change at the back end.
      const k = pick(keys);
      const change = pick(['none', 'none', 'rename', 'add', 'remove', 'reverse']);
      const list = lists[k];
      if (change === 'rename' && list.length) pick(list).title = 'R' + serial++;
      if (change === 'add') list.splice(Math.floor(rnd() * (list.length + 1)), 0, record());
      if (change === 'remove' && list.length) list.splice(Math.floor(rnd() * list.length), 1);
      if (change === 'reverse') list.reverse();
      fault = rnd() < 0.15 ? pick([...keys, ...keys.map((key) => '~' + key)]) : null;
      const action = pick(['refresh', 'refresh', 'load', 'toggle', 'switch', 'replace']);
      steps.push(`${change} ${k} ${fault} ${action}`);
      const before = [a, b].map((side) => ({ kids: { ...side.state.kids }, items: Object.fromEntries(Object.entries(side.state.kids).map(([key, l]) => [key, [...l]])) }));
      for (const side of [a, b]) side.writes.length = 0;
      const target = pick(keys);
      for (const side of [a, b]) {
        if (action === 'refresh') await side.loader.refreshSidebar();
        if (action === 'load') await side.loader.loadKids(parsePkeyForTest(target));
        if (action === 'toggle') await side.loader.toggleOpen({ id: 'p0' }, rnd() < 2);
        // An account switch empties the map; another writer replaces one list.
        if (action === 'switch') side.state.kids = side.watch({});
        if (action === 'replace') side.state.kids[target] = [{ id: 'elsewhere' }];
      }
      const where = `seed ${seed}: ${steps.join(' / ')}`;
      assert.deepEqual(b.state.kids, a.state.kids, where);
      assert.deepEqual(b.writes, a.writes, where);
      // The same lists and the same records kept from before, by position.
      const kept = (side, i) =>
        Object.fromEntries(
          Object.entries(side.state.kids).map(([key, l]) => [
            key,
            [l === before[i].kids[key], l.map((item) => (before[i].items[key] ?? []).indexOf(item))],
          ]),
        );
      assert.deepEqual(kept(b, 1), kept(a, 0), where);
      assert.deepEqual(b.state.open, a.state.open, where);
      assert.equal(b.state.treeBump, a.state.treeBump, where);
    }
  }
}

test('child lists answered as text end as the same state, written the same way, as answers read at once', async () => {
  await compareRoads(['value', 'text']);
});

test('child lists that name the answer held end as the same state, written the same way, as answers read at once', async () => {
  await compareRoads(['value', 'since']);
});

function parsePkeyForTest(key) {
  const at = key.indexOf(':');
  return { t: key.slice(0, at), id: key.slice(at + 1) };
}
