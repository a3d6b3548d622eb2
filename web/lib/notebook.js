// The notebook layout of the page screen: when a page opens as a notebook, which
// of its child pages the filter keeps, and the per-device choice of gallery or list.

// The personal space's id: from the loaded spaces, else the account view's, else ''.
export function personalSpaceId(spaces, account) {
  const space = (spaces ?? []).find((s) => s?.kind === 'personal');
  if (space) return space.id;
  return account?.personalSpace ?? '';
}

// The notebook flag of a page view: a page at the top of the personal space, not a database,
// with at most two root blocks, all of them paragraphs. The screen computes it once per page,
// when the view first arrives, and keeps it while the user types.
export function isNotebook(view, personalId) {
  if (!view || view.isDb || !personalId) return false;
  const parent = view.parent;
  if (!parent || parent.t !== 'space' || parent.id !== personalId) return false;
  const roots = Array.isArray(view.roots) ? view.roots : [];
  if (roots.length > 2) return false;
  return roots.every((id) => view.blocks?.[id]?.t === 'p');
}

// The child pages whose title or snippet contains the filter text, compared in lower case; all
// of them for an empty filter.
export function filterPages(pages, text) {
  const list = Array.isArray(pages) ? pages : [];
  const q = String(text ?? '').toLowerCase();
  if (!q) return list;
  return list.filter(
    (p) => String(p?.title ?? '').toLowerCase().includes(q) || String(p?.snippet ?? '').toLowerCase().includes(q),
  );
}

export const VIEW_MODES = ['gallery', 'list'];
const KEY = 'velln.nb.';

// The stored view mode of a notebook, "gallery" when none is stored, the value is not a mode,
// or the storage cannot be read.
export function readViewMode(storage, id) {
  try {
    const v = storage?.getItem(KEY + id);
    return VIEW_MODES.includes(v) ? v : 'gallery';
  } catch {
    return 'gallery';
  }
}

// Stores the view mode; a storage that refuses (full, switched off) is ignored.
export function writeViewMode(storage, id, mode) {
  if (!VIEW_MODES.includes(mode)) return;
  try {
    storage?.setItem(KEY + id, mode);
  } catch {
    // The choice only lasts for this screen then.
  }
}

// The local storage of the page, or null where there is none (node, a locked-down view).
export function localStore() {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}
