// Cards reached and moved with the keyboard: which card an arrow key goes to on a board or in a
// gallery, and where a card moved with Ctrl+Shift and an arrow lands. Pure, so node tests it.

// The keys that go from card to card.
export const CARD_KEYS = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End'];

// The card the focus goes to from card `id` for `key`, on a board whose columns are `cols` (each
// the ids of its cards in the shown order); null when the focus stays. Left and Right skip empty
// columns and keep the card's place in the column as far as the other column reaches.
export function boardStep(cols, id, key) {
  const c = cols.findIndex((ids) => ids.includes(id));
  if (c < 0) return null;
  const ids = cols[c];
  const i = ids.indexOf(id);
  const pick = (j) => (j >= 0 && j < ids.length && j !== i ? ids[j] : null);
  switch (key) {
    case 'ArrowUp':
      return pick(i - 1);
    case 'ArrowDown':
      return pick(i + 1);
    case 'Home':
      return pick(0);
    case 'End':
      return pick(ids.length - 1);
    case 'ArrowLeft':
    case 'ArrowRight': {
      const d = key === 'ArrowLeft' ? -1 : 1;
      for (let n = c + d; n >= 0 && n < cols.length; n += d) {
        if (cols[n].length) return cols[n][Math.min(i, cols[n].length - 1)];
      }
      return null;
    }
    default:
      return null;
  }
}

// Where Ctrl+Shift and `key` take card `id`: the index of the column and the card it is dropped
// on (the one it goes before; null: after the column's last), exactly as a drop there would be
// handled; null when it cannot go that way. Up and Down reorder within the column, which a sorted
// view (`sorted`) does not allow; Left and Right go to the next column, empty or not, at the same
// place.
export function boardMove(cols, id, key, sorted = false) {
  const c = cols.findIndex((ids) => ids.includes(id));
  if (c < 0) return null;
  const ids = cols[c];
  const i = ids.indexOf(id);
  switch (key) {
    case 'ArrowUp':
      return !sorted && i > 0 ? { col: c, target: ids[i - 1] } : null;
    case 'ArrowDown':
      return !sorted && i < ids.length - 1 ? { col: c, target: ids[i + 2] ?? null } : null;
    case 'ArrowLeft':
    case 'ArrowRight': {
      const n = c + (key === 'ArrowLeft' ? -1 : 1);
      if (n < 0 || n >= cols.length) return null;
      return { col: n, target: cols[n][i] ?? null };
    }
    default:
      return null;
  }
}

// The index the focus goes to from card `i` of `count` laid out `perLine` to a line, for `key`;
// -1 when it stays. Down from a line above a shorter last line goes to the last card.
export function gridStep(count, i, perLine, key) {
  const n = Math.max(1, Math.floor(perLine) || 1);
  if (i < 0 || i >= count) return -1;
  let j = -1;
  switch (key) {
    case 'ArrowLeft':
      j = i - 1;
      break;
    case 'ArrowRight':
      j = i + 1;
      break;
    case 'ArrowUp':
      j = i - n;
      break;
    case 'ArrowDown':
      j = i + n < count ? i + n : Math.floor(i / n) < Math.floor((count - 1) / n) ? count - 1 : -1;
      break;
    case 'Home':
      j = 0;
      break;
    case 'End':
      j = count - 1;
      break;
  }
  return j >= 0 && j < count && j !== i ? j : -1;
}
