// The settings dialog's pure logic: its tabs, the tab it opens on, the search, the rows of the
// server card, the switches' values, the updates card, the diagnostics text and the two actions
// that chain commands (export and copying the diagnostics). No Svelte here: node tests it as it
// stands, with the page's message functions, commands and clipboard passed in.
import { syncPill } from './nav.js';
import { updateText } from './dialogs.js';

// The tabs in their order: id, label key, icon, and the guide topic and anchor of the help
// button (none on "help", which is the guide's own tab).
export const SETTINGS_TABS = [
  { id: 'account', label: 'nd_set_account', icon: 'person', help: { topic: 'sync', anchor: 'devices' } },
  { id: 'sync', label: 'nd_set_server_sync', icon: 'cloud_sync', help: { topic: 'sync' } },
  { id: 'appearance', label: 'n9_appearance', icon: 'paint_brush', help: { topic: 'settings', anchor: 'appearance' } },
  { id: 'shortcuts', label: 'nd_set_shortcuts', icon: 'keyboard', help: { topic: 'settings', anchor: 'shortcuts' } },
  { id: 'storage', label: 'nd_set_storage', icon: 'archive', help: { topic: 'settings', anchor: 'storage' } },
  { id: 'privacy', label: 'nd_set_privacy', icon: 'shield_lock', help: { topic: 'teams', anchor: 'safety' } },
  { id: 'io', label: 'nd_set_export', icon: 'arrow_download', help: { topic: 'transfer' } },
  { id: 'help', label: 'gl_help', icon: 'question_circle', help: null },
  { id: 'about', label: 'about', icon: 'info', help: { topic: 'settings', anchor: 'updates' } },
];

const TAB_IDS = new Set(SETTINGS_TABS.map((t) => t.id));

export function tabOf(id) {
  return SETTINGS_TABS.find((t) => t.id === id) ?? null;
}

// The tab a settings record opens on: its own `tab` when it names one, else the account tab
// once the account syncs with a server and the server tab while it does not.
export function openingTab(dialog, account) {
  if (dialog && TAB_IDS.has(dialog.tab)) return dialog.tab;
  return account?.configured ? 'account' : 'sync';
}

// The tabs the navigation lists for a search text: all of them while the trimmed text is
// empty, else those whose translated label holds the text (as typed) in any letter case.
export function searchTabs(text, msg, tabs = SETTINGS_TABS) {
  const typed = String(text ?? '');
  if (typed.trim() === '') return tabs;
  const needle = typed.toLowerCase();
  return tabs.filter((t) => msg(t.label).toLowerCase().includes(needle));
}

// The help button of a tab: { topic, anchor } for `openHelp`, or null for none.
export function helpOf(id) {
  return tabOf(id)?.help ?? null;
}

// The switches whose default is on: only a stored false turns them off, and a click stores the
// other value (on → false, off → true).
export const onUnlessFalse = (settings, key) => settings?.[key] !== false;
export const flipOnUnlessFalse = (settings, key) => settings?.[key] === false;

// The switch whose default is off (full width): only a stored true is on.
export const onWhenTrue = (settings, key) => settings?.[key] === true;
export const flipOnWhenTrue = (settings, key) => settings?.[key] !== true;

export const TEXT_SCALE = { min: 80, max: 150, step: 10 };

// The slider's value of the text scale: the stored number, 100 when absent or unusable.
export function textScaleOf(settings) {
  const v = settings?.textScale;
  const n = v === undefined || v === null || v === '' ? 100 : Number(v);
  return Number.isFinite(n) && n > 0 ? n : 100;
}

export const percent = (n) => n + '%';

// The display scale in the text-size row: the device pixel ratio as a whole percentage.
export function displayScale(ratio) {
  const r = Number(ratio);
  return percent(Math.round((Number.isFinite(r) && r > 0 ? r : 1) * 100));
}

export const THEMES = [
  { value: 'system', label: 'nd_set_match_system' },
  { value: 'light', label: 'n9_theme_light' },
  { value: 'dark', label: 'n9_theme_dark' },
];

export const ACCENTS = [
  { value: 'jade', color: '#0E7C61', label: 'nd_accent_jade' },
  { value: 'blue', color: '#1164CC', label: 'nd_accent_blue' },
];

export const PAGE_FONTS = [
  { value: 'default', label: 'nd_set_font_default' },
  { value: 'serif', label: 'nd_set_font_serif' },
  { value: 'mono', label: 'nd_set_font_mono' },
];

export const pageFontOf = (settings) => settings?.pageFont || 'default';

// The font a page is drawn in: its own choice, else the setting. A page that never chose one
// says "default", which means the setting's font, not Inter.
export function fontOfPage(pageFont, settings) {
  return pageFont && pageFont !== 'default' ? pageFont : pageFontOf(settings);
}

export const TITLEBARS = [
  { value: 'system', label: 'nd_titlebar_system' },
  { value: 'integrated', label: 'nd_titlebar_integrated' },
];

// The title bar the drop-down shows: the stored choice, else the platform's default.
export function titlebarOf(settings, os) {
  const v = settings?.titlebar;
  if (v === 'system' || v === 'integrated') return v;
  return os === 'windows' ? 'integrated' : 'system';
}

export const languageOf = (settings) => settings?.language || 'system';

// The language drop-down: the system's first, then every locale by its own name.
export function languageOptions(codes, names) {
  return [{ value: 'system', label: 'language_system' }, ...codes.map((c) => ({ value: c, text: names[c] ?? c }))];
}

// The tray hint shows while the tray library is missing and the user has not closed it.
export function trayHintShown(info, settings) {
  return !!info?.trayHint && settings?.trayHintSeen !== true;
}

// The device key's line: the keyring's name, or the file text when the key is kept in the
// account's folder (or nothing says where).
export function keyringLine(info) {
  const k = info?.keyring;
  if (typeof k === 'string' && k !== '' && k !== 'file') return { key: 'nd_set_key_keyring', args: [k] };
  return { key: 'nd_set_key_file', args: [] };
}

// The active account's sync status: the latest one heard, else the account view's, else null.
export function statusOf(account, syncMap) {
  if (!account) return null;
  return syncMap?.[account.id] ?? account.status ?? null;
}

// The rows of the server card as texts. `t`: msg, msgN and ageText of the page. A configured
// account has the rows "server", "sync" and "realtime"; one without a server the row "none".
export function serverRows(account, syncMap, t) {
  if (!account?.configured) return { none: true };
  const status = statusOf(account, syncMap);
  const pill = syncPill(account, syncMap);
  const pillText = pill.n !== undefined ? t.msgN(pill.text, pill.n) : t.msg(pill.text);
  let serverSub = pillText;
  if (status?.lastSyncAt) serverSub += ' · ' + t.msg('nd_off_last_sync', t.ageText(status.lastSyncAt));
  const pending = Number(status?.pending) || 0;
  let syncSub = pending !== 0 ? t.msgN('nd_set_waiting', pending) : t.msg('nd_set_nothing_waiting');
  if (status?.error) syncSub += ' · ' + status.error;
  return {
    none: false,
    server: {
      title: String(account.server ?? ''),
      sub: serverSub,
      ok: pill.pill === 'ok',
      dot: pill.dot,
      chip: pill.pill === 'ok' ? t.msg('nd_set_connected') : pillText,
    },
    sync: { title: t.msg('nd_set_sync'), sub: syncSub },
  };
}

// The updates card from the page's update notice. `t`: msg and dateTimeText.
function stateText(notice, t) {
  if (!notice?.raw) return notice?.text || t.msg('nd9_up_never_checked');
  const u = updateText(notice.raw);
  return t.msg(u.key, ...u.args) + (u.suffix ?? '');
}

export function updatesCard(notice, info, t) {
  if (info?.updateKind === 'flatpak') return { flatpak: true, text: t.msg('nd9_up_flatpak') };
  const state = notice?.state;
  let primary = null;
  if (state === 'ready') primary = 'nd9_up_restart';
  else if (state === 'available') primary = 'nd9_up_download';
  return {
    flatpak: false,
    // Written from the state each time, in the language now shown (the notice's own text keeps
    // the language it was made in).
    text: stateText(notice, t),
    checked: notice?.checkedAt
      ? t.msg('nd9_up_last_checked', t.dateTimeText(notice.checkedAt))
      : t.msg('nd9_up_never_checked'),
    primary: primary && { label: t.msg(primary), disabled: !!notice?.busy },
    checkDisabled: !!notice?.busy,
    notes: notice?.notes ? { title: t.msg('nd9_up_notes_title', notice.version ?? ''), text: notice.notes } : null,
  };
}

// The six lines that "Copy diagnostics" puts on the clipboard.
export function diagnosticsText(info, accountCount, status) {
  const i = info ?? {};
  return [
    'Vell Note ' + (i.version ?? '') + ' (' + (i.os ?? '') + ')',
    'accounts: ' + (Number(accountCount) || 0),
    'keyring: ' + (i.keyring ?? null),
    'data: ' + (i.dataDir ?? ''),
    'startup: ' + (i.startupMs ?? '') + ' ms',
    'sync: ' + JSON.stringify(status ?? null),
  ].join('\n');
}

// Copies the text; the toast tells of success only, and a refused clipboard goes to `fail`.
// Answers whether it was copied.
export async function copyDiagnosticsWith(text, { clipboard, toast, fail, msg }) {
  try {
    if (!clipboard?.writeText) throw new Error('clipboard unavailable');
    await clipboard.writeText(text);
  } catch (error) {
    fail(error);
    return false;
  }
  toast(msg('nd_set_diag_copied'));
  return true;
}

export const EXPORT_NAME = 'Vell Note.zip';

export function exportPickReq(msg) {
  return {
    kind: 'save',
    purpose: 'save',
    title: msg('nd_pick_title_save'),
    name: EXPORT_NAME,
    filterName: 'Zip',
    extensions: ['zip'],
  };
}

// "Export": the save picker, then `export_all` to the chosen path; a cancelled picker sends
// nothing. `call` is the plain command call, `ac` the per-account one. Answers the path written,
// or null.
export async function exportEverythingWith({ call, ac, toast, fail, msg }) {
  try {
    const paths = await call('pick_paths', { req: exportPickReq(msg) });
    const dest = Array.isArray(paths) ? paths[0] : null;
    if (!dest) return null;
    await ac('export_all', { dest });
    toast(msg('exported_to', dest));
    return dest;
  } catch (error) {
    fail(error);
    return null;
  }
}

// The keyboard shortcuts the tab lists: label key and key caps.
export const SHORTCUTS = [
  ['nd_set_k_search', ['Ctrl', 'K']],
  ['nd_set_k_new_page', ['Ctrl', 'N']],
  ['nd_set_k_sidebar', ['Ctrl', '\\']],
  ['nd_set_k_settings', ['Ctrl', ',']],
  ['nd_set_k_back', ['Alt', '← →']],
  ['nd_set_k_theme', ['Ctrl', 'Shift', 'L']],
  ['nd_set_k_insert', ['/']],
  ['nd_set_k_mention', ['@']],
  ['nd_set_k_link', ['[[']],
  ['nd_set_k_todo', ['Ctrl', 'Enter']],
  ['nd_set_k_duplicate', ['Ctrl', 'D']],
  ['nd_set_k_move', ['Ctrl', 'Shift', '↑ ↓']],
  ['nd_set_k_h1', ['Ctrl', '1']],
  ['bed_bold', ['Ctrl', 'B']],
  ['bed_italic', ['Ctrl', 'I']],
  ['bed_underline', ['Ctrl', 'U']],
  ['bed_strike', ['Ctrl', 'Shift', 'S']],
  ['bed_code', ['Ctrl', 'E']],
  ['bed_link', ['Ctrl', 'K']],
  ['bed_indent', ['Tab']],
  ['bed_outdent', ['Shift', 'Tab']],
];

// The Markdown prefixes: label key and the prefix typed before a space.
export const MARKDOWN_SHORTCUTS = [
  ['blk_t_h1', '#'],
  ['blk_t_h2', '##'],
  ['blk_t_h3', '###'],
  ['blk_t_ul', '-'],
  ['blk_t_ol', '1.'],
  ['blk_t_todo', '[]'],
  ['blk_t_quote', '>'],
  ['blk_t_toggle', '>>'],
  ['blk_t_callout', '!>'],
  ['blk_t_code', '```'],
  ['blk_t_equation', '$$'],
  ['blk_t_divider', '---'],
];
