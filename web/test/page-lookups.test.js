// The page's title and name lookups, through the store over a fake bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rig, settle } from './page-rig.js';

test('page titles are looked up again after an account switch, and a late answer of the old one is dropped', async () => {
  let acct = 'A';
  const titles = { A: 'Plan', B: null };
  const r = rig({
    deps: { account: () => acct },
    summary: (args) => (titles[acct] === null ? null : { page: { id: args.id, title: titles[acct], icon: null } }),
  });
  await r.store.lookupPage('Y');
  await settle();
  assert.equal(r.store.lookup.page('Y').title, 'Plan');
  acct = 'B';
  await r.store.lookupPage('Y');
  await settle();
  assert.equal(r.store.lookup.page('Y').title, '');
  acct = 'A';
  await r.store.lookupPage('Y');
  await settle();
  assert.equal(r.store.lookup.page('Y').title, 'Plan');
  assert.equal(r.calls.filter((c) => c[0] === 'summary').length, 3);
  // Asked in A, answered after the switch to B: not B's title.
  const late = rig({ deps: { account: () => acct }, summary: () => ({ page: { id: 'Z', title: 'De A', icon: null } }) });
  const asked = late.store.lookupPage('Z');
  acct = 'B';
  const other = late.store.lookupPage('W');
  await asked;
  await other;
  assert.equal(late.store.lookup.page('Z'), null);
});

test('users: name, else @username, else Someone; lookups once per id', async () => {
  const people = { u1: { name: 'Ana' }, u2: { name: '', username: 'bo' }, u3: { name: '', username: '' } };
  const r = rig({ person: (a) => people[a.user] });
  for (const u of ['u1', 'u2', 'u3', 'u1']) await r.store.lookupUser(u);
  assert.deepEqual(r.page.users, { u1: 'Ana', u2: '@bo', u3: 'Someone' });
  assert.equal(r.calls.filter((c) => c[0] === 'person').length, 3);
});
