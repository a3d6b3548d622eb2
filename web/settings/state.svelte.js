// What the settings dialog keeps while it is closed: the current tab and the search text, so a
// user who comes back finds the navigation as they left it (the opening tab is chosen again on
// each opening), and the per-account state that the account tab and the people list read.
export const settingsView = $state({ tab: 'sync', search: '' });

// The active account's directory state as the account tab loads it; empty until then, so the
// people list shows its empty text.
export const settingsAccount = $state({ acct: '', contacts: [] });

// Starts the per-account state afresh for the account shown: on every opening and whenever the
// active account or its server changes while the dialog is open.
export function reloadAccountState(acct) {
  settingsAccount.acct = acct;
  settingsAccount.contacts = [];
}
