import test from 'node:test';
import assert from 'node:assert/strict';
import en from '../i18n/en.json' with { type: 'json' };
import { lookupMsg, lookupMsgN } from '../lib/i18n.js';
import { createFormats } from '../lib/formats.js';
import { MAKER_PAGE, siteText } from '../lib/dialogs.js';
import {
  SETTINGS_TABS, openingTab, searchTabs, helpOf, onUnlessFalse, flipOnUnlessFalse, onWhenTrue,
  flipOnWhenTrue, textScaleOf, percent, displayScale, titlebarOf, keyringLine, statusOf, serverRows,
  updatesCard, diagnosticsText, copyDiagnosticsWith, exportEverythingWith, trayHintShown,
  languageOptions, pageFontOf, languageOf, fontOfPage,
} from '../lib/settings.js';

const msg = (key, ...args) => lookupMsg(en, en, key, args);
const msgN = (key, n, ...args) => lookupMsgN(en, en, 'en', key, n, args);
const NOW = Date.UTC(2026, 11, 30, 12, 0, 0);
const formats = createFormats({ lang: () => 'en', msg, msgN, now: () => NOW, timeZone: () => 'UTC' });
const t = { msg, msgN, ageText: formats.ageText, dateTimeText: formats.dateTimeText };

test('the opening tab: the record names it, else account or sync by the configured flag', () => {
  const cases = [
    [{ k: 'settings', tab: 'about' }, { configured: false }, 'about'],
    [{ k: 'settings', tab: 'account', pair: true }, { configured: true }, 'account'],
    [{ k: 'settings' }, { configured: true }, 'account'],
    [{ k: 'settings' }, { configured: false }, 'sync'],
    [{ k: 'settings' }, null, 'sync'],
    [{ k: 'settings', tab: 'nope' }, { configured: true }, 'account'],
  ];
  for (const [dialog, account, want] of cases) assert.equal(openingTab(dialog, account), want, JSON.stringify([dialog, account]));
});

test('search lists the tabs whose label holds the typed text', () => {
  const ids = (text) => searchTabs(text, msg).map((tab) => tab.id);
  const all = SETTINGS_TABS.map((tab) => tab.id);
  assert.equal(all.length, 9);
  const cases = [
    ['sync', ['sync']],
    ['SYNC', ['sync']],
    ['', all],
    ['   ', all],
    ['zzqx', []],
    ['privacy & ', ['privacy']],
    // As typed, not trimmed: a trailing space must be in the label too.
    ['about ', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(ids(text), want, JSON.stringify(text));
  // The labels are the translated ones.
  const fr = (key) => ({ nd_set_server_sync: 'Serveur et synchro' })[key] ?? msg(key);
  assert.deepEqual(searchTabs('serveur', fr).map((tab) => tab.id), ['sync']);
});

test('the help topic of each tab', () => {
  const want = {
    account: { topic: 'sync', anchor: 'devices' },
    sync: { topic: 'sync' },
    appearance: { topic: 'settings', anchor: 'appearance' },
    shortcuts: { topic: 'settings', anchor: 'shortcuts' },
    storage: { topic: 'settings', anchor: 'storage' },
    privacy: { topic: 'teams', anchor: 'safety' },
    io: { topic: 'transfer' },
    help: null,
    about: { topic: 'settings', anchor: 'updates' },
  };
  for (const tab of SETTINGS_TABS) assert.deepEqual(helpOf(tab.id), want[tab.id], tab.id);
  // Every label, icon and help topic the tabs name exists.
  for (const tab of SETTINGS_TABS) assert.notEqual(msg(tab.label), tab.label);
});

test('switches: real time on unless false, full width on only when true; a click stores the other value', () => {
  let settings = {};
  assert.equal(onUnlessFalse(settings, 'realtime'), true);
  const stored = [];
  for (let i = 0; i < 3; i++) {
    const next = flipOnUnlessFalse(settings, 'realtime');
    stored.push(next);
    settings = { ...settings, realtime: next };
    assert.equal(onUnlessFalse(settings, 'realtime'), next);
  }
  assert.deepEqual(stored, [false, true, false]);
  assert.equal(onWhenTrue({}, 'fullWidth'), false);
  assert.equal(flipOnWhenTrue({}, 'fullWidth'), true);
  assert.equal(flipOnWhenTrue({ fullWidth: true }, 'fullWidth'), false);
  assert.equal(onUnlessFalse({ dockStickies: false }, 'dockStickies'), false);
});

test('text size, font, language and title-bar defaults', () => {
  const scales = [[{}, 100], [{ textScale: 130 }, 130], [{ textScale: '120' }, 120], [{ textScale: 0 }, 100], [{ textScale: 'x' }, 100]];
  for (const [s, want] of scales) assert.equal(textScaleOf(s), want, JSON.stringify(s));
  assert.equal(percent(textScaleOf({})), '100%');
  assert.deepEqual([displayScale(1), displayScale(1.25), displayScale(2.004), displayScale(undefined)], ['100%', '125%', '200%', '100%']);
  const bars = [
    [{}, 'windows', 'integrated'],
    [{}, 'linux', 'system'],
    [{}, undefined, 'system'],
    [{ titlebar: 'integrated' }, 'linux', 'integrated'],
    [{ titlebar: 'system' }, 'windows', 'system'],
    [{ titlebar: 'odd' }, 'windows', 'integrated'],
  ];
  for (const [s, os, want] of bars) assert.equal(titlebarOf(s, os), want, JSON.stringify([s, os]));
  assert.deepEqual([pageFontOf({}), pageFontOf({ pageFont: 'serif' }), languageOf({}), languageOf({ language: 'de' })], ['default', 'serif', 'system', 'de']);
  const langs = languageOptions(['en', 'de'], { en: 'English', de: 'Deutsch' });
  assert.deepEqual(langs, [{ value: 'system', label: 'language_system' }, { value: 'en', text: 'English' }, { value: 'de', text: 'Deutsch' }]);
});

test('the tray hint and the keyring line', () => {
  const hint = { package: 'libayatana-appindicator3-1', command: 'sudo apt install x' };
  assert.equal(trayHintShown({ trayHint: hint }, {}), true);
  assert.equal(trayHintShown({ trayHint: hint }, { trayHintSeen: true }), false);
  assert.equal(trayHintShown({ trayHint: null }, {}), false);
  const cases = [
    [{ keyring: 'Secret Service' }, { key: 'nd_set_key_keyring', args: ['Secret Service'] }],
    [{ keyring: 'file' }, { key: 'nd_set_key_file', args: [] }],
    [{ keyring: null }, { key: 'nd_set_key_file', args: [] }],
    [{}, { key: 'nd_set_key_file', args: [] }],
    [null, { key: 'nd_set_key_file', args: [] }],
  ];
  for (const [info, want] of cases) assert.deepEqual(keyringLine(info), want, JSON.stringify(info));
});

test('the server and sync rows from a status', () => {
  const acct = { id: 'a1', configured: true, server: 'https://sync.example.org', status: { state: 'ok', pending: 0 } };
  const cases = [
    // The latest status heard wins over the account view's.
    [{ a1: { state: 'ok', pending: 0, lastSyncAt: NOW - 5 * 60_000 } },
      { sub: 'Synced · end-to-end encrypted · Last sync 5 min ago', chip: 'Connected', ok: true, sync: 'nothing waiting' }],
    [{ a1: { state: 'offline', pending: 1 } },
      { sub: 'Offline · 1 change on this PC', chip: 'Offline · 1 change on this PC', ok: false, sync: '1 change waiting' }],
    [{ a1: { state: 'offline', pending: 3 } },
      { sub: 'Offline · 3 changes on this PC', chip: 'Offline · 3 changes on this PC', ok: false, sync: '3 changes waiting' }],
    [{ a1: { state: 'error', pending: 2, error: 'server refused' } },
      { sub: 'Sync problem · see Settings', chip: 'Sync problem · see Settings', ok: false, sync: '2 changes waiting · server refused' }],
    [{}, { sub: 'Synced · end-to-end encrypted', chip: 'Connected', ok: true, sync: 'nothing waiting' }],
  ];
  for (const [sync, want] of cases) {
    const rows = serverRows(acct, sync, t);
    assert.equal(rows.none, false);
    assert.equal(rows.server.title, 'https://sync.example.org');
    assert.deepEqual({ sub: rows.server.sub, chip: rows.server.chip, ok: rows.server.ok, sync: rows.sync.sub }, want, JSON.stringify(sync));
  }
  assert.deepEqual(serverRows({ id: 'l', configured: false }, {}, t), { none: true });
  assert.deepEqual(statusOf(acct, { a1: { state: 'syncing' } }), { state: 'syncing' });
  assert.deepEqual(statusOf({ id: 'x' }, {}), null);
});

test('the updates card per state, and Flatpak', () => {
  const info = { updateKind: null };
  const never = updatesCard({ state: 'idle', text: 'Not checked yet', busy: false, checkedAt: null }, info, t);
  assert.deepEqual(never, { flatpak: false, text: 'Not checked yet', checked: 'Not checked yet', primary: null, checkDisabled: false, notes: null });
  // A notice's text made before the language changed is not shown: the card writes the state in
  // the language it is given now.
  const german = { ...t, msg: (key, ...args) => 'de:' + msg(key, ...args) };
  const stale = { state: 'available', text: 'Version 1.1.0 is available', version: '1.1.0', raw: { state: 'available', version: '1.1.0' } };
  assert.equal(updatesCard(stale, info, german).text, 'de:' + msg('nd9_up_available', '1.1.0'));
  assert.equal(updatesCard({ state: 'idle', text: 'Not checked yet', raw: { state: 'idle' } }, info, german).text,
               'de:' + msg('nd9_up_never_checked'));
  const upToDate = updatesCard({ state: 'upToDate', text: 'Vell Note is up to date', checkedAt: NOW }, info, t);
  assert.equal(upToDate.checked, 'Last checked: ' + formats.dateTimeText(NOW));
  assert.equal(upToDate.primary, null);
  const available = updatesCard({ state: 'available', text: 'Version 1.1.0 is available', version: '1.1.0', notes: 'Faster.', busy: false }, info, t);
  assert.deepEqual(available.primary, { label: 'Download', disabled: false });
  assert.deepEqual(available.notes, { title: 'What’s new in 1.1.0', text: 'Faster.' });
  const downloading = updatesCard({ state: 'downloading', text: 'Downloading…', busy: true }, info, t);
  assert.equal(downloading.primary, null);
  assert.equal(downloading.checkDisabled, true);
  const ready = updatesCard({ state: 'ready', text: 'x', version: '1.1.0', busy: true }, info, t);
  assert.deepEqual(ready.primary, { label: 'Restart to update', disabled: true });
  const flatpak = updatesCard({ state: 'available', text: 'x' }, { updateKind: 'flatpak' }, t);
  assert.deepEqual(flatpak, { flatpak: true, text: 'Updates come from your software center (Flatpak).' });
});

test('the six diagnostics lines, and a refused clipboard', async () => {
  const info = { version: '1.0.12', os: 'linux', keyring: 'file', dataDir: '/home/u/.local/share/vellnote', startupMs: 412 };
  assert.equal(diagnosticsText(info, 2, { state: 'ok', pending: 0 }), [
    'Vell Note 1.0.12 (linux)', 'accounts: 2', 'keyring: file', 'data: /home/u/.local/share/vellnote',
    'startup: 412 ms', 'sync: {"state":"ok","pending":0}',
  ].join('\n'));
  const none = diagnosticsText({ ...info, keyring: null }, 1, null).split('\n');
  assert.equal(none.length, 6);
  assert.equal(none[2], 'keyring: null');
  assert.equal(none[5], 'sync: null');

  const run = async (clipboard) => {
    const seen = { toasts: [], fails: [] };
    const ok = await copyDiagnosticsWith('text', {
      clipboard, msg, toast: (m) => seen.toasts.push(m), fail: (e) => seen.fails.push(String(e?.message ?? e)),
    });
    return { ok, ...seen };
  };
  let written = null;
  assert.deepEqual(await run({ writeText: async (x) => { written = x; } }), { ok: true, toasts: ['Diagnostics copied'], fails: [] });
  assert.equal(written, 'text');
  assert.deepEqual(await run({ writeText: async () => { throw new Error('Document is not focused'); } }),
    { ok: false, toasts: [], fails: ['Document is not focused'] });
  assert.deepEqual(await run(undefined), { ok: false, toasts: [], fails: ['clipboard unavailable'] });
});

test('Export: the save picker, then export_all; a cancelled picker calls no command', async () => {
  const run = async (picked, exportFails = false) => {
    const calls = [];
    const seen = { toasts: [], fails: [] };
    const dest = await exportEverythingWith({
      msg,
      call: async (name, args) => { calls.push([name, args]); return picked; },
      ac: async (name, args) => { calls.push([name, args]); if (exportFails) throw { code: 'error', message: 'disk full' }; return { pages: 3 }; },
      toast: (m) => seen.toasts.push(m),
      fail: (e) => seen.fails.push(e.message),
    });
    return { dest, calls, ...seen };
  };
  const req = { kind: 'save', purpose: 'save', title: 'Save as', name: 'Vell Note.zip', filterName: 'Zip', extensions: ['zip'] };
  const done = await run(['/tmp/out.zip']);
  assert.deepEqual(done.calls, [['pick_paths', { req }], ['export_all', { dest: '/tmp/out.zip' }]]);
  assert.deepEqual(done.toasts, ['Exported: /tmp/out.zip']);
  assert.equal(done.dest, '/tmp/out.zip');
  for (const cancelled of [[], null]) {
    const r = await run(cancelled);
    assert.deepEqual(r.calls.map((c) => c[0]), ['pick_paths']);
    assert.deepEqual([r.toasts, r.fails, r.dest], [[], [], null]);
  }
  const failed = await run(['/tmp/out.zip'], true);
  assert.deepEqual([failed.toasts, failed.fails], [[], ['disk full']]);
});

test("the maker's link shows the host of the page it opens", () => {
  assert.equal(siteText(MAKER_PAGE), 'tessaridge.com');
  assert.deepEqual(['https://a.example/x/y', 'http://b.example', 'c.example/z', ''].map(siteText), ['a.example', 'b.example', 'c.example', '']);
});

test("a page that chose no font is drawn in the setting's font", () => {
  const cases = [
    ['default', { pageFont: 'serif' }, 'serif'],
    ['', { pageFont: 'mono' }, 'mono'],
    [undefined, {}, 'default'],
    ['mono', { pageFont: 'serif' }, 'mono'],
    ['default', {}, 'default'],
  ];
  for (const [page, settings, want] of cases) assert.equal(fontOfPage(page, settings), want, JSON.stringify([page, settings]));
});
