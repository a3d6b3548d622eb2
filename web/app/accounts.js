// The accounts, the settings and the inbox count: the state operations every screen shares.
import { app } from './state.svelte.js';
import { ac, callCommand } from './bridge.js';
import { fail } from './overlays.svelte.js';
import { refreshSidebar } from './nav.svelte.js';
import { flushEdits } from './boot.svelte.js';
import { latestWins } from '../lib/latest.js';
import { pairingDialog } from '../lib/state.js';
import {
  setSettingWith,
  loadAccountsWith,
  switchAccountWith,
  refreshInboxWith,
} from '../lib/accounts.js';

// Tickets of the requests whose answers replace a record or a list (here "settings",
// "accounts" and "inbox"; the tree's lists by their own keys): an answer is stored only while
// no later request of the same key has begun.
export const listRequests = latestWins();
const requests = listRequests;

// The active account's view, or null.
export function acctView() {
  return app.accounts.find((account) => account.id === app.acct) ?? null;
}

export function showPairing() {
  app.dialog = pairingDialog(acctView());
}

export function setSetting(key, value) {
  return setSettingWith(app, key, value, {
    call: callCommand,
    fail,
    current: requests.begin('settings'),
  });
}

// A failure rejects to the caller.
export function loadAccounts() {
  return loadAccountsWith(app, { call: callCommand, current: requests.begin('accounts') });
}

// The text typed in the last moments goes out under the account it was typed in, before the
// window moves to the other one (the queue is sent 400 ms after the last key otherwise, and
// would then go to the new account).
export async function switchAccount(id) {
  if (id !== app.acct) await flushEdits();
  return switchAccountWith(app, id, { call: callCommand, refreshSidebar, refreshInbox });
}

export function refreshInbox() {
  return refreshInboxWith(app, { ac, current: requests.begin('inbox') });
}
