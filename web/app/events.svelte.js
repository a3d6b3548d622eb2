// The back-end events in the page: who subscribes what and when. What each event does is in
// lib/events.js; here it is wired to the state record and the app module's functions.
import { app } from './state.svelte.js';
import { onEvent } from './bridge.js';
import { loadAccounts, refreshInbox } from './accounts.js';
import { toast } from './overlays.svelte.js';
import { scheduleSidebar, openPage, newPage } from './nav.svelte.js';
import { msg } from '../i18n/locale.svelte.js';
import { makeHandlers, holdUntilOpen } from '../lib/events.js';

let reloadFn = () => {};

// The page's reload (the boot module's, which first writes queued edits).
export function setReload(fn) {
  reloadFn = fn;
}

const handlers = makeHandlers(app, {
  scheduleSidebar: () => scheduleSidebar(),
  loadAccounts: () => loadAccounts(),
  refreshInbox: () => refreshInbox(),
  toast,
  msg,
  openPage: (id) => openPage(id),
  newPage: () => newPage(),
  reload: () => reloadFn(),
});

let early = false;
let booted = false;
const external = holdUntilOpen((payload) => handlers.external(payload));

// While `boot` runs: a keyring that became readable reloads the page; requests from outside
// are taken now and served once the page is ready.
export function subscribeEarly() {
  if (early) return;
  early = true;
  onEvent('keyring', handlers.keyring);
  onEvent('external', (payload) => external.take(payload));
}

// Once the page is ready: workspace changes, sync states and team news.
export function subscribeReady() {
  if (booted) return;
  booted = true;
  onEvent('ws', handlers.ws);
  onEvent('sync', handlers.sync);
  onEvent('team', handlers.team);
  external.open();
}
