// Change counters: `pageBump` counts, per `ws` pages entry, how often it arrived; a screen
// keeps the values it saw and reacts when one it cares about moves.

// A copy of the counters with each entry of `pages` increased by one (twice when listed
// twice).
export function bumpPages(bump, pages) {
  const next = { ...bump };
  for (const entry of pages) next[entry] = (next[entry] ?? 0) + 1;
  return next;
}

// Remembers the counters a screen has seen. `changed(bump, key)` answers whether the key's
// counter moved since the last look (or since the watch was made) and records the new value.
export function counterWatch(bump = {}) {
  const seen = { ...bump };
  return {
    changed(current, key) {
      const value = current?.[key] ?? 0;
      if (value === (seen[key] ?? 0)) return false;
      seen[key] = value;
      return true;
    },
  };
}

// What the page screen does for the shown page after a change of the counters: `reload` when
// changes arrived from another device, `peers` when the people present changed, `att` when an
// attachment became available, `touched` for a change made here.
export function pageReactions(watch, bump, id) {
  return {
    reload: watch.changed(bump, 'remote:' + id),
    peers: watch.changed(bump, 'peers:' + id),
    att: watch.changed(bump, 'att:' + id),
    touched: watch.changed(bump, id),
  };
}
