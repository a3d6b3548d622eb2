// Navigation and the page tree: the route with its back and forward history, loading and
// revealing child lists, and creating, moving, renaming and trashing pages from the tree.
import { app } from './state.svelte.js';
import { ac, acText, acSince, pkey } from './bridge.js';
import { fail, toast } from './overlays.svelte.js';
import { msg } from '../i18n/locale.svelte.js';
import { acctView, listRequests as lists } from './accounts.js';
import { coalesce } from '../lib/coalesce.js';
import { pushRoute, stepBack, stepForward, pageRoute } from '../lib/nav.js';
import { defaultParent, lastOtherThan, makeTreeLoader } from '../lib/tree.js';

// `lists` hands out the tickets of list requests: a list answer is written only while no
// newer request for the same list began (and no account switch came between), so a slow
// answer never overwrites a fresher one. Tree lists use their parent keys, the refresh
// "sidebar".

// The page being dragged in the sidebar, shared by every row ('' when none).
export const dragPage = $state({ id: '' });

// ---- Route and history -------------------------------------------------------------------

export function go(route) {
  if (!pushRoute(app, route)) return;
  if (route.k === 'page') revealInTree(route.id);
}

export function goBack() {
  stepBack(app);
}

export function goForward() {
  stepForward(app);
}

export function openPage(id, block) {
  go(pageRoute(id, block));
}

// ---- Tree data -----------------------------------------------------------------------------

export function personalSpace() {
  return app.spaces.find((s) => s.kind === 'personal') ?? null;
}

// The id of the personal space, also before the spaces are loaded.
function personalSpaceId() {
  const space = personalSpace();
  if (space) return space.id;
  return acctView()?.personalSpace ?? '';
}

// `lists` is read at each request: the accounts module imports this one, so it may not be
// there yet while this module starts.
const tree = makeTreeLoader(app, {
  call: ac,
  callText: acText,
  callSince: acSince,
  requests: { begin: (key) => lists.begin(key) },
  knownSpaces: () => [acctView()?.personalSpace],
});

export const loadKids = (ref) => tree.loadKids(ref);
export const refreshSidebar = () => tree.refreshSidebar();
export const revealInTree = (id) => tree.revealInTree(id);
// Expands or collapses a page row; an expansion loads its children again first.
export const toggleOpen = (item, flag) => tree.toggleOpen(item, flag);

export const scheduleSidebar = coalesce(150, refreshSidebar);

// Expands or collapses a team space; its pages are loaded on the first expansion.
export async function toggleSpace(space) {
  const key = 'space:' + space.id;
  const next = !app.open[key];
  if (next && !(key in app.kids)) await loadKids({ t: 'space', id: space.id });
  app.open = { ...app.open, [key]: next };
}

// ---- Page operations -------------------------------------------------------------------------

export async function newPage(parent, opts = {}) {
  try {
    const where = parent ?? defaultParent(app.route, app.settings, personalSpaceId());
    const id = await ac('create_page', {
      parent: { t: where.t, id: where.id },
      title: opts.title ?? '',
      after: opts.after ?? null,
      icon: opts.icon ?? null,
      blocks: null,
    });
    if (where.t === 'space') await loadKids(where);
    else await toggleOpen({ id: where.id, isDb: where.t === 'db' }, true);
    if (opts.open !== false) openPage(id);
    return id;
  } catch (error) {
    fail(error);
    return null;
  }
}

export async function trashPage(id, title) {
  try {
    await ac('trash_page', { id });
  } catch (error) {
    fail(error);
    return;
  }
  toast(msg('tree_moved_to_trash'), 'ok', {
    label: msg('undo'),
    run: async () => {
      try {
        await ac('restore_page', { id });
        await refreshSidebar();
      } catch (error) {
        fail(error);
      }
    },
  });
  if (app.route.k === 'page' && app.route.id === id) {
    // With nothing to go back to, home rather than a page that is now in the trash.
    if (app.back.length) goBack();
    else go({ k: 'home' });
  }
}

export async function renamePage(id, oldTitle, text) {
  const title = String(text ?? '').trim();
  if (title === String(oldTitle ?? '')) return;
  try {
    await ac('set_title', { id, title });
    await refreshSidebar();
  } catch (error) {
    fail(error);
  }
}

export async function setFavorite(id, favorite) {
  try {
    await ac('set_favorite', { id, favorite });
    await refreshSidebar();
  } catch (error) {
    fail(error);
  }
}

export async function duplicatePage(id) {
  try {
    const copy = await ac('duplicate_page', { id, withChildren: true });
    toast(msg('tree_duplicated'));
    await refreshSidebar();
    openPage(copy);
  } catch (error) {
    fail(error);
  }
}

// Moves a dragged page under `parent`, after the sibling `after`, or to the end of the
// parent's list with `atEnd`.
export async function movePageTo(id, parent, after, atEnd) {
  try {
    if (!id || (parent.t !== 'space' && parent.id === id)) return;
    let place = after ?? null;
    if (atEnd) {
      const key = pkey(parent);
      const list = app.kids[key] ?? (await ac('children', { parent: { t: parent.t, id: parent.id } }));
      place = lastOtherThan(list, id);
    }
    await ac('move_page', { id, parent: { t: parent.t, id: parent.id }, after: place });
    await refreshSidebar();
  } catch (error) {
    fail(error);
  } finally {
    dragPage.id = '';
  }
}

// ---- The shown page, as the top bar tells it ---------------------------------------------------

// The page screen writes here what it knows of the page it shows: its id, its plain title and
// emoji, its modification time, the people present (presence records) and its parent ({ t, id }).
export const shownPage = $state({ id: '', title: '', icon: null, updatedAt: null, peers: [], parent: null });

// ---- The page menu -----------------------------------------------------------------------------

// The top bar's "more" button opens the menu of the page screen, which registers it here:
// `fn(x, y)` opens it at a viewport point. The screen hands null when it goes.
let pageMenuFn = null;

export function setPageMenu(fn) {
  pageMenuFn = fn;
}

export function openPageMenu(x, y) {
  pageMenuFn?.(x, y);
}
