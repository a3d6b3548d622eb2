// Pure parts of the overlays: placing menus and submenus, moving a menu's highlight, the toast
// queue with its timers, and the confirmation of a dialog.

export const MENU_MIN_WIDTH = 236;
export const TOAST_KEEP = 4;

function clamp(v, lo, hi) {
  // A menu taller or wider than the window sticks to the top or left edge.
  return Math.max(lo, Math.min(v, hi));
}

// The menu's top-left corner for the point asked for, keeping its far edges 8 px inside the
// window and its near edges at least 4 px.
export function placeMenu(x, y, w, h, winW, winH) {
  return { x: clamp(x, 4, winW - w - 8), y: clamp(y, 4, winH - h - 8) };
}

// A submenu opens at the item's right edge - 4 and its top - 6; when it would end less than
// 8 px from the window's right edge it opens on the left of the menu instead.
export function placeSubmenu(item, subW, subH, menuW, winW, winH) {
  let x = item.right - 4;
  if (x + subW > winW - 8) x = x - subW - menuW + 8;
  return { x, y: clamp(item.top - 6, 4, winH - subH - 8) };
}

export function selectable(item) {
  return !!item && !item.sep && item.heading == null && !item.disabled;
}

// Whether choosing the item runs it (submenus open by hovering instead).
export function choosable(item) {
  return selectable(item) && !(item.sub && item.sub.length);
}

// The next highlighted index from `cur` (-1: none) in direction `dir` (+1 or -1), wrapping
// around and trying at most as many steps as there are items; -1 when nothing is selectable.
export function moveHighlight(items, cur, dir) {
  const n = items.length;
  let i = cur >= 0 && cur < n ? cur : dir > 0 ? -1 : n;
  for (let step = 0; step < n; step++) {
    i = (((i + dir) % n) + n) % n;
    if (selectable(items[i])) return i;
  }
  return cur >= 0 && cur < n && selectable(items[cur]) ? cur : -1;
}

// The toast queue over a store of the visible list (`get`, `set`). Ids count from 1 for the
// life of the queue; at most four stay visible, older ones go at once; a timer removes a toast
// after its lifetime unless it is 0 (or null), and finds nothing to do when it went before.
export function makeToaster(store) {
  let counter = 0;
  function dismiss(id) {
    const list = store.get();
    if (list.some((t) => t.id === id)) store.set(list.filter((t) => t.id !== id));
  }
  function toast(text, kind = 'ok', action = null, ms = 5000, sub = null) {
    const record = { id: ++counter, text: String(text ?? ''), kind, action: action ?? null, ms: ms ?? 0, sub: sub ?? null };
    store.set([...store.get().slice(-(TOAST_KEEP - 1)), record]);
    if (record.ms) setTimeout(() => dismiss(record.id), record.ms);
    return record.id;
  }
  return { toast, dismiss };
}

// Confirms a "confirm" or "prompt" dialog: awaits its `run` (with the entered text for a
// prompt); on success closes it when it is still the open dialog, so a dialog that `run`
// opened in its place stays; on failure reports and leaves it open. Answers whether it
// succeeded. `busy` is told when the work starts and ends.
export async function confirmDialog(record, input, { current, close, fail, busy = () => {} }) {
  busy(true);
  try {
    await (record.k === 'prompt' ? record.run?.(input) : record.run?.());
    if (current() === record) close();
    return true;
  } catch (err) {
    fail(err);
    return false;
  } finally {
    busy(false);
  }
}

// A popover's top-left corner: 8 px inside the window's left and right edges; below the point
// unless it would pass the bottom, then raised to end 8 px above it (never above the top).
export function placePopover(x, y, w, h, winW, winH) {
  const left = Math.max(8, Math.min(x, winW - w - 8));
  const top = y + h > winH - 8 ? Math.max(8, winH - h - 8) : y;
  return { x: left, y: top };
}
