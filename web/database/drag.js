// Dragging rows, cards and events with pointer events: a press becomes a drag once the pointer
// has moved a few pixels, the element under the pointer is the target while it moves and at the
// release, and the click that ends a drag opens nothing. A plain click stays a click.
import { pastDragStart } from '../lib/db.js';

// A press starting a drag: `begin()` when the pointer has moved far enough, `over(el)` with the
// element under the pointer at each move, `drop(el)` with the one at the release (never without
// a begin), `end()` after a drop or an abandoned drag. A copy of the pressed element follows
// the pointer while it is dragged.
export function pointerDrag(e, { begin, over, drop, end }) {
  if (e.button !== 0) return;
  const source = e.currentTarget;
  const x0 = e.clientX;
  const y0 = e.clientY;
  let ghost = null;
  let dx = 0;
  let dy = 0;
  const under = (ev) => {
    const el = document.elementFromPoint(ev.clientX, ev.clientY);
    return el instanceof Element ? el : null;
  };
  const move = (ev) => {
    if (!ghost) {
      if (!pastDragStart(ev.clientX - x0, ev.clientY - y0)) return;
      ghost = floating(source);
      const r = source.getBoundingClientRect();
      dx = x0 - r.left;
      dy = y0 - r.top;
      document.documentElement.classList.add('row-dragging');
      window.getSelection()?.removeAllRanges();
      begin?.();
    }
    ev.preventDefault();
    ghost.style.transform = `translate(${ev.clientX - dx}px, ${ev.clientY - dy}px)`;
    over?.(under(ev));
  };
  const finish = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    window.removeEventListener('pointercancel', cancel);
    window.removeEventListener('keydown', key, true);
    ghost?.remove();
    document.documentElement.classList.remove('row-dragging');
  };
  const up = (ev) => {
    const dragging = !!ghost;
    finish();
    if (!dragging) return;
    // The click the release makes belongs to the drag.
    const swallow = (c) => {
      c.stopPropagation();
      c.preventDefault();
    };
    window.addEventListener('click', swallow, { capture: true, once: true });
    setTimeout(() => window.removeEventListener('click', swallow, { capture: true }), 0);
    drop?.(under(ev));
    end?.();
  };
  const cancel = () => {
    const dragging = !!ghost;
    finish();
    if (dragging) end?.();
  };
  const key = (k) => {
    if (k.key !== 'Escape' || !ghost) return;
    k.preventDefault();
    k.stopPropagation();
    cancel();
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
  window.addEventListener('pointercancel', cancel);
  window.addEventListener('keydown', key, true);
}

function floating(el) {
  const r = el.getBoundingClientRect();
  const g = /** @type {HTMLElement} */ (el.cloneNode(true));
  g.classList.add('drag-ghost');
  g.removeAttribute('data-row');
  g.removeAttribute('data-wk');
  g.style.width = r.width + 'px';
  g.style.height = r.height + 'px';
  (el.closest('.db') ?? document.body).appendChild(g);
  return g;
}
