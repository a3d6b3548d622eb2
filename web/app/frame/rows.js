// Arrow keys between the sidebar's rows, in document order.
import { neighbourRow } from '../../lib/tree.js';

// Moves the focus for ArrowDown and ArrowUp on a row; answers whether it took the key.
export function rowKeys(event) {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return false;
  const row = event.currentTarget;
  const side = row.closest('aside');
  if (!side) return false;
  event.preventDefault();
  const rows = [...side.querySelectorAll('[data-row]')];
  neighbourRow(rows, row, event.key === 'ArrowDown' ? 1 : -1)?.focus();
  return true;
}
