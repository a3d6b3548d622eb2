// What the page does with each back-end event. The handlers work on a state record and a set
// of functions handed in (`deps`), so that node tests them with plain objects and fake timers.
import { bumpPages } from './counters.js';

const PAGE_LINK = /^vellnote:(?:\/\/)?page\/([A-Za-z0-9_:-]+)$/;

// The page id of a page deep link, or null when the text is not one.
export function pageLinkId(text) {
  const found = PAGE_LINK.exec(String(text ?? '').trim());
  return found ? found[1] : null;
}

function pagesOf(payload) {
  return Array.isArray(payload?.pages) ? payload.pages.filter((p) => typeof p === 'string') : [];
}

// Whether one of the changed pages is a sticky note or their root: the sidebar shows them.
function touchesSticky(pages, sticky) {
  const root = sticky?.root ?? null;
  const colors = sticky?.colors ?? {};
  return pages.some((entry) => {
    const id = entry.startsWith('remote:') ? entry.slice('remote:'.length) : entry;
    return (root !== null && id === root) || Object.hasOwn(colors, id);
  });
}

// The reactions to a `ws` event, given the active account and the sticky-note information.
export function wsPlan(payload, active, sticky) {
  const team = payload?.team === true;
  if (typeof payload?.account !== 'string' || payload.account !== active) {
    return { other: true, loadAccounts: team, sidebar: false, team: false, pages: [] };
  }
  const pages = pagesOf(payload);
  return {
    other: false,
    loadAccounts: false,
    sidebar: payload.tree === true || team || touchesSticky(pages, sticky),
    team,
    pages,
  };
}

// The toast a `team` event of the active account brings, or null: `key` and `arg` of its
// text and, for a page shared with the user, the page to open.
export function teamToast(event) {
  if (event?.t === 'removedFromSpace') {
    return { key: 'n9_removed_from', arg: String(event.name ?? ''), open: null };
  }
  if (event?.t === 'pageSharedWithMe') {
    const by = event.by !== null && typeof event.by === 'object'
      ? event.by.name ?? event.by.username ?? ''
      : event.by ?? '';
    const open = typeof event.doc === 'string' && event.doc !== '' ? event.doc : null;
    return { key: 'ntc_shared', arg: String(by), open };
  }
  return null;
}

// What an `external` request asks for: {do: "newPage" | "palette" | "open" (with `id`) |
// "team"}, or null when it asks for nothing the page does.
export function externalPlan(payload) {
  switch (payload?.action) {
    case 'newPage':
      return { do: 'newPage' };
    case 'search':
      return { do: 'palette' };
    case 'link': {
      const text = typeof payload.text === 'string' ? payload.text : '';
      if (text.trim() === '') return null;
      const id = pageLinkId(text);
      return id !== null ? { do: 'open', id } : { do: 'team' };
    }
    default:
      return null;
  }
}

function quietly(result) {
  if (result && typeof result.then === 'function') {
    result.then(undefined, (error) => console.warn(error));
  }
}

// The handlers of the back-end events over the state record `app`. `deps`: scheduleSidebar,
// loadAccounts, refreshInbox, toast(text, kind, action, ms), msg, openPage, newPage, reload.
export function makeHandlers(app, deps) {
  return {
    ws(payload) {
      const plan = wsPlan(payload, app.acct, app.sticky);
      if (plan.other) {
        // Names and sync states of the other accounts may have changed.
        if (plan.loadAccounts) quietly(deps.loadAccounts());
        return;
      }
      if (plan.sidebar) deps.scheduleSidebar();
      if (plan.team) {
        app.teamBump += 1;
        quietly(deps.refreshInbox());
      }
      if (plan.pages.length > 0) app.pageBump = bumpPages(app.pageBump, plan.pages);
    },

    sync(payload) {
      if (typeof payload?.account !== 'string') return;
      app.sync = { ...app.sync, [payload.account]: payload.status ?? null };
    },

    team(payload) {
      if (typeof payload?.account !== 'string' || payload.account !== app.acct) return;
      const shown = teamToast(payload.event);
      if (shown) {
        const action = shown.open !== null
          ? { label: deps.msg('nd_notify_open'), run: () => deps.openPage(shown.open) }
          : undefined;
        deps.toast(deps.msg(shown.key, shown.arg), 'info', action, 9000);
      }
      app.teamBump += 1;
      deps.scheduleSidebar();
    },

    keyring() {
      quietly(deps.reload());
    },

    external(payload) {
      const plan = externalPlan(payload);
      if (plan === null) return;
      if (plan.do === 'newPage') quietly(deps.newPage());
      else if (plan.do === 'palette') app.palette = true;
      else if (plan.do === 'open') deps.openPage(plan.id);
      else app.dialog = { k: 'team' };
    },
  };
}

// Holds what arrives for `handle` until `open()`, then hands it over in order and lets the rest
// through: a request from outside (a second launch asking for a new page) can arrive while boot
// runs, before there is an account to act on. At most `limit` are held, the oldest dropped.
export function holdUntilOpen(handle, limit = 16) {
  let held = [];
  let opened = false;
  return {
    take(payload) {
      if (opened) return handle(payload);
      held.push(payload);
      if (held.length > limit) held.shift();
      return undefined;
    },
    open() {
      if (opened) return;
      opened = true;
      const waiting = held;
      held = [];
      for (const payload of waiting) handle(payload);
    },
  };
}
