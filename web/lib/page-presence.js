// Presence on the open page: where this caret is (sent a little after it moves, only when the
// account syncs), and who else has the page open.
import { keyRef } from './page-ops.js';

export const PRESENCE_MS = 120;

// deps: page (the state record: `id`, `view`, `focus` read, `peers`, `users`, `lookRev`
// written), call (name, args) → promise, setTimer (fn, ms) → handle, synced () → bool.
export function makePresence({ page, call, setTimer, synced }) {
  let timer = null;

  // At most one message a PRESENCE_MS: the caret where it is when the time comes.
  function sendPresence(typing) {
    if (timer !== null) return;
    timer = setTimer(() => {
      timer = null;
      if (!page.id || !synced()) return;
      const f = page.focus;
      const selection = f ? { r: keyRef(f.b, page.view), anchor: f.at, focus: f.to ?? f.at } : null;
      call('presence', { id: page.id, selection, typing }).catch(() => {});
    }, PRESENCE_MS);
  }

  // The peers of the open page; their names join the known users.
  async function refreshPeers() {
    if (!page.id) return;
    const id = page.id;
    try {
      const list = await call('peers', { id });
      if (page.id !== id) return;
      page.peers = Array.isArray(list) ? list : [];
      let added = false;
      const users = { ...page.users };
      for (const p of page.peers) {
        if (p?.userId && p.name) {
          users[p.userId] = p.name;
          added = true;
        }
      }
      if (added) {
        page.users = users;
        page.lookRev += 1;
      }
    } catch {
      if (page.id === id) page.peers = [];
    }
  }

  return { sendPresence, refreshPeers };
}
