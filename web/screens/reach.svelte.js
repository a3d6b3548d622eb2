// How many rows of a long list are in the document: the first screenful at once, then one
// batch after every painted frame until the whole list is there. Creating a thousand rows in
// one go kept the Trash blank for half a second; a screenful paints in one frame.
import { LIST_FIRST, LIST_STEP, nextReach } from '../lib/screens.js';

// Runs `fn` once the next frame is painted, not before it: a step taken in the frame callback
// would be drawn in the very frame the first rows should show in alone. Returns the cancel.
export function afterPaint(fn) {
  let timer = 0;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(fn, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

// `total` reads the list's current length (a reactive read); `step` rows, or `step(reach)` for
// a function, are added after each painted frame. Call while a component starts.
export function listReach(total, first = LIST_FIRST, step = LIST_STEP) {
  let reach = $state(first);
  $effect(() => {
    const n = total();
    // An emptied list (another version chosen) starts over with its first screenful.
    if (n === 0) {
      if (reach !== first) reach = first;
      return;
    }
    const next = nextReach(reach, n, typeof step === 'function' ? step(reach) : step);
    if (next === null) return;
    return afterPaint(() => (reach = next));
  });
  return {
    get reach() {
      return reach;
    },
  };
}
