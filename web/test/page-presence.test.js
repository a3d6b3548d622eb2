// Presence on the open page: the caret sent at most once a PRESENCE_MS and only when the account
// syncs, and the peers' names joining the known users.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PRESENCE_MS } from '../lib/page-presence.js';
import { opened } from './page-rig.js';

const presences = (r) => r.calls.filter((c) => c[0] === 'presence').map((c) => c[1]);

test('moves within PRESENCE_MS go out as one message with the caret where it ends', async () => {
  const r = await opened({ deps: { synced: () => true } });
  r.store.setFocus('a', 1);
  r.store.sendPresence(false);
  r.store.setFocus('a', 2, 4);
  r.store.sendPresence(true);
  await r.advance(PRESENCE_MS - 1);
  assert.deepEqual(presences(r), []);
  await r.advance(1);
  assert.deepEqual(presences(r), [{ id: 'P', selection: { r: { b: 'a' }, anchor: 2, focus: 4 }, typing: false }]);
  r.store.setFocus('title', 0);
  r.store.sendPresence(true);
  await r.advance(PRESENCE_MS);
  assert.deepEqual(presences(r)[1], { id: 'P', selection: { r: { t: 'title' }, anchor: 0, focus: 0 }, typing: true });
});

test('an account that does not sync sends no presence, nor does a closed page', async () => {
  const local = await opened();
  local.store.setFocus('a', 1);
  local.store.sendPresence(false);
  await local.advance(PRESENCE_MS);
  assert.deepEqual(presences(local), []);
  const synced = await opened({ deps: { synced: () => true } });
  synced.store.sendPresence(false);
  await synced.store.unload();
  await synced.advance(PRESENCE_MS);
  assert.deepEqual(presences(synced), []);
});

test('the peers of the page join the known users; a failed answer leaves no peers', async () => {
  let fails = false;
  const peers = [{ userId: 'u1', name: 'Ana' }, { userId: 'u2' }, { name: 'nobody' }];
  const r = await opened({ peers: () => (fails ? Promise.reject(new Error('gone')) : peers) });
  await r.store.refreshPeers();
  assert.deepEqual(r.page.peers, peers);
  assert.equal(r.page.users.u1, 'Ana');
  assert.equal('u2' in r.page.users, false);
  const rev = r.page.lookRev;
  fails = true;
  await r.store.refreshPeers();
  assert.deepEqual(r.page.peers, []);
  assert.equal(r.page.lookRev, rev);
});
