// The drawings the icons read: the first load's own (the icons its modules name) at once, the
// whole table once its chunk has come. An icon the first table lacks draws when the whole one
// arrives; the start waits for it before the window shows if one was asked for by then.
import first from 'virtual:vell-icons-first';
import { ICON_NAMES } from './names.js';

const known = new Set(ICON_NAMES);

class Later {
  table = $state.raw(null);
}
const later = new Later();
let loading = null;
let missed = false;

// Fetches the whole table once; a failed fetch is tried again on the next call.
export function loadAllIcons() {
  loading ??= import('./icon-table.js').then(
    (m) => {
      later.table = m.default;
    },
    (error) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

// The path data of an icon, or null: for a name of the set that has not come yet (its drawing
// then follows, as the whole table is read reactively), and for an unknown name.
export function iconPaths(name) {
  if (Object.hasOwn(first, name)) return first[name];
  const all = later.table;
  if (all !== null) return Object.hasOwn(all, name) ? all[name] : null;
  if (known.has(name)) {
    missed = true;
    loadAllIcons().catch((error) => console.warn(error));
  }
  return null;
}

// Null when every icon asked for so far has its drawing; else a promise that settles once the
// whole table has come (or failed to).
export function iconsPending() {
  if (!missed || later.table !== null) return null;
  return loadAllIcons().catch(() => {});
}
