import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boardStep, boardMove, gridStep } from '../database/cards.js';
import { boardDropAfter } from '../lib/db.js';

const board = [['a', 'b', 'c'], [], ['d'], ['e', 'f']];

test('boardStep: arrows within a column and across, skipping empty columns', () => {
  const cases = [
    ['a', 'ArrowDown', 'b'],
    ['c', 'ArrowDown', null],
    ['a', 'ArrowUp', null],
    ['c', 'ArrowUp', 'b'],
    ['b', 'Home', 'a'],
    ['a', 'Home', null],
    ['a', 'End', 'c'],
    ['c', 'ArrowRight', 'd'], // the empty column is skipped, the place clamped to its one card
    ['d', 'ArrowLeft', 'a'],
    ['d', 'ArrowRight', 'e'],
    ['f', 'ArrowLeft', 'd'],
    ['b', 'ArrowLeft', null],
    ['f', 'ArrowRight', null],
    ['a', 'Enter', null],
    ['zz', 'ArrowDown', null],
  ];
  for (const [from, key, want] of cases) assert.equal(boardStep(board, from, key), want, `${from} ${key}`);
});

// The column `to` after the dragged card is set into it and placed as a drop on `target` places it.
function dropped(cols, id, { col, target }) {
  const rows = cols[col].filter((x) => x !== id);
  const after = boardDropAfter(cols[col], id, target);
  if (after === undefined) return cols[col].includes(id) ? cols[col] : [...rows, id];
  const at = after === null ? 0 : rows.indexOf(after) + 1;
  return [...rows.slice(0, at), id, ...rows.slice(at)];
}

test('boardMove: a card moved with the keys lands where the same drop puts it', () => {
  const cases = [
    ['b', 'ArrowUp', 0, ['b', 'a', 'c']],
    ['b', 'ArrowDown', 0, ['a', 'c', 'b']],
    ['a', 'ArrowDown', 0, ['b', 'a', 'c']],
    ['b', 'ArrowRight', 1, ['b']], // into the empty column
    ['d', 'ArrowRight', 3, ['d', 'e', 'f']], // at its own place, the first
    ['f', 'ArrowLeft', 2, ['d', 'f']], // past the other column's end: last
    ['b', 'ArrowLeft', null, null],
    ['a', 'ArrowUp', null, null],
    ['c', 'ArrowDown', null, null],
    ['f', 'ArrowRight', null, null],
  ];
  for (const [id, key, col, want] of cases) {
    const m = boardMove(board, id, key);
    if (col === null) {
      assert.equal(m, null, `${id} ${key}`);
      continue;
    }
    assert.equal(m.col, col, `${id} ${key}`);
    assert.deepEqual(dropped(board, id, m), want, `${id} ${key}`);
  }
});

test('boardMove under a sort: only to other columns', () => {
  assert.equal(boardMove(board, 'b', 'ArrowUp', true), null);
  assert.equal(boardMove(board, 'b', 'ArrowDown', true), null);
  assert.deepEqual(boardMove(board, 'b', 'ArrowRight', true), { col: 1, target: null });
});

test('gridStep over 7 cards, 3 to a line', () => {
  const cases = [
    [0, 'ArrowRight', 1],
    [2, 'ArrowRight', 3], // on to the next line
    [6, 'ArrowRight', -1],
    [3, 'ArrowLeft', 2],
    [0, 'ArrowLeft', -1],
    [1, 'ArrowDown', 4],
    [5, 'ArrowDown', 6], // the last line is shorter: its last card
    [6, 'ArrowDown', -1],
    [4, 'ArrowUp', 1],
    [1, 'ArrowUp', -1],
    [4, 'Home', 0],
    [4, 'End', 6],
    [6, 'End', -1],
    [4, 'Enter', -1],
    [9, 'ArrowLeft', -1],
  ];
  for (const [i, key, want] of cases) assert.equal(gridStep(7, i, 3, key), want, `${i} ${key}`);
  assert.equal(gridStep(3, 0, 0, 'ArrowDown'), 1); // no width measured yet: one to a line
});
