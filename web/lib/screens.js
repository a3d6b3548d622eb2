// The list screens' pure logic: the home greeting, lists and phone card, the inbox texts, the
// trash filter and the text preview of a saved version.
import { firstWord } from './nav.js';

export const HOME_RECENTS = 8;
export const HOME_UPDATED = 8;
export const HOME_REMINDERS = 6;
export const TRASH_FILTER_FROM = 7;
export const TRASH_DAYS = 30;

// The home heading: the greeting of the hour with the account's first name, or "Home".
export function greeting(hour, name) {
  const first = firstWord(name ?? '');
  if (!first) return { key: 'tree_home_title', args: [] };
  const key = hour < 12 ? 'nd_good_morning' : hour < 20 ? 'nd_good_afternoon' : 'nd_good_evening';
  return { key, args: [first] };
}

// Whether the phone card shows: a synced account, not hidden, and `devices` answered a list
// that names no device but this one.
export function phoneCardShown(account, settings, devices) {
  if (!account?.configured || settings?.phoneCardHidden === true) return false;
  if (!Array.isArray(devices)) return false;
  return devices.every((d) => d?.current === true);
}

// What the home screen lists: nothing (its empty state) when there are neither visited nor
// edited pages; otherwise the visited pages, or the edited ones when none was visited.
export function homeCards(recents, updated) {
  const r = Array.isArray(recents) ? recents.filter(Boolean) : [];
  const u = Array.isArray(updated) ? updated.filter(Boolean) : [];
  if (!r.length && !u.length) return null;
  return r.length ? r : u;
}

// The actor of an inbox item: its name, its @username, else "Someone" (null here).
export function inboxActor(item) {
  const from = item?.from ?? {};
  if (from.name) return from.name;
  if (from.username) return '@' + from.username;
  return null;
}

// The message key of an inbox item's text by its payload kind.
export function inboxTextKey(item) {
  switch (item?.payload?.t) {
    case 'mention':
      return 'cmt_notif_mention';
    case 'comment':
    case 'reply':
      return 'cmt_notif_reply';
    case 'invite':
      return 'ntc_invite';
    default:
      return 'ntc_shared';
  }
}

// An invitation with a link: it has Join and Dismiss and no page to open.
export const isInvite = (item) => item?.payload?.t === 'invite' && !!item?.payload?.link;

// The page an inbox item opens ({ id, block }) or null.
export function inboxTarget(item) {
  const p = item?.payload ?? {};
  if (!p.doc || p.t === 'invite') return null;
  return { id: p.doc, block: p.block ?? undefined };
}

// The ids a "Mark all as read" sends: every unread item of the whole list.
export const unreadIds = (items) => (items ?? []).filter((i) => i && !i.read).map((i) => i.id);

// The trash filter: shown from seven pages on; it keeps titles holding the text, any case.
export const trashFilterShown = (pages) => (pages?.length ?? 0) >= TRASH_FILTER_FROM;

export function trashFiltered(pages, text) {
  const list = pages ?? [];
  const needle = String(text ?? '').toLowerCase();
  if (!needle || !trashFilterShown(list)) return list;
  return list.filter((p) => String(p?.title ?? '').toLowerCase().includes(needle));
}

// The plain text of rich text as the page views send it: a string, or segments whose text is
// `t` (embeds give nothing).
export function plainOf(text) {
  if (typeof text === 'string') return text;
  if (!Array.isArray(text)) return '';
  let out = '';
  for (const seg of text) if (seg && typeof seg.t === 'string') out += seg.t;
  return out;
}

// The lines of a version preview: depth first over the root blocks, two spaces per level, one
// line for each block with text and for each divider; children of skipped blocks still follow
// one level deeper. An explicit stack, so a deep version never reaches the call stack.
export function previewLines(view) {
  const blocks = view?.blocks ?? {};
  const out = [];
  const stack = [];
  const roots = Array.isArray(view?.roots) ? view.roots : [];
  for (let i = roots.length - 1; i >= 0; i--) stack.push([roots[i], 0]);
  const seen = new Set();
  while (stack.length) {
    const [id, depth] = stack.pop();
    const b = blocks[id];
    if (!b || seen.has(id)) continue;
    seen.add(id);
    const t = String(b.t ?? 'p');
    const text = plainOf(b.text);
    const pad = '  '.repeat(depth);
    if (t === 'divider') out.push(pad + '———');
    else if (text) {
      if (t.startsWith('h')) out.push(pad + text.toUpperCase());
      else if (t === 'ul') out.push(pad + '• ' + text);
      else if (t === 'todo') out.push(pad + (b.a?.checked ? '☑ ' : '☐ ') + text);
      else out.push(pad + text);
    }
    const kids = Array.isArray(b.k) ? b.k : [];
    for (let i = kids.length - 1; i >= 0; i--) stack.push([kids[i], depth + 1]);
  }
  return out;
}

// The first version that can be previewed and restored (one stored on this device), or null.
export const firstLocal = (versions) => (versions ?? []).find((v) => v && v.local != null) ?? null;

// Whether two version records name the same stored version: its local id and its time. A
// stored version never changes, so its preview may be asked for before the list is in.
export function sameVersion(a, b) {
  return a != null && b != null && a.local != null && a.local === b.local && a.at === b.at;
}

// The first local version last listed for each page, newest pages last, at most `most` of them:
// the history dialog asks for its preview beside the list, a round trip sooner than after it.
export function rememberFirst(memory, id, version, most = 16) {
  memory.delete(id);
  if (version?.local == null) return memory;
  memory.set(id, { local: version.local, at: version.at });
  while (memory.size > most) memory.delete(memory.keys().next().value);
  return memory;
}

// The previews last shown, one per page, newest last, at most `most` of them. A stored version
// never changes, so opening the history again shows the same version's preview at once instead
// of carrying its whole page view through the bridge again.
export function rememberPreview(memory, id, version, preview, most = 4) {
  memory.delete(id);
  if (version?.local == null || preview == null) return memory;
  memory.set(id, { version: { local: version.local, at: version.at }, preview });
  while (memory.size > most) memory.delete(memory.keys().next().value);
  return memory;
}

// The preview remembered for this page's `version`, or null when another (or none) is.
export function recallPreview(memory, id, version) {
  const kept = memory.get(id);
  return kept && sameVersion(kept.version, version) ? kept.preview : null;
}

// The last Trash list answered, for the account and the tree counter it was answered at: while
// neither has changed the screen shows it in its first frame, and asks again all the same.
export function keptTrash(kept, acct, bump) {
  return kept && kept.acct === acct && kept.bump === bump ? kept.pages : null;
}

// Whether two Trash answers list the same pages with the same fields shown: a fresh answer
// equal to the list on screen leaves its thousand rows alone.
export function sameTrashList(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (!x || !y || x.id !== y.id || x.title !== y.title || x.icon !== y.icon || x.trashedAt !== y.trashedAt) return false;
  }
  return true;
}

// Joins the space of an inbox invitation. The space's name comes from the invitation's preview,
// asked first (the join's answer names no space). A recovery phrase in the answer is shown
// before anything else: it is the one chance to keep it. Then the item leaves the inbox and the
// toast says whether the space was joined or a request went to its admins. `deps`: `teamOp(op)`,
// `inboxRead(ids, remove)`, `showPhrase(phrase)` (awaited), `toast(key, name)`, `after()`.
// A failure rejects and leaves the item where it was.
export async function joinInvite(item, deps) {
  const text = String(item?.payload?.link ?? '');
  let name = '';
  try {
    const preview = await deps.teamOp({ op: 'previewInvite', text });
    name = String(preview?.title ?? '');
  } catch {
    name = '';
  }
  const answer = (await deps.teamOp({ op: 'acceptInvite', text })) ?? {};
  if (typeof answer.recoveryPhrase === 'string' && answer.recoveryPhrase) {
    await deps.showPhrase(answer.recoveryPhrase);
  }
  await deps.inboxRead([item.id], true);
  deps.toast(answer.requested === true ? 'h2_request_sent' : 'nd_tm_joined', name);
  await deps.after();
  return answer;
}

// Long lists show their first screenful at once and the rest a batch at a time after each
// paint: the next number of rows to have in the document, or null when all are there. A list
// that shrank keeps the reach it had, so rows never disappear under the user. The first batch is
// a screenful of Trash rows (68 px) or preview lines: every row more is built, laid out and
// painted before anything shows.
export const LIST_FIRST = 24;
export const LIST_STEP = 150;
export function nextReach(reach, total, step = LIST_STEP) {
  if (!(total > reach)) return null;
  return Math.min(total, reach + Math.max(1, step));
}

// A batch that starts small and grows with the rows already in, up to `most`: the frame right
// after the first screenful stays short, and a long list still needs few frames.
export function growingStep(reach, least, most = LIST_STEP) {
  return Math.min(most, Math.max(least, reach));
}
