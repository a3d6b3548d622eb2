// The start of the page and its decisions: what the application info sets, which account
// starts, what the root shows, and when a keyring retry reloads the page. The sequences work on
// records and functions handed in, so node tests them as they stand.
import { errText } from './bridge.js';

// The state fields that come straight from the application info's settings.
export function bootFields(info) {
  const settings = info?.settings && typeof info.settings === 'object' ? info.settings : {};
  const language = typeof settings.language === 'string' && settings.language !== ''
    ? settings.language
    : 'system';
  return {
    settings,
    theme: settings.theme || 'system',
    accent: settings.accent || 'jade',
    collapsed: settings.sidebarCollapsed === true,
    language,
    accounts: Array.isArray(info?.accounts) ? info.accounts : [],
  };
}

// The account to start on: the one the info names active while it is still listed, else the
// first one, else none.
export function startAccount(info) {
  const accounts = Array.isArray(info?.accounts) ? info.accounts : [];
  if (accounts.some((a) => a?.id === info?.active)) return info.active;
  return typeof accounts[0]?.id === 'string' ? accounts[0].id : '';
}

export function lockedKeys(info) {
  return Array.isArray(info?.keyLocked) ? info.keyLocked : [];
}

// What the root shows: "fatal", "keyring" (locked keys and nothing open), "ready" or "none"
// (still booting).
export function rootScreen({ fatal, ready, locked, accounts }) {
  if (fatal) return 'fatal';
  if (ready && locked.length > 0 && accounts.length === 0) return 'keyring';
  if (ready) return 'ready';
  return 'none';
}

// The explanation of the keyring screen: the key is gone only when every entry says so.
export function keyringTextKey(locked) {
  return locked.length > 0 && locked.every((entry) => entry?.kind === 'missing')
    ? 'nd_kr_missing'
    : 'nd_kr_text';
}

// A retry reloads the page when it opened at least one key the page knew as locked.
export function retryReloads(stillLocked, knownLocked) {
  return typeof stillLocked === 'number' && stillLocked < knownLocked;
}

// `last_crash` announces a crash only with a report text.
export function crashReported(text) {
  return typeof text === 'string' && text !== '';
}

// Whether the welcome screen replaces the window: a fresh local account that has not been
// welcomed and has no page at the top of any of its spaces yet.
export function welcomeDue(app) {
  if (!app.ready || !app.acct) return false;
  const account = (app.accounts ?? []).find((a) => a?.id === app.acct);
  if (!account || account.configured) return false;
  const settings = app.settings ?? {};
  if (settings['welcomed:' + app.acct] === true || settings.welcomeDone === true) return false;
  return !(app.spaces ?? []).some((space) => (app.kids?.['space:' + space.id]?.length ?? 0) > 0);
}

// ---- The start, over a state record and the functions it calls --------------------------------

function quietly(result) {
  if (result && typeof result.then === 'function') {
    result.then(undefined, (error) => console.warn(error));
  }
}

// `boot` over the state record `app`, the root's values `root` ({fatal, locked, busy}) and
// `d`: call(name, args), applyTheme, setLocale, syncOf(sync, accounts), refreshSidebar,
// refreshInbox, startAvatars, subscribeReady. Only `app_info` and the locale can fail it.
export async function bootWith(app, root, d) {
  const info = await d.call('app_info');
  const fields = bootFields(info);
  app.info = info;
  root.locked = lockedKeys(info);
  app.settings = fields.settings;
  app.theme = fields.theme;
  app.accent = fields.accent;
  app.collapsed = fields.collapsed;
  app.accounts = fields.accounts;
  app.sync = d.syncOf(app.sync, fields.accounts);
  app.acct = startAccount(info);

  // The sidebar's lists go out first: the theme is set and a catalogue other than English
  // loads while they are answered. Nothing is drawn before `ready`, so the order is not seen.
  let sidebar;
  try {
    sidebar = Promise.resolve(d.refreshSidebar()).then(undefined, (error) => console.warn(error));
  } catch (error) {
    console.warn(error);
    sidebar = Promise.resolve();
  }

  d.applyTheme(false);
  try {
    await d.setLocale(fields.language);
  } finally {
    // A failed locale fails the boot, but only once the lists asked for have settled.
    await sidebar;
  }

  quietly(d.refreshInbox());
  quietly(d.startAvatars());

  app.ready = true;
  d.subscribeReady();
}

// What the root does once mounted: starts `boot`, subscribes the early events at once, and
// after a good start tells the shell, starts the notices and announces a crash of the last
// run; after a failed one shows the fatal screen (the shell is told all the same, so the
// window shows it). `d` adds to `bootWith`'s: boot, subscribeEarly, startHooks (a list of
// functions run in order), toast(text, kind, action, ms), msg, and optionally beforeReady: null
// when the drawn page is complete, else a promise the shell is told only after (icons that
// were still on their way).
export function startWith(app, root, d) {
  const booting = d.boot();
  d.subscribeEarly();
  const tell = () => d.call('app_ready').then(undefined, () => {});
  const ready = () => {
    const pending = d.beforeReady?.() ?? null;
    return pending === null ? tell() : pending.then(tell, tell);
  };
  return booting.then(
    () => {
      ready();
      for (const hook of d.startHooks()) {
        try {
          quietly(hook());
        } catch (error) {
          console.warn(error);
        }
      }
      return d.call('last_crash').then(
        (text) => {
          if (crashReported(text)) d.toast(d.msg('n9_recovered_crash'), 'info', null, 8000);
        },
        () => {},
      );
    },
    (error) => {
      console.error(error);
      // The fatal screen shows only with a text; an empty rejection has to reach it too.
      root.fatal = errText(error) || 'error';
      return ready();
    },
  );
}

// "Try again" of the keyring screen and bar; `d`: call, reload, fail.
export async function retryWith(root, d) {
  if (root.busy) return;
  root.busy = true;
  try {
    const left = await d.call('keyring_retry');
    if (retryReloads(left, root.locked.length)) await d.reload();
  } catch (error) {
    d.fail(error);
  } finally {
    root.busy = false;
  }
}
