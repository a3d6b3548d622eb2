// The page store of the editor, made reactive: the one open page, its blocks keyed by id (each
// block renders from its own entry, so an edit redraws only the blocks it changed), the
// expanded toggles and the caret placers of the mounted texts. The logic is lib/page-store.js.
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { app } from '../app/state.svelte.js';
import { ac, trace, traceOn, uiLog, setDumpSource } from '../app/bridge.js';
import { fail } from '../app/overlays.svelte.js';
import { acctView } from '../app/accounts.js';
import { setFlushHook } from '../app/boot.svelte.js';
import { msg } from '../i18n/locale.svelte.js';
import {
  makePageStore,
  refKey,
  keyRef as keyRefIn,
  parentOf,
  siblingsOf,
  textOrder as orderOf,
  inPageOrder,
  richOf,
} from '../lib/page-store.js';

class PageState {
  id = $state('');
  // Held raw: the view is replaced, never edited through a proxy, and its blocks live in
  // `blockStore` for rendering.
  view = $state.raw(null);
  loading = $state(false);
  error = $state('');
  updatedAt = $state(0);
  peers = $state.raw([]);
  focus = $state.raw(null);
  selected = $state.raw([]);
  pending = $state.raw(null);
  pages = $state.raw({});
  users = $state.raw({});
  lookRev = $state(0);
  pageMenu = $state.raw(null);
  attRev = $state(0);
  refused = $state(false);
}

export const page = new PageState();
export const blockStore = new SvelteMap();
export const toggles = new SvelteSet();
// Text key → the function that shows the focus request in that text's element.
export const carets = new Map();

const store = makePageStore({
  page,
  blocks: blockStore,
  toggles,
  // The current user is known without asking: the directory may not list oneself.
  call: (name, args) => {
    const me = acctView();
    if (name === 'person' && me?.userId && args?.user === me.userId) return Promise.resolve({ name: me.name || msg('team_you') });
    return ac(name, args);
  },
  now: () => Date.now(),
  fail,
  log: (line) => uiLog('info', line),
  // After the next frame (or a quarter second, when the window draws none).
  later: (fn) => {
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      fn();
    };
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(run, 0));
    setTimeout(run, 250);
  },
  debug: traceOn,
  synced: () => acctView()?.configured === true,
  account: () => app.acct,
  someone: () => msg('n10_someone'),
  hasFocus: (key) => {
    const el = typeof document !== 'undefined' ? document.activeElement : null;
    return !!el && el.getAttribute?.('data-block') === key;
  },
});

export const {
  applyView,
  blk,
  flushNow,
  focusPending,
  focusSerial,
  forgetPage,
  load,
  lookup,
  lookupPage,
  lookupUser,
  refreshPeers,
  reload,
  sendPresence,
  seq,
  setFocus,
  splitOp,
  guessing,
  drawKey,
  structOp,
  textOp,
  unload,
} = store;

// Cell keys read against the open page, whose rows and columns tell where a key splits.
export function keyRef(key) {
  return keyRefIn(key, page.view);
}

export { refKey, parentOf, siblingsOf, richOf, inPageOrder };

export function textOrder(view) {
  return orderOf(view, toggles);
}

// Sends what is queued now, on the chain; the exit and the reloads of the page wait for it,
// at most two seconds so that a stuck back end never keeps the window from closing.
export function flushForExit() {
  const done = seq(flushNow);
  return Promise.race([done, new Promise((resolve) => setTimeout(resolve, 2000))]);
}

setFlushHook(flushForExit);
setDumpSource(() => page.view);

// The last keys typed must survive the window being closed or the app being quit from outside
// the page: write them out as soon as the window is hidden or loses the focus.
if (typeof window !== 'undefined') {
  window.addEventListener('blur', () => {
    if (page.id) seq(flushNow);
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden' && page.id) seq(flushNow);
  });
  window.addEventListener('pagehide', () => {
    if (page.id) seq(flushNow);
  });
}

export { trace, app };
