import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pushRoute, stepBack, stepForward, pageRoute, shortcutAction, syncPill, serverLabel, firstWord,
} from '../lib/nav.js';

const fresh = () => ({ route: { k: 'home' }, back: [], fwd: [] });

test('go keeps 50 earlier routes plus the one just left', () => {
  const h = fresh();
  for (let i = 0; i < 60; i++) pushRoute(h, pageRoute(`p${i}`));
  assert.equal(h.back.length, 51);
  assert.deepEqual(h.back.at(-1), pageRoute('p58'));
  assert.deepEqual(h.route, pageRoute('p59'));
});

test('go to the route already shown adds nothing', () => {
  const h = fresh();
  pushRoute(h, pageRoute('a'));
  assert.equal(pushRoute(h, { k: 'page', id: 'a' }), false);
  assert.equal(h.back.length, 1);
  // A block makes it another place.
  assert.equal(pushRoute(h, pageRoute('a', 'b1')), true);
});

test('back and forward walk the history and a new go empties forward', () => {
  const h = fresh();
  pushRoute(h, pageRoute('a'));
  pushRoute(h, pageRoute('b'));
  assert.equal(stepBack(h), true);
  assert.deepEqual(h.route, pageRoute('a'));
  assert.deepEqual(h.fwd, [pageRoute('b')]);
  stepBack(h);
  assert.deepEqual(h.route, { k: 'home' });
  assert.deepEqual(h.fwd, [pageRoute('a'), pageRoute('b')]);
  assert.equal(stepBack(h), false);
  assert.equal(stepForward(h), true);
  assert.deepEqual(h.route, pageRoute('a'));
  assert.deepEqual(h.back, [{ k: 'home' }]);
  assert.deepEqual(h.fwd, [pageRoute('b')]);
  pushRoute(h, { k: 'trash' });
  assert.deepEqual(h.fwd, []);
  assert.equal(stepForward(h), false);
});

test('forward is not capped', () => {
  const h = fresh();
  for (let i = 0; i < 60; i++) pushRoute(h, pageRoute(`p${i}`));
  stepBack(h);
  pushRoute(h, pageRoute('x')); // back is cut to 50 + 1 again
  stepBack(h);
  stepForward(h);
  assert.equal(h.back.length, 51);
  h.back.push(pageRoute('extra'));
  stepBack(h);
  stepForward(h);
  assert.equal(h.back.length, 52);
});

test('shortcut table', () => {
  const cases = [
    [{ key: 'k', ctrlKey: true }, {}, 'palette-toggle'],
    [{ key: 'k', ctrlKey: true }, { editableSelection: true }, null],
    [{ key: 'p', metaKey: true }, {}, 'palette-open'],
    [{ key: 'P', ctrlKey: true, shiftKey: true }, {}, null],
    [{ key: 'N', ctrlKey: true, shiftKey: true }, { hasPersonal: true }, 'new-notebook'],
    [{ key: 'N', ctrlKey: true, shiftKey: true }, { hasPersonal: false }, null],
    [{ key: 'n', ctrlKey: true }, {}, 'new-page'],
    [{ key: 'F2' }, { pageRoute: true }, 'rename'],
    [{ key: 'F2' }, { pageRoute: false }, null],
    [{ key: '\\', ctrlKey: true }, {}, 'sidebar'],
    [{ key: ',', ctrlKey: true }, {}, 'settings'],
    [{ key: 'L', ctrlKey: true, shiftKey: true }, {}, 'theme'],
    [{ key: 'ArrowLeft', altKey: true }, {}, 'back'],
    [{ key: '[', ctrlKey: true }, {}, 'back'],
    [{ key: 'ArrowRight', altKey: true }, {}, 'forward'],
    [{ key: ']', ctrlKey: true }, {}, 'forward'],
    [{ key: 'ArrowLeft' }, {}, null],
    [{ key: 'Escape' }, { dialogOpen: true }, 'close-dialog'],
    [{ key: 'Escape' }, {}, null],
    [{ key: 'D', ctrlKey: true, altKey: true, shiftKey: true }, {}, 'dump'],
    [{ key: 'q', ctrlKey: true }, {}, 'quit'],
    [{ key: 'a' }, {}, null],
  ];
  for (const [e, ctx, want] of cases) assert.equal(shortcutAction(e, ctx), want, JSON.stringify(e));
});

test('sync indicator by account state', () => {
  const acct = (status) => ({ id: 'a', configured: true, status });
  assert.equal(syncPill({ id: 'a', configured: false }, {}).pill, 'local');
  assert.equal(syncPill(null, {}).pill, 'local');
  assert.equal(syncPill(acct({ state: 'idle' }), {}).pill, 'ok');
  // The sync map wins over the account view's own status.
  const off = syncPill(acct({ state: 'idle' }), { a: { state: 'offline', pending: 3 } });
  assert.deepEqual([off.pill, off.dot, off.n, off.tipKey], ['off', 'off', 3, 'nd_off_tip_offline']);
  const err = syncPill(acct({ state: 'error', error: 'tls' }), {});
  assert.deepEqual([err.pill, err.tip], ['err', 'tls']);
  assert.equal(syncPill(acct({ state: 'syncing' }), {}).dot, 'sync');
});

test('account labels', () => {
  assert.equal(serverLabel('https://sync.example.org:8443'), 'sync.example.org:8443');
  assert.equal(serverLabel('sync.local'), 'sync.local');
  assert.equal(firstWord('  Ada  Lovelace '), 'Ada');
  assert.equal(firstWord(''), '');
});
