import test from 'node:test';
import assert from 'node:assert/strict';
import {
  greeting, phoneCardShown, homeCards, inboxActor, inboxTextKey, isInvite, inboxTarget,
  unreadIds, trashFilterShown, trashFiltered, previewLines, firstLocal, nextReach, LIST_FIRST,
  LIST_STEP, growingStep,
} from '../lib/screens.js';

test('the greeting follows the hour and takes the first word of the name', () => {
  const cases = [
    [0, 'Ana María López', 'nd_good_morning', ['Ana']],
    [11, 'Ana', 'nd_good_morning', ['Ana']],
    [12, 'Ana', 'nd_good_afternoon', ['Ana']],
    [19, '  Bo  Li ', 'nd_good_afternoon', ['Bo']],
    [20, 'Ana', 'nd_good_evening', ['Ana']],
    [23, '', 'tree_home_title', []],
    [9, null, 'tree_home_title', []],
  ];
  for (const [hour, name, key, args] of cases) assert.deepEqual(greeting(hour, name), { key, args }, `${hour} ${name}`);
});

test('the phone card shows only for a synced account with no other device', () => {
  const synced = { configured: true };
  const cases = [
    [synced, {}, [{ id: 'me', current: true }], true],
    [synced, {}, [{ id: 'me', current: true }, { id: 'phone' }], false],
    [synced, { phoneCardHidden: true }, [{ current: true }], false],
    [{ configured: false }, {}, [{ current: true }], false],
    [synced, {}, null, false],
    [synced, {}, [], true],
  ];
  for (const [acct, settings, devices, want] of cases) assert.equal(phoneCardShown(acct, settings, devices), want);
});

test('home lists: the empty state needs neither visited nor edited pages', () => {
  assert.equal(homeCards([], []), null);
  assert.equal(homeCards(null, undefined), null);
  const r = [{ id: 'r' }];
  const u = [{ id: 'u' }];
  assert.deepEqual(homeCards(r, u), r);
  assert.deepEqual(homeCards([], u), u);
});

test('inbox texts, targets and the ids that mark all read', () => {
  assert.equal(inboxActor({ from: { name: 'Eva', username: 'eva' } }), 'Eva');
  assert.equal(inboxActor({ from: { username: 'eva' } }), '@eva');
  assert.equal(inboxActor({}), null);
  const kinds = [['mention', 'cmt_notif_mention'], ['comment', 'cmt_notif_reply'], ['reply', 'cmt_notif_reply'], ['invite', 'ntc_invite'], ['share', 'ntc_shared'], [undefined, 'ntc_shared']];
  for (const [t, key] of kinds) assert.equal(inboxTextKey({ payload: { t } }), key);
  const invite = { payload: { t: 'invite', link: 'https://x/i/1', doc: 'p' } };
  assert.equal(isInvite(invite), true);
  assert.equal(inboxTarget(invite), null);
  assert.deepEqual(inboxTarget({ payload: { t: 'mention', doc: 'p', block: 'b' } }), { id: 'p', block: 'b' });
  assert.equal(inboxTarget({ payload: { t: 'mention' } }), null);
  assert.deepEqual(unreadIds([{ id: 1, read: true }, { id: 2, read: false }, null, { id: 3 }]), [2, 3]);
});

test('the trash filter shows from seven pages on and matches titles in any case', () => {
  const six = Array.from({ length: 6 }, (_, i) => ({ id: String(i), title: 'Nota ' + i }));
  const seven = [...six, { id: '6', title: 'VIAJE' }];
  assert.equal(trashFilterShown(six), false);
  assert.equal(trashFilterShown(seven), true);
  assert.equal(trashFiltered(six, 'zzz').length, 6);
  assert.deepEqual(trashFiltered(seven, 'viaje').map((p) => p.id), ['6']);
  assert.equal(trashFiltered(seven, '').length, 7);
});

test('a long list grows a batch at a time to its whole length and never shrinks', () => {
  const cases = [
    // reach, total, step, next
    [40, 1000, 150, 190],
    [940, 1000, 150, 1000],
    [1000, 1000, 150, null],
    [40, 12, 150, null],
    [300, 7, 150, null],
    [40, 41, 0, 41],
    [40, undefined, 150, null],
  ];
  for (const [reach, total, step, next] of cases) {
    assert.equal(nextReach(reach, total, step), next, `${reach} of ${total}`);
  }
  // From the first screenful, 1,000 rows are all in after a handful of frames.
  let reach = LIST_FIRST;
  let steps = 0;
  for (let n; (n = nextReach(reach, 1000)) !== null; steps++) reach = n;
  assert.equal(reach, 1000);
  assert.equal(steps, 7);
});

// A small seeded generator, so that a failure names its seed.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

test('seeded lists of any length and batch size come in whole, a batch at a time', () => {
  for (let seed = 1; seed <= 200; seed++) {
    const next = rng(seed);
    const first = 1 + Math.floor(next() * 40);
    const step = 1 + Math.floor(next() * 200);
    const total = Math.floor(next() * 3000);
    let reach = first;
    let steps = 0;
    for (let n; (n = nextReach(reach, total, step)) !== null; steps++) {
      assert.ok(n > reach && n - reach <= step && n <= total, `seed ${seed}: ${reach} to ${n}`);
      reach = n;
    }
    // As many batches as the rows past the first ones need, and every row reached.
    assert.equal(steps, Math.max(0, Math.ceil((total - first) / step)), `seed ${seed}`);
    assert.equal(reach, Math.max(first, total), `seed ${seed}`);
  }
});

test('seeded growing batches start at their least, never pass their most, and bring every row', () => {
  for (let seed = 1; seed <= 200; seed++) {
    const next = rng(seed);
    const first = 1 + Math.floor(next() * 40);
    const least = 1 + Math.floor(next() * 60);
    const most = least + Math.floor(next() * 200);
    const total = Math.floor(next() * 5000);
    let reach = first;
    let batches = 0;
    for (let n; (n = nextReach(reach, total, growingStep(reach, least, most))) !== null; batches++) {
      const grown = n - reach;
      // The rule written out: the rows already in, but at least `least` and at most `most`,
      // and no further than the list.
      assert.equal(grown, Math.min(total - reach, Math.min(most, Math.max(least, reach))), `seed ${seed}`);
      reach = n;
    }
    assert.equal(reach, Math.max(first, total), `seed ${seed}`);
    // Never more frames than the same list in batches of `least`.
    assert.ok(batches <= Math.max(0, Math.ceil((total - first) / least)), `seed ${seed}`);
  }
  // The Trash's 1,000 rows: 24, then 40, 64 and 128 more, then 150 a frame.
  const seen = [];
  for (let reach = LIST_FIRST, n; (n = nextReach(reach, 1000, growingStep(reach, 40))) !== null; reach = n) seen.push(n);
  assert.deepEqual(seen, [64, 128, 256, 406, 556, 706, 856, 1000]);
  assert.equal(growingStep(500, 40), LIST_STEP);
});

test('a version preview lists text lines depth first, children of empty blocks one level deeper', () => {
  const view = {
    title: [{ t: 'Plan' }],
    roots: ['h', 't', 'd', 'e', 'u'],
    blocks: {
      h: { t: 'h2', text: [{ t: 'Título' }] },
      t: { t: 'todo', text: [], a: { checked: false }, k: ['c1', 'c2'] },
      c1: { t: 'todo', text: [{ t: 'hecho' }], a: { checked: true } },
      c2: { t: 'p', text: [{ t: 'uno ' }, { t: 'dos', m: { b: true } }] },
      d: { t: 'divider' },
      e: { t: 'p', text: [{ e: 'mention' }] },
      u: { t: 'ul', text: 'punto', k: ['gone'] },
    },
  };
  assert.deepEqual(previewLines(view), ['TÍTULO', '  ☑ hecho', '  uno dos', '———', '• punto']);
  assert.deepEqual(previewLines(null), []);
  // A block listed twice (a damaged view) is shown once; a deep chain never overflows.
  const deep = { roots: ['b0'], blocks: {} };
  for (let i = 0; i < 20000; i++) deep.blocks['b' + i] = { t: 'p', text: 'x', k: i < 19999 ? ['b' + (i + 1)] : [] };
  assert.equal(previewLines(deep).length, 20000);
  assert.deepEqual(previewLines({ roots: ['a', 'a'], blocks: { a: { t: 'p', text: 'a' } } }), ['a']);
});

test('the first version stored here is chosen; server versions cannot be', () => {
  assert.equal(firstLocal([{ at: 1 }, { at: 2 }]), null);
  assert.deepEqual(firstLocal([{ at: 3 }, { at: 2, local: 0 }, { at: 1, local: 5 }]), { at: 2, local: 0 });
  assert.equal(firstLocal(undefined), null);
});

import { joinInvite } from '../lib/screens.js';

function joinDeps(answers) {
  const log = [];
  return {
    log,
    teamOp: async (op) => {
      log.push(op.op);
      const a = answers[op.op];
      if (a instanceof Error) throw a;
      return a;
    },
    inboxRead: async (ids, remove) => log.push(`read ${ids.join(',')} ${remove}`),
    showPhrase: async (p) => log.push('phrase ' + p),
    toast: (key, name) => log.push(`toast ${key} ${name}`),
    after: async () => log.push('after'),
  };
}

test('joining from the inbox: the phrase first, the request toast, failures keep the item', async () => {
  const item = { id: 'n1', payload: { t: 'invite', link: 'https://s/i/abc' } };
  let d = joinDeps({ previewInvite: { title: 'Equipo' }, acceptInvite: { spaceId: 's', recoveryPhrase: 'ABCD EFGH' } });
  await joinInvite(item, d);
  assert.deepEqual(d.log, ['previewInvite', 'acceptInvite', 'phrase ABCD EFGH', 'read n1 true', 'toast nd_tm_joined Equipo', 'after']);

  d = joinDeps({ previewInvite: { title: 'Equipo' }, acceptInvite: { requested: true } });
  await joinInvite(item, d);
  assert.ok(d.log.includes('toast h2_request_sent Equipo'));
  assert.ok(!d.log.some((l) => l.startsWith('phrase')));

  d = joinDeps({ previewInvite: new Error('offline'), acceptInvite: new Error('invite_expired') });
  await assert.rejects(joinInvite(item, d));
  assert.ok(!d.log.some((l) => l.startsWith('read')));
});

import { sameVersion, rememberFirst } from '../lib/screens.js';

test('a preview asked early is the same version only for the same local id and time', () => {
  const cases = [
    [{ local: 3, at: 10 }, { local: 3, at: 10, kind: 'legacy' }, true],
    [{ local: 0, at: 10 }, { local: 0, at: 10 }, true],
    [{ local: 3, at: 10 }, { local: 3, at: 11 }, false],
    [{ local: 3, at: 10 }, { local: 4, at: 10 }, false],
    [{ at: 10 }, { at: 10 }, false],
    [{ local: null, at: 10 }, { local: null, at: 10 }, false],
    [null, { local: 3, at: 10 }, false],
    [{ local: 3, at: 10 }, null, false],
  ];
  for (const [a, b, want] of cases) assert.equal(sameVersion(a, b), want, JSON.stringify([a, b]));
});

test('seeded memories of first versions match a plain list of the latest pages', () => {
  for (let seed = 1; seed <= 200; seed++) {
    const next = rng(seed);
    const most = 1 + Math.floor(next() * 5);
    const memory = new Map();
    let model = [];
    for (let step = 0; step < 80; step++) {
      const id = 'p' + Math.floor(next() * 8);
      const version = next() < 0.2 ? (next() < 0.5 ? null : { at: step }) : { local: Math.floor(next() * 4), at: step, kind: 'x' };
      rememberFirst(memory, id, version, most);
      model = model.filter(([k]) => k !== id);
      if (version?.local != null) model.push([id, { local: version.local, at: version.at }]);
      model = model.slice(Math.max(0, model.length - most));
      assert.deepEqual([...memory.entries()], model, `seed ${seed} step ${step}`);
    }
  }
});

import { rememberPreview, recallPreview, keptTrash, sameTrashList } from '../lib/screens.js';

test('seeded memories of previews recall only the same version of a page, the latest pages kept', () => {
  for (let seed = 1; seed <= 200; seed++) {
    const next = rng(seed);
    const most = 1 + Math.floor(next() * 5);
    const memory = new Map();
    let model = [];
    for (let step = 0; step < 80; step++) {
      const id = 'p' + Math.floor(next() * 8);
      if (next() < 0.5) {
        const version = next() < 0.15 ? { at: step } : { local: Math.floor(next() * 3), at: Math.floor(next() * 3) };
        const preview = next() < 0.1 ? null : { title: 'v' + step };
        rememberPreview(memory, id, version, preview, most);
        model = model.filter(([k]) => k !== id);
        if (version.local != null && preview != null) model.push([id, version, preview]);
        model = model.slice(Math.max(0, model.length - most));
      } else {
        const asked = { local: Math.floor(next() * 3), at: Math.floor(next() * 3), kind: 'x' };
        const hit = model.find(([k, v]) => k === id && v.local === asked.local && v.at === asked.at);
        assert.equal(recallPreview(memory, id, asked), hit ? hit[2] : null, `seed ${seed} step ${step}`);
      }
      assert.deepEqual([...memory.keys()], model.map(([k]) => k), `seed ${seed} step ${step}`);
    }
  }
});

test('the kept Trash list is shown only for the same account and tree counter', () => {
  const pages = [{ id: 'a' }];
  const kept = { acct: 'x', bump: 3, pages };
  assert.equal(keptTrash(kept, 'x', 3), pages);
  assert.equal(keptTrash(kept, 'x', 4), null);
  assert.equal(keptTrash(kept, 'y', 3), null);
  assert.equal(keptTrash(null, 'x', 3), null);
});

test('two Trash answers are the same only when every shown field of every row is', () => {
  const row = (id, title = 'T', icon = null, trashedAt = 5) => ({ id, title, icon, trashedAt });
  const base = [row('a'), row('b')];
  const cases = [
    [base, base, true],
    [base, [row('a'), row('b')], true],
    [[], [], true],
    [base, [row('a')], false],
    [base, [row('b'), row('a')], false],
    [base, [row('a'), row('b', 'U')], false],
    [base, [row('a'), row('b', 'T', '📄')], false],
    [base, [row('a'), row('b', 'T', null, 6)], false],
    [base, [row('a'), null], false],
    [base, null, false],
  ];
  for (const [a, b, want] of cases) assert.equal(sameTrashList(a, b), want, JSON.stringify([a, b]));
});
