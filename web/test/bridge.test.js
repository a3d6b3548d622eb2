import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  invokeWith,
  invokeTextWith,
  normalizeRejection,
  withAccount,
  errText,
  codedErrText,
  pkey,
  parsePkey,
  attUrl,
  errorLine,
  rejectionLine,
  keyLine,
  dumpLine,
} from '../lib/bridge.js';
import { latestWins, latest } from '../lib/latest.js';

test('rejections reach the caller as records with code and message', async () => {
  const cases = [
    { thrown: 'boom', got: { code: 'error', message: 'boom' } },
    { thrown: '', got: { code: 'error', message: '' } },
    { thrown: { code: 'read_only', message: 'no' }, got: { code: 'read_only', message: 'no' } },
    { thrown: { code: 'x', message: 'y', extra: 1 }, got: { code: 'x', message: 'y', extra: 1 } },
    { thrown: null, got: null },
  ];
  for (const { thrown, got } of cases) {
    const invoke = async () => {
      throw thrown;
    };
    await assert.rejects(invokeWith(invoke, 'c', {}), (error) => {
      assert.deepEqual(error, got);
      return true;
    });
  }
  // An Error object (a failed fetch, a broken answer) passes unchanged and still reads.
  const broken = new TypeError('Load failed');
  await assert.rejects(invokeWith(() => Promise.reject(broken), 'c'), (e) => e === broken);
  assert.equal(errText(broken), 'Load failed');
});

test('a bridge that is missing or throws at once rejects instead of throwing', async () => {
  await assert.rejects(invokeWith(undefined, 'app_info'), (e) => e.code === 'error' && /app_info/.test(e.message));
  const sync = () => {
    throw 'at once';
  };
  await assert.rejects(invokeWith(sync, 'x'), { code: 'error', message: 'at once' });
});

test('the command gets its name and arguments, an empty record by default', async () => {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    return 7;
  };
  assert.equal(await invokeWith(invoke, 'one'), 7);
  assert.equal(await invokeWith(invoke, 'two', { a: 1 }), 7);
  assert.deepEqual(calls, [['one', {}], ['two', { a: 1 }]]);
});

test('errText of a rejection record is its message', async () => {
  const error = await invokeWith(() => Promise.reject('boom'), 'c').catch((e) => e);
  assert.equal(errText(error), 'boom');
  assert.equal(errText({ message: 42 }), '42');
  assert.equal(errText('plain'), 'plain');
  assert.equal(errText({ code: 'x' }), '[object Object]');
});

test('an account in the arguments wins over the active one', () => {
  assert.deepEqual(withAccount({ parent: { t: 'space', id: 's' } }, 'active'), {
    account: 'active',
    parent: { t: 'space', id: 's' },
  });
  assert.deepEqual(withAccount({ account: 'other', x: 1 }, 'active'), { account: 'other', x: 1 });
  assert.deepEqual(withAccount(undefined, 'a'), { account: 'a' });
});

test('coded errors read through the first catalogue key that exists', () => {
  const dict = { team_err_owner_cannot_leave: 'Owners cannot leave', c1_err_tampered: 'Tampered' };
  const msg = (key) => dict[key] ?? key;
  const cases = [
    [{ code: 'owner_cannot_leave', message: 'x' }, ['team_err_'], 'Owners cannot leave'],
    [{ code: 'tampered', message: 'x' }, ['team_err_', 'c1_err_'], 'Tampered'],
    [{ code: 'unknown', message: 'raw text' }, ['team_err_'], 'raw text'],
    ['plain', ['team_err_'], 'plain'],
  ];
  for (const [value, prefixes, want] of cases) assert.equal(codedErrText(value, msg, ...prefixes), want);
});

test('parent keys split at the first colon only', () => {
  assert.equal(pkey({ t: 'space', id: 'abc' }), 'space:abc');
  assert.deepEqual(parsePkey('page:abc:1-x'), { t: 'page', id: 'abc:1-x' });
  assert.deepEqual(parsePkey(pkey({ t: 'db', id: 'a:b' })), { t: 'db', id: 'a:b' });
});

test('attachment addresses by system', () => {
  assert.equal(attUrl('windows', 'a b', 'p', 'x'), 'http://att.localhost/a%20b/p/x');
  assert.equal(attUrl('linux', 'a b', 'p', 'x'), 'att://localhost/a%20b/p/x');
  assert.equal(attUrl(undefined, 'a', 'p/q', '#1'), 'att://localhost/a/p%2Fq/%231');
});

test('log lines', () => {
  assert.equal(errorLine({ message: 'x is undefined', filename: 'app.js', lineno: 12 }), 'x is undefined @ app.js:12');
  assert.equal(rejectionLine(new Error('nope')), 'nope');
  assert.equal(rejectionLine({ code: 'c' }), '{"code":"c"}');
  assert.equal(rejectionLine('text'), 'text');
  const target = { tagName: 'DIV', closest: () => ({ dataset: { block: 'b1' } }) };
  const line = keyLine({ key: 'a', target, defaultPrevented: true }, { tagName: 'BODY', closest: () => null });
  assert.equal(line, 'KEY a target=block:b1 focus=body prevented=yes');
  assert.equal(dumpLine({ roots: ['b1'], blocks: { b1: { t: 'p' } }, title: 'x' }), 'DUMP {"roots":["b1"],"blocks":{"b1":{"t":"p"}}}');
});

test('a key typed into a password input or a field marked secret is never logged', () => {
  const marked = { hasAttribute: (name) => name === 'data-secret' };
  const inside = (secret) => (sel) => (sel === '[data-secret]' && secret ? marked : null);
  const field = (tagName, type, secret = false) => ({ tagName, type, closest: inside(secret) });
  const body = { tagName: 'BODY', closest: () => null };
  const cases = [
    { target: field('INPUT', 'password'), focus: body, secret: true },
    { target: field('INPUT', 'PASSWORD'), focus: body, secret: true },
    { target: field('TEXTAREA', 'textarea', true), focus: body, secret: true }, // the phrase
    { target: field('INPUT', 'text', true), focus: body, secret: true }, // an invite code
    { target: body, focus: field('INPUT', 'password'), secret: true },
    { target: field('INPUT', 'text'), focus: body, secret: false },
    { target: field('INPUT', 'search'), focus: field('INPUT', 'text'), secret: false },
  ];
  for (const { target, focus, secret } of cases) {
    const line = keyLine({ key: 'q', target, defaultPrevented: false }, focus);
    assert.equal(line.startsWith(secret ? 'KEY • ' : 'KEY q '), true, line);
    assert.equal(line.includes('q '), !secret, line);
  }
});

test('latest wins: an older answer never overwrites a newer one', async () => {
  const requests = latestWins();
  const list = { value: null };
  const answers = [];
  const load = (value) => new Promise((resolve) => answers.push(() => resolve(value)));
  const first = latest(requests, 'space:s', () => load('old'), (v) => (list.value = v));
  const second = latest(requests, 'space:s', () => load('new'), (v) => (list.value = v));
  answers[1]();
  assert.equal(await second, true);
  answers[0]();
  assert.equal(await first, false);
  assert.equal(list.value, 'new');
});

test('latest wins keeps keys apart, and reset makes every ticket stale', () => {
  const requests = latestWins();
  const a = requests.begin('a');
  const b = requests.begin('b');
  assert.equal(a(), true);
  assert.equal(b(), true);
  const a2 = requests.begin('a');
  assert.equal(a(), false);
  assert.equal(a2(), true);
  assert.equal(b(), true);
  requests.reset();
  assert.equal(a2(), false);
  assert.equal(b(), false);
  assert.equal(requests.begin('a')(), true);
});

test('a failed load rejects and stores nothing', async () => {
  const requests = latestWins();
  let stored = false;
  await assert.rejects(
    latest(requests, 'k', () => Promise.reject(new Error('down')), () => (stored = true)),
    /down/,
  );
  assert.equal(stored, false);
});

test('a text answer: the text as the bridge gives it, rejections as invokeWith gives them', async () => {
  const values = [[{ id: 'a', t: 'x"y' }], null, 7, 'text', { a: [1, 2] }];
  for (const value of values) {
    const text = JSON.stringify(value);
    const calls = [];
    const invokeText = async (name, args) => {
      calls.push([name, args]);
      return text;
    };
    assert.equal(await invokeTextWith(invokeText, undefined, 'c', { a: 1 }), text);
    assert.deepEqual(calls, [['c', { a: 1 }]]);
    // Without the text call the value is written as text: it reads back as the same value.
    const got = await invokeTextWith(undefined, async () => value, 'c');
    assert.deepEqual(JSON.parse(got), value);
  }
  for (const [thrown, want] of [['boom', { code: 'error', message: 'boom' }], [{ code: 'x', message: 'y' }, { code: 'x', message: 'y' }]]) {
    const fail = async () => {
      throw thrown;
    };
    await assert.rejects(invokeTextWith(fail, undefined, 'c'), (e) => (assert.deepEqual(e, want), true));
    await assert.rejects(invokeTextWith(undefined, fail, 'c'), (e) => (assert.deepEqual(e, want), true));
  }
  await assert.rejects(invokeTextWith(undefined, undefined, 'c'), (e) => e.code === 'error');
});
