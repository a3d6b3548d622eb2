import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  chatText, mailBody, plainInline, mentionsToText, mailPayload, chatPayload, calendarPayload,
  localStamp, railEntries, badgeText, showRail, appAccepts, appInfo, userNames, privacyKey,
  noteExcerpt, initialNotebook, attachmentOf, bodyLines,
} from '../lib/siblings.js';
import { utf8Length } from '../lib/cut.js';

const names = { u1: 'Ana Ruiz' };

test('chat text: cut at 12,000 when the only line end lies before 6,000', () => {
  const md = 'a'.repeat(3000) + '\n' + 'b'.repeat(16999);
  assert.equal(md.length, 20000);
  const text = chatText('', md, 'Truncated.', names, 'me');
  assert.equal(text, md.slice(0, 12000) + '\n\n… Truncated.');
});

test('chat text: cut at the last line end from 6,000 on, never inside a surrogate pair', () => {
  const md = 'a'.repeat(9000) + '   \n' + 'b'.repeat(9000);
  assert.equal(chatText('', md, 'N', names, 'me'), 'a'.repeat(9000) + '\n\n… N');
  const pair = 'x'.repeat(11999) + '😀' + 'y'.repeat(100);
  const cut = chatText('', pair, 'N', names, 'me');
  assert.equal(cut, 'x'.repeat(11999) + '\n\n… N');
  assert.equal(chatText('', 'short', 'N', names, 'me'), 'short');
});

test('chat text: title in bold, headings bold, asides dropped, mentions named', () => {
  const md = '\r\n---\r\nsource: x\r\n---\r\n\r\n# My Title\r\n## Sub ##\r\n<ASIDE> \r\ntext @[Reviewer](user:u1)\r\n </aside>\r\n\r\n\r\n\r\nend';
  assert.equal(chatText('My Title', md, 'N', names, 'me'), '**My Title**\n\n**Sub ##**\ntext @Ana Ruiz\n\nend');
  assert.equal(chatText('', '', 'N', names, 'me'), '');
  assert.equal(chatText('T', '', 'N', names, 'me'), '**T**');
  // a front-matter opener without its closing line is kept
  assert.deepEqual(bodyLines('---\nno end', ''), ['---', 'no end']);
});

test('mentions: known name, else the label, else the fallback; other kinds by label', () => {
  const cases = [
    ['@[Reviewer](user:u1)', '@Ana Ruiz'],
    ['@[Reviewer](user:u9)', '@Reviewer'],
    ['@[user](user:u2)', '@me'],
    ['@[](USER:u2)', '@me'],
    ['see @[Plan \\] B](page:p1).', 'see Plan ] B.'],
    ['@[x](not a mention)', '@[x](not a mention)'],
  ];
  for (const [md, want] of cases) assert.equal(mentionsToText(md, names, 'me'), want, md);
});

test('mail inline clean-up', () => {
  const cases = [
    ['[Site](https://a.com)', 'Site (https://a.com)'],
    ['[https://a.com](https://a.com)', 'https://a.com'],
    ['[a@b.c](mailto:a@b.c)', 'a@b.c'],
    ['[Write](MAILTO:a@b.c)', 'Write (a@b.c)'],
    ['[Other page](vellnote:page/p1)', 'Other page'],
    ['[L](<https://a.com/x y> "t")', 'L (https://a.com/x y)'],
    ['[L](%3Chttps://a.com%3E)', 'L (https://a.com)'],
    ['![](img.png) x', ' x'],
    ['![a chart](img.png "t")', 'a chart'],
    ['<https://a.com/q> <mailto:x@y.z>', 'https://a.com/q x@y.z'],
    ['**bold**, *it*, _u_, __b__, ~~s~~ and $x^2$', 'bold, it, u, b, s and x^2'],
    ['snake_case_name 2*3*4 ** not ** a$b$c', 'snake_case_name 2*3*4 ** not ** a$b$c'],
    ['`**code**` and \\*lit\\*', '**code** and *lit*'],
    ['`` a`b `` and ` `', 'a`b and  '],
    ['a<br>b<BR />c', 'a\nb\nc'],
    ['<b>x</b> <span class="y">z</span> <div>k</div>', 'x z <div>k</div>'],
    ['&#65;&#x42;&nbsp;&lt;&gt;&quot;&amp;lt;', 'AB <>"&lt;'],
    ['![a `*b*`](x)', 'a *b*'],
    ['@[Reviewer](user:u1) wrote', '@Ana Ruiz wrote'],
  ];
  for (const [md, want] of cases) assert.equal(plainInline(md, names, 'me'), want, md);
});

test('mail inline clean-up makes no lone surrogates and forges no placeholders', () => {
  assert.equal(plainInline('&#55357;x&#xDE00;', names, 'me'), '&#55357;x&#xDE00;');
  assert.equal(plainInline('&#0;0&#1; `a`', names, 'me'), '&#0;0&#1; a');
  assert.equal(plainInline('\u00000\u0001 `a`', names, 'me'), '0 a');
  assert.equal(plainInline('&#128512;', names, 'me'), '😀');
});

test('mail body: blocks as plain text', () => {
  const md = [
    '', '# Title', 'Intro **x** [web](https://a.com)', '## Part ##', '- item', '- [ ] todo', '* [X] done',
    '12) first', '> quoted', '>> deep', '>', '***', '| a | b \\| c |', '|---|:-:|', '```js', '      code', '```',
    '        indented', '$$', '  x^2  ', '$$', '<details>', '<summary>## More</summary>', 'hidden', '</details>',
    'line<br>two',
  ].join('\r\n');
  const want = [
    'Intro x web (https://a.com)', '', 'Part', '', '• item', '☐ todo', '☑ done', '12. first', '│ quoted',
    '│ │ deep', '│', '', '────────────', '', 'a  |  b | c', '', '      code', '', '    indented', '    x^2', '',
    '▸ More', 'hidden', '', 'line', 'two',
  ].join('\n');
  assert.equal(mailBody('Title', md, names, 'me'), want);
  assert.equal(mailBody('T', 'a\rb', names, 'me'), 'a\nb');
});

test('mail body of 200 KB is cut to 194,560 bytes of UTF-8 with LF and …', () => {
  const md = Array.from({ length: 4000 }, (_, i) => `línea ${i} ${'é'.repeat(20)} 😀`).join('\n');
  assert.ok(utf8Length(md) > 200 * 1024);
  const body = mailBody('', md, names, 'me');
  assert.ok(body.endsWith('\n…'));
  assert.ok(utf8Length(body) <= 194560);
  assert.ok(utf8Length(body) > 194560 - 8);
  assert.ok(!/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/.test(body));
});

test('payloads: subject, chat title and calendar title cut without splitting characters', () => {
  const title = 'A\r\nB\rC ' + 'x'.repeat(991) + '😀😀';
  const mail = mailPayload({ title, md: '', path: '/tmp/out/My page.md' }, 'p1', names, 'me');
  assert.equal(mail.subject.slice(0, 6), 'A B C ');
  assert.equal(mail.subject.length, 997);
  assert.deepEqual(Object.keys(mail), ['subject', 'body_text', 'attachments', 'source']);
  assert.deepEqual(mail.attachments, [{ name: 'My page.md', mime: 'text/markdown', path: '/tmp/out/My page.md' }]);
  assert.deepEqual(mail.source, { kind: 'other', link: 'vellnote:page/p1' });
  const chat = chatPayload({ title: '  ' + 'y'.repeat(299) + '😀 ', md: 'hi', path: 'C:\\x\\n.md' }, 'p2', 'N', names, 'me');
  assert.equal(chat.title, 'y'.repeat(299));
  assert.equal(chat.text, `**${'y'.repeat(299)}**\n\nhi`);
  assert.equal(chat.format, 'markdown');
  assert.equal(chat.link, 'vellnote:page/p2');
  assert.equal(chat.attachments[0].name, 'n.md');
  assert.equal(attachmentOf('').name, 'page.md');
});

test('calendar event: next full hour for one hour, local offset, zone when known', () => {
  const now = new Date(2026, 5, 10, 14, 37, 12, 5);
  const p = calendarPayload('Plan', '', 'p1', now, 'Europe/Madrid');
  const start = new Date(2026, 5, 10, 15, 0, 0, 0);
  assert.match(p.start, /^2026-06-10T15:00:00[+-]\d\d:\d\d$/);
  assert.match(p.end, /^2026-06-10T16:00:00[+-]\d\d:\d\d$/);
  assert.equal(p.start, localStamp(start));
  const off = -start.getTimezoneOffset();
  const sign = off < 0 ? '-' : '+';
  const hh = String(Math.floor(Math.abs(off) / 60)).padStart(2, '0');
  const mm = String(Math.abs(off) % 60).padStart(2, '0');
  assert.ok(p.start.endsWith(`${sign}${hh}:${mm}`));
  assert.deepEqual(Object.keys(p), ['title', 'start', 'end', 'tzid', 'description', 'url', 'source']);
  assert.equal(p.url, 'vellnote:page/p1');
  assert.ok(!('tzid' in calendarPayload('Plan', 'd', 'p1', now, null)));
  assert.equal(calendarPayload('z'.repeat(299) + '😀', '', 'p', now, null).title, 'z'.repeat(299));
});

test('rail: family order, unknown apps first, no dock, this app added', () => {
  const apps = [
    { app: 'talk', name: 'Talk', actions: [], unread: null },
    { app: 'zeta', name: 'Zeta app', actions: [], unread: 3 },
    { app: 'dock', name: 'Dock', actions: [], unread: null },
    { app: 'mail', name: 'Mail', actions: ['mail.compose'], unread: 120 },
    { app: 'alpha', name: '', actions: [], unread: 0 },
  ];
  const rail = railEntries(apps);
  assert.deepEqual(rail.map((e) => e.app), ['zeta', 'alpha', 'mail', 'note', 'talk']);
  assert.deepEqual(rail.map((e) => e.label), ['Zeta app', 'alpha', 'Vell Mail', 'Vell Note', 'Vell Talk']);
  assert.deepEqual([0, null, 5, 99, 100].map(badgeText), ['', '', '5', '99', '99+']);
  assert.equal(showRail([{ app: 'dock' }]), false);
  assert.equal(showRail(apps), true);
  assert.equal(appAccepts(apps, 'mail', 'mail.compose'), true);
  assert.equal(appAccepts(apps, 'talk', 'talk.share'), false);
  assert.deepEqual(appInfo('zzz'), { color: '#606369', icon: 'apps', name: 'zzz' });
  assert.equal(appInfo('calendar').icon, 'calendar_ltr');
});

test('incoming notes: privacy line, excerpt, notebook choice, user names', () => {
  const cases = [
    ['email', 'talk', 'n10_from_app_privacy'],
    ['web', 'mail', 'n10_priv_web'],
    [undefined, 'talk', 'n10_priv_message'],
    ['podcast', 'calendar', 'n10_priv_event'],
    ['podcast', 'zeta', 'n10_priv_other'],
    [null, null, 'n10_priv_other'],
  ];
  for (const [kind, app, key] of cases) assert.equal(privacyKey(kind, app), key, `${kind}/${app}`);
  assert.equal(noteExcerpt('# Hi *there*\n\n\n> `code`_x_'), 'Hi there\n codex');
  assert.equal(noteExcerpt('x'.repeat(359) + '😀'), 'x'.repeat(359));
  const nbs = [{ id: 'a' }, { id: 'b' }];
  assert.equal(initialNotebook('b', nbs), 'b');
  assert.equal(initialNotebook('gone', nbs), 'a');
  assert.equal(initialNotebook('b', []), '');
  assert.deepEqual(userNames({ u1: 'A' }, { userId: 'me', name: 'Me' }), { u1: 'A', me: 'Me' });
  assert.deepEqual(userNames({ u1: 'A' }, { userId: 'me' }), { u1: 'A' });
});
