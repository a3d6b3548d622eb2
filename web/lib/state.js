// The starting values of the page's state record. The page makes this reactive once; tests
// use it plain.
export function initialApp() {
  return {
    ready: false,
    info: null,
    accounts: [],
    acct: '',
    route: { k: 'home' },
    back: [],
    fwd: [],
    spaces: [],
    favorites: [],
    tags: [],
    kids: {},
    open: {},
    prefs: {},
    sticky: { root: null, colors: {} },
    sync: {},
    inboxUnread: 0,
    menu: null,
    toasts: [],
    dialog: null,
    palette: false,
    paletteText: '',
    collapsed: false,
    theme: 'system',
    dark: false,
    accent: 'jade',
    settings: {},
    pageBump: {},
    treeBump: 0,
    teamBump: 0,
    renaming: '',
  };
}

// The sync map with the status of every account view that carries one.
export function syncOfAccounts(sync, accounts) {
  const next = { ...sync };
  for (const account of accounts ?? []) {
    if (account && typeof account.id === 'string' && account.status) {
      next[account.id] = account.status;
    }
  }
  return next;
}

// The settings dialog for pairing another device: the account tab with the pairing box once
// the account syncs with a server, else the tab where a server is connected.
export function pairingDialog(account) {
  return account?.configured
    ? { k: 'settings', tab: 'account', pair: true }
    : { k: 'settings', tab: 'sync', pair: false };
}

// The number of unread items of an `inbox` answer.
export function unreadCount(items) {
  return Array.isArray(items) ? items.filter((item) => item && item.read === false).length : 0;
}
