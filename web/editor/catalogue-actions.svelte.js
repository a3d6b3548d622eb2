// What the insert menu's choices do: the catalogue entries' actions and the inline objects of
// the "@" and "[[" menus (people, dates, pages, a new page).
import { app } from '../app/state.svelte.js';
import { ac } from '../app/bridge.js';
import { fail, toast } from '../app/overlays.svelte.js';
import { openPage, refreshSidebar } from '../app/nav.svelte.js';
import { acctView } from '../app/accounts.js';
import { pageToMail, pageToCalendar } from '../app/siblings.svelte.js';
import { appInfo, userNames } from '../lib/siblings.js';
import { msg } from '../i18n/locale.svelte.js';
import { page, blk, setFocus, parentOf, lookupPage } from './store.svelte.js';
import {
  menu,
  closeMenu,
  eatTrigger,
  insertEmbed,
  insertAfter,
  isText,
  replaceOrInsert,
  turnInto,
  busyRun,
  typeText,
  openTextMenu,
  editEquation,
  firstCellKey,
  insertPaths,
  pickOpen,
} from './actions.svelte.js';
import { startRecording } from './recorder.svelte.js';
import { plainText, richLen } from '../lib/richtext.js';
import { dayOf } from '../lib/insert-menu.js';

// Set by "Link to page": the next page chosen becomes a page-link block, not a mention.
export const linkPage = $state({ on: false });

const dateEmbed = (day) => ({ m: 'date', start: day, end: null, time: null, tz: null, remind: null });

// A menu item was chosen: the trigger and query go, the menu closes, the item acts.
export async function chooseItem(item) {
  const key = menu.key;
  const kind = menu.kind;
  const query = menu.query;
  const p = eatTrigger();
  closeMenu();
  try {
    if (item.k === 'slash') await runEntry(item.it, key);
    else if (item.k === 'person') {
      // The menu knows the name already: the mention shows it at once.
      if (!page.users[item.id]) page.users = { ...page.users, [item.id]: item.name };
      insertEmbed(key, p, { m: 'user', id: item.id });
    }
    else if (item.k === 'date') insertEmbed(key, p, dateEmbed(item.day));
    else if (item.k === 'page') await placePage(key, p, kind, item.p.id);
    else if (item.k === 'newpage') {
      const id = await ac('create_page', { parent: { t: 'page', id: page.id }, title: String(query).trim(), after: null, icon: null, blocks: null });
      await placePage(key, p, kind, id);
      refreshSidebar();
    }
  } catch (error) {
    fail(error);
  } finally {
    if (item.k === 'page' || item.k === 'newpage') linkPage.on = false;
  }
}

async function placePage(key, p, kind, id) {
  if (kind === 'link' && linkPage.on) {
    await busyRun(async () => {
      const nid = await replaceOrInsert(key, { t: 'page_link', a: { page: id } });
      if (nid) afterBlock(nid);
    });
  } else {
    insertEmbed(key, p, { m: 'page', id });
    lookupPage(id);
  }
}

// The caret after an inserted block: the next text block when there is one.
function afterBlock(id) {
  const sibs = parentOf(page.view, id) ? (blk(parentOf(page.view, id))?.k ?? []) : (page.view?.roots ?? []);
  const next = sibs[sibs.indexOf(id) + 1];
  if (next && isText(blk(next))) setFocus(next, 0);
}

function caretIn(key) {
  const f = page.focus;
  return f && f.b === key ? Math.min(f.at, f.to ?? f.at) : richLen(blk(key)?.text);
}

async function createDb(inline) {
  const db = await ac('db_op', {
    op: { op: 'create', parent: { t: 'page', id: page.id }, title: '', inline, titleProp: msg('dbi_default_title_prop'), viewName: msg('dbi_default_view') },
  });
  await ac('db_op', { op: { op: 'addProp', db, name: msg('dbi_default_tags'), type: 'multi_select' } });
  for (let i = 0; i < 3; i++) await ac('db_op', { op: { op: 'addRow', db, title: '' } });
  return db;
}

export async function runEntry(entry, key) {
  const act = entry.act;
  const b = blk(key);
  switch (act.k) {
    case 'text':
      await busyRun(async () => {
        if (isText(b)) {
          const f = page.focus;
          await turnInto(key, act.t, act.a);
          if (f && f.b === key) setFocus(key, f.at, f.to);
        } else {
          const ids = await insertAfter(key, [{ t: act.t, text: [], ...(act.a ? { a: act.a } : {}) }]);
          if (ids[0]) setFocus(ids[0], 0);
        }
      });
      return;
    case 'insert':
      await busyRun(async () => {
        const id = await replaceOrInsert(key, act.spec);
        if (!id) return;
        const t = act.spec.t;
        if (t === 'equation') editEquation.id = id;
        if (t === 'divider' || t === 'columns' || t === 'table') {
          const ids = await insertAfter(id, [{ t: 'p', text: [] }]);
          if (t === 'divider' && ids[0]) setFocus(ids[0], 0);
        }
        // Typing goes on in the new table's first cell.
        const cell = t === 'table' ? firstCellKey(id) : null;
        if (cell) setFocus(cell, 0);
      });
      return;
    case 'subpage': {
      const id = await ac('create_page', { parent: { t: 'page', id: page.id }, title: '', after: null, icon: null, blocks: null });
      await busyRun(() => replaceOrInsert(key, { t: 'child_page', a: { page: id } }));
      refreshSidebar();
      openPage(id);
      return;
    }
    case 'linkpage': {
      linkPage.on = true;
      const at = caretIn(key);
      typeText(key, at, at, '[[');
      openTextMenu('link', key, at);
      return;
    }
    case 'mention': {
      const at = caretIn(key);
      typeText(key, at, at, '@');
      // Typing "@" after a letter opens nothing by itself; this entry always does.
      if (menu.kind !== 'mention') openTextMenu('mention', key, at);
      return;
    }
    case 'today': {
      const at = caretIn(key);
      insertEmbed(key, at, dateEmbed(dayOf(new Date())));
      return;
    }
    case 'ieq': {
      const at = caretIn(key);
      app.dialog = {
        k: 'prompt',
        title: msg('blk_t_inline_equation'),
        label: 'TeX',
        value: '',
        ok: msg('bed_apply'),
        run: (answer) => {
          const tex = String(answer ?? '').trim();
          if (tex) insertEmbed(key, at, { m: 'eq', tex });
        },
      };
      return;
    }
    case 'image':
    case 'audiofile':
    case 'file': {
      const req =
        act.k === 'image'
          ? { purpose: 'picture', multiple: true, title: msg('nd_pick_title_images'), filterName: msg('blk_t_image'), extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'avif', 'heic'] }
          : act.k === 'audiofile'
            ? { purpose: 'attach', multiple: true, title: msg('aud_t_audio'), filterName: msg('aud_t_audio'), extensions: ['ogg', 'opus', 'mp3', 'm4a', 'aac', 'wav', 'flac', 'webm'] }
            : { purpose: 'attach', multiple: true, title: msg('blk_file_add') };
      const paths = await pickOpen(req);
      if (paths.length) await insertPaths(key, paths);
      return;
    }
    case 'voice':
      await startRecording(key);
      return;
    case 'dbInline': {
      const db = await createDb(true);
      await busyRun(() => replaceOrInsert(key, { t: 'child_db', a: { db } }));
      return;
    }
    case 'dbPage': {
      const db = await createDb(false);
      await busyRun(() => replaceOrInsert(key, { t: 'child_page', a: { page: db } }));
      refreshSidebar();
      openPage(db);
      return;
    }
    case 'app': {
      const account = acctView();
      if (act.app === 'mail') {
        await pageToMail(app.acct, page.id, userNames(page.users, account), msg('n10_someone'));
      } else {
        const title = plainText(page.view?.title ?? []) || msg('untitled');
        const desc = b && Array.isArray(b.text) && !(b.t === 'p' && richLen(b.text) === 0) ? plainText(b.text.filter((s) => !('e' in s))) : '';
        await pageToCalendar(app.acct, page.id, title, desc);
      }
      toast(msg('n10_sent_to_app', appInfo(act.app)?.name || 'Vell'));
      return;
    }
  }
}
