import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import {
  bootFields,
  startAccount,
  rootScreen,
  keyringTextKey,
  retryReloads,
  crashReported,
  welcomeDue,
  bootWith,
  startWith,
  retryWith,
} from '../lib/boot.js';
import { initialApp, syncOfAccounts, pairingDialog, unreadCount } from '../lib/state.js';

const INFO = {
  version: '1.0.12',
  os: 'linux',
  accounts: [
    { id: 'a', name: 'Ana', configured: false, status: { state: 'idle' } },
    { id: 'b', name: 'Bo', configured: true },
  ],
  active: 'b',
  settings: { theme: 'dark', language: 'de', sidebarCollapsed: true },
  keyLocked: [],
};

// A boot whose calls are recorded in order; `answers` maps command names to results (a
// function to reject or compute).
function harness(answers = {}) {
  const log = [];
  const app = initialApp();
  const root = { fatal: '', locked: [], busy: false };
  const call = async (name, args) => {
    log.push(name);
    const answer = Object.hasOwn(answers, name) ? answers[name] : null;
    return typeof answer === 'function' ? answer(args) : answer;
  };
  const d = {
    call,
    applyTheme: (animate) => log.push('applyTheme:' + animate),
    setLocale: async (code) => log.push('setLocale:' + code),
    syncOf: syncOfAccounts,
    refreshSidebar: async () => log.push('refreshSidebar:' + app.acct),
    refreshInbox: async () => log.push('refreshInbox'),
    startAvatars: async () => log.push('avatars'),
    subscribeReady: () => log.push('subscribe:ready=' + app.ready),
    subscribeEarly: () => log.push('subscribe:early'),
    startHooks: () => [() => log.push('hook:update'), () => log.push('hook:link')],
    toast: (text, kind, action, ms) => log.push(`toast:${text}:${kind}:${ms}`),
    msg: (key) => key,
    reload: async () => log.push('reload'),
    fail: (error) => log.push('fail:' + (error.message ?? error)),
  };
  d.boot = () => bootWith(app, root, d);
  return { app, root, d, log };
}

test('boot runs in order and subscribes once ready', async () => {
  const { app, root, d, log } = harness({ app_info: INFO });
  await d.boot();
  assert.deepEqual(log, [
    'app_info',
    'refreshSidebar:b',
    'applyTheme:false',
    'setLocale:de',
    'refreshInbox',
    'avatars',
    'subscribe:ready=true',
  ]);
  assert.equal(app.theme, 'dark');
  assert.equal(app.accent, 'jade');
  assert.equal(app.collapsed, true);
  assert.equal(app.acct, 'b');
  assert.deepEqual(app.sync, { a: { state: 'idle' } });
  assert.deepEqual(root.locked, []);
});

test('the root starts boot, subscribes early events at once, then the notices', async () => {
  const { app, root, d, log } = harness({ app_info: INFO, last_crash: 'panic at x' });
  await startWith(app, root, d);
  // The early subscriptions come before boot's first answer.
  assert.deepEqual(log.slice(0, 2), ['app_info', 'subscribe:early']);
  assert.deepEqual(log.slice(-5), ['app_ready', 'hook:update', 'hook:link', 'last_crash', 'toast:n9_recovered_crash:info:8000']);
});

test('the shell is told only once what the page still waited for has come, or failed to', async () => {
  const cases = [
    { name: 'nothing pending', pending: () => null, settle: null },
    { name: 'icons on their way', pending: 'resolve', settle: 'resolve' },
    { name: 'icons that failed', pending: 'reject', settle: 'reject' },
  ];
  for (const c of cases) {
    const { app, root, d, log } = harness({ app_info: INFO });
    let settle = null;
    d.beforeReady =
      typeof c.pending === 'function'
        ? c.pending
        : () =>
            new Promise((resolve, reject) => {
              settle = () => {
                log.push('icons');
                (c.settle === 'resolve' ? resolve : reject)(new Error('gone'));
              };
            });
    const started = startWith(app, root, d);
    for (let i = 0; i < 20; i++) await Promise.resolve();
    if (settle === null) {
      assert.ok(log.includes('app_ready'), c.name);
    } else {
      assert.equal(log.includes('app_ready'), false, c.name);
      settle();
    }
    await started;
    for (let i = 0; i < 20; i++) await Promise.resolve();
    const at = log.indexOf('app_ready');
    assert.ok(at >= 0, c.name);
    if (settle !== null) assert.ok(log.indexOf('icons') < at, c.name);
  }
});

test('no crash report, or an empty one, shows no toast', async () => {
  for (const report of [null, '', undefined]) {
    const { app, root, d, log } = harness({ app_info: INFO, last_crash: report });
    await startWith(app, root, d);
    assert.equal(log.some((l) => l.startsWith('toast:')), false);
  }
  const failing = harness({ app_info: INFO, last_crash: () => Promise.reject('gone') });
  await startWith(failing.app, failing.root, failing.d);
  assert.equal(failing.log.some((l) => l.startsWith('toast:')), false);
});

test('a failing app_info or locale gives the fatal screen, and the shell is told', async () => {
  const error = mock.method(console, 'error', () => {});
  const cases = [
    [{ app_info: () => Promise.reject({ code: 'error', message: 'no data folder' }) }, null, 'no data folder'],
    [{ app_info: INFO }, async () => Promise.reject(new Error('no catalogue for xx')), 'no catalogue for xx'],
    [{ app_info: () => Promise.reject('') }, null, 'error'],
  ];
  for (const [answers, setLocale, fatal] of cases) {
    const { app, root, d, log } = harness(answers);
    if (setLocale) d.setLocale = setLocale;
    await startWith(app, root, d);
    assert.equal(root.fatal, fatal);
    assert.equal(app.ready, false);
    assert.equal(rootScreen({ ...root, ready: app.ready, accounts: app.accounts }), 'fatal');
    assert.ok(log.includes('app_ready'));
    assert.equal(log.some((l) => l.startsWith('hook:') || l === 'last_crash' || l.startsWith('subscribe:ready')), false);
  }
  error.mock.restore();
});

test('the sidebar is asked for while the locale loads, and both end before ready', async () => {
  // Each order in which the two settle: the boot is ready only after both, and a locale that
  // fails still fails it, once the sidebar has settled.
  const cases = [
    { name: 'locale first', first: 'locale', localeFails: false },
    { name: 'sidebar first', first: 'sidebar', localeFails: false },
    { name: 'locale fails first', first: 'locale', localeFails: true },
    { name: 'locale fails after the sidebar', first: 'sidebar', localeFails: true },
  ];
  for (const c of cases) {
    const { app, d, log } = harness({ app_info: INFO });
    const settle = {};
    d.setLocale = (code) =>
      new Promise((resolve, reject) => {
        log.push('setLocale:' + code);
        settle.locale = () => (c.localeFails ? reject(new Error('no catalogue')) : resolve(true));
      });
    d.refreshSidebar = () =>
      new Promise((resolve) => {
        log.push('refreshSidebar:' + app.acct);
        settle.sidebar = () => {
          log.push('sidebar done');
          resolve();
        };
      });
    let outcome = 'pending';
    const booting = d.boot().then(
      () => (outcome = 'ready'),
      (error) => (outcome = 'failed:' + error.message),
    );
    for (let i = 0; i < 10; i++) await Promise.resolve();
    // Both are under way before either answers.
    assert.ok(log.includes('refreshSidebar:b') && log.includes('setLocale:de'), c.name);
    settle[c.first]();
    for (let i = 0; i < 10; i++) await Promise.resolve();
    assert.equal(outcome, 'pending', c.name);
    assert.equal(app.ready, false, c.name);
    settle[c.first === 'locale' ? 'sidebar' : 'locale']();
    await booting;
    assert.equal(outcome, c.localeFails ? 'failed:no catalogue' : 'ready', c.name);
    assert.equal(app.ready, !c.localeFails, c.name);
    assert.ok(log.includes('sidebar done'), c.name);
    assert.equal(log.includes('subscribe:ready=true'), !c.localeFails, c.name);
  }
});

test('a failing sidebar does not fail the boot', async () => {
  const warn = mock.method(console, 'warn', () => {});
  const { app, d } = harness({ app_info: INFO });
  d.refreshSidebar = async () => {
    throw new Error('down');
  };
  await d.boot();
  assert.equal(app.ready, true);
  warn.mock.restore();
});

test('the start account', () => {
  assert.equal(startAccount(INFO), 'b');
  assert.equal(startAccount({ ...INFO, active: 'gone' }), 'a');
  assert.equal(startAccount({ accounts: [], active: 'x' }), '');
  assert.equal(startAccount({}), '');
});

test('settings fields with their defaults', () => {
  assert.deepEqual(bootFields({}), {
    settings: {},
    theme: 'system',
    accent: 'jade',
    collapsed: false,
    language: 'system',
    accounts: [],
  });
  assert.equal(bootFields({ settings: { language: '' } }).language, 'system');
  assert.equal(bootFields({ settings: { accent: 'blue' } }).accent, 'blue');
});

test('what the root shows', () => {
  const locked = [{ kind: 'locked' }];
  const cases = [
    [{ fatal: 'x', ready: true, locked, accounts: [] }, 'fatal'],
    [{ fatal: '', ready: true, locked, accounts: [] }, 'keyring'],
    [{ fatal: '', ready: true, locked, accounts: [{ id: 'a' }] }, 'ready'],
    [{ fatal: '', ready: true, locked: [], accounts: [] }, 'ready'],
    [{ fatal: '', ready: false, locked, accounts: [] }, 'none'],
  ];
  for (const [state, want] of cases) assert.equal(rootScreen(state), want, JSON.stringify(state));
  assert.equal(keyringTextKey([{ kind: 'missing' }, { kind: 'missing' }]), 'nd_kr_missing');
  assert.equal(keyringTextKey([{ kind: 'missing' }, { kind: 'locked' }]), 'nd_kr_text');
});

test('a keyring retry reloads only when it opened a key', async () => {
  const cases = [
    [1, 2, true],
    [0, 1, true],
    [2, 2, false],
    ['1', 2, false],
  ];
  for (const [left, known, reloads] of cases) {
    assert.equal(retryReloads(left, known), reloads);
    const { root, d, log } = harness({ keyring_retry: left });
    root.locked = Array.from({ length: known }, () => ({ kind: 'locked' }));
    await retryWith(root, d);
    assert.equal(log.includes('reload'), reloads);
    assert.equal(root.busy, false);
  }
  const { root, d, log } = harness({ keyring_retry: () => Promise.reject(new Error('dbus')) });
  await retryWith(root, d);
  assert.deepEqual(log, ['keyring_retry', 'fail:dbus']);
  assert.equal(root.busy, false);
});

test('a retry while one runs does nothing', async () => {
  let release;
  const { root, d, log } = harness({ keyring_retry: () => new Promise((r) => (release = r)) });
  root.locked = [{ kind: 'locked' }];
  const first = retryWith(root, d);
  assert.equal(root.busy, true);
  await retryWith(root, d);
  release(0);
  await first;
  assert.deepEqual(log, ['keyring_retry', 'reload']);
});

test('crash reports', () => {
  assert.equal(crashReported('panic'), true);
  assert.equal(crashReported(''), false);
  assert.equal(crashReported(null), false);
});

test('the welcome condition', () => {
  const base = () => ({
    ready: true,
    acct: 'a',
    accounts: [{ id: 'a', configured: false }],
    settings: {},
    spaces: [{ id: 's', kind: 'personal' }],
    kids: { 'space:s': [] },
  });
  assert.equal(welcomeDue(base()), true);
  const cases = [
    (s) => (s.ready = false),
    (s) => (s.accounts[0].configured = true),
    (s) => (s.settings['welcomed:a'] = true),
    (s) => (s.settings.welcomeDone = true),
    (s) => (s.kids['space:s'] = [{ id: 'p' }]),
    (s) => (s.acct = ''),
  ];
  for (const change of cases) {
    const state = base();
    change(state);
    assert.equal(welcomeDue(state), false, change.toString());
  }
});

test('state helpers', () => {
  assert.deepEqual(syncOfAccounts({ x: 1 }, [{ id: 'a', status: { state: 'idle' } }, { id: 'b', status: null }]), {
    x: 1,
    a: { state: 'idle' },
  });
  assert.deepEqual(pairingDialog({ configured: true }), { k: 'settings', tab: 'account', pair: true });
  assert.deepEqual(pairingDialog(null), { k: 'settings', tab: 'sync', pair: false });
  assert.equal(unreadCount([{ read: false }, { read: true }, { read: false }]), 2);
  assert.equal(unreadCount(null), 0);
});
