// Row windows for the database views: only the items near the scroller's visible part are
// drawn, the rest stand as spacers of their measured (or estimated) height.
import { onMount, tick } from 'svelte';
import { blockWindow } from '../editor/block-window.js';

// The element that scrolls the database up and down: the nearest one outside it, as the
// database's own boxes scroll only sideways (and `overflow-x: auto` alone makes a box count as
// scrolling on both axes, so a table wider than the page was taken for the scroller and drew
// every row).
export function scrollerOf(el) {
  for (let n = (el?.closest('.db') ?? el)?.parentElement; n; n = n.parentElement) {
    const o = getComputedStyle(n).overflowY;
    if (o === 'auto' || o === 'scroll') return n;
  }
  return document.scrollingElement;
}

// The visible span of the scroller over the element `body()`, and the measured heights of the
// items drawn (by key). `parts` reads them, so a view's drawn list follows its items, the
// scrolling and the measuring alike.
export class RowWindow {
  top = $state(0);
  height = $state(0);
  rev = $state(0);
  heights = new Map();
  #frame = 0;

  // The first drawing holds only what is in view, so a view opens as fast as its visible rows
  // mount; the margin beyond each edge follows once that has been painted.
  margin = $state(0);

  constructor(body, est, margin = 800) {
    this.body = body;
    this.est = est;
    this.fullMargin = margin;
  }

  // Off: nothing of the list is drawn but its pins, spacers stand for the rest (a board column
  // scrolled out of sight sideways).
  shown = $state(true);

  parts(count, keyOf, pins = []) {
    void this.rev;
    if (!this.shown) {
      const out = [];
      let from = 0;
      const gapTo = (to) => {
        let gap = 0;
        for (let i = from; i < to; i++) gap += this.heights.get(keyOf(i)) ?? this.est;
        if (to > from) out.push({ gap, from, to });
      };
      for (const p of [...new Set(pins)].filter((p) => Number.isInteger(p) && p >= 0 && p < count).sort((a, b) => a - b)) {
        gapTo(p);
        out.push({ at: p });
        from = p + 1;
      }
      gapTo(count);
      return out;
    }
    return blockWindow(count, (i) => this.heights.get(keyOf(i)), this.est, this.top, this.height || 800, pins, this.margin);
  }

  #update = () => {
    this.#frame = 0;
    const b = this.body();
    if (!b) return;
    const scroller = this.scroller ?? scrollerOf(b);
    const sr = scroller === document.scrollingElement ? { top: 0 } : scroller.getBoundingClientRect();
    const top = Math.max(0, sr.top - b.getBoundingClientRect().top);
    const height = scroller.clientHeight || window.innerHeight;
    // Small moves inside the drawn margin need no new list.
    if (Math.abs(top - this.top) >= 40 || height !== this.height) {
      this.top = top;
      this.height = height;
    }
  };

  schedule = () => {
    if (!this.#frame) this.#frame = requestAnimationFrame(this.#update);
  };

  measure(root) {
    let changed = false;
    for (const el of root?.querySelectorAll('[data-wk]') ?? []) {
      const k = el.getAttribute('data-wk');
      const h = el.offsetHeight;
      if (h && this.heights.get(k) !== h) {
        this.heights.set(k, h);
        changed = true;
      }
    }
    if (changed) this.rev += 1;
  }

  start() {
    this.scroller = scrollerOf(this.body());
    const target = this.scroller === document.scrollingElement ? window : this.scroller;
    target.addEventListener('scroll', this.schedule, { passive: true });
    window.addEventListener('resize', this.schedule);
    this.#update();
    let grow = requestAnimationFrame(() => {
      grow = requestAnimationFrame(() => {
        grow = 0;
        this.margin = this.fullMargin;
      });
    });
    return () => {
      if (grow) cancelAnimationFrame(grow);
      target.removeEventListener('scroll', this.schedule);
      window.removeEventListener('resize', this.schedule);
      if (this.#frame) cancelAnimationFrame(this.#frame);
    };
  }
}

// For a component while it lives: the parts of `items()` (each with its `key`) to draw in a
// window over the scroller of `body()`, drawn items marked `data-wk` measured after each change.
// `pins()` are indices drawn wherever they are.
export function windowed(body, est, items, pins = () => [], margin = 800) {
  const rw = new RowWindow(body, est, margin);
  onMount(() => rw.start());
  const drawn = $derived.by(() => {
    const list = items();
    return rw.parts(list.length, (i) => list[i].key, pins());
  });
  $effect(() => {
    void drawn;
    tick().then(() => rw.measure(body()));
  });
  return {
    get parts() {
      return drawn;
    },
    set shown(on) {
      rw.shown = on;
    },
  };
}

// Gives the focus to a drawn item and scrolls it into view no further than needed.
export function focusItem(el) {
  if (!el) return;
  el.focus({ preventScroll: true });
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}
