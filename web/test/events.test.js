import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { makeHandlers, wsPlan, externalPlan, pageLinkId, teamToast, holdUntilOpen } from '../lib/events.js';
import { bumpPages, counterWatch, pageReactions } from '../lib/counters.js';
import { coalesce, debounce } from '../lib/coalesce.js';
import { initialApp } from '../lib/state.js';

// A state record with the active account "a", and handlers whose functions record their calls.
function setup({ sticky } = {}) {
  const app = initialApp();
  app.acct = 'a';
  if (sticky) app.sticky = sticky;
  const calls = { sidebar: 0, accounts: 0, inbox: 0, toasts: [], opened: [], newPage: 0, reload: 0 };
  const deps = {
    scheduleSidebar: () => calls.sidebar++,
    loadAccounts: async () => calls.accounts++,
    refreshInbox: async () => calls.inbox++,
    toast: (text, kind, action, ms) => calls.toasts.push({ text, kind, action, ms }),
    msg: (key, ...args) => [key, ...args].join('|'),
    openPage: (id) => calls.opened.push(id),
    newPage: async () => calls.newPage++,
    reload: async () => calls.reload++,
  };
  return { app, calls, on: makeHandlers(app, deps), deps };
}

test('ten ws events within 150 ms give one sidebar refresh and one treeBump', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { app, deps } = setup();
  let refreshes = 0;
  const refreshSidebar = async () => {
    refreshes += 1;
    app.treeBump += 1;
  };
  deps.scheduleSidebar = coalesce(150, refreshSidebar);
  const on = makeHandlers(app, deps);
  for (let i = 0; i < 10; i++) {
    on.ws({ account: 'a', tree: true, team: false, pages: [] });
    t.mock.timers.tick(14);
  }
  assert.equal(refreshes, 0);
  t.mock.timers.tick(10);
  assert.equal(refreshes, 1);
  assert.equal(app.treeBump, 1);
  t.mock.timers.tick(1000);
  assert.equal(refreshes, 1);
  await Promise.resolve(); // the refresh has ended
  // The next burst is a new refresh.
  on.ws({ account: 'a', tree: true, pages: [] });
  t.mock.timers.tick(150);
  assert.equal(refreshes, 2);
});

test('a refresh that fails does not stop the next burst', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const warn = mock.method(console, 'warn', () => {});
  let runs = 0;
  const request = coalesce(150, async () => {
    runs += 1;
    throw new Error('down');
  });
  request();
  t.mock.timers.tick(150);
  await Promise.resolve();
  request();
  assert.equal(request.pending(), true);
  t.mock.timers.tick(150);
  assert.equal(runs, 2);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(warn.mock.callCount(), 2);
  warn.mock.restore();
});

test('requests made while a run is still going give one run after it, never two at once', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  let runs = 0;
  let going = 0;
  let most = 0;
  const ends = [];
  const request = coalesce(150, () => {
    runs += 1;
    going += 1;
    most = Math.max(most, going);
    return new Promise((resolve) => ends.push(() => resolve((going -= 1))));
  });
  // A stream of events for a second while the first run takes its time.
  for (let i = 0; i < 100; i++) {
    request();
    t.mock.timers.tick(10);
  }
  assert.deepEqual([runs, most, request.pending()], [1, 1, true]);
  ends.shift()();
  await new Promise((resolve) => setImmediate(resolve));
  // The requests of that second are one run, started once the first ended.
  assert.deepEqual([runs, most, request.pending()], [2, 1, false]);
  ends.shift()();
  await new Promise((resolve) => setImmediate(resolve));
  t.mock.timers.tick(1000);
  assert.equal(runs, 2);
});

test('debounce runs once after the last request', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  let runs = 0;
  const request = debounce(250, () => runs++);
  request();
  t.mock.timers.tick(200);
  request();
  t.mock.timers.tick(200);
  assert.equal(runs, 0);
  t.mock.timers.tick(50);
  assert.equal(runs, 1);
});

test('ws of another account with team reloads the accounts and nothing else', () => {
  const { app, calls, on } = setup();
  on.ws({ account: 'b', tree: true, team: true, pages: ['p1'] });
  assert.equal(calls.accounts, 1);
  assert.equal(calls.sidebar, 0);
  assert.equal(app.teamBump, 0);
  assert.deepEqual(app.pageBump, {});
  on.ws({ account: 'b', tree: true, team: false, pages: [] });
  assert.equal(calls.accounts, 1);
});

test('ws of the active account: sidebar, team counter and page counters', () => {
  const cases = [
    // [payload, sidebar, teamBump, inbox, pageBump]
    [{ tree: true, pages: [] }, 1, 0, 0, {}],
    [{ team: true, pages: [] }, 1, 1, 1, {}],
    [{ pages: ['remote:p1'] }, 0, 0, 0, { 'remote:p1': 1 }],
    [{ pages: ['remote:root'] }, 1, 0, 0, { 'remote:root': 1 }],
    [{ pages: ['s1'] }, 1, 0, 0, { s1: 1 }],
    [{ pages: ['peers:root'] }, 0, 0, 0, { 'peers:root': 1 }],
    [{ pages: ['p1', 'p1', 'att:p1'] }, 0, 0, 0, { p1: 2, 'att:p1': 1 }],
    [{ pages: 'not a list' }, 0, 0, 0, {}],
  ];
  for (const [payload, sidebar, teamBump, inbox, pageBump] of cases) {
    const { app, calls, on } = setup({ sticky: { root: 'root', colors: { s1: 'yellow' } } });
    on.ws({ account: 'a', ...payload });
    assert.equal(calls.sidebar, sidebar, JSON.stringify(payload));
    assert.equal(app.teamBump, teamBump, JSON.stringify(payload));
    assert.equal(calls.inbox, inbox, JSON.stringify(payload));
    assert.deepEqual(app.pageBump, pageBump, JSON.stringify(payload));
  }
});

test('page counters are replaced, not edited, and keep counting', () => {
  const before = { p1: 3 };
  const after = bumpPages(before, ['p1', 'remote:p1']);
  assert.deepEqual(before, { p1: 3 });
  assert.deepEqual(after, { p1: 4, 'remote:p1': 1 });
});

test('the page screen reloads only for changes from another device', () => {
  const watch = counterWatch({ p1: 5, 'remote:p1': 2 });
  // Nothing moved since the screen looked.
  assert.deepEqual(pageReactions(watch, { p1: 5, 'remote:p1': 2 }, 'p1'), {
    reload: false,
    peers: false,
    att: false,
    touched: false,
  });
  // A local edit echoed back by the back end.
  assert.deepEqual(pageReactions(watch, { p1: 6, 'remote:p1': 2 }, 'p1'), {
    reload: false,
    peers: false,
    att: false,
    touched: true,
  });
  const bump = { p1: 6, 'remote:p1': 3, 'peers:p1': 1, 'att:p1': 1, 'remote:p2': 9 };
  assert.deepEqual(pageReactions(watch, bump, 'p1'), { reload: true, peers: true, att: true, touched: false });
  // Seen once, a change counts once.
  assert.deepEqual(pageReactions(watch, bump, 'p1'), { reload: false, peers: false, att: false, touched: false });
});

test('sync events update only their account', () => {
  const { app, on } = setup();
  app.sync = { a: { state: 'idle' } };
  const before = app.sync;
  on.sync({ account: 'b', status: { state: 'offline', pending: 2 } });
  assert.deepEqual(app.sync, { a: { state: 'idle' }, b: { state: 'offline', pending: 2 } });
  assert.notEqual(app.sync, before);
  on.sync({ status: { state: 'error' } });
  assert.equal(Object.keys(app.sync).length, 2);
});

test('team events: toasts by kind, and every kind counts and refreshes', () => {
  const { app, calls, on } = setup();
  on.team({ account: 'a', event: { t: 'memberJoined' } });
  assert.equal(calls.toasts.length, 0);
  assert.equal(app.teamBump, 1);
  assert.equal(calls.sidebar, 1);

  on.team({ account: 'a', event: { t: 'removedFromSpace', name: 'Design' } });
  assert.deepEqual(calls.toasts[0], { text: 'n9_removed_from|Design', kind: 'info', action: undefined, ms: 9000 });

  on.team({ account: 'a', event: { t: 'pageSharedWithMe', by: 'Ana', doc: 'p9' } });
  const shared = calls.toasts[1];
  assert.equal(shared.text, 'ntc_shared|Ana');
  assert.equal(shared.action.label, 'nd_notify_open');
  shared.action.run();
  assert.deepEqual(calls.opened, ['p9']);
  assert.equal(app.teamBump, 3);

  on.team({ account: 'b', event: { t: 'removedFromSpace', name: 'X' } });
  assert.equal(app.teamBump, 3);
  assert.equal(calls.toasts.length, 2);
});

test('team toast texts with missing fields', () => {
  assert.deepEqual(teamToast({ t: 'removedFromSpace' }), { key: 'n9_removed_from', arg: '', open: null });
  assert.deepEqual(teamToast({ t: 'pageSharedWithMe', by: { name: 'Bo' } }), { key: 'ntc_shared', arg: 'Bo', open: null });
  assert.equal(teamToast({ t: 'keysRotated' }), null);
});

test('external requests', () => {
  const cases = [
    [{ action: 'newPage' }, { do: 'newPage' }],
    [{ action: 'search' }, { do: 'palette' }],
    [{ action: 'link', text: 'vellnote://page/abc:1-x' }, { do: 'open', id: 'abc:1-x' }],
    [{ action: 'link', text: 'vellnote:page/P_2' }, { do: 'open', id: 'P_2' }],
    [{ action: 'link', text: 'vellnote://page/a b' }, { do: 'team' }],
    [{ action: 'link', text: 'https://sync.example/i/xyz' }, { do: 'team' }],
    [{ action: 'link', text: '' }, null],
    [{ action: 'link' }, null],
    [{ action: 'other' }, null],
    [null, null],
  ];
  for (const [payload, want] of cases) assert.deepEqual(externalPlan(payload), want, JSON.stringify(payload));
  assert.equal(pageLinkId('vellnote:/page/x'), null);
});

test('external requests act on the page', () => {
  const { app, calls, on } = setup();
  on.external({ action: 'newPage' });
  on.external({ action: 'search' });
  on.external({ action: 'link', text: 'vellnote://page/abc:1-x' });
  assert.equal(calls.newPage, 1);
  assert.equal(app.palette, true);
  assert.deepEqual(calls.opened, ['abc:1-x']);
  assert.equal(app.dialog, null);
  on.external({ action: 'link', text: 'vellnote:join:xyz' });
  assert.deepEqual(app.dialog, { k: 'team' });
});

test('the keyring event reloads the page', () => {
  const { calls, on } = setup();
  on.keyring(undefined);
  assert.equal(calls.reload, 1);
});

test('wsPlan with a payload without account counts as another account', () => {
  assert.equal(wsPlan({ tree: true }, 'a', null).other, true);
  assert.equal(wsPlan({ account: 'a', tree: true }, 'a', null).sidebar, true);
});

test('outside requests that arrive during boot wait for the page to be ready, in order', () => {
  const served = [];
  const gate = holdUntilOpen((p) => served.push(p.n), 3);
  for (let n = 1; n <= 5; n++) gate.take({ n });
  assert.deepEqual(served, []);
  gate.open();
  // The oldest beyond the limit are dropped; the rest come in the order they arrived.
  assert.deepEqual(served, [3, 4, 5]);
  gate.take({ n: 6 });
  gate.open();
  assert.deepEqual(served, [3, 4, 5, 6]);
});
