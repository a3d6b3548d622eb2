// Route history and the frame's pure decisions: what a key press at the window means and how
// the sync indicator reads. No Svelte here, so node can test it as it stands.

// `back` keeps this many routes before the one just left is added.
export const HISTORY_KEEP = 50;

// Two routes are the same place when their JSON texts are equal.
export function sameRoute(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function pageRoute(id, block) {
  return block ? { k: 'page', id, block } : { k: 'page', id };
}

// The history operations work on any record with `route`, `back` and `fwd` (the state record
// in the page, a plain object in tests) and replace the lists rather than edit them in place,
// so that whatever watches the record sees one change. Each answers whether the route moved.
export function pushRoute(h, route) {
  if (sameRoute(h.route, route)) return false;
  h.back = [...h.back.slice(-HISTORY_KEEP), h.route];
  h.fwd = [];
  h.route = route;
  return true;
}

export function stepBack(h) {
  if (h.back.length === 0) return false;
  const back = h.back.slice(0, -1);
  const to = h.back[h.back.length - 1];
  h.fwd = [h.route, ...h.fwd];
  h.back = back;
  h.route = to;
  return true;
}

// Going forward puts the old route back uncapped: `back` can only grow past its bound here by
// routes that were in it before.
export function stepForward(h) {
  if (h.fwd.length === 0) return false;
  const [to, ...rest] = h.fwd;
  h.back = [...h.back, h.route];
  h.fwd = rest;
  h.route = to;
  return true;
}

// What a key press at the window asks for, or null when the frame leaves it alone. `ctx`:
// `editableSelection` (text is selected and the key was typed inside an editable region),
// `hasPersonal`, `pageRoute` (the route shows a page) and `dialogOpen`. The table is tested
// in order; Escape is the only action that keeps the event's default.
export function shortcutAction(e, ctx = {}) {
  const ctrl = !!(e.ctrlKey || e.metaKey);
  const key = typeof e.key === 'string' && e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const shift = !!e.shiftKey;
  const alt = !!e.altKey;
  if (ctrl && !alt && key === 'k' && !ctx.editableSelection) return 'palette-toggle';
  if (ctrl && !alt && key === 'p' && !shift) return 'palette-open';
  if (ctrl && !alt && key === 'n' && shift && ctx.hasPersonal) return 'new-notebook';
  if (key === 'F2' && !ctrl && !alt && ctx.pageRoute) return 'rename';
  if (ctrl && !alt && key === 'n' && !shift) return 'new-page';
  if (ctrl && !alt && (key === '\\' || e.code === 'Backslash')) return 'sidebar';
  if (ctrl && !alt && key === ',') return 'settings';
  if (ctrl && !alt && key === 'l' && shift) return 'theme';
  if ((alt && !ctrl && key === 'ArrowLeft') || (ctrl && !alt && key === '[')) return 'back';
  if ((alt && !ctrl && key === 'ArrowRight') || (ctrl && !alt && key === ']')) return 'forward';
  if (key === 'Escape' && ctx.dialogOpen) return 'close-dialog';
  if (ctrl && alt && shift && key === 'd') return 'dump';
  if (ctrl && !alt && !shift && key === 'q') return 'quit';
  return null;
}

// The sync indicator of the active account, as message keys: `text` with its count `n`
// (for the plural form), `tipKey` or a literal `tip`, the `dot` kind (null for none) and the
// `pill` flag.
export function syncPill(account, syncMap) {
  if (!account || !account.configured) {
    return { text: 'nd_off_account_local', dot: 'off', tipKey: 'nd_off_tip_local', pill: 'local' };
  }
  const status = (syncMap && syncMap[account.id]) || account.status || {};
  switch (status.state) {
    case 'syncing':
      return { text: 'nd_off_account_syncing', dot: 'sync', tipKey: 'nd_off_account_syncing', pill: 'sync' };
    case 'offline':
      return {
        text: 'nd_off_account_offline',
        n: Number(status.pending) || 0,
        dot: 'off',
        tipKey: 'nd_off_tip_offline',
        pill: 'off',
      };
    case 'error':
      return { text: 'nd_off_account_error', dot: 'off', tip: String(status.error ?? ''), pill: 'err' };
    default:
      return { text: 'nd_synced_e2e', dot: null, tipKey: 'nd_synced_tip', pill: 'ok' };
  }
}

// A server address as the account menu shows it: without "https://" or any other scheme.
export function serverLabel(server) {
  return String(server ?? '').replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
}

// The first word of a name, or '' for a blank one.
export function firstWord(name) {
  return String(name ?? '').trim().split(/\s+/)[0] ?? '';
}
