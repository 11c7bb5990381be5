// The welcome and About pages in headless Chromium outside the app: fixtures
// for the snapshot and the folder answers, a __mock for the commands (a fake
// page object for About, which has no shared script) and the fake clock for
// the polling, the count-up, the folder checks and the second look.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { serveDist, launchBrowser, openPage, calls, screenshot as save, withMarkup, MARKUP, KIT_HOST } from './kit.mjs';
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

const NOW_MS = fx.NOW * 1000;
const LINUX = 'Linux x86_64';
const MAC = 'MacIntel';
const VIEW = { width: 560, height: 640 };

const signedOut = (over = {}) => fx.snapshot({ signed_in: false, email: null, account: null, onboarded: false, ...over });

// The welcome page at the fake clock's NOW, drawn once.
async function welcome(snap, options = {}) {
  const tab = await openPage(browser, server, 'welcome.html', {
    clockAt: NOW_MS,
    platform: LINUX,
    viewport: VIEW,
    ...options,
    answers: { snapshot: snap, ...(options.answers || {}) },
  });
  await tab.clock.runFor(10);
  return tab;
}

const setAnswer = (tab, cmd, value) => tab.evaluate(([c, v]) => { window.__answers[c] = v; }, [cmd, value]);

// Clicks the element and lets the action and its redraw finish.
async function click(tab, selector) {
  await tab.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) throw new Error(`nothing matches ${sel}`);
    el.click();
  }, selector);
  await tab.clock.runFor(10);
}
const press = (tab, action) => click(tab, `[data-a="${action}"]`);

const text = (tab, selector) => tab.evaluate((sel) => {
  const el = document.querySelector(sel);
  return el && !el.closest('[hidden]') ? el.innerText.replace(/\s+/g, ' ').trim() : null;
}, selector);
const title = (tab) => text(tab, '#s0 .title');
const lead = (tab) => text(tab, '#s0 .lead');
const note = (tab) => text(tab, '#s0 .note');
const stepShown = (tab) => tab.evaluate(() =>
  Array.from(document.querySelectorAll('#dots .dot')).findIndex((d) => d.classList.contains('on')));
const actions = (tab) => tab.evaluate(() =>
  Array.from(document.querySelectorAll('#s0 [data-a]'), (el) => `${el.dataset.a}:${el.textContent.trim()}`));
const commands = async (tab) => (await calls(tab)).map((c) => c.cmd).filter((c) => c !== 'snapshot');
const toastText = (tab) => tab.evaluate(() => {
  const t = document.getElementById('toast');
  return t.classList.contains('on') ? t.textContent : null;
});

// A picture once the entry motions have played (they run on the real clock).
async function screenshot(tab, name) {
  await tab.clock.runFor(2000);
  await tab.waitForTimeout(1600);
  return save(tab, name);
}

// The folder step, reached by two presses of Get started / Continue.
async function atFolderStep(snap, answers, options = {}) {
  const tab = await welcome(snap, { ...options, answers });
  await press(tab, 'next');
  await press(tab, 'next');
  assert.equal(await stepShown(tab), 2);
  return tab;
}

// Three recordings, newest first; the second has no duration.
const RECENT = [
  fx.recentRecording({ title: 'Algebra, week 3', path: '/home/ada/Documents/Zoom/a/video1.mp4', duration_s: 1520.4 }),
  fx.recentRecording({ title: 'Physics, week 1', path: '/home/ada/Documents/Zoom/b/video1.mp4', duration_s: 0, when: fx.NOW - 86400 * 3 }),
  fx.recentRecording({ title: 'Chemistry, week 2', path: '/home/ada/Documents/Zoom/c/video1.mp4', duration_s: 89 }),
];

test('Get started while signed out shows the sign-in step; signing in changes its content, not the step', async () => {
  const tab = await welcome(signedOut());
  assert.equal(await title(tab), 'Quorvella for Linux');
  assert.equal(await lead(tab), 'Turns the Zoom classes you record on this computer into finished lessons — without you touching a file.');
  assert.equal(await text(tab, '#ver'), 'Quorvella 0.12.2');
  await screenshot(tab, 'welcome-0-welcome');

  await press(tab, 'next');
  assert.equal(await stepShown(tab), 1);
  assert.equal(await title(tab), 'Sign in to Quorvella');
  assert.equal(await lead(tab), `Your browser opens ${KIT_HOST}. Sign in there the way you like, and this computer is linked.`);
  assert.deepEqual(await actions(tab), ['signin:Sign in with Quorvella']);
  await screenshot(tab, 'welcome-1-signed-out');

  await press(tab, 'signin');
  assert.deepEqual(await commands(tab), ['sign_in']);
  await setAnswer(tab, 'snapshot', signedOut({ confirm_code: 'KX7-42Q' }));
  await tab.clock.runFor(1000);
  assert.equal(await title(tab), 'Finish in your browser');
  // The service's own button keeps its name.
  assert.equal(await lead(tab), `Check that ${KIT_HOST} shows the same code, then press Link this Mac.`);
  assert.equal(await text(tab, '#s0 .big-code'), 'KX7-42Q');
  assert.deepEqual(await actions(tab), ['signin-again:Open the page again']);
  await screenshot(tab, 'welcome-1-code');

  await setAnswer(tab, 'snapshot', fx.snapshot({ onboarded: false, account: fx.account({ plan: 'pro' }) }));
  await tab.clock.runFor(3000);
  assert.equal(await stepShown(tab), 1);
  assert.equal(await title(tab), "You're signed in");
  assert.equal(await lead(tab), 'Lessons from this computer go to this account.');
  assert.equal(await text(tab, '#s0 .who-text'), 'Ada Lovelace Pro ada@example.org');
  assert.equal(await tab.evaluate(() => document.querySelector('#s0 .pill').className), 'pill pro');
  assert.deepEqual(await actions(tab), ['next:Continue', 'signout:Use a different account']);
  await screenshot(tab, 'welcome-1-signed-in');
  assert.deepEqual(tab.errors, []);
});

test('the signed-in card: the name falls back to the address before the at sign; a free plan is a plain pill', async () => {
  const cases = [
    [fx.account({ name: null, plan: 'free' }), 'ada Free ada@example.org', 'pill'],
    [null, 'ada ada@example.org', null],
  ];
  for (const [account, shown, pill] of cases) {
    const tab = await welcome(fx.snapshot({ account }));
    await press(tab, 'next');
    assert.equal(await text(tab, '#s0 .who-text'), shown);
    assert.equal(await tab.evaluate(() => document.querySelector('#s0 .pill')?.className ?? null), pill);
  }
});

test('the first arrival at the folder step explains first; Check the folder then shows the real state', async () => {
  const answers = {
    folder_status: fx.folderStatus({ recordings: 12 }),
    recent_recordings: RECENT,
  };
  const tab = await atFolderStep(fx.snapshot(), answers);
  assert.deepEqual(await commands(tab), []);
  assert.equal(await note(tab), 'Quorvella only reads the Zoom recordings folder — nothing else, and it never deletes anything.');
  assert.deepEqual(await actions(tab), ['choose:Change…', 'access:Check the folder']);
  assert.equal(await text(tab, '#s0 .folder-text'), "~/Documents/Zoom Zoom's usual place");

  await press(tab, 'access');
  assert.deepEqual(await commands(tab), ['folder_status', 'recent_recordings']);
  assert.deepEqual((await calls(tab)).find((c) => c.cmd === 'recent_recordings').args, { n: 3 });
  assert.match(await note(tab), /^Ready\. New recordings upload by themselves\. \d+ already here/);
  assert.deepEqual(await actions(tab), ['choose:Change…', 'next:Not now', 'make:Make lessons from these']);
  await screenshot(tab, 'welcome-2-readable');
});

test('the folder states: missing, unreadable, readable without offers, on both platforms', async () => {
  const cases = [
    [LINUX, { exists: false, readable: false, recordings: 0 },
      "Not created yet. Zoom makes this folder the first time you record to this computer. That's fine — Quorvella will be watching.",
      ['next:Continue'], 'welcome-2-missing'],
    [LINUX, { readable: false, recordings: 0 },
      "Quorvella can't read this folder. Check that your user may open it, or choose another folder.",
      ['access:Check again', 'next:Continue'], 'welcome-2-unreadable'],
    [MAC, { readable: false, recordings: 0 },
      "Quorvella can't read this folder. Open System Settings → Privacy & Security → Files and Folders and allow Quorvella, or choose another folder.",
      ['access:Check again', 'next:Continue'], null],
    [LINUX, { recordings: 4 }, 'Ready. New recordings upload by themselves.', ['next:Continue'], null],
  ];
  for (const [platform, over, shown, buttons, picture] of cases) {
    const answers = { folder_status: fx.folderStatus({ is_default: false, display: '~/Zoom', ...over }), recent_recordings: [] };
    const tab = await atFolderStep(fx.snapshot(), answers, { platform });
    await press(tab, 'access');
    assert.equal(await note(tab), shown, `${platform} ${JSON.stringify(over)}`);
    assert.deepEqual((await actions(tab)).slice(1), buttons);
    assert.equal(await text(tab, '#s0 .folder-text'), '~/Zoom Chosen by you');
    if (picture) await screenshot(tab, picture);
  }
  const mac = await atFolderStep(fx.snapshot(), {}, { platform: MAC });
  assert.equal(await note(mac), 'macOS will ask to let Quorvella open your Documents folder. Quorvella only reads the Zoom recordings folder — nothing else, and it never deletes anything.');
  assert.deepEqual(await actions(mac), ['choose:Change…', 'access:Allow access']);
});

test('the offer counts up over 600 ms and names the newest, these or this one; rows without a duration show the date only', async () => {
  const cases = [
    [12, RECENT, 'the newest 3'],
    [2, RECENT.slice(0, 2), 'these'],
    [1, RECENT.slice(0, 1), 'this one'],
  ];
  for (const [recordings, offered, which] of cases) {
    const answers = { folder_status: fx.folderStatus({ recordings }), recent_recordings: offered };
    const tab = await atFolderStep(fx.snapshot(), answers);
    await tab.evaluate(() => document.querySelector('[data-a="access"]').click());
    await tab.clock.runFor(1);
    const early = Number(await text(tab, '#s0 .count'));
    assert.ok(early < recordings || recordings === 1, `counting from 0 (${early})`);
    await tab.clock.runFor(200);
    if (recordings === 12) {
      const mid = Number(await text(tab, '#s0 .count'));
      assert.ok(mid > 0 && mid < 12, `part way (${mid})`);
    }
    await tab.clock.runFor(500);
    assert.equal(await note(tab),
      `Ready. New recordings upload by themselves. ${recordings} already here — make lessons from ${which} now?`);
    // A whole number at every frame, and it stays put afterwards.
    await tab.clock.runFor(2000);
    assert.equal(await text(tab, '#s0 .count'), String(recordings));
  }

  const tab = await atFolderStep(fx.snapshot(), { folder_status: fx.folderStatus({ recordings: 3 }), recent_recordings: RECENT });
  await press(tab, 'access');
  const rows = await tab.evaluate(() => Array.from(document.querySelectorAll('#s0 .rec'), (r) => ({
    title: r.querySelector('.rec-title').textContent,
    line: r.querySelector('.small').textContent,
    ticked: r.querySelector('input').checked,
    path: r.querySelector('input').dataset.path,
  })));
  const day = (when) => tab.evaluate((w) =>
    new Date(w * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short' }), when);
  assert.deepEqual(rows, [
    { title: 'Algebra, week 3', line: `${await day(RECENT[0].when)} · 25 min`, ticked: true, path: RECENT[0].path },
    { title: 'Physics, week 1', line: await day(RECENT[1].when), ticked: true, path: RECENT[1].path },
    { title: 'Chemistry, week 2', line: `${await day(RECENT[2].when)} · 1 min`, ticked: true, path: RECENT[2].path },
  ]);
});

test('Make lessons: nothing ticked queues nothing; two ticked queue those two and say so', async () => {
  const answers = { folder_status: fx.folderStatus({ recordings: 3 }), recent_recordings: RECENT, enqueue_paths: 2 };

  const none = await atFolderStep(fx.snapshot(), answers);
  await press(none, 'access');
  await none.evaluate(() => document.querySelectorAll('#s0 .rec input').forEach((box) => box.click()));
  await press(none, 'make');
  assert.deepEqual(await commands(none), ['folder_status', 'recent_recordings']);
  assert.equal(await stepShown(none), 3);
  assert.equal(await title(none), "You're all set");
  assert.equal(await lead(none), 'Quorvella lives in your system tray. Record your next class in Zoom — the lesson will come to you.');
  assert.equal(await text(none, '#s0 .chip'), 'in the system tray · Alt+Super+L from anywhere');
  // The tray's place varies here, so no arrow points at a corner.
  assert.equal(await none.evaluate(() => document.querySelector('#s0 .arrow')), null);
  assert.equal(await none.evaluate(() => document.getElementById('skip').hidden), true);
  await screenshot(none, 'welcome-3-done');

  const two = await atFolderStep(fx.snapshot(), answers);
  await press(two, 'access');
  // The middle one unticked; a redraw in between keeps the choice.
  await two.evaluate(() => document.querySelectorAll('#s0 .rec input')[1].click());
  await setAnswer(two, 'snapshot', fx.snapshot({ autostart: true }));
  await two.clock.runFor(1000);
  assert.deepEqual(await two.evaluate(() => Array.from(document.querySelectorAll('#s0 .rec input'), (b) => b.checked)),
    [true, false, true]);
  await press(two, 'make');
  const sent = (await calls(two)).find((c) => c.cmd === 'enqueue_paths');
  assert.deepEqual(sent.args, { paths: [RECENT[0].path, RECENT[2].path] });
  assert.equal(await lead(two), "Your first 2 lessons are on the way — you'll get a notification when they're ready.");

  await setAnswer(two, 'enqueue_paths', 1);
  const one = await atFolderStep(fx.snapshot(), { ...answers, enqueue_paths: 1 });
  await press(one, 'access');
  await press(one, 'make');
  assert.equal(await lead(one), "Your first lesson is on the way — you'll get a notification when it's ready.");
  // An answer of 0 still moves on and speaks of no lessons.
  const zero = await atFolderStep(fx.snapshot(), { ...answers, enqueue_paths: 0 });
  await press(zero, 'access');
  await press(zero, 'make');
  assert.equal(await stepShown(zero), 3);
  assert.match(await lead(zero), /^Quorvella lives in your system tray/);
});

test('the done step: the switch, Open Quorvella, and on the Mac the arrow to the menu bar', async () => {
  const tab = await atFolderStep(fx.snapshot({ autostart: false }), { folder_status: fx.folderStatus(), recent_recordings: [] });
  await press(tab, 'access');
  await press(tab, 'next');
  assert.equal(await tab.evaluate(() => document.querySelector('[data-a="autostart"]').getAttribute('aria-checked')), 'false');
  await press(tab, 'autostart');
  assert.deepEqual((await calls(tab)).find((c) => c.cmd === 'set_autostart').args, { on: true });
  await setAnswer(tab, 'snapshot', fx.snapshot({ autostart: true }));
  await tab.clock.runFor(1000);
  assert.equal(await tab.evaluate(() => document.querySelector('[data-a="autostart"]').getAttribute('aria-checked')), 'true');
  await press(tab, 'finish');
  assert.deepEqual((await commands(tab)).slice(2), ['set_autostart', 'finish_onboarding']);

  const mac = await atFolderStep(fx.snapshot({ shortcut: '⌥⌘L' }), { folder_status: fx.folderStatus(), recent_recordings: [] }, { platform: MAC });
  await press(mac, 'access');
  await press(mac, 'next');
  assert.equal(await lead(mac), 'Quorvella lives in your menu bar. Record your next class in Zoom — the lesson will come to you.');
  assert.equal(await text(mac, '#s0 .chip'), 'in the menu bar · ⌥⌘L from anywhere');
  assert.equal(await mac.evaluate(() => document.querySelector('#s0 .pointer').getAttribute('aria-hidden')), 'true');
  await screenshot(mac, 'welcome-3-done-mac');
});

test('Return does nothing on any step, Skip setup only finishes, and Skip is hidden on the last step', async () => {
  const tab = await welcome(fx.snapshot(), { answers: { folder_status: fx.folderStatus(), recent_recordings: [] } });
  for (let step = 0; step < 4; step++) {
    const sent = (await commands(tab)).length;
    await tab.keyboard.press('Enter');
    await tab.keyboard.press('NumpadEnter');
    await tab.clock.runFor(1000);
    assert.equal(await stepShown(tab), step);
    assert.equal((await commands(tab)).length, sent, `step ${step}: a key sent a command`);
    assert.equal(await tab.evaluate(() => document.getElementById('skip').hidden), step === 3);
    if (step === 2) await press(tab, 'access');
    if (step < 3) await press(tab, 'next');
  }

  const skip = await welcome(fx.snapshot());
  await click(skip, '#skip');
  await skip.clock.runFor(500);
  assert.deepEqual((await calls(skip)).map((c) => c.cmd), ['snapshot', 'finish_onboarding']);
});

test('Change… waits for an answer about another folder, then shows its state; an unchanged choice runs out after 61 checks', async () => {
  const old = fx.folderStatus({ readable: false, recordings: 0 });
  const chosen = fx.folderStatus({ path: '/home/ada/Classes', display: '~/Classes', is_default: false, recordings: 2 });
  const tab = await atFolderStep(fx.snapshot(), { folder_status: old, recent_recordings: RECENT.slice(0, 2) });
  await press(tab, 'choose');
  assert.deepEqual(await commands(tab), ['folder_status', 'change_folder']);
  // The picker is still open: every check sees the old, granted folder.
  await tab.clock.runFor(3000);
  assert.equal(await text(tab, '#s0 .folder-name'), '~/Documents/Zoom');
  await setAnswer(tab, 'folder_status', chosen);
  await tab.clock.runFor(1000);
  assert.equal(await text(tab, '#s0 .folder-text'), '~/Classes Chosen by you');
  await tab.clock.runFor(700);
  assert.equal(await note(tab), 'Ready. New recordings upload by themselves. 2 already here — make lessons from these now?');
  const checks = (await commands(tab)).filter((c) => c === 'folder_status').length;
  await tab.clock.runFor(5000);
  assert.equal((await commands(tab)).filter((c) => c === 'folder_status').length, checks, 'the checks ended');

  const cancelled = await atFolderStep(fx.snapshot(), { folder_status: old });
  await press(cancelled, 'choose');
  await cancelled.clock.runFor(70_000);
  assert.equal((await commands(cancelled)).filter((c) => c === 'folder_status').length, 1 + 61);
  assert.equal(await cancelled.evaluate(() => document.querySelector('#s0 .note').textContent.startsWith('Quorvella only reads')), true);
});

test('a tick whose key is unchanged draws nothing; a changed one redraws; a failed one stays in the console', async () => {
  const tab = await welcome(fx.snapshot({ status: 'one' }));
  await tab.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((list) => { window.__mutations += list.length; })
      .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  // The status line, the uploads and the lessons are not part of the key.
  await setAnswer(tab, 'snapshot', fx.snapshot({ status: 'two', uploads: [fx.uploadRow()] }));
  await tab.clock.runFor(5000);
  assert.equal(await tab.evaluate(() => window.__mutations), 0);
  await setAnswer(tab, 'snapshot', fx.snapshot({ email: 'grace@example.org' }));
  await tab.clock.runFor(1000);
  assert.ok(await tab.evaluate(() => window.__mutations) > 0);

  await setAnswer(tab, 'snapshot', { __reject: 'no snapshot' });
  await tab.clock.runFor(3000);
  assert.equal(await title(tab), 'Quorvella for Linux');
  assert.deepEqual(await commands(tab), []);
  assert.deepEqual(tab.errors, []);
});

test('a failed action toasts its text, else Something went wrong, and the page still ticks', async () => {
  const tab = await welcome(signedOut(), { answers: { sign_in: { __reject: 'Sign-in is already under way' } } });
  await press(tab, 'next');
  await press(tab, 'signin');
  assert.equal(await toastText(tab), 'Sign-in is already under way');
  await setAnswer(tab, 'sign_in', { __reject: { code: 1 } });
  await press(tab, 'signin');
  assert.equal(await toastText(tab), 'Something went wrong');
  await setAnswer(tab, 'snapshot', fx.snapshot());
  await tab.clock.runFor(1000);
  assert.equal(await title(tab), "You're signed in");
});

test('markup in every text is shown as text', async () => {
  const snap = withMarkup(fx.snapshot({ onboarded: false }));
  snap.signed_in = true;
  const answers = {
    folder_status: withMarkup(fx.folderStatus({ recordings: 5 })),
    recent_recordings: withMarkup(RECENT),
    sign_in: { __reject: MARKUP },
  };
  answers.folder_status.exists = true;
  answers.folder_status.readable = true;
  const tab = await welcome(snap, { answers });
  await press(tab, 'next');
  assert.ok((await text(tab, '#s0 .who-text')).includes('<img'));
  await press(tab, 'next');
  await press(tab, 'access');
  assert.ok((await text(tab, '#s0 .rec-title')).includes('<img'));
  assert.ok((await text(tab, '#s0 .folder-name')).includes('<b class='));
  await press(tab, 'next');

  const code = await welcome({ ...snap, signed_in: false, confirm_code: snap.confirm_code || snap.status });
  await press(code, 'next');
  assert.ok((await text(code, '#s0 .big-code')).includes('<img'));
  await press(code, 'signin-again');
  for (const page of [tab, code]) {
    assert.equal(await page.evaluate(() => window.__pwned === 1 || document.querySelector('.pwned') !== null), false);
  }
});

test('light mode, reduced motion: the welcome step still reads', async () => {
  const tab = await welcome(signedOut(), { colorScheme: 'light' });
  await screenshot(tab, 'welcome-0-light');
  const calm = await welcome(signedOut(), { reducedMotion: 'reduce' });
  const duration = await calm.evaluate(() => getComputedStyle(document.querySelector('#s0 .card3')).animationDuration);
  assert.ok(Math.abs(parseFloat(duration) - 0.000001) < 1e-9, duration);
});

// ---- About ------------------------------------------------------------------------

async function about(answers, options = {}) {
  const tab = await openPage(browser, server, 'about.html', {
    clockAt: NOW_MS, platform: LINUX, pageObject: true, label: 'about', viewport: { width: 340, height: 330 },
    ...options, answers,
  });
  await tab.clock.runFor(10);
  return tab;
}

test('About: the version once the snapshot arrives, the two web pages through open_url, the platform words', async () => {
  const held = await about({ snapshot: fx.snapshot() });
  await held.addInitScript(() => { window.__hold = () => new Promise(() => {}); });
  await held.reload();
  await held.clock.runFor(10);
  assert.equal(await text(held, '#ver'), 'Version');

  const tab = await about({ snapshot: fx.snapshot() });
  assert.equal(await text(tab, '#ver'), 'Version 0.12.2');
  assert.equal(await text(tab, 'h1'), 'Quorvella for Linux');
  assert.equal(await text(tab, '.text'), `Uploads your Zoom recordings from this computer and turns them into lessons on ${KIT_HOST}.`);
  assert.equal(await text(tab, '[data-u="/"]'), KIT_HOST);
  await click(tab, '[data-u="/"]');
  await click(tab, '[data-u="/legal/privacy"]');
  assert.deepEqual((await calls(tab)).filter((c) => c.cmd === 'open_url').map((c) => c.args.url),
    [`https://${KIT_HOST}/`, `https://${KIT_HOST}/legal/privacy`]);
  await tab.waitForTimeout(300);
  await save(tab, 'about');
  assert.deepEqual(tab.errors, []);

  const mac = await about({ snapshot: fx.snapshot() }, { platform: MAC });
  assert.equal(await text(mac, 'h1'), 'Quorvella for Mac');
  assert.equal(await text(mac, '.text'), `Uploads your Zoom recordings from this Mac and turns them into lessons on ${KIT_HOST}.`);
});

test('About: Check for updates reads Checking… and, 3 s after the check, the update or its note', async () => {
  // The button keeps to its three labels; the note has a line of its own.
  const cases = [
    [{ update_note: 'Quorvella is up to date' }, 'Check for updates', 'Quorvella is up to date'],
    [{ update_ready: '0.13.0', update_note: 'Update downloaded' }, 'Update 0.13.0 ready', null],
    [{}, 'Check for updates', null],
  ];
  for (const [after, label, note] of cases) {
    const tab = await about({ snapshot: fx.snapshot() });
    await click(tab, '#upd');
    assert.equal(await text(tab, '#upd'), 'Checking…');
    await tab.evaluate((s) => { window.__answers.snapshot = s; }, fx.snapshot(after));
    await tab.clock.runFor(2900);
    assert.equal(await text(tab, '#upd'), 'Checking…');
    await tab.clock.runFor(200);
    assert.equal(await text(tab, '#upd'), label);
    assert.equal(await text(tab, '#note'), note);
    assert.deepEqual((await calls(tab)).map((c) => c.cmd), ['snapshot', 'check_updates', 'snapshot']);
    assert.equal(await tab.evaluate(() => document.getElementById('toast')), null);
  }
  // A long note wraps under the buttons: the 340 × 330 window neither scrolls
  // sideways nor clips a button or the note.
  for (const note of ['Quorvella 0.12.2 is up to date',
    'Updates are not available (installed by the system\'s package manager)']) {
    const tab = await about({ snapshot: fx.snapshot() });
    await click(tab, '#upd');
    await tab.evaluate((s) => { window.__answers.snapshot = s; }, fx.snapshot({ update_note: note }));
    await tab.clock.runFor(3100);
    await tab.waitForTimeout(50);
    const fit = await tab.evaluate(() => {
      const inside = (el) => {
        const r = el.getBoundingClientRect();
        return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
      };
      const note = document.getElementById('note');
      return {
        wide: document.documentElement.scrollWidth > innerWidth,
        buttons: Array.from(document.querySelectorAll('.buttons .btn'),
          (b) => inside(b) && b.scrollWidth <= b.clientWidth),
        note: inside(note), noteWhole: note.scrollHeight <= note.clientHeight + 1,
        lines: Math.round(note.getBoundingClientRect().height / parseFloat(getComputedStyle(note).lineHeight)),
      };
    });
    assert.equal(fit.wide, false, note);
    assert.deepEqual(fit.buttons, [true, true, true], note);
    assert.ok(fit.note && fit.noteWhole && fit.lines <= 3, `${note}: ${JSON.stringify(fit)}`);
    assert.equal(await text(tab, '#note'), note);
    await save(tab, `about-note-${note.length}`);
  }
  // A failed second look keeps "Checking…"; nothing is reported.
  const failed = await about({ snapshot: fx.snapshot() });
  await click(failed, '#upd');
  await failed.evaluate(() => { window.__answers.snapshot = { __reject: 'gone' }; });
  await failed.clock.runFor(3100);
  assert.equal(await text(failed, '#upd'), 'Checking…');
  assert.ok(!(await calls(failed)).some((c) => c.cmd === 'js_error'));
});
