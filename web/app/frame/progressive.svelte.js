// Long child lists of the tree, drawn a step at a time: the rows past the first step follow as
// the end of the list scrolls near the sidebar's view, so expanding a notebook of ten thousand
// pages costs the rows on screen, not the whole list.
import { app } from '../state.svelte.js';
import { shownCount, TREE_STEP } from '../../lib/tree.js';

// The rows of the list `list()` to draw now. The open page is always among them, so a revealed
// page deep in a long list has its row.
export function progressiveRows(list) {
  let limit = $state(TREE_STEP);
  const current = $derived(app.route.k === 'page' ? app.route.id : null);
  const rows = $derived.by(() => {
    const items = list() ?? [];
    const n = shownCount(items, limit, current);
    return n === items.length ? items : items.slice(0, n);
  });
  return {
    get rows() {
      return rows;
    },
    get more() {
      return (list()?.length ?? 0) > rows.length;
    },
    grow() {
      limit = Math.max(limit, rows.length) + TREE_STEP;
    },
  };
}

// On the marker after a list's drawn rows ({ count, grow }): asks for more rows whenever the
// marker comes within a few screens of the sidebar's scrolled view.
export function nearView(node, params) {
  let call = params.grow;
  const root = node.closest('.tree');
  const observer = new IntersectionObserver(
    (entries) => {
      if (entries.some((e) => e.isIntersecting)) call();
    },
    { root, rootMargin: '600px 0px' },
  );
  observer.observe(node);
  return {
    update(next) {
      call = next.grow;
      // Still in view after the rows above it were added: the observer reports no change.
      observer.unobserve(node);
      observer.observe(node);
    },
    destroy() {
      observer.disconnect();
    },
  };
}
