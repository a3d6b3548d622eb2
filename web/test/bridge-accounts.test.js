import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { setSettingWith, loadAccountsWith, switchAccountWith, refreshInboxWith } from '../lib/accounts.js';
import { initialApp } from '../lib/state.js';
import { latestWins } from '../lib/latest.js';

test('a setting follows at once and stays after a failed save, with an error shown', async () => {
  const app = initialApp();
  app.settings = { theme: 'light' };
  const failed = [];
  let seen;
  const call = (name, args) => {
    seen = [name, args];
    assert.equal(app.settings.theme, 'dark');
    return Promise.reject({ code: 'error', message: 'disk full' });
  };
  const ok = await setSettingWith(app, 'theme', 'dark', { call, fail: (e) => failed.push(e), current: () => true });
  assert.equal(ok, false);
  assert.deepEqual(seen, ['set_settings', { patch: { theme: 'dark' } }]);
  assert.equal(app.settings.theme, 'dark');
  assert.deepEqual(failed, [{ code: 'error', message: 'disk full' }]);
});

test("the back end's settings replace the page's unless a later change began", async () => {
  const requests = latestWins();
  const app = initialApp();
  const pending = [];
  const call = (name, args) => new Promise((resolve) => pending.push(() => resolve({ ...args.patch, stored: true })));
  const deps = () => ({ call, fail: assert.fail, current: requests.begin('settings') });
  const first = setSettingWith(app, 'theme', 'dark', deps());
  const second = setSettingWith(app, 'accent', 'blue', deps());
  pending[1]();
  await second;
  pending[0]();
  await first;
  assert.deepEqual(app.settings, { accent: 'blue', stored: true });
  // A null answer keeps the page's record.
  await setSettingWith(app, 'x', 1, { call: async () => null, fail: assert.fail, current: () => true });
  assert.equal(app.settings.x, 1);
});

test('switching to the active account does nothing, not even set_active', async () => {
  const app = initialApp();
  app.acct = 'a';
  app.kids = { 'space:s': [] };
  const log = [];
  const deps = {
    call: async (name, args) => log.push([name, args]),
    refreshSidebar: async () => log.push(['refreshSidebar', app.acct]),
    refreshInbox: async () => log.push(['refreshInbox']),
  };
  await switchAccountWith(app, 'a', deps);
  assert.deepEqual(log, []);
  assert.deepEqual(app.kids, { 'space:s': [] });

  app.route = { k: 'page', id: 'p' };
  app.back = [{ k: 'home' }];
  app.open = { p: true };
  await switchAccountWith(app, 'b', deps);
  assert.deepEqual(log, [['set_active', { account: 'b' }], ['refreshSidebar', 'b'], ['refreshInbox']]);
  assert.deepEqual([app.kids, app.open, app.back, app.fwd, app.route], [{}, {}, [], [], { k: 'home' }]);
});

test('a failing set_active does not stop the switch', async () => {
  const app = initialApp();
  let refreshed = false;
  await switchAccountWith(app, 'b', {
    call: () => Promise.reject('no'),
    refreshSidebar: async () => (refreshed = true),
    refreshInbox: async () => {},
  });
  assert.equal(refreshed, true);
  assert.equal(app.acct, 'b');
});

test('accounts and their sync states', async () => {
  const app = initialApp();
  app.sync = { a: { state: 'idle' } };
  const list = [{ id: 'a', status: { state: 'offline', pending: 1 } }, { id: 'b', status: null }];
  await loadAccountsWith(app, { call: async () => list, current: () => true });
  assert.equal(app.accounts, list);
  assert.deepEqual(app.sync, { a: { state: 'offline', pending: 1 } });
  await assert.rejects(loadAccountsWith(app, { call: () => Promise.reject('x'), current: () => true }));
  await loadAccountsWith(app, { call: async () => [], current: () => false });
  assert.equal(app.accounts, list);
});

test('the inbox count: unread items, 0 on failure, nothing for an account left behind', async () => {
  const warn = mock.method(console, 'warn', () => {});
  const app = initialApp();
  app.acct = 'a';
  await refreshInboxWith(app, { ac: async () => [{ read: false }, { read: true }, { read: false }], current: () => true });
  assert.equal(app.inboxUnread, 2);
  await refreshInboxWith(app, { ac: () => Promise.reject('down'), current: () => true });
  assert.equal(app.inboxUnread, 0);
  app.inboxUnread = 5;
  await refreshInboxWith(app, {
    ac: async () => {
      app.acct = 'b';
      return [{ read: false }];
    },
    current: () => true,
  });
  assert.equal(app.inboxUnread, 5);
  warn.mock.restore();
});
