// The account and settings operations over a state record and the functions they call, so that
// node tests them as they stand.
import { syncOfAccounts, unreadCount } from './state.js';

// Sets one application setting: the page follows at once; the back end's answer (the whole
// record) replaces it while no later change has begun (`current`, a latest-wins ticket). A
// failure is shown and the new value stays. Answers whether the back end stored it.
export async function setSettingWith(app, key, value, { call, fail, current }) {
  app.settings = { ...app.settings, [key]: value };
  try {
    const settings = await call('set_settings', { patch: { [key]: value } });
    if (settings != null && current()) app.settings = settings;
    return true;
  } catch (error) {
    fail(error);
    return false;
  }
}

export async function loadAccountsWith(app, { call, current }) {
  const accounts = await call('accounts_view');
  if (!current()) return;
  app.accounts = Array.isArray(accounts) ? accounts : [];
  app.sync = syncOfAccounts(app.sync, app.accounts);
}

// Another account becomes active: its tree and history start empty, on the home screen.
export async function switchAccountWith(app, id, { call, refreshSidebar, refreshInbox }) {
  if (id === app.acct) return;
  app.acct = id;
  app.kids = {};
  app.open = {};
  app.back = [];
  app.fwd = [];
  app.route = { k: 'home' };
  call('set_active', { account: id }).then(undefined, () => {});
  await refreshSidebar();
  const inbox = refreshInbox();
  if (inbox && typeof inbox.then === 'function') inbox.then(undefined, (e) => console.warn(e));
}

// The unread count of the active account's inbox, 0 when it cannot be read; an answer for an
// account that is no longer active, or older than another read, is dropped.
export async function refreshInboxWith(app, { ac, current }) {
  const acct = app.acct;
  let count = 0;
  try {
    // Without an account there is no inbox to ask about.
    if (acct) count = unreadCount(await ac('inbox'));
  } catch (error) {
    console.warn(error);
  }
  if (current() && acct === app.acct) app.inboxUnread = count;
}
