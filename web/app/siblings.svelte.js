// The sibling apps in the page: which apps are linked (for the rail and the send entries), the
// notes they sent that wait for the user, and the three ways to send the open page out.
import { callCommand, onEvent } from './bridge.js';
import {
  appAccepts,
  calendarPayload,
  chatPayload,
  mailPayload,
} from '../lib/siblings.js';

export {
  SIBLING_APPS,
  appInfo,
  badgeText,
  noteExcerpt,
  pageLink,
  privacyKey,
  railEntries,
  showRail,
  userNames,
} from '../lib/siblings.js';

export const linkStore = $state({ apps: [], incoming: [] });

export async function loadLinkedApps() {
  let apps;
  try {
    apps = await callCommand('link_apps');
  } catch {
    apps = [];
  }
  apps = Array.isArray(apps) ? apps : [];
  const mail = apps.find((a) => a?.app === 'mail');
  if (mail) {
    try {
      const n = await callCommand('link_unread');
      mail.unread = n ?? null;
    } catch {
      // the count stays as link_apps reported it
    }
  }
  linkStore.apps = apps;
}

export async function loadIncoming() {
  try {
    const list = await callCommand('link_pending');
    if (Array.isArray(list)) linkStore.incoming = list;
  } catch (error) {
    console.warn(error);
  }
}

let started = false;

export function linkInit() {
  if (started) return;
  started = true;
  loadLinkedApps();
  loadIncoming();
  onEvent('link', () => loadIncoming());
  // another app may have been installed, or its mail read, while the window was away
  globalThis.window?.addEventListener('focus', () => loadLinkedApps());
}

export function canSend(app, action) {
  return appAccepts(linkStore.apps, app, action);
}

export function sendToApp(app, action, payload) {
  return callCommand('link_send', { app, action, payload });
}

export function launchApp(app) {
  return callCommand('link_launch', { app });
}

export async function pageToMail(account, id, names, fallback) {
  const out = await callCommand('link_page_out', { account, id });
  return sendToApp('mail', 'mail.compose', mailPayload(out ?? {}, id, names, fallback));
}

export async function pageToChat(account, id, note, names, fallback) {
  const out = await callCommand('link_page_out', { account, id });
  return sendToApp('talk', 'talk.share', chatPayload(out ?? {}, id, note, names, fallback));
}

export function pageToCalendar(account, id, title, description = '') {
  return sendToApp('calendar', 'calendar.create', calendarPayload(title, description, id));
}
