// The start of the page: `boot` loads what the frame needs; `startApp` is what the root does
// once mounted (boot, the early subscriptions, then the notices that follow a good start).
import { app } from './state.svelte.js';
import { callCommand, onEvent, onAppExit } from './bridge.js';
import { refreshInbox } from './accounts.js';
import { subscribeEarly, subscribeReady, setReload } from './events.svelte.js';
import { refreshSidebar } from './nav.svelte.js';
import { toast, fail } from './overlays.svelte.js';
import { applyTheme } from './theme.js';
import { loadAvatars } from './avatar/avatars.svelte.js';
import { linkInit } from './siblings.svelte.js';
import { msg, setLocale, warmLocale } from '../i18n/locale.svelte.js';
import { coalesce } from '../lib/coalesce.js';
import {
  bootFields,
  bootWith,
  startWith,
  retryWith,
  rootScreen,
  welcomeDue as welcomeDueOf,
} from '../lib/boot.js';
import { syncOfAccounts } from '../lib/state.js';
import { iconsPending, loadAllIcons } from '../icons/table.svelte.js';

// The root's own values: the fatal error text, the locked keys and a keyring retry running.
export const bootState = $state({ fatal: '', locked: [], busy: false });

// What the root shows now: "fatal", "keyring", "ready" or "none".
export function rootView() {
  return rootScreen({
    fatal: bootState.fatal,
    ready: app.ready,
    locked: bootState.locked,
    accounts: app.accounts,
  });
}

// Whether the welcome screen takes the place of the window.
export function welcomeDue() {
  return welcomeDueOf(app);
}

// ---- Reloads ----------------------------------------------------------------------------------

let flushHook = null;
let reloading = null;

// The page store names how its queued edits are written out; a reload waits for that first.
export function setFlushHook(fn) {
  flushHook = fn;
}

export async function flushEdits() {
  if (flushHook === null) return;
  try {
    await flushHook();
  } catch (error) {
    console.warn(error);
  }
}

onAppExit(flushEdits);

// A fresh start of the page, after the queued edits have gone out. Requests made while one is
// under way share it.
export function reloadPage() {
  reloading ??= (async () => {
    await flushEdits();
    window.location.reload();
  })();
  return reloading;
}

setReload(reloadPage);

// ---- Start hooks ------------------------------------------------------------------------------

// What starts after a good boot, in this order after `app_ready`: "update" (the update notice,
// which registers itself here) and "link" (the sibling apps).
const startHooks = { update: null, link: linkInit };

export function setStartHook(name, fn) {
  if (!Object.hasOwn(startHooks, name)) throw new Error('unknown start hook ' + name);
  startHooks[name] = fn;
}

// ---- Boot -------------------------------------------------------------------------------------

let avatarsWatched = false;

function startAvatars() {
  if (!avatarsWatched) {
    avatarsWatched = true;
    // Photos may change with any team change, of any account.
    const later = coalesce(400, () => loadAvatars());
    onEvent('ws', (payload) => {
      if (payload?.team === true) later();
    });
  }
  return loadAvatars();
}

// The application info is asked for as this module starts (the shell's early answer, most
// likely here already), so that a catalogue other than English loads while the root mounts
// rather than after; the boot's own first call of it takes that answer.
let infoAhead = callCommand('app_info');
infoAhead.then((info) => warmLocale(bootFields(info).language), () => {});

function bootCall(name, args) {
  if (name === 'app_info' && args === undefined && infoAhead !== null) {
    const ahead = infoAhead;
    infoAhead = null;
    return ahead;
  }
  return callCommand(name, args);
}

export function boot() {
  return bootWith(app, bootState, {
    call: bootCall,
    applyTheme,
    setLocale,
    syncOf: syncOfAccounts,
    refreshSidebar,
    refreshInbox,
    startAvatars,
    subscribeReady,
  });
}

let started = false;

export function startApp() {
  if (started) return;
  started = true;
  startWith(app, bootState, {
    call: callCommand,
    boot,
    subscribeEarly,
    // The whole icon table comes once the window is up.
    startHooks: () => [startHooks.update, startHooks.link, loadAllIcons].filter((fn) => fn !== null),
    toast,
    msg,
    beforeReady: iconsPending,
  });
}

// "Try again" on the keyring screen and bar.
export function retryKeyring() {
  return retryWith(bootState, { call: callCommand, reload: reloadPage, fail });
}

export async function quitApp() {
  await flushEdits();
  callCommand('quit').catch((error) => fail(error));
}
