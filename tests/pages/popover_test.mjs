// The popover page in headless Chromium outside the app: fixtures for the
// snapshot, a __mock or a fake page object for the commands and events, and
// a fake clock for the polling, the share arming and the countdowns.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  serveDist, launchBrowser, openPage, emit, calls, screenshot as save, withMarkup, KIT_HOST, closedAfterEach, textColours,
  startShown, contrast,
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

// A picture of the page once its entry motions have played.
async function screenshot(tab, name) {
  await tab.waitForTimeout(450);
  return save(tab, name);
}
const LINUX = 'Linux x86_64';
const MAC = 'MacIntel';

// The popover at the fake clock's NOW, drawn once.
async function popover(snap, options = {}) {
  const tab = await openPage(browser, server, 'index.html', {
    clockAt: NOW_MS,
    platform: LINUX,
    ...options,
    answers: { snapshot: snap, ...(options.answers || {}) },
  });
  closeAfterTest(tab);
  await tab.clock.runFor(10);
  return tab;
}

// A new snapshot, drawn by the next one-second tick.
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
const toastText = (tab) => tab.evaluate(() => {
  const t = document.getElementById('toast');
  return t.classList.contains('on') ? t.textContent : null;
});

const rowTitles = (tab) => tab.evaluate(() => Array.from(document.querySelectorAll('#lessons .row .title'), (e) => e.textContent));
const selectedTitle = (tab) => text(tab, '#lessons .row.sel .title');

// n lesson classes, newest first, each one ready lesson.
const classes = (n, over = {}) => Array.from({ length: n }, (_, i) =>
  fx.lessonRow({ id: `l${i + 1}`, recording_id: `r${i + 1}`, title: `Class ${i + 1}`, ...over }));

test('signed out: the sign-in panel in its three forms, and nothing of the signed-in page', async () => {
  const cases = [
    [{}, 'Sign in to Quorvella', 'Every Zoom recording you make on this computer becomes a finished lesson.', false],
    [{ uploads: [fx.uploadRow({ state: 'signin' })] }, 'Your recording is waiting',
      'Sign in and Quorvella uploads it and makes the lesson.', false],
    [{ confirm_code: 'KX7-42Q' }, 'Sign in to Quorvella',
      'Every Zoom recording you make on this computer becomes a finished lesson.', true],
  ];
  for (const [over, title, line, waiting] of cases) {
    const snap = fx.snapshot({ signed_in: false, email: null, account: null, lessons: classes(2), ...over });
    const tab = await popover(snap);
    assert.equal(await text(tab, '#hero h1'), title);
    assert.equal(await text(tab, '#hero p.dim'), line);
    const button = await tab.evaluate(() => {
      const b = document.querySelector('#hero button[data-a="signin"]');
      return { disabled: b.disabled, text: b.textContent };
    });
    assert.deepEqual(button, waiting
      ? { disabled: true, text: 'Waiting for your browser' }
      : { disabled: false, text: 'Sign in with Quorvella' });
    assert.equal(await text(tab, '#banners .b-code'), waiting ? 'KX7-42Q' : null);
    assert.equal(await tab.evaluate(() => document.getElementById('now').hidden), true);
    assert.equal(await tab.evaluate(() => document.getElementById('lessons').innerHTML), '');
    assert.ok(await tab.evaluate(() => document.querySelector('#me .avatar.ghost svg')));
    if (waiting) await screenshot(tab, 'popover-code-banner');
    else if (!over.uploads) await screenshot(tab, 'popover-signed-out');
    assert.deepEqual(tab.errors, []);
  }
});

// The stage cells as letters: d done, o on, h held, - plain.
const stageCells = (tab) => tab.evaluate(() => Array.from(document.querySelectorAll('#now .stage'), (c) =>
  (c.classList.contains('done') ? 'd' : c.classList.contains('on') ? 'o' : c.classList.contains('held') ? 'h' : '-')).join(''));
const stageLabels = (tab) => tab.evaluate(() => Array.from(document.querySelectorAll('#now .stage span'), (c) => c.textContent).join(','));

test('the Now card picks the most useful item and shows its stage', async () => {
  const up = (state, over = {}) => fx.uploadRow({ key: `/z/${state}`, title: state, state, ...over });
  const cases = [
    // [name, snapshot fields, title, labels, cells, ring label, pause shown, line]
    ['uploading beats waiting', { uploads: [up('waiting'), up('uploading', { pct: 40 })] },
      'uploading', 'Found,Uploading,Making,Ready', 'do--', '40%', true, 'Uploading · 40%'],
    ['account beats paused', { uploads: [up('paused'), up('account', { note: 'Sign in again to finish' })] },
      'account', 'Found,Uploading,Making,Ready', 'h---', '0%', true, 'Sign in again to finish'],
    ['a lesson at work when nothing uploads',
      { lessons: [fx.lessonRow({ id: 'w', title: 'Working', status: 'running', pct: 37.6, working: true, recording_id: 'rw' })] },
      'Working', 'Found,Uploading,Making,Ready', 'ddo-', '38%', false, 'Making the lesson · 38%'],
    ['a queued lesson waits to start',
      { lessons: [fx.lessonRow({ id: 'w', title: 'Queued', status: 'queued', pct: 0, working: true })] },
      'Queued', 'Found,Uploading,Making,Ready', 'ddo-', '0%', false, 'Waiting to start'],
    ['a lesson made here, its file going up',
      { uploads: [up('uploading', { pct: 60, note: 'Uploading the finished lesson' })] },
      'uploading', 'Found,Making,Uploading,Ready', 'ddo-', '60%', false, 'Uploading · 60%'],
    ['a lesson being made here', { uploads: [up('making', { pct: 20, note: 'Making on this computer…' })] },
      'making', 'Found,Making,Uploading,Ready', 'do--', '20%', true, 'Making on this computer…'],
    ['a waiting file at the start', { uploads: [up('waiting', { pct: 0 })] },
      'waiting', 'Found,Uploading,Making,Ready', 'o---', '0%', true, 'Queued'],
  ];
  for (const [name, over, title, labels, cells, ring, pause, line] of cases) {
    const tab = await popover(fx.snapshot(over));
    assert.equal(await text(tab, '#now .now-title'), title, name);
    assert.equal(await stageLabels(tab), labels, name);
    assert.equal(await stageCells(tab), cells, name);
    assert.equal(await text(tab, '#now .ring-label'), ring, name);
    assert.equal(await tab.evaluate(() => !document.querySelector('#now .now-pause').hidden), pause, name);
    assert.equal(await text(tab, '#now .now-line'), line, name);
    if (name === 'uploading beats waiting') await screenshot(tab, 'popover-uploading');
  }

  // Stage 0 draws the 3 % minimum of the ring, labelled 0 %.
  const tab = await popover(fx.snapshot({ uploads: [up('waiting', { pct: 0 })] }));
  const arc = await tab.evaluate(() => {
    const c = document.querySelector('#now .arc');
    return { offset: Number(c.getAttribute('stroke-dashoffset')), length: Number(c.getAttribute('stroke-dasharray')) };
  });
  assert.ok(Math.abs(arc.offset - arc.length * 0.97) < 0.05, JSON.stringify(arc));

  // A lesson shown on the Now card is not repeated below when it is alone in its class.
  const working = fx.lessonRow({ id: 'w', title: 'Working', status: 'running', pct: 30, working: true, recording_id: 'rw' });
  const withOther = await popover(fx.snapshot({ lessons: [working, ...classes(2)] }));
  assert.deepEqual(await rowTitles(withOther), ['Class 1', 'Class 2']);
});

test('the queue count and From this Mac', async () => {
  const up = (state, key, over = {}) => fx.uploadRow({ key, title: key, state, ...over });
  let tab = await popover(fx.snapshot({ uploads: [up('offline', 'net', { note: 'No internet' }), up('queued', 'next')] }));
  assert.equal(await text(tab, '#now .now-title'), 'net');
  assert.equal(await text(tab, '#now .now-more'), '1 more in the queue');
  assert.deepEqual(await tab.evaluate(() => Array.from(document.querySelectorAll('#queue .up-title'), (e) => e.textContent)), ['next']);
  assert.equal(await text(tab, '#queue .sec'), 'From this computer');

  tab = await popover(fx.snapshot({ uploads: [up('queued', 'q1'), up('uploading', 'up', { pct: 5 }), up('queued', 'q2')] }));
  assert.equal(await text(tab, '#now .now-more'), '2 more in the queue');

  // A done row leaves after 1800 s; a skipped row stays.
  const rows = [up('done', 'finished', { at: fx.NOW - 1790, note: 'Uploaded' }), up('skipped', 'short', { at: fx.NOW - 5000, note: 'Too short' })];
  tab = await popover(fx.snapshot({ uploads: rows }));
  const titles = () => tab.evaluate(() => Array.from(document.querySelectorAll('#queue .up-title'), (e) => e.textContent));
  assert.deepEqual(await titles(), ['finished', 'short']);
  await tab.clock.runFor(11_000);
  assert.deepEqual(await titles(), ['short']);
  await tab.clock.runFor(3_600_000);
  assert.deepEqual(await titles(), ['short']);
});

test('five classes at most; a further version raises the chip; the selection follows its class', async () => {
  const tab = await popover(fx.snapshot({ lessons: classes(6) }));
  assert.deepEqual(await rowTitles(tab), ['Class 1', 'Class 2', 'Class 3', 'Class 4', 'Class 5']);
  assert.equal(await selectedTitle(tab), 'Class 1');
  await screenshot(tab, 'popover-lessons');

  // A seventh lesson, of class 2: no new row, its chip counts two.
  const seventh = fx.lessonRow({ id: 'l2b', recording_id: 'r2', title: 'Class 2', badge: 'Trimmed', version: fx.version({ trim_of: 'l2' }) });
  await next(tab, fx.snapshot({ lessons: [...classes(6), seventh] }));
  assert.equal((await rowTitles(tab)).length, 5);
  assert.deepEqual(await tab.evaluate(() => {
    const chip = document.querySelector('#lessons .row[data-key="r2"] .chip');
    return [chip.hidden, chip.getAttribute('aria-label'), chip.textContent];
  }), [false, '2 versions', '×2']);

  // ↓ twice selects class 3; a new class at the top keeps it selected, and Return opens it.
  await tab.keyboard.press('ArrowDown');
  await tab.keyboard.press('ArrowDown');
  assert.equal(await selectedTitle(tab), 'Class 3');
  const fresh = fx.lessonRow({ id: 'l0', recording_id: 'r0', title: 'Class 0' });
  await next(tab, fx.snapshot({ lessons: [fresh, ...classes(6)] }));
  assert.equal((await rowTitles(tab))[0], 'Class 0');
  assert.equal(await selectedTitle(tab), 'Class 3');
  await tab.keyboard.press('Enter');
  await tab.keyboard.press('Control+E');
  const sent = (await calls(tab)).filter((c) => c.cmd !== 'snapshot');
  assert.deepEqual(sent.map((c) => [c.cmd, c.args.id]), [['open_lesson', 'l3'], ['open_editor', 'l3']]);

  // When the selected class leaves, the first ready class is selected.
  const working = fx.lessonRow({ id: 'lw', recording_id: 'rw', title: 'Working', status: 'running', pct: 10, working: true });
  const failed = fx.lessonRow({ id: 'lf', recording_id: 'rf', title: 'Failed', status: 'failed', working: false, note: 'engine stopped' });
  await next(tab, fx.snapshot({
    uploads: [fx.uploadRow({ state: 'uploading', pct: 3 })],
    lessons: [working, failed, ...classes(6).filter((l) => l.id !== 'l3')],
  }));
  assert.equal(await selectedTitle(tab), 'Class 1');

  // ↑ on the first row selects the last; ↓ on the last selects the first.
  await next(tab, fx.snapshot({ lessons: classes(3) }));
  assert.equal(await selectedTitle(tab), 'Class 1');
  await tab.keyboard.press('ArrowUp');
  assert.equal(await selectedTitle(tab), 'Class 3');
  await tab.keyboard.press('ArrowDown');
  assert.equal(await selectedTitle(tab), 'Class 1');
  // A click on a row, outside its buttons, selects its class.
  await click(tab, '#lessons .row[data-key="r2"] .title');
  await tab.clock.runFor(10);
  assert.equal(await selectedTitle(tab), 'Class 2');
  assert.deepEqual(tab.errors, []);
});

test('lesson rows say where each lesson is and offer what fits', async () => {
  const rows = [
    fx.lessonRow({ id: 'a', recording_id: 'ra', title: 'Working', status: 'running', pct: 41.2, working: true }),
    fx.lessonRow({ id: 'b', recording_id: 'rb', title: 'Audio', status: 'failed', working: false, note: 'no video track' }),
    fx.lessonRow({ id: 'c', recording_id: 'rc', title: 'Ready', duration_s: 3725, download: fx.download({ pct: 30 }) }),
    fx.lessonRow({ id: 'd', recording_id: 'rd', title: 'Saved', badge: 'Edited', version: fx.version({ edit_of: 'x' }), download: fx.download({ pct: 100, path: '/home/ada/Videos/Quorvella/Saved.mp4' }) }),
    fx.lessonRow({ id: 'e1', recording_id: 're', title: 'Vertical coming', badge: null }),
    fx.lessonRow({ id: 'e2', recording_id: 're', title: 'Vertical coming', status: 'running', pct: 55, working: true, badge: '9:16' }),
  ];
  // Now card on an upload so that every lesson stays in the list.
  const tab = await popover(fx.snapshot({ lessons: rows, uploads: [fx.uploadRow({ state: 'uploading', pct: 1 })] }));
  const shown = await tab.evaluate(() => Array.from(document.querySelectorAll('#lessons .row'), (row) => ({
    line: row.querySelector('.line').textContent,
    dot: row.querySelector('.dot').className,
    wrap: row.querySelector('.st').classList.contains('wrap'),
    tip: row.querySelector('.line').getAttribute('title'),
    described: row.getAttribute('aria-describedby') ? document.getElementById(row.getAttribute('aria-describedby')).textContent : null,
    acts: Array.from(row.querySelectorAll('.acts [data-a], .acts .dl'), (b) => b.dataset.a || 'dl:' + b.textContent),
    dur: row.querySelector('.dur').hidden ? null : row.querySelector('.dur').textContent,
    ring: row.querySelector('.veil').hidden ? null : row.querySelector('.veil .ring-label').textContent,
  })));
  const long = 'Zoom saved audio only — turn on “Record video” in Zoom\'s recording settings, then record again.';
  assert.deepEqual(shown, [
    { line: 'Making the lesson · 41%', dot: 'dot work', wrap: false, tip: null, described: null, acts: ['open'], dur: null, ring: '41%' },
    { line: 'Audio only. In Zoom, turn on Record video, then record again.', dot: 'dot bad', wrap: true, tip: long, described: long, acts: ['pick'], dur: null, ring: null },
    { line: 'Ready', dot: 'dot ok', wrap: false, tip: null, described: null, acts: ['share', 'edit', 'open', 'dl:30%'], dur: '1:02:05', ring: null },
    { line: 'Ready · Edited', dot: 'dot ok', wrap: false, tip: null, described: null, acts: ['share', 'edit', 'open', 'reveal'], dur: '25:20', ring: null },
    { line: 'Ready · 9:16 version 55%', dot: 'dot ok', wrap: false, tip: null, described: null, acts: ['share', 'edit', 'open', 'download'], dur: '25:20', ring: null },
  ]);
  assert.equal(await tab.evaluate(() => document.querySelector('[data-a="reveal"]').title), 'Show in folder');
  assert.equal(await tab.evaluate(() => document.querySelector('.dl').title), 'Downloading the MP4 to Videos › Quorvella');
  assert.equal(await tab.evaluate(() => document.querySelector('[data-a="edit"]').title), 'Edit (Ctrl+E)');

  // Download toasts by whether the file was there; Try again on a failed lesson that can be made again.
  await click(tab, '[data-a="reveal"]');
  await click(tab, '.row[data-key="re"] [data-a="download"]');
  assert.equal(await toastText(tab), 'Saving to Videos › Quorvella');
  const retryable = fx.lessonRow({ id: 'f', recording_id: 'rf', title: 'Stopped', status: 'failed', working: false, note: null });
  await next(tab, fx.snapshot({ lessons: [retryable, { ...rows[3], id: 'd' }] }));
  assert.equal(await text(tab, '.row[data-key="rf"] .line'), "Couldn't make this lesson");
  await click(tab, '.row[data-key="rf"] [data-a="retry-lesson"]');
  assert.equal(await toastText(tab), 'Making it again…');
  await click(tab, '.row[data-key="rd"] .title');
  await tab.clock.runFor(10);
  await tab.keyboard.press('Control+D');
  assert.deepEqual((await calls(tab)).filter((c) => c.cmd !== 'snapshot').map((c) => [c.cmd, c.args.id || c.args.path]), [
    ['reveal', '/home/ada/Videos/Quorvella/Saved.mp4'], ['download', 'e1'], ['retry_lesson', 'f'], ['download', 'd'],
  ]);
  assert.equal(await toastText(tab), 'Shown in its folder');
  assert.deepEqual(tab.errors, []);
});

test('the ready burst plays for a lesson seen becoming ready, not for one first drawn ready', async () => {
  const making = fx.lessonRow({ status: 'running', pct: 90, working: true });
  const tab = await popover(fx.snapshot({ lessons: [making, ...classes(1, { recording_id: 'other', id: 'o' })], uploads: [fx.uploadRow({ state: 'uploading' })] }));
  const bursting = () => tab.evaluate(() => Array.from(document.querySelectorAll('#lessons .row.just-ready'), (r) => r.dataset.key));
  assert.deepEqual(await bursting(), []);
  await next(tab, fx.snapshot({ lessons: [fx.lessonRow(), ...classes(1, { recording_id: 'other', id: 'o' })], uploads: [fx.uploadRow({ state: 'uploading' })] }));
  assert.deepEqual(await bursting(), ['rec-1']);
  await tab.clock.runFor(1500);
  assert.deepEqual(await bursting(), []);
});

test('share asks once for an unshared lesson, then copies; a shared one copies at once', async () => {
  const lessons = [fx.lessonRow({ id: 'u', recording_id: 'ru', title: 'Unshared' }), fx.lessonRow({ id: 's', recording_id: 'rs', title: 'Shared', shared: true })];
  const tab = await popover(fx.snapshot({ lessons }));
  const control = (key) => text(tab, `.row[data-key="${key}"] .acts > :first-child`);
  assert.equal(await control('ru'), 'Share link');
  assert.equal(await control('rs'), 'Copy link');

  await click(tab, '.row[data-key="ru"] [data-a="share"]');
  assert.equal(await control('ru'), 'Make public & copy');
  assert.deepEqual(await commands(tab), []);
  await tab.clock.runFor(4000);
  assert.equal(await control('ru'), 'Make public & copy');
  // ⇧⌘C on the armed, selected lesson confirms it.
  await tab.keyboard.press('Shift+Control+C');
  assert.deepEqual(await commands(tab), ['copy_share']);
  assert.equal(await toastText(tab), 'Link copied — anyone with it can watch');
  assert.equal(await control('ru'), 'Copied');
  await tab.clock.runFor(1500);
  assert.equal(await control('ru'), 'Share link');

  // Armed and left alone, it lapses after 5 s.
  await click(tab, '.row[data-key="ru"] [data-a="share"]');
  await tab.clock.runFor(4900);
  assert.equal(await control('ru'), 'Make public & copy');
  await tab.clock.runFor(200);
  assert.equal(await control('ru'), 'Share link');

  // A shared lesson copies at once, without a toast.
  await tab.clock.runFor(3000);
  await click(tab, '.row[data-key="rs"] [data-a="share"]');
  assert.deepEqual(await commands(tab), ['copy_share', 'copy_share']);
  assert.equal(await control('rs'), 'Copied');
  assert.equal(await toastText(tab), null);

  // A rejected copy shows its text.
  await tab.evaluate(() => { window.__answers.copy_share = { __reject: 'No internet — try again when you\'re back online' }; });
  await tab.clock.runFor(2000);
  await click(tab, '.row[data-key="rs"] [data-a="share"]');
  assert.equal(await toastText(tab), 'No internet — try again when you\'re back online');
  assert.deepEqual(tab.errors, []);
});

test('Ctrl+E by the menu bar, by this window\'s own shortcuts, and the editor in the browser', async () => {
  const pressE = async (options, over = {}) => {
    const tab = await popover(fx.snapshot({ lessons: classes(1), ...over }), options);
    await tab.keyboard.press('Control+E');
    await tab.keyboard.press('Control+D');
    await tab.keyboard.press('Control+P');
    return tab;
  };
  // Outside the app, the page acts unless the menu bar owns the keys.
  assert.deepEqual(await commands(await pressE({})), ['open_editor', 'download', 'toggle_pause']);
  assert.deepEqual(await commands(await pressE({}, { menu_bar: true })), ['toggle_pause']);
  assert.deepEqual(await commands(await pressE({ platform: MAC })), ['open_editor', 'download', 'toggle_pause']);
  assert.deepEqual(await commands(await pressE({ platform: MAC }, { menu_bar: true })), ['toggle_pause']);
  // In the app on Linux this window's shortcuts own them: the keys come back as
  // `menu` events, and each acts once.
  const tab = await pressE({ pageObject: true });
  assert.deepEqual(await commands(tab), ['toggle_pause']);
  await emit(tab, 'menu', 'edit');
  await tab.keyboard.press('Control+U');
  await tab.keyboard.press('Control+Q');
  await tab.keyboard.press('Control+K');
  assert.deepEqual(await commands(tab), ['toggle_pause', 'open_editor', 'set_pinned']);

  // The editor window unavailable: the web editor opens instead.
  const fallback = await popover(fx.snapshot({ lessons: classes(1) }), {
    answers: { open_editor: { __reject: 'EDITOR_UNAVAILABLE: this server can\'t sign the editor in yet' } },
  });
  await click(fallback, '[data-a="edit"]');
  assert.deepEqual(await commands(fallback), ['open_editor', 'open_editor_in_browser']);
  assert.equal(await toastText(fallback), 'Opening the editor in your browser');
  const other = await popover(fx.snapshot({ lessons: classes(1) }), { answers: { open_editor: { __reject: 'Sign in first' } } });
  await click(other, '[data-a="edit"]');
  assert.deepEqual(await commands(other), ['open_editor']);
  assert.equal(await toastText(other), 'Sign in first');
});

test('menu events act only in the focused window and only on a ready lesson', async () => {
  const cases = [
    // [focused, lessons, event, commands, toast]
    [false, classes(1), 'edit', [], null],
    [true, [], 'edit', [], 'Select a ready lesson first'],
    [true, classes(1), 'download', ['download'], 'Saving to Videos › Quorvella'],
    [true, classes(1), 'web', [], null],
  ];
  for (const [focused, lessons, name, sent, toastShown] of cases) {
    const tab = await popover(fx.snapshot({ lessons, uploads: [fx.uploadRow({ state: 'uploading' })] }), { pageObject: true, unfocused: !focused });
    await emit(tab, 'menu', name);
    await tab.clock.runFor(10);
    assert.deepEqual(await commands(tab), sent, `${focused} ${name}`);
    if (toastShown) assert.equal(await toastText(tab), toastShown);
  }
  // A working lesson selected: nothing to act on yet.
  const tab = await popover(fx.snapshot({ lessons: [fx.lessonRow({ status: 'running', working: true, pct: 5 })], uploads: [fx.uploadRow({ state: 'uploading' })] }), { pageObject: true });
  await emit(tab, 'menu', 'share');
  assert.equal(await toastText(tab), 'Select a ready lesson first');
});

test('drops: the overlay while dragging, then what was queued', async () => {
  const tab = await popover(fx.snapshot({ lessons: classes(2) }), { pageObject: true });
  await emit(tab, 'drop-hover', true);
  assert.equal(await tab.evaluate(() => document.getElementById('drop').hidden), false);
  await screenshot(tab, 'popover-drop');
  await emit(tab, 'drop-hover', false);
  assert.equal(await tab.evaluate(() => document.getElementById('drop').hidden), true);
  for (const [n, said] of [[1, '1 video queued'], [3, '3 videos queued'], [0, 'Only MP4 or MOV videos']]) {
    const before = (await calls(tab)).length;
    await emit(tab, 'dropped', n);
    assert.equal(await toastText(tab), said);
    assert.equal((await calls(tab)).slice(before).filter((c) => c.cmd === 'snapshot').length, 1);
  }
});

test('sheets: Esc closes the sheet first, then hides the popover; a click outside closes it', async () => {
  const tab = await popover(fx.snapshot({ lessons: classes(2), paused: true, autostart: true, account: fx.account({ plan: 'pro' }) }));
  await tab.keyboard.press('?');
  assert.equal(await tab.evaluate(() => document.getElementById('keys').hidden), false);
  const keyRows = await tab.evaluate(() => Array.from(document.querySelectorAll('#keys .krow'), (r) => r.lastElementChild.textContent));
  assert.deepEqual(keyRows, ['Alt+Super+L', '↑ ↓', 'Enter', 'Ctrl+Shift+C', 'Ctrl+E', 'Ctrl+D', 'Ctrl+U', 'Ctrl+P', 'Ctrl+K', 'esc']);
  await screenshot(tab, 'popover-keys-sheet');
  await tab.keyboard.press('Escape');
  assert.equal(await tab.evaluate(() => document.getElementById('keys').hidden), true);
  assert.deepEqual(await commands(tab), []);
  await tab.keyboard.press('Escape');
  assert.deepEqual(await commands(tab), ['hide']);

  await click(tab, '#me');
  await tab.clock.runFor(10);
  const items = await tab.evaluate(() => Array.from(document.querySelectorAll('#menu .mi'), (m) => [m.dataset.a, m.getAttribute('role'), m.textContent]));
  assert.deepEqual(items, [
    ['pick', 'menuitem', 'Upload a video…Ctrl+U'], ['pause', 'menuitem', 'Resume uploadsCtrl+P'],
    ['folder', 'menuitem', 'Zoom folder: ~/Documents/Zoom'], ['autostart', 'menuitem', 'Open at login, on'],
    ['welcome', 'menuitem', 'Setup guide'], ['updates', 'menuitem', 'Check for updates'],
    ['about', 'menuitem', 'About Quorvellav0.12.2'], ['signout', 'menuitem', 'Sign out'],
    ['delete-account', 'menuitem', 'Delete account…'], ['quit', 'menuitem', 'Quit QuorvellaCtrl+Q'],
  ]);
  assert.equal(await text(tab, '#menu .who-name'), 'Ada Lovelace Pro');
  await screenshot(tab, 'popover-menu-sheet');
  // The arrows move through the items and wrap; they do not move the lesson selection.
  await tab.keyboard.press('ArrowUp');
  assert.equal(await tab.evaluate(() => document.activeElement.dataset.a), 'quit');
  assert.equal(await selectedTitle(tab), 'Class 1');
  // The switch keeps the sheet open; a click outside closes it.
  await click(tab, '#menu [data-a="autostart"]');
  assert.equal(await tab.evaluate(() => document.getElementById('menu').hidden), false);
  await click(tab, '#status');
  await tab.clock.runFor(10);
  assert.equal(await tab.evaluate(() => document.getElementById('menu').hidden), true);
  assert.deepEqual((await calls(tab)).filter((c) => c.cmd === 'set_autostart').map((c) => c.args), [{ on: false }]);
  // Items that leave close the sheet.
  await click(tab, '#me');
  await click(tab, '#menu [data-a="updates"]');
  assert.equal(await toastText(tab), 'Checking for updates…');
  assert.equal(await tab.evaluate(() => document.getElementById('menu').hidden), true);
});

test('the lessons region: skeletons, the empty panel, and a list frame rebuilt after either', async () => {
  const tab = await popover(fx.snapshot({ lessons_loaded: false }));
  assert.equal(await tab.evaluate(() => document.querySelectorAll('#lessons .skel').length), 3);
  await screenshot(tab, 'popover-skeletons');
  await next(tab, fx.snapshot({ lessons_loaded: false, lessons_error: 'offline' }));
  assert.equal(await text(tab, '#lessons .empty b'), 'No lessons yet');
  assert.equal(await text(tab, '#banners .banner b'), `Can't reach ${KIT_HOST}`);
  await next(tab, fx.snapshot());
  assert.equal(await text(tab, '#lessons .empty p'),
    'Record a class in Zoom on this computer. When Zoom finishes the file, Quorvella uploads it — or drop a video here.');
  await screenshot(tab, 'popover-empty');
  const frameOf = () => tab.evaluate(() => {
    const rows = document.querySelector('#lessons .rows');
    window.__frames = (window.__frames || []);
    if (!window.__frames.includes(rows)) window.__frames.push(rows);
    return window.__frames.indexOf(rows);
  });
  await next(tab, fx.snapshot({ lessons: classes(2) }));
  assert.equal(await frameOf(), 0);
  await next(tab, fx.snapshot({ lessons: classes(3) }));
  assert.equal(await frameOf(), 0);
  assert.equal((await rowTitles(tab)).length, 3);
  await next(tab, fx.snapshot({ lessons: [] }));
  await next(tab, fx.snapshot({ lessons: classes(2) }));
  assert.equal(await frameOf(), 1);
  assert.deepEqual(await rowTitles(tab), ['Class 1', 'Class 2']);
  // Signed out and in again from another window.
  await next(tab, fx.snapshot({ signed_in: false, lessons: classes(2) }));
  await next(tab, fx.snapshot({ lessons: classes(2) }));
  assert.equal(await frameOf(), 2);
  assert.deepEqual(await rowTitles(tab), ['Class 1', 'Class 2']);
  assert.deepEqual(tab.errors, []);
});

test('a poster is fetched again only when its picture changes, over http as well', async () => {
  const tab = await openPage(browser, server, 'index.html', { clockAt: NOW_MS, answers: { snapshot: fx.snapshot() } });
  const fetched = [];
  await tab.route('http://posters.test/**', (route) => {
    fetched.push(new URL(route.request().url()).pathname);
    route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="9"><rect width="16" height="9" fill="#7c3aed"/></svg>' });
  });
  const lesson = (poster, id = null) => fx.lessonRow({ poster, poster_id: id });
  const steps = [
    lesson('http://posters.test/a.svg?sig=1'),
    lesson('http://posters.test/a.svg?sig=2'),
    lesson('http://posters.test/b.svg?sig=3'),
    lesson('http://posters.test/c.svg?sig=4', 'pic-c'),
    lesson('http://posters.test/c2.svg?sig=5', 'pic-c'),
  ];
  for (const step of steps) {
    await next(tab, fx.snapshot({ lessons: [step] }));
    await tab.waitForTimeout(150);
  }
  assert.deepEqual(fetched, ['/a.svg', '/b.svg', '/c.svg']);
  assert.equal(await tab.evaluate(() => document.querySelector('.poster').classList.contains('in')), true);
  await next(tab, fx.snapshot({ lessons: [lesson(null)] }));
  assert.equal(await tab.evaluate(() => document.querySelector('.poster').hidden), true);
});

test('the platform words: Linux says its own keys and places, the Mac keeps its texts', async () => {
  const snap = fx.snapshot({
    lessons: classes(1, { download: fx.download({ pct: 100, path: '/v.mp4' }) }),
    uploads: [fx.uploadRow({ state: 'failed', note: 'Upload failed' })],
    folder_error: 'Quorvella can\'t read your Zoom folder',
    shortcut: null,
  });
  const read = async (platform) => {
    const tab = await popover(snap, { platform, answers: { ask_folder_again: false } });
    await tab.keyboard.press('?');
    const shown = await tab.evaluate(() => ({
      heading: document.querySelector('#queue .sec').textContent,
      privacy: document.querySelector('[data-a="privacy"]').textContent,
      upload: document.getElementById('upload').title,
      uploadKeys: document.getElementById('upload').getAttribute('aria-keyshortcuts'),
      reveal: document.querySelector('[data-a="reveal"]').title,
      open: document.querySelector('.acts [data-a="open"]').title,
      global: document.querySelector('#keys .krow .kbd').textContent,
      share: document.querySelectorAll('#keys .krow .kbd')[3].textContent,
    }));
    await click(tab, '[data-a="ask-folder"]');
    shown.toast = await toastText(tab);
    return shown;
  };
  assert.deepEqual(await read(LINUX), {
    heading: 'From this computer', privacy: 'Show folder', upload: 'Upload a video (Ctrl+U)', uploadKeys: 'Control+U',
    reveal: 'Show in folder', open: 'Open lesson (Enter)', global: 'Alt+Super+L', share: 'Ctrl+Shift+C',
    toast: 'Still no access — check the folder\'s permissions',
  });
  assert.deepEqual(await read(MAC), {
    heading: 'From this Mac', privacy: 'Settings', upload: 'Upload a video (⌘U)', uploadKeys: 'Meta+U',
    reveal: 'Show in Finder', open: 'Open lesson (↩)', global: '⌥⌘L', share: '⇧⌘C',
    toast: 'Still no access — use Open Settings',
  });
  // The snapshot's own shortcut text wins when it has one.
  const tab = await popover(fx.snapshot({ shortcut: 'Alt+Super+L' }), { platform: MAC });
  await tab.keyboard.press('?');
  assert.equal(await text(tab, '#keys .krow .kbd'), 'Alt+Super+L');
});

test('banners in order, each with its action', async () => {
  const snap = fx.snapshot({
    update_ready: '0.13.0',
    folder_error: 'Quorvella can\'t read your Zoom folder',
    lessons_error: 'offline',
    converting: [fx.convertingRow()],
    lessons: classes(1),
  });
  const tab = await popover(snap, { answers: { ask_folder_again: true } });
  const shown = await tab.evaluate(() => Array.from(document.querySelectorAll('#banners .banner'), (b) =>
    [b.className, b.querySelector('b').textContent, Array.from(b.querySelectorAll('[data-a]'), (x) => x.dataset.a).join(',')]));
  assert.deepEqual(shown, [
    ['banner violet', 'Quorvella 0.13.0 is ready', 'restart'],
    ['banner chalk', 'Quorvella can\'t read your Zoom folder', 'ask-folder,privacy'],
    ['banner', `Can't reach ${KIT_HOST}`, ''],
    ['banner chalk', 'Algebra, week 3', 'convert'],
  ]);
  assert.equal(await tab.evaluate(() => document.querySelector('#banners .chalk').getAttribute('role')), 'alert');
  await screenshot(tab, 'popover-banners');
  await click(tab, '[data-a="ask-folder"]');
  assert.equal(await toastText(tab), 'Thanks — Quorvella can read your Zoom folder again');
  await click(tab, '[data-a="convert"]');
  assert.equal(await toastText(tab), 'Opening in Zoom…');
  assert.deepEqual((await calls(tab)).filter((c) => c.cmd === 'convert').map((c) => c.args.path), [fx.convertingRow().path]);
});

test('upload row actions and the header buttons, with their toasts', async () => {
  const up = (state, key) => fx.uploadRow({ key, title: key, state, note: state });
  const snap = fx.snapshot({ uploads: [up('uploading', 'now'), up('failed', 'f'), up('conflict', 'c'), up('account', 'a'), up('limit', 'l')] });
  const tab = await popover(snap);
  const cases = [
    ['#queue [data-a="retry"]', 'retry', { key: 'f' }, 'Trying again'],
    ['#queue [data-a="upload-new"]', 'upload_as_new', { key: 'c' }, 'Starting a fresh upload'],
    ['#queue [data-a="signin-again"]', 'sign_in', {}, null],
    ['#queue [data-a="account-web"]', 'open_dashboard', {}, null],
    ['#pin', 'set_pinned', { on: true }, 'Stays open — drag videos in'],
    ['#now [data-a="pause"]', 'toggle_pause', {}, 'Uploads paused'],
    ['#expand', 'open_main', {}, null],
    ['#upload', 'pick_files', {}, null],
  ];
  for (const [selector, cmd, args, toastShown] of cases) {
    await tab.evaluate(() => { window.__calls = []; document.getElementById('toast').classList.remove('on'); });
    await click(tab, selector);
    await tab.clock.runFor(10);
    const sent = (await calls(tab)).filter((c) => c.cmd !== 'snapshot');
    assert.deepEqual(sent, [{ cmd, args }], selector);
    assert.equal(await toastText(tab), toastShown, selector);
  }
  const pinned = await popover(fx.snapshot({ pinned: true, paused: true, uploads: [up('paused', 'p')] }));
  await click(pinned, '#pin');
  assert.equal(await toastText(pinned), 'Closes when you click away');
  assert.equal(await pinned.evaluate(() => document.getElementById('pin').classList.contains('on')), true);
  await click(pinned, '#now [data-a="pause"]');
  assert.equal(await toastText(pinned), 'Uploads resumed');
  assert.equal(await pinned.evaluate(() => document.querySelector('#now .now-pause').title), 'Resume uploads (Ctrl+P)');
  // A failure that is no text says something went wrong.
  const broken = await popover(fx.snapshot(), { answers: { open_main: { __reject: null } } });
  await click(broken, '#expand');
  assert.equal(await toastText(broken), 'Something went wrong');
  assert.deepEqual(broken.errors, []);
});

test('no text of a record is ever taken as markup', async () => {
  const base = fx.snapshot({
    signed_in: true,
    confirm_code: 'code',
    uploads: ['uploading', 'failed', 'conflict', 'done', 'skipped', 'limit'].map((state, i) =>
      fx.uploadRow({ key: `k${i}`, state, at: fx.NOW })),
    converting: [fx.convertingRow()],
    lessons: [
      fx.lessonRow({ download: fx.download({ path: '/x', pct: 100 }), poster: 'https://x/p.png', badge: 'b' }),
      fx.lessonRow({ id: 'w', recording_id: 'w', status: 'running', working: true }),
      fx.lessonRow({ id: 'f', recording_id: 'f', status: 'failed', working: false, note: 'n' }),
      fx.lessonRow({ id: 'e', recording_id: 'e', download: fx.download({ error: 'e' }) }),
    ],
    update_ready: '1', folder_error: 'f', lessons_error: 'e', account: fx.account({ avatar_url: 'https://x/a.png' }),
  });
  const marked = withMarkup(base);
  // Keep the words the page decides by as they are.
  marked.uploads.forEach((row, i) => { row.state = base.uploads[i].state; });
  marked.lessons.forEach((lesson, i) => { lesson.status = base.lessons[i].status; });
  marked.version = '0.12.2';
  for (const signedIn of [true, false]) {
    const tab = await popover({ ...marked, signed_in: signedIn });
    await click(tab, '#me');
    await tab.clock.runFor(10);
    await tab.keyboard.press('?');
    await tab.waitForTimeout(100);
    const found = await tab.evaluate(() => ({
      pwned: document.querySelectorAll('.pwned, img[src="x"]').length,
      ran: Boolean(window.__pwned),
      styled: Array.from(document.querySelectorAll('[style]'), (e) => e.getAttribute('style')).filter((s) => s.includes('url')),
      links: document.querySelectorAll('a[href]').length,
    }));
    assert.deepEqual(found, { pwned: 0, ran: false, styled: [], links: 0 });
    assert.deepEqual(tab.errors, []);
  }
});

test('the refresh writes only what changed', async () => {
  const lessons = [
    fx.lessonRow({ id: 'w', recording_id: 'rw', status: 'running', pct: 40, working: true, title: 'Working' }),
    ...classes(3),
  ];
  const snap = fx.snapshot({
    uploads: [fx.uploadRow({ state: 'uploading', pct: 30, eta_s: 600 }), fx.uploadRow({ key: 'q', state: 'queued', note: 'Waits' })],
    lessons, converting: [fx.convertingRow()], update_ready: '0.13.0',
  });
  const tab = await popover(snap);
  await tab.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((list) => {
      for (const m of list) {
        const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
        const row = el.closest('.row');
        window.__mutations.push(`${row ? row.dataset.key : el.closest('section, #banners, footer, header')?.id || el.tagName}:${el.className && el.className.baseVal !== undefined ? el.className.baseVal : el.className}`);
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await tab.clock.runFor(60_000);
  const ticks = (await calls(tab)).filter((c) => c.cmd === 'snapshot').length;
  assert.ok(ticks >= 60, `${ticks} ticks`);
  assert.deepEqual(await tab.evaluate(() => window.__mutations), []);

  // One lesson's percentage moves: only its ring and its line change.
  const moved = structuredClone(snap);
  moved.lessons[0].pct = 47;
  await next(tab, moved);
  const changed = await tab.evaluate(() => Array.from(new Set(window.__mutations)));
  assert.ok(changed.length > 0);
  assert.ok(changed.every((m) => m.startsWith('rw:') && /arc|ring-label|line/.test(m)), JSON.stringify(changed));
});

test('a hidden, unpinned popover asks nothing; pinned it keeps asking', async () => {
  for (const [pinned, expected] of [[false, 1], [true, 11]]) {
    const tab = await popover(fx.snapshot({ pinned }), { unfocused: true });
    await tab.clock.runFor(10_000);
    const asked = (await calls(tab)).filter((c) => c.cmd === 'snapshot').length;
    assert.equal(asked, expected, `pinned ${pinned}`);
  }
  // Before the first answer the page keeps asking whatever its focus.
  const tab = await openPage(browser, server, 'index.html', { clockAt: NOW_MS, unfocused: true, answers: { snapshot: null } });
  await tab.clock.runFor(3_000);
  assert.equal((await calls(tab)).filter((c) => c.cmd === 'snapshot').length, 4);
});

test('answers that come back out of order never step the page back', async () => {
  const tab = await popover(fx.snapshot({ status: 'first' }));
  // The next answer is held; the one after it comes first.
  await tab.evaluate(() => {
    let held = 0;
    window.__release = null;
    window.__hold = (cmd, answer) => {
      if (cmd !== 'snapshot' || held++ > 0) return answer;
      return new Promise((resolve) => { window.__release = () => resolve(answer); });
    };
  });
  await tab.evaluate(() => { window.__answers.snapshot = { ...window.__answers.snapshot, status: 'older' }; });
  await tab.clock.runFor(1000);
  await tab.evaluate(() => { window.__answers.snapshot = { ...window.__answers.snapshot, status: 'newer' }; });
  await tab.clock.runFor(1000);
  assert.equal(await text(tab, '#status'), 'newer');
  await tab.evaluate(() => window.__release());
  await tab.clock.runFor(10);
  assert.equal(await text(tab, '#status'), 'newer');
});

test('first paint, focus, and a failed render reported once', async () => {
  const tab = await openPage(browser, server, 'index.html', { clockAt: NOW_MS, pageObject: true, answers: { snapshot: null } });
  await tab.clock.runFor(10);
  assert.equal(await tab.evaluate(() => document.body.classList.contains('ready')), false);
  assert.equal(await tab.evaluate(() => getComputedStyle(document.getElementById('main')).opacity), '0');
  await next(tab, fx.snapshot());
  assert.equal(await tab.evaluate(() => document.body.classList.contains('ready')), true);

  // Each time the window takes focus: the motion again, popover_opened and a tick.
  await tab.evaluate(() => { window.__calls = []; });
  await emit(tab, '__focus', true);
  assert.deepEqual((await calls(tab)).map((c) => c.cmd), ['popover_opened', 'snapshot']);

  // A snapshot the page cannot draw, three times: one report.
  await tab.evaluate(() => { window.__answers.snapshot = { lessons: 5, signed_in: true, uploads: [] }; });
  await tab.clock.runFor(3000);
  const reports = (await calls(tab)).filter((c) => c.cmd === 'js_error').map((c) => c.args.msg);
  assert.equal(reports.length, 1);
  assert.match(reports[0], /^render: TypeError/);
  // It keeps what it showed, and draws again once it can.
  assert.equal(await text(tab, '#status'), 'Waiting for your next Zoom recording');
  await next(tab, fx.snapshot({ status: 'Back' }));
  assert.equal(await text(tab, '#status'), 'Back');
});

test('the light appearance and the accessible names', async () => {
  const snap = fx.snapshot({
    lessons: [fx.lessonRow({ id: 'w', recording_id: 'rw', status: 'running', pct: 40, working: true, title: 'Working' }), ...classes(3)],
    uploads: [fx.uploadRow({ state: 'uploading', pct: 64, eta_s: 40 })],
  });
  const tab = await popover(snap, { colorScheme: 'light' });
  await screenshot(tab, 'popover-light');
  const names = await tab.evaluate(() => Array.from(document.querySelectorAll('header button'), (b) => [b.id, b.getAttribute('aria-label'), b.title]));
  assert.deepEqual(names, [
    ['upload', 'Upload a video', 'Upload a video (Ctrl+U)'],
    ['pin', 'Keep open', 'Keep open (for dragging files in)'],
    ['expand', 'Open Quorvella window', 'Open Quorvella window'],
    ['me', 'Account and settings', ''],
  ]);
  assert.equal(await tab.evaluate(() => document.getElementById('me').getAttribute('aria-haspopup')), 'menu');
  assert.equal(await tab.evaluate(() => document.querySelector('.thumb').getAttribute('aria-label')), 'Open lesson');
  assert.equal(await tab.evaluate(() => document.querySelector('.thumb').tabIndex), -1);
  assert.equal(await tab.evaluate(() => document.getElementById('banners').getAttribute('aria-live')), 'polite');
  assert.equal(await text(tab, '#announce'), 'Algebra, week 3: uploading');

  // Reduced motion: the sweeping segment becomes a still full bar.
  const still = await popover(snap, { reducedMotion: 'reduce' });
  const bar = await still.evaluate(() => {
    const s = getComputedStyle(document.querySelector('#now .stage.on i'), '::after');
    return [s.animationName, s.width, s.opacity];
  });
  assert.equal(bar[0], 'none');
  assert.equal(bar[2], '0.6');
});

test('a disabled primary button keeps its look under the pointer', async () => {
  const tab = await openPage(browser, server, 'index.html', {
    answers: { snapshot: fx.snapshot({ signed_in: false, confirm_code: 'AB-12' }) },
  });
  await tab.waitForSelector('#hero button[disabled]');
  const look = () => tab.evaluate(() => getComputedStyle(document.querySelector('#hero button')).backgroundColor);
  const before = await look();
  await tab.hover('#hero button', { force: true });
  await tab.waitForTimeout(200);
  assert.equal(await look(), before);
  // The focus ring follows the element's own corners: it sets none of its own.
  const ring = await tab.evaluate(() => {
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (rule.selectorText === ':focus-visible') return [/solid/.test(rule.style.outline), rule.style.borderRadius];
      }
    }
    return null;
  });
  assert.deepEqual(ring, [true, '']);
});

// ---- a real week's edges -------------------------------------------------------

test('banners never push the lessons or the footer out of the panel', async () => {
  for (const [name, over] of fx.bannerStates()) {
    const tab = await popover(fx.snapshot({ lessons: classes(3), ...over }));
    const fit = await tab.evaluate(() => {
      const row = document.querySelector('#lessons .row');
      row.scrollIntoView({ block: 'nearest' });
      const r = row.getBoundingClientRect();
      const main = document.getElementById('main').getBoundingClientRect();
      const foot = document.querySelector('.foot').getBoundingClientRect();
      return {
        rowShown: r.top >= main.top - 1 && r.bottom <= main.bottom + 1 && r.bottom <= innerHeight,
        footInside: foot.bottom <= innerHeight && foot.top >= main.bottom - 1,
        main: main.height, row: r.height,
      };
    });
    assert.ok(fit.rowShown && fit.footInside, `${name}: ${JSON.stringify(fit)}`);
    await screenshot(tab, `popover-banners-${name}`);
  }

  // Two recordings are named; from the third on they fold into one banner
  // whose button opens the next of them.
  const named = (tab) => tab.evaluate(() => Array.from(document.querySelectorAll('#banners .banner.chalk b'), (b) => b.textContent));
  let tab = await popover(fx.snapshot({ converting: fx.convertingRows(3) }));
  assert.deepEqual(await named(tab), ['Recording 1', 'Recording 2', 'Recording 3']);
  tab = await popover(fx.snapshot({ converting: fx.convertingRows(6) }));
  assert.deepEqual(await named(tab), ['Recording 1', 'Recording 2', "4 more recordings aren't converted yet"]);
  await click(tab, '#banners .banner.more [data-a="convert"]');
  await tab.clock.runFor(10);
  assert.deepEqual((await calls(tab)).filter((c) => c.cmd === 'convert').map((c) => c.args.path),
    ['/home/ada/Documents/Zoom/r3/double_click_to_convert_01.zoom']);

  // One word for one thing: Linux checks the folder again, the Mac asks.
  for (const [platform, label] of [[LINUX, 'Check again'], [MAC, 'Ask again']]) {
    tab = await popover(fx.snapshot({ folder_error: 'No access' }), { platform });
    assert.equal(await text(tab, '#banners [data-a="ask-folder"]'), label);
  }
});

test('a focused Try now keeps the focus while its countdown runs', async () => {
  const rows = [
    fx.uploadRow({ key: 'up', title: 'Going up', state: 'uploading', pct: 10 }),
    fx.uploadRow({ key: 'net', title: 'Offline one', state: 'offline', note: 'No internet', next_try: fx.NOW + 63 }),
  ];
  const tab = await popover(fx.snapshot({ uploads: rows }));
  await tab.evaluate(() => {
    window.__tryNow = document.querySelector('#queue [data-a="retry"]');
    window.__tryNow.focus();
  });
  const lines = [];
  for (let i = 0; i < 5; i++) {
    await tab.clock.runFor(1000);
    lines.push(await text(tab, '#queue .up-line'));
    assert.ok(await tab.evaluate(() => document.activeElement === window.__tryNow && window.__tryNow.isConnected), `tick ${i + 1}`);
  }
  assert.equal(lines[0], 'No internet — trying again in 2 min');
  assert.equal(lines[4], 'No internet — trying again in 58 s');
});

test('outside texts keep their own direction, cut texts say so, the held countdown stays', async () => {
  // A right-to-left title shows its first word in the row, the Now card and
  // the upload row.
  const rtl = await popover(fx.snapshot({
    lessons: [fx.lessonRow({ title: fx.RTL_TITLE })],
    uploads: [fx.uploadRow({ key: 'a', title: fx.RTL_TITLE, state: 'uploading', pct: 30 }),
      fx.uploadRow({ key: 'b', title: fx.RTL_TITLE, state: 'failed', note: 'The file could not be read' })],
  }));
  for (const sel of ['#lessons .row .title', '#now .now-title', '#queue .up-title']) {
    const shown = await startShown(rtl, sel, '#pop');
    assert.ok(shown.ok, `${sel}: ${JSON.stringify(shown)}`);
  }
  await screenshot(rtl, 'popover-rtl');

  // The menu's folder line is cut with an ellipsis by a text element of its own.
  const folder = '~/Documents/Zoom/Classes of the autumn term/Algebra and geometry, the second year';
  const menu = await popover(fx.snapshot({ folder }));
  await click(menu, '#me');
  await menu.clock.runFor(10);
  const label = await menu.evaluate(() => {
    const el = document.querySelector('#menu [data-a="folder"] .mi-text');
    if (!el) return null;
    const style = getComputedStyle(el);
    return { display: style.display, overflow: style.textOverflow, cut: el.scrollWidth > el.clientWidth, text: el.textContent };
  });
  assert.ok(label && !label.display.includes('flex') && label.overflow === 'ellipsis' && label.cut, JSON.stringify(label));
  assert.equal(label.text, `Zoom folder: ${folder}`);
  await screenshot(menu, 'popover-menu-folder');

  // A long error toast wraps inside the panel, three lines at most.
  const long = 'The service answered with an error while copying the link: the lesson is being moved to another storage region, try again later';
  const toasted = await popover(fx.snapshot({ lessons: [fx.lessonRow({ shared: true })] }),
    { answers: { copy_share: { __reject: long } } });
  await click(toasted, '[data-a="share"]');
  await toasted.clock.runFor(10);
  const box = await toasted.evaluate(() => {
    const t = document.getElementById('toast');
    const r = t.getBoundingClientRect();
    return { left: r.left, right: r.right, lines: Math.round((r.height - 16) / parseFloat(getComputedStyle(t).lineHeight)) };
  });
  assert.ok(box.left >= 0 && box.right <= 360 && box.lines >= 2 && box.lines <= 3, JSON.stringify(box));
  assert.equal(await toastText(toasted), long);
  await screenshot(toasted, 'popover-toast-long');

  // The held Now card keeps its countdown in view under a long note.
  const held = await popover(fx.snapshot({ uploads: [fx.uploadRow({
    key: 'h', title: 'Held', state: 'trouble', next_try: fx.NOW + 600,
    note: 'The service is having trouble storing recordings right now; your file is safe and waits here',
  })] }));
  const countdown = await held.evaluate(() => {
    const line = document.querySelector('#now .now-line');
    const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.textContent.indexOf('trying again in 10 min');
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + 'trying again in 10 min'.length);
      const r = range.getBoundingClientRect();
      let inside = r.width > 0;
      for (let el = node.parentElement; el && !el.matches('.now-card'); el = el.parentElement) {
        const c = el.getBoundingClientRect();
        const s = getComputedStyle(el);
        if (s.overflow === 'visible') continue;
        inside = inside && r.top >= c.top - 1 && r.bottom <= c.bottom + 1 && r.left >= c.left - 1 && r.right <= c.right + 1;
      }
      return inside;
    }
    return false;
  });
  assert.ok(countdown);
  await screenshot(held, 'popover-now-held');
});

test('light mode: the success texts reach 4.5:1', async () => {
  const tab = await popover(fx.snapshot({ lessons: [fx.lessonRow({ shared: true })] }),
    { colorScheme: 'light', answers: { copy_share: null } });
  await click(tab, '[data-a="share"]');
  await tab.clock.runFor(10);
  const colours = await textColours(tab, '#lessons .copied');
  assert.equal(colours.text, 'Copied');
  assert.ok(contrast(colours.fg, colours.bg) >= 4.5, JSON.stringify(colours));
  await screenshot(tab, 'popover-light-copied');
});

test('a lesson whose percentage the service could not give reads without "null"', async () => {
  const lessons = [
    fx.lessonRow({ id: 'n', recording_id: 'rn', title: 'No number', status: 'running', pct: null, working: true }),
    fx.lessonRow({ id: 'f', recording_id: 'rf', title: 'Face' }),
    fx.lessonRow({ id: 'v', recording_id: 'rf', title: 'Face', status: 'running', pct: null, working: true, badge: 'trim' }),
  ];
  const tab = await popover(fx.snapshot({ lessons }));
  const body = await tab.evaluate(() => document.body.innerText);
  assert.ok(!/null|NaN|undefined/.test(body), body);
  assert.equal(await text(tab, '#now .now-line'), 'Making the lesson · 0%');
  assert.match(await text(tab, '#lessons .row .line'), /^Ready · trim version 0%$/);
});
