// The popover page inside the real binary, on a private X server so that
// keys go through the window's own shortcuts as a user's do (XTest through
// xdotool), signed in against the fake service; the page is read and driven
// through the WebEngine debugging port.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import CDP from 'chrome-remote-interface';

import { App, BIN, makeWork, pause, session, startXvfb, writeState } from './app_kit.mjs';
import { startFakeService } from './fake_service.mjs';

// What the service lists: one shared ready lesson and one being made.
const LESSONS = [
  {
    id: 'job-ready', title: 'Algebra, week 3', status: 'done', pct: 100, note: null,
    created_at: '2024-05-01T10:00:00Z', duration_s: 1520, poster: null, poster_id: null,
    shared: true, share_url: null, recording_id: 'rec-a', version: null,
  },
  {
    id: 'job-making', title: 'Physics, week 1', status: 'running', pct: 40, note: null,
    created_at: '2024-05-01T09:00:00Z', duration_s: null, poster: null, poster_id: null,
    shared: false, share_url: null, recording_id: 'rec-b', version: null,
  },
];

let xvfb;
let display;
let work;
let service;
let app;
let client;

async function startX() {
  xvfb = await startXvfb('1280x800');
  display = xvfb.display;
}

const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } })
  .toString().trim();

async function popoverPage() {
  const target = await app.waitFor(async () => {
    try {
      const targets = await CDP.List({ host: '127.0.0.1', port: app.debugPort });
      return targets.find((t) => t.type === 'page' && t.url.endsWith('/index.html'));
    } catch (_) {
      return null;
    }
  }, 30_000, 'the popover page');
  return CDP({ host: '127.0.0.1', port: app.debugPort, target: target.id });
}

async function evaluate(expression) {
  const { result, exceptionDetails } = await client.Runtime.evaluate({
    expression, awaitPromise: true, returnByValue: true,
  });
  if (exceptionDetails) throw new Error(`${exceptionDetails.text} ${JSON.stringify(exceptionDetails.exception)}`);
  return result.value;
}

const until = (expression, what, timeout = 15_000) =>
  app.waitFor(async () => evaluate(expression), timeout, what);

// The popover shown and holding the keyboard focus, through the global shortcut.
async function showPopover() {
  const visible = () => {
    try {
      return xdotool('search', '--onlyvisible', '--name', '^Quorvella$').split('\n')[0];
    } catch (_) {
      return '';
    }
  };
  if (!visible()) xdotool('key', '--clearmodifiers', 'alt+super+l');
  const id = await app.waitFor(async () => visible(), 10_000, 'the popover shown');
  xdotool('windowfocus', '--sync', id);
  await until('document.hasFocus()', 'the popover focused');
  return id;
}

// Counts the commands the page invokes and the menu events it hears, from now on.
const countCalls = () => evaluate(`(() => {
  window.__sent = [];
  window.__menus = [];
  if (!window.__realInvoke) window.__realInvoke = window.invoke;
  window.invoke = (cmd, args) => {
    if (cmd !== 'snapshot') window.__sent.push(cmd);
    return window.__realInvoke(cmd, args);
  };
  if (!window.__menuHeard) {
    window.__menuHeard = true;
    listen('menu', (e) => window.__menus.push(e.payload));
  }
  return true;
})()`);

// The lessons the poller fetched, drawn as the Now card and the list.
const lessonsListed = () =>
  until(`document.querySelectorAll('#lessons .row, #now .now-title').length >= 2`, 'the lessons listed', 20_000);

before(async () => {
  assert.ok(BIN, 'QUORVELLA_BIN names the program');
  work = makeWork('qv-popover-');
  await startX();
  service = await startFakeService({ dir: work.store });
  service.setLessons(LESSONS);
  writeState(work, { session: session(service.base) });
  app = new App(work, service.base, { QT_QPA_PLATFORM: 'xcb', DISPLAY: display });
  await app.start();
  client = await popoverPage();
  await until(`document.readyState === 'complete' && document.body.classList.contains('ready')`, 'the first paint');
});

after(async () => {
  await client?.close();
  await app?.kill();
  await service?.close();
  await xvfb?.stop();
  if (work) fs.rmSync(work.root, { recursive: true, force: true });
});

// A picture of the real thing; kept to look at only where QUORVELLA_SCREENSHOTS
// names a folder, so nothing is left in the temporary folder.
async function screenshot(name) {
  await pause(500);
  const { data } = await client.Page.captureScreenshot({ format: 'png' });
  const dir = process.env.QUORVELLA_SCREENSHOTS;
  if (dir) {
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `${name}.png`), Buffer.from(data, 'base64'));
  }
}

test('hidden, the popover has no focus; shown, it draws the signed-in page and its lessons without a page error', async () => {
  assert.equal(await evaluate('document.hasFocus()'), false);
  await showPopover();
  const drawn = await evaluate(`({
    hero: document.getElementById('hero').hidden,
    status: document.getElementById('status').textContent,
    version: document.getElementById('ver').textContent,
    avatar: document.querySelector('#me .avatar').textContent,
    host: Array.from(document.scripts, (s) => s.src.split('/').pop()),
  })`);
  assert.equal(drawn.hero, true);
  assert.equal(drawn.version, 'v0.12.2');
  assert.ok(drawn.status.length > 0);
  assert.deepEqual(drawn.host, ['icons.js', 'popover.js']);
  await lessonsListed();
  // The lesson being made is the Now card; the ready one is in the list.
  assert.equal(await evaluate(`document.querySelector('#now .now-title').textContent`), 'Physics, week 1');
  assert.deepEqual(await evaluate(`Array.from(document.querySelectorAll('#lessons .row .title'), (e) => e.textContent)`),
    ['Algebra, week 3']);
  // A picture of the real thing to look at.
  await screenshot('app-popover');
  await pause(1500);
  assert.deepEqual(app.logLines().filter((l) => l.includes('page error:')), []);
});

test('Ctrl+K in the page and Ctrl+E through the window\'s shortcut each act once', async () => {
  await showPopover();
  await lessonsListed();
  await countCalls();
  xdotool('key', '--clearmodifiers', 'ctrl+k');
  await until(`window.__sent.includes('set_pinned')`, 'Ctrl+K to pin');
  await pause(800);
  assert.deepEqual(await evaluate('window.__sent'), ['set_pinned']);
  assert.equal((await app.invoke('snapshot')).value.pinned, true);

  await countCalls();
  xdotool('key', '--clearmodifiers', 'ctrl+e');
  await until(`window.__menus.length > 0`, 'the edit menu event');
  await pause(1000);
  assert.deepEqual(await evaluate('window.__menus'), ['edit']);
  // The editor window opens, once: one command, one web session asked for.
  assert.deepEqual(await evaluate('window.__sent'), ['open_editor']);
  assert.equal(service.requests.filter((r) => r.path === '/api/desktop/web-session').length, 1);
});

test('Copy link on a shared lesson says Copied, and the service made the link', async () => {
  await showPopover();
  await lessonsListed();
  await evaluate(`document.querySelector('.row[data-key="rec-a"] [data-a="share"]').click()`);
  await until(`(document.querySelector('.row[data-key="rec-a"] .copied') || {}).textContent === 'Copied'`, 'Copied');
  assert.ok(service.requests.some((r) => r.method === 'POST' && r.path === '/api/jobs/job-ready/share'));
  assert.deepEqual(app.logLines().filter((l) => l.includes('page error:')), []);
});

test('a week of recordings Zoom has not converted folds into three banners, and the lessons and footer stay in the window', async () => {
  // Six meeting folders holding only Zoom's conversion marker, an hour old.
  const hourAgo = new Date(Date.now() - 3_600_000);
  for (let i = 1; i <= 6; i++) {
    const folder = path.join(work.watch, `2024-05-0${i} 10.00.00 Class ${i} 98765432${i}`);
    fs.mkdirSync(folder);
    const marker = path.join(folder, 'double_click_to_convert_01.zoom');
    fs.writeFileSync(marker, 'zoom');
    fs.utimesSync(marker, hourAgo, hourAgo);
  }
  await showPopover();
  await lessonsListed();
  await until(`document.querySelectorAll('#banners .banner.chalk').length === 3`, 'the folded banners', 30_000);
  assert.equal(await evaluate(`document.querySelector('#banners .banner.more b').textContent`),
    "4 more recordings aren't converted yet");
  const fit = await evaluate(`(() => {
    const row = document.querySelector('#lessons .row');
    row.scrollIntoView({ block: 'nearest' });
    const r = row.getBoundingClientRect();
    const main = document.getElementById('main').getBoundingClientRect();
    const foot = document.querySelector('.foot').getBoundingClientRect();
    return { row: r.top >= main.top - 1 && r.bottom <= main.bottom + 1, foot: foot.bottom <= innerHeight, height: innerHeight };
  })()`);
  assert.ok(fit.row && fit.foot, JSON.stringify(fit));
  await screenshot('app-popover-unconverted');
  assert.deepEqual(app.logLines().filter((l) => l.includes('page error:')), []);
});
