import test from 'node:test';
import assert from 'node:assert/strict';
import {
  searchText, scopeHits, nextScope, moveHot, highlightTerms, highlightWords,
  switcherCommands, switcherItems, groupHeader, perfLine, excerptParts, pendingHold,
  highlightPieces, piecesHtml, switcherGroups, PAGE_ROW_ICONS,
} from '../lib/switcher.js';
import { escapeHtml } from '../lib/i18n.js';

test('highlighting marks words, never operators, single letters or the inside of entities', () => {
  const cases = [
    ['Plan de viaje', 'viaje', 'Plan de <mark>viaje</mark>'],
    ['Plan de Viaje', 'VIAJE', 'Plan de <mark>Viaje</mark>'],
    ['in the tag', 'in:x tag:y a', 'in the tag'],
    ['a b c', 'a b', 'a b c'],
    ['Tom & Jerry', 'amp', 'Tom &amp; Jerry'],
    ['a < b "q"', 'lt quot', 'a &lt; b &quot;q&quot;'],
    ['x <b>y</b>', 'b>', 'x &lt;<mark>b&gt;</mark>y&lt;/<mark>b&gt;</mark>'],
    ['cost (1+2)', '(1+2)', 'cost <mark>(1+2)</mark>'],
    ['a-b a.b', 'a-b', '<mark>a-b</mark> a.b'],
    ['', 'word', ''],
    [null, 'word', ''],
  ];
  for (const [text, query, want] of cases) assert.equal(highlightTerms(text, query), want, `${text} / ${query}`);
  assert.deepEqual(highlightWords('  viaje in:"X" a tag:b  ok '), ['viaje', 'ok']);
});

test('the text sent for scopes and notebooks', () => {
  assert.equal(searchText('word', 'all', null), 'word');
  assert.equal(searchText('word', 'voice', null), 'word has:audio');
  assert.equal(searchText('word', 'pages', { id: 'n', title: 'Title' }), 'word in:"Title"');
  assert.equal(searchText('word', 'voice', { id: 'n', title: 'Title' }), 'word in:"Title" has:audio');
  assert.equal(searchText('w', 'all', { id: 'n', title: 'My "best" notes' }), 'w in:"My best notes"');
});

test('scopes keep title or body matches; Tab wraps; the highlight stays inside the list', () => {
  const hits = [
    { page: { id: 'a', title: 'Viaje a Roma' } },
    { page: { id: 'b', title: 'Notas' }, snippet: 'un viaje' },
    null,
  ];
  assert.deepEqual(scopeHits(hits, 'VIAJE', 'pages').map((h) => h.page.id), ['a']);
  assert.deepEqual(scopeHits(hits, 'viaje', 'content').map((h) => h.page.id), ['b']);
  assert.deepEqual(scopeHits(hits, 'viaje', 'voice').map((h) => h.page.id), ['a', 'b']);
  assert.deepEqual(scopeHits(null, 'x', 'all'), []);
  assert.deepEqual(['all', 'pages', 'content', 'voice'].map((s) => nextScope(s)), ['pages', 'content', 'voice', 'all']);
  assert.equal(nextScope('all', true), 'voice');
  assert.deepEqual([moveHot(0, 3, -1), moveHot(2, 3, 1), moveHot(1, 3, 1), moveHot(0, 0, 1)], [0, 2, 2, 0]);
});

const label = (c) => ({ nd_new_notebook: 'New notebook', settings: 'Settings', ntc_title: 'Inbox', tree_trash: 'Trash' })[c.label] ?? c.label;

test('commands follow the route, the sibling apps and the theme', () => {
  const off = switcherCommands({ pageRoute: false, offers: { calendar: true, mail: true, talk: true }, dark: false, q: '' });
  assert.deepEqual(off.map((c) => c.id), ['new', 'nb', 'theme', 'settings', 'suggest', 'inbox', 'trash', 'import']);
  assert.equal(off[0].label, 'tree_new_page');
  assert.equal(off[2].label, 'nd_k_dark');
  const on = switcherCommands({ pageRoute: true, parentTitle: '', offers: { calendar: true, mail: false, talk: true }, dark: true, q: 'x' });
  assert.deepEqual(on.map((c) => c.id), ['new', 'cal', 'talk', 'nb', 'theme', 'settings', 'suggest', 'inbox', 'trash', 'import', 'create']);
  assert.deepEqual([on[0].label, on[0].args], ['n10_k_new_in', [null]]);
  assert.equal(on[4].label, 'nd_k_light');
  assert.deepEqual(on.at(-1).args, ['x']);
});

test('results: recents and actions without a query; title, body, create, then matching commands', () => {
  const commands = switcherCommands({ pageRoute: true, offers: { calendar: true }, dark: false, q: 'no' });
  const empty = switcherItems({ q: '', hits: [], recents: [{ id: 'r1' }], commands, label });
  assert.deepEqual(empty.map((i) => i.kind + ':' + (i.page?.id ?? i.cmd.id)).slice(0, 3), ['page:r1', 'cmd:new', 'cmd:cal']);
  assert.ok(!empty.some((i) => i.cmd?.id === 'create'));
  assert.equal(groupHeader(empty, 0), 'nd_k_recent');
  assert.equal(groupHeader(empty, 1), 'n10_k_actions');
  assert.equal(groupHeader(empty, 2), null);

  const hits = [
    { page: { id: 'b1', title: 'Cosas' }, snippet: 'no sé', path: ['A', 'B'] },
    { page: { id: 't1', title: 'Notas' }, snippet: '' },
    { page: { id: 'b2', title: 'Otro' }, snippet: 'no' },
  ];
  const items = switcherItems({ q: 'no', hits, recents: [], commands, label });
  assert.deepEqual(
    items.map((i) => i.page?.id ?? i.cmd.id),
    ['t1', 'b1', 'b2', 'create', 'cal', 'nb'],
  );
  assert.equal(items[1].path, 'A / B');
  assert.deepEqual([0, 1, 2, 3].map((i) => groupHeader(items, i)), ['n10_k_pages', 'n10_k_in_content', null, 'n10_k_actions']);
  // Only body matches under the pages scope: no page rows, but create and the commands stay.
  const pagesOnly = switcherItems({ q: 'no', hits: scopeHits([hits[0]], 'no', 'pages'), recents: [], commands, label });
  assert.deepEqual(pagesOnly.map((i) => i.cmd?.id), ['create', 'cal', 'nb']);
  assert.equal(perfLine('no in:"X"', 3, 12), 'PERF search "no in:"X"" 3 hits 12 ms');
});

test('highlightTerms: queries that take turns each mark their own words', () => {
  const text = 'Harina & sal, azúcar';
  const rounds = [
    ['harina', '<mark>Harina</mark> &amp; sal, azúcar'],
    ['sal', 'Harina &amp; <mark>sal</mark>, azúcar'],
    ['harina', '<mark>Harina</mark> &amp; sal, azúcar'],
    ['a', 'Harina &amp; sal, azúcar'],
    ['AZÚCAR sal', 'Harina &amp; <mark>sal</mark>, <mark>azúcar</mark>'],
    ['', 'Harina &amp; sal, azúcar'],
  ];
  for (let i = 0; i < 2; i++) {
    for (const [query, want] of rounds) assert.equal(highlightTerms(text, query), want, query);
  }
});

test('a body hit\'s excerpt: the title piece dropped and no "…" where nothing was cut', () => {
  const long = 'x'.repeat(150) + ' plan de viaje ' + 'y'.repeat(200);
  const at = long.indexOf('plan') - 40;
  const cut = (t) => Array.from(t).slice(0, 160).join('');
  const cases = [
    // name, title, excerpt as the back end cuts it, the page's text start, want
    ['first words', 'Notas', 'Notas plan de viaje', 'plan de viaje', { text: 'plan de viaje', lead: false, tail: false }],
    ['untitled', '', ' plan de viaje', 'plan de viaje', { text: 'plan de viaje', lead: false, tail: false }],
    ['window from inside the title', 'Una lista muy larga de cosas', 'larga de cosas lista de viaje', 'lista de viaje', { text: 'lista de viaje', lead: false, tail: false }],
    ['long text from the start', 'T', cut('T ' + long), long.slice(0, 160), { text: cut('T ' + long).slice(2), lead: false, tail: true }],
    ['cut in front and behind', 'T', cut(long.slice(at)), long.slice(0, 160), { text: cut(long.slice(at)), lead: true, tail: true }],
    ['cut in front, to the end', 'T', 'de viaje fin', 'otra cosa y de viaje fin', { text: 'de viaje fin', lead: true, tail: false }],
    ['a blank in front of a cut window', '', ' de viaje', 'otra cosa de viaje', { text: ' de viaje', lead: true, tail: false }],
    ['line breaks in the text', 'N', 'N uno dos', 'uno\ndos', { text: 'uno dos', lead: false, tail: false }],
    ['title only', 'Café', 'Café ', '', { text: '', lead: false, tail: false }],
    ['no snippet', 'N', undefined, undefined, { text: '', lead: true, tail: false }],
  ];
  for (const [name, title, snippet, body, want] of cases) assert.deepEqual(excerptParts(title, snippet, body), want, name);
  const [row] = switcherItems({ q: 'plan', hits: [{ page: { id: 'p', title: 'Notas', snippet: 'plan de viaje' }, snippet: 'Notas plan de viaje' }], recents: [], commands: [], label });
  assert.deepEqual(row.excerpt, { text: 'plan de viaje', lead: false, tail: false });
});

test('the list keeps its height while a changed query is awaited, and none without a query', () => {
  const cases = [
    // held, q, measured height, kept
    [0, '', 460, 0],
    [300, '', 460, 0],
    [0, 'velero', 460, 460],
    [0, 'velero', 0, 0],
    [0, 'velero', undefined, 0],
    [300, 'velero', 460, 300],
    [300, 'v', 0, 300],
  ];
  for (const [held, q, h, want] of cases) {
    let asked = 0;
    const got = pendingHold(held, q, () => (asked++, h));
    assert.equal(got, want, JSON.stringify([held, q, h]));
    // A hold already taken is not measured again.
    if (held > 0 && q) assert.equal(asked, 0);
  }
});

test('seeded typing and answers: the hold is the height when the wait began, gone with the answer', () => {
  for (let seed = 1; seed <= 200; seed++) {
    let s = seed >>> 0;
    const next = (n) => {
      s = (s * 1664525 + 1013904223) >>> 0;
      return Math.floor((s / 2 ** 32) * n);
    };
    let held = 0;
    let q = '';
    let height = 100;
    // The model: the height the list had when the current wait began, or none (a list of no
    // height holds nothing, so the next change measures again).
    let waitFrom = null;
    for (let step = 0; step < 60; step++) {
      const kind = next(4);
      if (kind === 0) {
        // The answer of the last search: its rows come in and the hold goes.
        held = 0;
        waitFrom = null;
        height = 48 * next(12);
      } else if (kind === 1) {
        q = '';
        held = pendingHold(held, q, () => height);
        waitFrom = null;
        height = 48 * next(12);
      } else {
        q = 'abc'.slice(0, 1 + next(3)) + next(10);
        if (!waitFrom) waitFrom = height;
        held = pendingHold(held, q, () => height);
        // What the list shows meanwhile changes its own height; the hold does not follow it.
        height = 48 * next(12);
      }
      const want = q && waitFrom ? waitFrom : 0;
      assert.equal(held, want, `seed ${seed} step ${step}`);
    }
  }
});

// The marking as it was written before the pieces: a regular expression of the words, each
// piece escaped around its marks. The pieces must give the same HTML for any text and query.
function markedBefore(text, query) {
  const raw = String(text ?? '');
  const words = String(query ?? '').split(/\s+/).filter((w) => w.length > 1 && !w.includes(':'));
  if (!words.length) return escapeHtml(raw);
  const pattern = new RegExp(words.map((w) => w.replace(/[.*+?^${}()|[\]\\"-]/g, '\\$&')).join('|'), 'gi');
  let out = '';
  let at = 0;
  for (const m of raw.matchAll(pattern)) {
    if (m[0].length === 0) continue;
    out += escapeHtml(raw.slice(at, m.index)) + '<mark>' + escapeHtml(m[0]) + '</mark>';
    at = m.index + m[0].length;
  }
  return out + escapeHtml(raw.slice(at));
}

test('seeded texts and queries: the pieces are the text, marks at odd places, the same HTML as before', () => {
  const alphabet = ['a', 'b', 'A', 'é', ' ', '&', '<', '"', ':', '-', '.', '(', 'amp', 'lt', 'x'];
  for (let seed = 1; seed <= 400; seed++) {
    let s = seed >>> 0;
    const next = (n) => {
      s = (s * 1664525 + 1013904223) >>> 0;
      return Math.floor((s / 2 ** 32) * n);
    };
    const word = (n) => Array.from({ length: n }, () => alphabet[next(alphabet.length)]).join('');
    const text = word(next(30));
    const query = Array.from({ length: next(4) }, () => word(1 + next(3))).join(' ');
    const pieces = highlightPieces(text, query);
    const label = JSON.stringify([text, query]);
    assert.equal(pieces.length % 2, 1, label);
    assert.equal(pieces.join(''), text, label);
    for (let i = 1; i < pieces.length; i += 2) assert.ok(pieces[i].length > 0, label);
    assert.equal(piecesHtml(pieces), markedBefore(text, query), label);
    assert.equal(highlightTerms(text, query), markedBefore(text, query), label);
  }
});

test('the drawn groups: a header where a group starts, rows in order with what each shows', () => {
  const commands = switcherCommands({ pageRoute: false, offers: {}, dark: false, q: 'no' });
  const hits = [
    { page: { id: 'b1', title: 'Cosas', updatedAt: 5 }, snippet: 'Cosas no sé', path: ['A', 'B'] },
    { page: { id: 't1', title: 'Notas', updatedAt: 6, icon: 'e:🙂' }, snippet: '' },
    { page: { id: 't2', title: '', isDb: true, updatedAt: 7 }, snippet: '', path: ['C'] },
    { page: { id: 'b2', title: 'Otro', updatedAt: 8 }, snippet: 'x'.repeat(150) + ' no ' + 'y'.repeat(20) },
    { page: { id: 'b3', title: 'Vacío', updatedAt: 9 }, snippet: '' },
  ];
  const text = {
    untitled: 'Untitled',
    age: (t, edited) => `age ${t}${edited ? ' e' : ''}`,
    edited: (t) => `edited ${t}`,
    emoji: (icon) => (icon?.startsWith('e:') ? icon.slice(2) : null),
  };
  const items = switcherItems({ q: 'no', hits, recents: [], commands, label });
  const groups = switcherGroups(items, 'no', text);
  assert.deepEqual(groups.map((g) => [g.group, g.header, g.rows.map((r) => r.index)]), [
    ['pages', 'n10_k_pages', [0]],
    ['content', 'n10_k_in_content', [1, 2, 3, 4]],
    ['actions', 'n10_k_actions', [5, 6]],
  ]);
  // Every header stands where groupHeader puts it, and the rows are the items in order.
  const flat = groups.flatMap((g) => g.rows);
  assert.deepEqual(flat.map((r) => r.item), items);
  for (const g of groups) assert.equal(g.header, groupHeader(items, g.rows[0].index));
  const byId = Object.fromEntries(flat.map((r) => [r.item.page?.id ?? r.item.cmd.id, r]));
  const cases = [
    // id, emoji, icon, title pieces, sub pieces
    ['t1', '🙂', 'document', ['', 'No', 'tas'], ['edited 6']],
    ['t2', '', 'table', ['Untitled'], ['C · age 7 e']],
    ['b1', '', 'text_align_left', ['Cosas'], ['«', 'no', ' sé»']],
    ['b2', '', 'text_align_left', ['Otro'], ['«…' + 'x'.repeat(150) + ' ', 'no', ' ' + 'y'.repeat(20) + '…»']],
    ['b3', '', 'document', ['Vacío'], ['edited 9']],
  ];
  for (const [id, emoji, icon, title, sub] of cases) {
    const row = byId[id];
    assert.deepEqual([row.kind, row.key, row.emoji, row.icon, row.title, row.sub], ['page', 'page:' + id, emoji, icon, title, sub], id);
    assert.ok(PAGE_ROW_ICONS.includes(row.icon));
  }
  assert.deepEqual([byId.create.kind, byId.create.key, byId.nb.key], ['cmd', 'cmd:create', 'cmd:nb']);
  assert.deepEqual(switcherGroups([], 'no', text), []);
});

test('a page row that shows the same at the same place is the same record in the next list', () => {
  const text = { untitled: 'U', age: (t) => 'a' + t, edited: (t) => 'e' + t, emoji: () => null };
  const hit = (id, body) => ({ page: { id, title: 'Página ' + id, updatedAt: 1 }, snippet: 'Página ' + id + ' ' + body });
  const list = (q, hits) => switcherItems({ q, hits, recents: [], commands: [], label });
  const first = switcherGroups(list('velero', [hit('a', 'velero uno'), hit('b', 'velero dos')]), 'velero', text);
  const [a, b] = first[0].rows;
  // Fresh answer objects, the same pages: the same records.
  const again = switcherGroups(list('velero', [hit('a', 'velero uno'), hit('b', 'velero dos')]), 'velero', text, first);
  assert.equal(again[0].rows[0], a);
  assert.equal(again[0].rows[1], b);
  // Another place, another excerpt, or another word marked: a new record.
  const moved = switcherGroups(list('velero', [hit('b', 'velero dos'), hit('a', 'velero uno')]), 'velero', text, again);
  assert.notEqual(moved[0].rows[0], b);
  assert.deepEqual(moved[0].rows[0].sub, b.sub);
  const changed = switcherGroups(list('velero', [hit('a', 'velero tres'), hit('b', 'velero dos')]), 'velero', text, again);
  assert.notEqual(changed[0].rows[0], a);
  assert.equal(changed[0].rows[1], b);
  const shorter = switcherGroups(list('veler', [hit('a', 'velero uno'), hit('b', 'velero dos')]), 'veler', text, again);
  assert.notEqual(shorter[0].rows[0], a);
  assert.deepEqual(shorter[0].rows[0].sub, ['«', 'veler', 'o uno»']);
});
