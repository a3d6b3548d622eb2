// The page's one road for database changes, and the people a database's cells can name.
import { ac } from '../app/bridge.js';
import { app } from '../app/state.svelte.js';
import { msg } from '../i18n/locale.svelte.js';

export function dbOp(record) {
  return ac('db_op', { op: record });
}

// The current user, then the other members of the database's space (a failing `members` adds
// nobody). Any other failure gives the empty list.
export async function loadPeople(dbId) {
  try {
    const s = await ac('summary', { id: dbId });
    const acct = app.accounts.find((a) => a.id === app.acct);
    const me = acct?.userId ?? acct?.user ?? '';
    const list = [{ id: me, name: acct?.name || msg('team_you') }];
    const space = s?.page?.spaceId ?? s?.spaceId;
    if (space) {
      try {
        const m = await ac('members', { space });
        for (const x of m?.members ?? []) {
          if (x.userId === me) continue;
          list.push({ id: x.userId, name: x.person?.name || String(x.userId).slice(0, 6) });
        }
      } catch {
        /* members unknown: nobody added */
      }
    }
    return list;
  } catch {
    return [];
  }
}

export const peopleMap = (list) => Object.fromEntries((list ?? []).map((p) => [p.id, p.name]));

// The texts a cell needs from the interface language.
import { localeState, dayLabel, dateTimeText } from '../i18n/locale.svelte.js';
export const cellEnv = () => ({ lang: localeState.lang, msg, dayLabel, dateTimeText });
