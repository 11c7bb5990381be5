// The main window page in headless Chromium outside the app: fixtures for the
// snapshot and the folder facts, a __mock or a fake page object for the
// commands and events, a fake clock and a chosen time zone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  serveDist, launchBrowser, openPage, emit, calls, screenshot as save, withMarkup, closedAfterEach, textColours, startShown,
  mutationsDuring, contrast,
} from './kit.mjs';
import * as fx from './fixtures.mjs';

let server;
let browser;
before(async () => {
  server = await serveDist();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});
const closeAfterTest = closedAfterEach();

const NOW_MS = fx.NOW * 1000;
const LINUX = 'Linux x86_64';
const BIG = { width: 1180, height: 760 };
const SMALL = { width: 880, height: 560 };

// The main window at the fake clock's NOW, drawn once.
async function mainPage(snap, options = {}) {
  const tab = await openPage(browser, server, `main.html${options.hash || ''}`, {
    clockAt: NOW_MS,
    platform: LINUX,
    viewport: BIG,
    pageObject: true,
    label: 'main',
    ...options,
    answers: {
      snapshot: snap,
      folder_status: fx.folderStatus(),
      recent_recordings: [],
      take_pending_select: null,
      ...(options.answers || {}),
    },
  });
  closeAfterTest(tab);
  await tab.clock.runFor(10);
  // The page asks for a waiting lesson once it has drawn the first time.
  await tab.waitForFunction(() => window.__calls.some((c) => c.cmd === 'take_pending_select'));
  return tab;
}

async function next(tab, snap) {
  await tab.evaluate((s) => { window.__answers.snapshot = s; }, snap);
  await tab.clock.runFor(1000);
}

const click = (tab, selector) => tab.evaluate((sel) => {
  const el = document.querySelector(sel);
  if (!el) throw new Error(`nothing matches ${sel}`);
  el.click();
}, selector);

const text = (tab, selector) => tab.evaluate((sel) => {
  const el = document.querySelector(sel);
  return el && !el.closest('[hidden]') ? el.textContent.replace(/\s+/g, ' ').trim() : null;
}, selector);

const commands = async (tab) => (await calls(tab)).map((c) => c.cmd).filter((c) => c !== 'snapshot');
const forget = (tab) => tab.evaluate(() => { window.__calls.length = 0; });
const toastText = (tab) => tab.evaluate(() => {
  const t = document.getElementById('toast');
  return t.classList.contains('on') ? t.textContent : null;
});
const clearToast = (tab) => tab.evaluate(() => document.getElementById('toast').classList.remove('on'));
const selectedTitle = (tab) => text(tab, '.grid > .card.sel .c-title');
const key = (tab, name) => tab.keyboard.press(name).then(() => tab.clock.runFor(10));
const settle = (tab) => tab.clock.runFor(10);

const classes = (n, over = {}) => Array.from({ length: n }, (_, i) =>
  fx.lessonRow({ id: `l${i + 1}`, recording_id: `r${i + 1}`, title: `Class ${i + 1}`, ...over }));
const making = (over = {}) => ({ status: 'running', working: true, pct: 37, ...over });

test('the address picks the first section; the Zoom folder asks its facts before anything else', async () => {
  const folder = await mainPage(fx.snapshot(), { hash: '#folder' });
  assert.deepEqual((await calls(folder)).slice(0, 3).map((c) => c.cmd), ['folder_status', 'recent_recordings', 'snapshot']);
  assert.deepEqual((await calls(folder))[1].args, { n: 5 });
  assert.equal(await text(folder, '#title'), 'Zoom folder');
  assert.equal(await text(folder, '.f-name'), '~/Documents/Zoom');
  const lessons = await mainPage(fx.snapshot());
  assert.equal((await calls(lessons))[0].cmd, 'snapshot');
  assert.ok(!(await commands(lessons)).includes('folder_status'));
  assert.equal(await text(lessons, '#title'), 'Lessons');
  assert.equal(await lessons.evaluate(() => document.querySelector('.nav.on').getAttribute('aria-current')), 'page');
});

test('the section event for the shown section does nothing; another one switches with a fade', async () => {
  const tab = await mainPage(fx.snapshot(), { hash: '#folder' });
  await forget(tab);
  await tab.evaluate(() => document.getElementById('view').classList.remove('fade'));
  await emit(tab, 'section', 'folder');
  await settle(tab);
  assert.deepEqual(await commands(tab), []);
  assert.equal(await tab.evaluate(() => document.getElementById('view').classList.contains('fade')), false);
  await emit(tab, 'section', 'uploads');
  await settle(tab);
  assert.equal(await text(tab, '#title'), 'Uploads');
  assert.equal(await tab.evaluate(() => location.hash), '#uploads');
  assert.equal(await tab.evaluate(() => document.getElementById('view').classList.contains('fade')), true);
  // Entering the folder again asks afresh, folder facts first.
  await forget(tab);
  await emit(tab, 'menu', 'view:folder');
  await settle(tab);
  assert.deepEqual((await calls(tab)).slice(0, 3).map((c) => c.cmd), ['folder_status', 'recent_recordings', 'snapshot']);
});

test('signed out: the sign-in panel, no search, no tabs, no count; Uploads and the Zoom folder still work', async () => {
  const out = fx.snapshot({ signed_in: false, account: null, email: null, lessons: classes(2), uploads: [fx.uploadRow({ state: 'signin' })] });
  const cases = [
    ['', '.empty > b', 'Sign in to Quorvella'],
    ['#uploads', '.list .r-line', 'Sign in to upload'],
    ['#folder', '.f-card .small', 'Quorvella is watching this folder.'],
  ];
  for (const [hash, selector, expected] of cases) {
    const tab = await mainPage(out, { hash });
    assert.equal(await text(tab, selector), expected, hash);
    assert.equal(await text(tab, '#search'), null, hash);
    assert.equal(await text(tab, '#filters'), null, hash);
    assert.equal(await tab.evaluate(() => document.getElementById('c-lessons').textContent), '', hash);
    assert.equal(await text(tab, '#acct b'), 'Sign in', hash);
    assert.equal(await tab.evaluate(() => document.getElementById('acct').getAttribute('aria-label')), 'Sign in');
  }
  const tab = await mainPage(out);
  assert.equal(await text(tab, '.empty p'),
    'Your browser opens quorvella.app — sign in with Google, LinkedIn, Facebook or email, and this computer is linked.');
  await next(tab, { ...out, confirm_code: 'KX7-42Q' });
  assert.equal(await text(tab, '.empty .btn'), 'Waiting for your browser');
  assert.equal(await tab.evaluate(() => document.querySelector('.empty .btn').disabled), true);
  assert.equal(await text(tab, '.b-code'), 'KX7-42Q');
});

test('selection follows the class when a new class arrives at the top', async () => {
  const two = classes(2);
  const tab = await mainPage(fx.snapshot({ lessons: two }));
  assert.equal(await selectedTitle(tab), 'Class 1');
  await click(tab, '.card[data-key="r2"] .c-title');
  await settle(tab);
  assert.equal(await selectedTitle(tab), 'Class 2');
  const fresh = fx.lessonRow({ id: 'n1', recording_id: 'new', title: 'Newest class' });
  await next(tab, fx.snapshot({ lessons: [fresh, ...two] }));
  assert.equal(await selectedTitle(tab), 'Class 2');
  await forget(tab);
  await emit(tab, 'menu', 'edit');
  await emit(tab, 'menu', 'download');
  await settle(tab);
  const sent = (await calls(tab)).filter((c) => c.cmd === 'open_editor' || c.cmd === 'download');
  assert.deepEqual(sent.map((c) => [c.cmd, c.args.id]), [['open_editor', 'l2'], ['download', 'l2']]);
});

test('filters and search: Nothing matches with Show all, a blank search, any version in any case', async () => {
  const lessons = [
    fx.lessonRow({ id: 'a', recording_id: 'ra', title: 'Algebra', ...making() }),
    fx.lessonRow({ id: 'a2', recording_id: 'ra', title: 'Algebra — Short CUT', badge: 'Short', ...making() }),
    fx.lessonRow({ id: 'b', recording_id: 'rb', title: 'Biology', ...making() }),
  ];
  const tab = await mainPage(fx.snapshot({ lessons }));
  await click(tab, '[data-filter="ready"]');
  await settle(tab);
  assert.equal(await text(tab, '.empty > b'), 'Nothing matches');
  assert.equal(await tab.evaluate(() => document.querySelector('[data-filter="ready"]').getAttribute('aria-selected')), 'true');
  await tab.fill('#q', 'bio');
  await settle(tab);
  await click(tab, '[data-a="clear"]');
  await settle(tab);
  assert.equal(await tab.evaluate(() => document.getElementById('q').value), '');
  assert.equal(await tab.evaluate(() => document.querySelector('.tab.on').dataset.filter), 'all');
  assert.equal(await tab.evaluate(() => document.querySelectorAll('.grid > .card').length), 2);
  const searches = [['   ', 2], ['short cut', 1], ['BIOLOGY', 1], ['nothing like it', 0]];
  for (const [q, n] of searches) {
    await tab.fill('#q', q);
    await settle(tab);
    assert.equal(await tab.evaluate(() => document.querySelectorAll('.grid > .card').length), n, q);
  }
});

test('arrow keys move over the grid by its columns and stop at both ends', async () => {
  const tab = await mainPage(fx.snapshot({ lessons: classes(7) }));
  const cols = await tab.evaluate(() => getComputedStyle(document.querySelector('.grid')).gridTemplateColumns.split(' ').length);
  assert.equal(cols, 3);
  await tab.evaluate(() => document.querySelector('.card.sel').focus());
  const moves = [
    ['ArrowDown', 'Class 4'], ['ArrowDown', 'Class 7'], ['ArrowDown', 'Class 7'], ['ArrowRight', 'Class 7'],
    ['ArrowLeft', 'Class 6'], ['ArrowUp', 'Class 3'], ['ArrowUp', 'Class 1'], ['ArrowLeft', 'Class 1'],
    ['End', 'Class 1'],
  ];
  for (const [name, expected] of moves) {
    await key(tab, name);
    assert.equal(await selectedTitle(tab), expected, name);
    assert.equal(await tab.evaluate(() => document.activeElement.classList.contains('sel')), true, name);
  }
  await forget(tab);
  await key(tab, 'Enter');
  assert.deepEqual((await calls(tab)).filter((c) => c.cmd === 'open_lesson').map((c) => c.args.id), ['l1']);
  // Only one card is in the tab order.
  assert.equal(await tab.evaluate(() => document.querySelectorAll('.grid > .card[tabindex="0"]').length), 1);
});

test('menu events: not ready, nothing selected, web whatever its status, and only with the focus', async () => {
  const working = [fx.lessonRow({ id: 'w', recording_id: 'rw', title: 'Working', ...making() })];
  const tab = await mainPage(fx.snapshot({ lessons: working }));
  const cases = [
    ['edit', "That lesson isn't ready yet", []],
    ['share', "That lesson isn't ready yet", []],
    ['web', null, ['open_lesson']],
  ];
  for (const [name, said, sent] of cases) {
    await clearToast(tab);
    await forget(tab);
    await emit(tab, 'menu', name);
    await settle(tab);
    assert.equal(await toastText(tab), said, name);
    assert.deepEqual(await commands(tab), sent, name);
  }
  await emit(tab, 'section', 'uploads');
  await settle(tab);
  await emit(tab, 'menu', 'edit');
  await settle(tab);
  assert.equal(await toastText(tab), 'Select a lesson first');
  // Without the focus only the view items act.
  const away = await mainPage(fx.snapshot({ lessons: classes(1) }), { unfocused: true });
  await forget(away);
  await emit(away, 'menu', 'edit');
  await emit(away, 'menu', 'view:uploads');
  await settle(away);
  assert.deepEqual(await commands(away), []);
  assert.equal(await text(away, '#title'), 'Uploads');
  // find: to Lessons with the focus in the search field.
  await emit(tab, 'menu', 'find');
  await settle(tab);
  assert.equal(await text(tab, '#title'), 'Lessons');
  assert.equal(await tab.evaluate(() => document.activeElement.id), 'q');
});

test('share: unshared asks first and copies on Copy link; shared copies at once; Copied for 1400 ms', async () => {
  const lessons = [
    fx.lessonRow({ id: 'u', recording_id: 'ru', title: 'Unshared', shared: false }),
    fx.lessonRow({ id: 's', recording_id: 'rs', title: 'Shared', shared: true }),
  ];
  const tab = await mainPage(fx.snapshot({ lessons }));
  await forget(tab);
  await click(tab, '.card[data-key="ru"] .hact.share');
  await settle(tab);
  assert.deepEqual(await commands(tab), []);
  assert.equal(await text(tab, '#confirm .s-title'), 'Share “Unshared”?');
  assert.equal(await tab.evaluate(() => document.activeElement.dataset.a), 'share-confirmed');
  await click(tab, '#confirm [data-a="share-confirmed"]');
  await settle(tab);
  assert.deepEqual(await commands(tab), ['copy_share']);
  assert.equal(await toastText(tab), 'Link copied — anyone with it can watch');
  assert.equal(await text(tab, '#confirm'), null);
  assert.equal(await tab.evaluate(() => document.querySelector('.card[data-key="ru"] .hact.share').title), 'Copied');
  await tab.clock.runFor(1500);
  assert.equal(await tab.evaluate(() => document.querySelector('.card[data-key="ru"] .hact.share').title), 'Share link… (Ctrl+Shift+C)');
  await forget(tab);
  await click(tab, '.card[data-key="rs"] .hact.share');
  await settle(tab);
  assert.deepEqual(await commands(tab), ['copy_share']);
  assert.equal(await toastText(tab), 'Link copied');
});

test('Tab stays inside the share confirmation; Esc closes it and gives the focus back to the card', async () => {
  const tab = await mainPage(fx.snapshot({ lessons: [fx.lessonRow({ id: 'u', recording_id: 'ru' })] }));
  await click(tab, '.card.sel .hact.share');
  await settle(tab);
  const focused = () => tab.evaluate(() => document.activeElement.dataset.a || document.activeElement.id);
  const order = [];
  for (const k of ['Tab', 'Tab', 'Tab', 'Shift+Tab']) {
    await key(tab, k);
    order.push(await focused());
  }
  assert.deepEqual(order, ['cancel-share', 'share-confirmed', 'cancel-share', 'share-confirmed']);
  await key(tab, 'Escape');
  assert.equal(await text(tab, '#confirm'), null);
  assert.equal(await tab.evaluate(() => document.activeElement.classList.contains('card')), true);
});

test('sheets take the focus; Return in the account sheet runs only its item; the versions sheet keeps the keyboard', async () => {
  const lessons = [
    fx.lessonRow({ id: 'a', recording_id: 'ra', title: 'Algebra' }),
    fx.lessonRow({ id: 'a2', recording_id: 'ra', title: 'Algebra', badge: 'Short', ...making() }),
  ];
  const tab = await mainPage(fx.snapshot({ lessons }));
  await click(tab, '#acct');
  await settle(tab);
  assert.equal(await tab.evaluate(() => document.activeElement.dataset.a), 'web');
  await key(tab, 'ArrowDown');
  assert.equal(await tab.evaluate(() => document.activeElement.dataset.a), 'autostart');
  await forget(tab);
  await key(tab, 'Enter');
  assert.deepEqual(await commands(tab), ['set_autostart']);

  await key(tab, 'Escape');
  await click(tab, '.card.sel .vers');
  await settle(tab);
  assert.equal(await tab.evaluate(() => document.activeElement.dataset.a), 'close-versions');
  assert.deepEqual(await tab.evaluate(() => Array.from(document.querySelectorAll('#versions .v-text'), (e) => e.textContent)),
    ['Original 25:20', 'Short Making · 37%']);
  await key(tab, 'Tab');
  const held = await tab.evaluate(() => { window.__held = document.activeElement; return window.__held.dataset.a; });
  assert.equal(held, 'edit');
  await next(tab, fx.snapshot({ lessons: [lessons[0], { ...lessons[1], status: 'done', working: false, pct: 100, duration_s: 600 }] }));
  assert.equal(await tab.evaluate(() => document.activeElement === window.__held), true);
  assert.equal(await text(tab, '#versions .vrow:nth-child(2) .v-text'), 'Short 10:00');
});

test('a finished download toasts once and its button then reads In folder', async () => {
  const lesson = (d) => fx.lessonRow({ id: 'a', recording_id: 'ra', title: 'Algebra', download: d });
  const tab = await mainPage(fx.snapshot({ lessons: [lesson(fx.download({ pct: 45 }))] }));
  assert.equal(await text(tab, '.dl.run'), '45%');
  assert.equal(await tab.evaluate(() => document.querySelector('.dl.run').getAttribute('aria-valuenow')), '45');
  await next(tab, fx.snapshot({ lessons: [lesson(fx.download({ pct: 100, path: '/home/ada/Videos/Quorvella/a.mp4' }))] }));
  assert.equal(await toastText(tab), 'Saved “Algebra” to Videos › Quorvella');
  assert.equal(await text(tab, '.dl.saved'), 'In folder');
  await clearToast(tab);
  await tab.clock.runFor(3000);
  assert.equal(await toastText(tab), null);
  await next(tab, fx.snapshot({ lessons: [lesson(fx.download({ pct: 10 }))] }));
  await next(tab, fx.snapshot({ lessons: [lesson(fx.download({ pct: 10, error: 'Disk full' }))] }));
  assert.equal(await toastText(tab), '“Algebra”: Disk full');
  assert.equal(await text(tab, '.dl.bad'), 'Download failed · Try again');
});

test('a notification click selects its lesson once the lessons are in, and nothing after 15 s without them', async () => {
  const lessons = classes(6);
  const cases = [[900, 'Class 5'], [16_000, 'Class 1']];
  for (const [loadedAfter, expected] of cases) {
    const tab = await mainPage(fx.snapshot({ lessons: [], lessons_loaded: false }), {
      hash: '#uploads', answers: { take_pending_select: 'l5' },
    });
    await tab.evaluate(() => { document.getElementById('q').value = 'class'; });
    await tab.clock.runFor(loadedAfter);
    await tab.evaluate((l) => { window.__answers.snapshot = { ...window.__answers.snapshot, lessons: l, lessons_loaded: true }; }, lessons);
    await tab.clock.runFor(1400);
    await emit(tab, 'section', 'lessons');
    await settle(tab);
    assert.equal(await selectedTitle(tab), expected, String(loadedAfter));
    if (loadedAfter < 15_000) assert.equal(await tab.evaluate(() => document.getElementById('q').value), '');
  }
  // The select event takes the pending id first, then shows the lesson.
  const tab = await mainPage(fx.snapshot({ lessons }));
  await forget(tab);
  await emit(tab, 'select', 'l4');
  await settle(tab);
  assert.equal((await commands(tab))[0], 'take_pending_select');
  assert.equal(await selectedTitle(tab), 'Class 4');
});

test('the offer of older recordings: its button for 1 and 3, and nothing ticked says Nothing new to upload', async () => {
  const one = [fx.recentRecording()];
  const three = [1, 2, 3].map((i) => fx.recentRecording({ title: `Rec ${i}`, path: `/z/${i}.mp4`, duration_s: i === 2 ? 0 : 65 }));
  const tab1 = await mainPage(fx.snapshot(), { hash: '#folder', answers: { recent_recordings: one } });
  assert.equal(await text(tab1, '[data-a="upload-existing"]'), 'Make lessons from this one');
  const tab = await mainPage(fx.snapshot(), { hash: '#folder', answers: { recent_recordings: three, enqueue_paths: 2 } });
  assert.equal(await text(tab, '[data-a="upload-existing"]'), 'Make lessons from these 3');
  assert.deepEqual(await tab.evaluate(() => Array.from(document.querySelectorAll('.f-offer .tickrow .r-line'), (e) => e.textContent)),
    ['Nov 14 · 1:05 · 0.7 GB', 'Nov 14 · 0.7 GB', 'Nov 14 · 1:05 · 0.7 GB']);
  // The boxes keep their ticks through the refresh.
  await click(tab, '.f-offer input[data-path="/z/1.mp4"]');
  await next(tab, fx.snapshot({ paused: true }));
  await forget(tab);
  await click(tab, '[data-a="upload-existing"]');
  await settle(tab);
  assert.deepEqual((await calls(tab)).find((c) => c.cmd === 'enqueue_paths').args, { paths: ['/z/2.mp4', '/z/3.mp4'] });
  assert.equal(await toastText(tab), '2 recordings queued');
  assert.equal(await text(tab, '#title'), 'Uploads');

  const none = await mainPage(fx.snapshot(), { hash: '#folder', answers: { recent_recordings: three } });
  await none.evaluate(() => document.querySelectorAll('.f-offer input').forEach((b) => b.click()));
  await forget(none);
  await click(none, '[data-a="upload-existing"]');
  await settle(none);
  assert.deepEqual(await commands(none), []);
  assert.equal(await toastText(none), 'Nothing new to upload');
  assert.equal(await text(none, '.f-offer'), '');
});

test('the folder facts follow the snapshot\'s folder while the section is shown; Linux words on the card', async () => {
  const tab = await mainPage(fx.snapshot(), { hash: '#folder' });
  await forget(tab);
  await tab.clock.runFor(3000);
  assert.deepEqual(await commands(tab), []);
  await tab.evaluate(() => { window.__answers.folder_status = { ...window.__answers.folder_status, display: '~/Elsewhere', path: '/home/ada/Elsewhere' }; });
  await next(tab, fx.snapshot({ folder: '~/Elsewhere' }));
  await settle(tab);
  assert.deepEqual(await commands(tab), ['folder_status', 'recent_recordings']);
  assert.equal(await text(tab, '.f-name'), '~/Elsewhere');
  const lines = [
    [{ exists: false, readable: false }, 'Not created yet — Zoom makes it the first time you record to this computer.', '—'],
    [{ readable: false }, "Quorvella can't read this folder — check that your user may open it.", '—'],
    [{}, 'Quorvella is watching this folder.', '2'],
  ];
  for (const [over, line, count] of lines) {
    const t = await mainPage(fx.snapshot(), { hash: '#folder', answers: { folder_status: fx.folderStatus(over) } });
    assert.equal(await text(t, '.f-card .small'), line);
    assert.equal(await text(t, '.stat b'), count);
    assert.equal(await t.evaluate(() => Boolean(document.querySelector('.f-card [data-a="reveal"]'))), over.exists !== false);
  }
  // The folder-error banner in Linux words, and its buttons.
  const banner = await mainPage(fx.snapshot({ folder_error: "Can't read ~/Documents/Zoom" }));
  assert.equal(await text(banner, '.banner.chalk .b-text'), "Can't read ~/Documents/Zoom — new Zoom recordings aren't uploading.");
  assert.deepEqual(await banner.evaluate(() => Array.from(document.querySelectorAll('.banner.chalk .btn'), (b) => b.textContent)),
    ['Check again', 'Show folder']);
  assert.equal(await banner.evaluate(() => document.querySelector('[data-a="privacy"]').title), '');
  await banner.evaluate(() => { window.__answers.ask_folder_again = false; });
  await click(banner, '[data-a="ask-folder"]');
  await settle(banner);
  assert.equal(await toastText(banner), "Still no access — check the folder's permissions");
});

test('upload rows: a progress bar by state, the way out, and both counts', async () => {
  const bars = [
    ['paused', 40, '40'], ['waiting', 0, null], ['uploading', 0, '0'], ['offline', 25, '25'], ['done', 100, null],
    ['skipped', 30, null],
  ];
  const uploads = bars.map(([state, pct], i) => fx.uploadRow({ key: `k${i}`, title: `Row ${i}`, state, pct, note: state }));
  const tab = await mainPage(fx.snapshot({ uploads, lessons: [...classes(2), fx.lessonRow({ id: 'v2', recording_id: 'r1', badge: 'Short' })] }), { hash: '#uploads' });
  const seen = await tab.evaluate(() => Array.from(document.querySelectorAll('.list .row'), (r) => {
    const bar = r.querySelector('[role="progressbar"]');
    return bar ? bar.getAttribute('aria-valuenow') : null;
  }));
  assert.deepEqual(seen, bars.map((b) => b[2]));
  assert.equal(await text(tab, '.row.offline [data-a="retry"]'), 'Try now');
  assert.equal(await text(tab, '#c-uploads'), '4');
  assert.equal(await tab.evaluate(() => document.getElementById('c-uploads').classList.contains('hot')), true);
  assert.equal(await text(tab, '#c-lessons'), '2');
  await next(tab, fx.snapshot({ uploads: [fx.uploadRow({ state: 'done' })] }));
  assert.equal(await tab.evaluate(() => document.getElementById('c-uploads').textContent), '');
  assert.equal(await tab.evaluate(() => document.getElementById('c-uploads').classList.contains('hot')), false);
  await next(tab, fx.snapshot());
  assert.equal(await text(tab, '.row.none'), 'Nothing uploading. New Zoom recordings appear here by themselves.');
});

test('when: today, yesterday on the day after the clocks went forward, and older by day and month', async () => {
  // Monday 1 April 2024, 10:00 in Berlin; summer time began on Sunday at 02:00.
  const at = Date.parse('2024-04-01T08:00:00Z');
  const created = [
    ['2024-04-01T06:00:00Z', 'Ready · Today 8:00 AM'],
    ['2024-03-30T23:30:00Z', 'Ready · Yesterday 12:30 AM'],
    ['2024-03-30T22:30:00Z', 'Ready · Mar 30'],
  ];
  const lessons = created.map(([iso], i) => fx.lessonRow({ id: `l${i}`, recording_id: `r${i}`, created_at: iso }));
  const tab = await mainPage(fx.snapshot({ lessons }), { clockAt: at, timezone: 'Europe/Berlin' });
  const lines = await tab.evaluate(() => Array.from(document.querySelectorAll('.c-status'), (e) => e.textContent.replace(/\s/g, ' ')));
  assert.deepEqual(lines, created.map((c) => c[1]));
});

test('cards: the status word, ring, chips, failed notes and accessible names', async () => {
  const lessons = [
    fx.lessonRow({ id: 'a', recording_id: 'ra', title: 'Algebra', created_at: null }),
    fx.lessonRow({ id: 'a2', recording_id: 'ra', title: 'Algebra', badge: null, version: fx.version({ trim_of: 'a' }), ...making({ pct: 12.6 }) }),
    fx.lessonRow({ id: 'q', recording_id: 'rq', title: 'Queued', created_at: null, status: 'queued', working: true, pct: 0 }),
    fx.lessonRow({ id: 'f', recording_id: 'rf', title: 'Failed', created_at: null, status: 'failed', note: 'no video stream' }),
    fx.lessonRow({ id: 'g', recording_id: 'rg', title: 'Gone', created_at: null, status: 'failed', note: null }),
  ];
  const tab = await mainPage(fx.snapshot({ lessons }));
  const cards = await tab.evaluate(() => Array.from(document.querySelectorAll('.grid > .card'), (c) => ({
    name: c.getAttribute('aria-label'),
    line: c.querySelector('.c-status').textContent,
    ring: c.querySelector('.veil').hidden ? null : c.querySelector('.veil').getAttribute('aria-valuenow'),
    acts: Array.from(c.querySelectorAll('.c-acts > *'), (e) => e.textContent),
  })));
  assert.deepEqual(cards, [
    { name: 'Algebra, Ready · New 13%, 2 versions', line: 'Ready · New 13%', ring: null, acts: ['Edit', 'Download'] },
    { name: 'Queued, Waiting to start', line: 'Waiting to start', ring: '0', acts: [] },
    { name: "Failed, Couldn't make this lesson", line: "Couldn't make this lesson", ring: null,
      acts: ['Zoom saved audio only — turn on “Record video” in Zoom\'s recording settings, then record again.', 'Upload a different file'] },
    { name: "Gone, Couldn't make this lesson", line: "Couldn't make this lesson", ring: null,
      acts: ['Something went wrong while making it.', 'Try again', 'Upload a different file'] },
  ]);
  assert.equal(await text(tab, '.card[data-key="ra"] .vers'), '2 versions');
  assert.equal(await text(tab, '.card[data-key="rq"] .ring-label'), '0%');
});

test('the editor banner on EDITOR_UNAVAILABLE, and the compact Now card', async () => {
  const snap = fx.snapshot({
    lessons: classes(1),
    uploads: [fx.uploadRow({ state: 'offline', pct: 30, note: 'No internet', title: 'Offline one' })],
  });
  const tab = await mainPage(snap, { answers: { open_editor: { __reject: 'EDITOR_UNAVAILABLE: no editor here' } } });
  await emit(tab, 'menu', 'edit');
  await settle(tab);
  assert.equal(await text(tab, '#banners .banner:not(.chalk) .b-text'), "Couldn't open the editor here — you can edit in your browser instead.");
  assert.equal(await text(tab, '[data-a="edit-browser"]'), 'Open in browser');
  await click(tab, '[data-a="edit-browser"]');
  await settle(tab);
  assert.ok((await commands(tab)).includes('open_editor_in_browser'));
  assert.equal(await text(tab, '#banners'), null);
  assert.equal(await text(tab, '.nm-title'), 'Offline one');
  assert.equal(await text(tab, '.nm-line'), 'No internet');
  assert.equal(await tab.evaluate(() => document.querySelector('.nm').classList.contains('held')), true);
  assert.deepEqual(await tab.evaluate(() => Array.from(document.querySelectorAll('.nm-stages i'), (i) => i.className)), ['done', 'held', '', '']);
  await click(tab, '.nm-title');
  await settle(tab);
  assert.equal(await text(tab, '#title'), 'Uploads');
  await forget(tab);
  await click(tab, '.nm [data-a="retry"]');
  await settle(tab);
  assert.deepEqual(await commands(tab), ['retry']);
});

test('a hidden window asks nothing; an older snapshot answer is never drawn over a newer one', async () => {
  const tab = await mainPage(fx.snapshot({ lessons: classes(1) }));
  await tab.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await forget(tab);
  await tab.clock.runFor(10_000);
  assert.deepEqual((await calls(tab)).map((c) => c.cmd), []);
  await tab.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await settle(tab);
  assert.deepEqual((await calls(tab)).map((c) => c.cmd), ['snapshot']);

  // The first answer is held back until a later one has been drawn.
  await tab.evaluate(() => {
    let first = true;
    window.__hold = (cmd, result) => {
      if (cmd !== 'snapshot' || !first) return result;
      first = false;
      return new Promise((resolve) => { window.__release = () => resolve(result); });
    };
  });
  await next(tab, fx.snapshot({ lessons: classes(1, { title: 'Old' }) }));
  await next(tab, fx.snapshot({ lessons: classes(1, { title: 'New' }) }));
  assert.equal(await selectedTitle(tab), 'New');
  await tab.evaluate(() => window.__release());
  await settle(tab);
  assert.equal(await selectedTitle(tab), 'New');
});

test('markup in every text field is shown as text, in every section and sheet', async () => {
  const marked = withMarkup(fx.snapshot({
    lessons: [fx.lessonRow({ note: 'x', status: 'failed', download: fx.download({ error: 'e' }) }),
      fx.lessonRow({ id: 'l2', recording_id: 'rec-1', badge: 'b', working: true, status: 'running' }),
      fx.lessonRow({ id: 'l3', recording_id: 'r3', download: fx.download({ path: '/p' }) })],
    uploads: [fx.uploadRow({ state: 'offline', note: 'n' }), fx.uploadRow({ state: 'conflict' })],
    converting: [fx.convertingRow()],
    folder_error: 'x',
    update_ready: '1.0',
    confirm_code: 'c',
  }));
  // The words that steer the page stay what they are.
  for (const l of marked.lessons) l.status = l.working ? 'running' : l.id === marked.lessons[0].id ? 'failed' : 'done';
  marked.lessons[2].status = 'done';
  marked.uploads[0].state = 'offline';
  marked.uploads[1].state = 'conflict';
  marked.signed_in = true;
  marked.lessons_loaded = true;
  marked.lessons_error = 'x';
  for (const hash of ['', '#uploads', '#folder']) {
    const tab = await mainPage(marked, {
      hash,
      answers: { folder_status: withMarkup(fx.folderStatus()), recent_recordings: withMarkup([fx.recentRecording()]) },
    });
    await tab.clock.runFor(1000);
    if (!hash) {
      await click(tab, '#acct');
      await settle(tab);
      await key(tab, 'Escape');
      await tab.evaluate(() => document.querySelector('.vers:not([hidden])')?.click());
      await settle(tab);
    }
    assert.equal(await tab.evaluate(() => window.__pwned), undefined, hash);
    assert.equal(await tab.evaluate(() => document.querySelectorAll('.pwned, img[src="x"]').length), 0, hash);
    assert.deepEqual(tab.errors, [], hash);
  }
});

test('screenshots of every section, signed in and out, light and dark, at both window sizes', async () => {
  const lessons = [
    fx.lessonRow({ id: 'a', recording_id: 'ra', title: 'Algebra, week 3', shared: true }),
    fx.lessonRow({ id: 'a2', recording_id: 'ra', title: 'Algebra, week 3', badge: 'Short', ...making({ pct: 64 }) }),
    fx.lessonRow({ id: 'b', recording_id: 'rb', title: 'Physics, week 1', ...making({ pct: 42 }) }),
    fx.lessonRow({ id: 'c', recording_id: 'rc', title: 'Chemistry lab', status: 'failed', note: 'no video stream' }),
    fx.lessonRow({ id: 'd', recording_id: 'rd', title: 'History seminar', download: fx.download({ pct: 100, path: '/home/ada/Videos/Quorvella/h.mp4' }) }),
    fx.lessonRow({ id: 'e', recording_id: 're', title: 'Biology: the cell', download: fx.download({ pct: 45 }) }),
    fx.lessonRow({ id: 'f', recording_id: 'rf', title: 'Geography', status: 'queued', working: true, pct: 0 }),
  ];
  const uploads = [
    fx.uploadRow({ key: 'u1', title: 'Literature circle', state: 'uploading', pct: 40, eta_s: 200 }),
    fx.uploadRow({ key: 'u2', title: 'Geometry', state: 'offline', pct: 20, note: 'No internet', next_try: fx.NOW + 90 }),
    fx.uploadRow({ key: 'u3', title: 'Music theory', state: 'done', pct: 100, note: 'Uploaded — the lesson is being made' }),
  ];
  const signedIn = fx.snapshot({ lessons, uploads, account: fx.account({ plan: 'pro' }) });
  const signedOut = fx.snapshot({ signed_in: false, account: null, email: null, lessons: [], uploads: [uploads[2]] });
  const answers = {
    recent_recordings: [fx.recentRecording(), fx.recentRecording({ title: 'Staff meeting', path: '/z/2.mp4', duration_s: 3725 })],
  };
  for (const viewport of [BIG, SMALL]) {
    for (const colorScheme of ['dark', 'light']) {
      for (const [who, snap] of [['in', signedIn], ['out', signedOut]]) {
        for (const section of ['lessons', 'uploads', 'folder']) {
          const tab = await mainPage(snap, { hash: `#${section}`, viewport, colorScheme, answers });
          await tab.clock.runFor(1000);
          await tab.waitForTimeout(450);
          assert.deepEqual(tab.errors, []);
          await save(tab, `main-${viewport.width}-${colorScheme}-${who}-${section}`);
          await tab.context().close();
        }
      }
    }
  }
  // The sheets and the drop overlay, once each.
  const tab = await mainPage(signedIn, { answers });
  await click(tab, '#acct');
  await settle(tab);
  await tab.waitForTimeout(300);
  await save(tab, 'main-sheet-account');
  await key(tab, 'Escape');
  await click(tab, '.card[data-key="ra"] .vers');
  await settle(tab);
  await tab.waitForTimeout(300);
  await save(tab, 'main-sheet-versions');
  await key(tab, 'Escape');
  await click(tab, '.card[data-key="rd"] .hact.share');
  await settle(tab);
  await tab.waitForTimeout(300);
  await save(tab, 'main-sheet-share');
  await key(tab, 'Escape');
  await emit(tab, 'drop-hover', true);
  await tab.waitForTimeout(300);
  await save(tab, 'main-drop');
});

// ---- a real week's edges -------------------------------------------------------

const MAC = 'MacIntel';

test('banners never push the section out of the window', async () => {
  for (const [name, over] of fx.bannerStates()) {
    const tab = await mainPage(fx.snapshot({ lessons: classes(6), ...over }), { viewport: SMALL });
    const fit = await tab.evaluate(() => {
      const card = document.querySelector('.grid > .card');
      card.scrollIntoView({ block: 'nearest' });
      const r = card.getBoundingClientRect();
      const view = document.getElementById('view').getBoundingClientRect();
      const acct = document.getElementById('acct').getBoundingClientRect();
      return {
        cardShown: r.top >= view.top - 1 && r.bottom <= view.bottom + 1 && r.bottom <= innerHeight,
        acctInside: acct.bottom <= innerHeight,
        view: view.height, banners: document.getElementById('banners').getBoundingClientRect().height,
      };
    });
    assert.ok(fit.cardShown && fit.acctInside && fit.view >= 560 / 2, `${name}: ${JSON.stringify(fit)}`);
    await tab.waitForTimeout(350);
    await save(tab, `main-880-banners-${name}`);
    await tab.context().close();
  }

  const tab = await mainPage(fx.snapshot({ converting: fx.convertingRows(6) }), { viewport: SMALL });
  assert.deepEqual(await tab.evaluate(() => Array.from(document.querySelectorAll('#banners .banner.chalk b'), (b) => b.textContent)),
    ['Recording 1', 'Recording 2', "4 more recordings aren't converted yet"]);
  await click(tab, '#banners .banner.more [data-a="convert"]');
  await settle(tab);
  assert.deepEqual((await calls(tab)).filter((c) => c.cmd === 'convert').map((c) => c.args.path),
    ['/home/ada/Documents/Zoom/r3/double_click_to_convert_01.zoom']);
});

test('upload rows are updated in place: a focused Try now keeps the focus, a percentage moves only its bar', async () => {
  const rows = (pct) => [
    fx.uploadRow({ key: 'up', title: 'Going up', state: 'uploading', pct }),
    fx.uploadRow({ key: 'other', title: 'Also going', state: 'paused', pct: 20 }),
    fx.uploadRow({ key: 'net', title: 'Offline one', state: 'offline', note: 'No internet', next_try: fx.NOW + 63 }),
  ];
  const tab = await mainPage(fx.snapshot({ uploads: rows(40) }), { hash: '#uploads' });
  await tab.evaluate(() => {
    window.__tryNow = document.querySelector('#view [data-a="retry"]');
    window.__tryNow.focus();
  });
  for (let i = 0; i < 5; i++) {
    await tab.clock.runFor(1000);
    assert.ok(await tab.evaluate(() => document.activeElement === window.__tryNow && window.__tryNow.isConnected), `tick ${i + 1}`);
  }
  assert.equal(await tab.evaluate(() => window.__tryNow.closest('li').querySelector('.r-line').textContent),
    'No internet — trying again in 58 s');

  // 40 % to 41 %: that row's bar width and its text, nothing else.
  const still = (pct) => rows(pct).map((r) => ({ ...r, next_try: null }));
  await next(tab, fx.snapshot({ uploads: still(40) }));
  await tab.evaluate(() => { window.__bar = document.querySelector('#view .bar i'); });
  const mutations = await mutationsDuring(tab, '#view', () => next(tab, fx.snapshot({ uploads: still(41) })));
  const changed = mutations.filter((m) => !m.target.includes('r-say') || m.type !== 'characterData');
  assert.ok(mutations.length > 0);
  assert.ok(mutations.every((m) => m.row === 'up'), JSON.stringify(mutations));
  assert.ok(changed.every((m) => /\.bar/.test(m.target) || /r-say/.test(m.target)), JSON.stringify(mutations));
  assert.equal(await tab.evaluate(() => window.__bar.isConnected && window.__bar.style.width), '41%');
  assert.equal(await tab.evaluate(() => document.querySelector('#view li .r-say').textContent), 'Uploading · 41%');
});

test('right-to-left titles show their first word; Linux has no empty strip; a null percentage reads 0 %', async () => {
  const lessons = [
    fx.lessonRow({ id: 'a', recording_id: 'ra', title: fx.RTL_TITLE }),
    fx.lessonRow({ id: 'n', recording_id: 'rn', title: 'No number', status: 'running', pct: null, working: true }),
  ];
  const uploads = [fx.uploadRow({ key: 'u', title: fx.RTL_TITLE, state: 'uploading', pct: 30 })];
  const tab = await mainPage(fx.snapshot({ lessons, uploads }), { viewport: SMALL });
  for (const sel of ['.grid > .card .c-title', '#now-mini .nm-title']) {
    const shown = await startShown(tab, sel);
    assert.ok(shown.ok, `${sel}: ${JSON.stringify(shown)}`);
  }
  const body = await tab.evaluate(() => document.body.innerText);
  assert.ok(!/null|NaN|undefined/.test(body), body);
  assert.equal(await text(tab, '.card[data-key="rn"] .c-status'), 'Making · 0% · Today 10:13 PM'.replace('10:13 PM',
    await tab.evaluate(() => new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' }).format(new Date('2023-11-14T22:13:20Z')))));
  await tab.waitForTimeout(350);
  await save(tab, 'main-880-rtl-lessons');
  await click(tab, '[data-go="uploads"]');
  await settle(tab);
  const shown = await startShown(tab, '#view li .r-title');
  assert.ok(shown.ok, JSON.stringify(shown));
  await tab.waitForTimeout(350);
  await save(tab, 'main-880-rtl-uploads');

  // The 46 px strip is the Mac's, under its window buttons.
  const top = (t) => t.evaluate(() => ({
    strip: Boolean(document.querySelector('.drag-strip')),
    first: document.querySelector('#side > :not([hidden])').getBoundingClientRect().top,
  }));
  const linux = await top(tab);
  assert.equal(linux.strip, false);
  assert.ok(linux.first <= 16, JSON.stringify(linux));
  const mac = await mainPage(fx.snapshot({ lessons, uploads }), { viewport: SMALL, platform: MAC });
  assert.equal((await top(mac)).strip, true);
});

test('light mode: the making ring shows its track, and the success text reaches 4.5:1', async () => {
  const lessons = [
    fx.lessonRow({ id: 'm', recording_id: 'rm', title: 'Starting', status: 'running', pct: 0, working: true }),
    fx.lessonRow({ id: 'd', recording_id: 'rd', title: 'Saved', download: fx.download({ pct: 100, path: '/home/ada/Videos/Quorvella/d.mp4' }) }),
  ];
  const tab = await mainPage(fx.snapshot({ lessons }), { colorScheme: 'light', viewport: SMALL });
  const saved = await textColours(tab, '.card[data-key="rd"] .dl.saved');
  const seen = await tab.evaluate(() => ({
    track: getComputedStyle(document.querySelector('.card[data-key="rm"] .ring .track')).stroke,
    veil: getComputedStyle(document.querySelector('.card[data-key="rm"] .veil')).backgroundColor,
  }));
  // The veil lies over the poster's placeholder, lightest at its end.
  const overPlaceholder = contrast(seen.veil, 'rgb(244, 242, 252)') && (() => {
    const [r, g, b, a] = seen.veil.match(/[\d.]+/g).map(Number);
    return `rgb(${r * a + 244 * (1 - a)}, ${g * a + 242 * (1 - a)}, ${b * a + 252 * (1 - a)})`;
  })();
  assert.ok(contrast(seen.track, overPlaceholder) >= 3, JSON.stringify(seen));
  assert.equal(saved.text, 'In folder');
  assert.ok(contrast(saved.fg, saved.bg) >= 4.5, JSON.stringify(saved));
  await tab.waitForTimeout(350);
  await save(tab, 'main-880-light-ring');
});
