// The main window inside the real binary: on a private X server with a real
// window manager (so that minimising is what a user's desktop does) and a
// session bus of its own with our own notification service (the test runs
// under dbus-run-session), signed in against the fake service. The page is
// read and driven through the WebEngine debugging port.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import CDP from 'chrome-remote-interface';

import { App, BIN, makeWork, pause, session, startOpenbox, startXvfb, writeState } from './app_kit.mjs';
import { startFakeService } from './fake_service.mjs';

const run = promisify(execFile);
const NOTIFIER = process.env.QUORVELLA_NOTIFICATION_SERVICE;

const lesson = (id, title, status, createdAt) => ({
  id, title, status, pct: status === 'done' ? 100 : 40, note: null, created_at: createdAt,
  duration_s: status === 'done' ? 600 : null, poster: null, poster_id: null, shared: false, share_url: null,
  recording_id: `rec-${id}`, version: null,
});
// Only lessons made lately are announced; the list is newest first.
const OLDER = lesson('L0', 'Older lesson', 'done', new Date().toISOString());
const queued = (status) => lesson('L1', 'Fractions, part 2', status, new Date(Date.now() - 60_000).toISOString());

let work;
let xvfb;
let wm;
let display;
let notifier;
let recordFile;
let service;
let app;
let client;

const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } })
  .toString().trim();

async function startX() {
  xvfb = await startXvfb('1400x900');
  display = xvfb.display;
  wm = await startOpenbox(display);
}

// Three finished recordings from two days ago: older than the watch start,
// so they are counted and offered but not uploaded by themselves.
function placeOldRecordings() {
  const then = new Date(Date.now() - 2 * 86_400_000);
  for (const name of ['2024-04-01 09.00.00 Algebra 1', '2024-04-02 09.00.00 Algebra 2', '2024-04-03 09.00.00 Algebra 3']) {
    const folder = path.join(work.watch, name);
    fs.mkdirSync(folder);
    const file = path.join(folder, 'video1.mp4');
    fs.writeFileSync(file, Buffer.alloc(4096, 1));
    fs.utimesSync(file, then, then);
  }
}

function notifyCalls() {
  if (!fs.existsSync(recordFile)) return [];
  return fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

async function mainTarget() {
  try {
    const targets = await CDP.List({ host: '127.0.0.1', port: app.debugPort });
    return targets.find((t) => t.type === 'page' && new URL(t.url).pathname === '/main.html') ?? null;
  } catch (_) {
    return null;
  }
}

async function connectMain() {
  const target = await app.waitFor(mainTarget, 20_000, 'the main window');
  await client?.close().catch(() => {});
  client = await CDP({ host: '127.0.0.1', port: app.debugPort, target: target.id });
  return target;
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

// The main window's X id: the one visible window of that title (the popover
// hides when the main window opens).
const mainWindowId = () => app.waitFor(async () => {
  try {
    const ids = xdotool('search', '--onlyvisible', '--name', '^Quorvella$').split('\n').filter(Boolean);
    for (const id of ids) {
      const geometry = xdotool('getwindowgeometry', id);
      if (/Geometry: (\d+)x/.exec(geometry)?.[1] >= 880) return id;
    }
  } catch (_) {
    // not mapped yet
  }
  return null;
}, 10_000, 'the main window on the X server');

before(async () => {
  assert.ok(BIN, 'QUORVELLA_BIN names the program');
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'runs under dbus-run-session');
  assert.ok(NOTIFIER, 'QUORVELLA_NOTIFICATION_SERVICE names our notification service');
  work = makeWork('qv-main-window-');
  recordFile = path.join(work.root, 'notify.jsonl');
  notifier = spawn(NOTIFIER, [recordFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    notifier.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
    notifier.once('exit', (code) => reject(new Error(`notification service ended with ${code}`)));
  });
  await startX();
  placeOldRecordings();
  service = await startFakeService({ dir: work.store });
  service.setLessons([OLDER, queued('queued')]);
  writeState(work, { session: session(service.base) });
  app = new App(work, service.base, { QT_QPA_PLATFORM: 'xcb', DISPLAY: display });
  await app.start();
});

after(async () => {
  await client?.close().catch(() => {});
  await app?.kill();
  await service?.close();
  notifier?.kill();
  await wm?.stop();
  await xvfb?.stop();
  if (work) fs.rmSync(work.root, { recursive: true, force: true });
});

test('a notification click opens the main window with that lesson selected', async () => {
  await app.waitFor(() => service.requests.some((r) => r.path === '/api/jobs/recent'), 15_000, 'the first lessons fetch');
  assert.equal(await mainTarget(), null);
  service.setLessons([OLDER, queued('done')]);
  await app.waitForLog('lesson ready: Fractions, part 2 (L1)', 20_000);
  const [call] = await app.waitFor(() => (notifyCalls().length ? notifyCalls() : null), 10_000, 'the Notify call');
  await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.Notifications',
    '/org/freedesktop/Notifications', 'org.quorvella.test.Invoke', `uint32:${call.id}`, 'string:default']);
  await connectMain();
  // The first ready class would be the older lesson; the click's lesson wins.
  await until(`(document.querySelector('.grid > .card.sel .c-title') || {}).textContent === 'Fractions, part 2'`,
    'the clicked lesson selected');
  assert.equal(await evaluate(`document.getElementById('title').textContent`), 'Lessons');
  assert.equal((await app.invoke('take_pending_select')).value, null);
  assert.deepEqual(app.logLines().filter((l) => l.includes('page error:')), []);
});

test('open_main from the popover opens the Zoom folder with the folder\'s real count', async () => {
  // Open already: the window switches section.
  await app.invoke('open_main', { section: 'folder' });
  await until(`document.getElementById('title').textContent === 'Zoom folder' &&
    (document.querySelector('.stat b') || {}).textContent === '3'`, 'the Zoom folder of the open window');
  // Closed (File › Close Window, as a user closes it): it opens at the Zoom folder.
  const id = await mainWindowId();
  xdotool('windowactivate', '--sync', id);
  xdotool('key', '--clearmodifiers', 'ctrl+w');
  await app.waitFor(async () => !(await mainTarget()), 10_000, 'the main window closed');
  await app.invoke('open_main', { section: 'folder' });
  const target = await connectMain();
  assert.equal(new URL(target.url).hash, '#folder');
  await until(`(document.querySelector('.stat b') || {}).textContent === '3'`, 'the folder count');
  assert.equal(await evaluate(`document.querySelector('.f-name').title`), work.watch);
  assert.equal(await evaluate(`document.querySelector('[data-a="upload-existing"]').textContent`), 'Make lessons from these 3');
  assert.deepEqual(app.logLines().filter((l) => l.includes('page error:')), []);
});

test('a minimised main window is hidden to its page and stops asking for the snapshot', async () => {
  const id = await mainWindowId();
  await evaluate(`(() => {
    window.__snapshots = 0;
    if (!window.__realInvoke) window.__realInvoke = window.invoke;
    window.invoke = (cmd, args) => {
      if (cmd === 'snapshot') window.__snapshots += 1;
      return window.__realInvoke(cmd, args);
    };
    return true;
  })()`);
  await pause(2500);
  assert.ok(await evaluate('window.__snapshots') >= 2, 'a shown window asks every second');
  assert.equal(await evaluate('document.visibilityState'), 'visible');

  xdotool('windowminimize', '--sync', id);
  await until(`document.visibilityState === 'hidden'`, 'the page hidden when minimised');
  await pause(300);
  await evaluate('window.__snapshots = 0');
  await pause(3000);
  assert.equal(await evaluate('window.__snapshots'), 0);

  xdotool('windowactivate', '--sync', id);
  await until(`document.visibilityState === 'visible' && window.__snapshots > 0`, 'asking again once restored');
});

test('the window\'s menu bar owns Ctrl+2, Ctrl+1 and Ctrl+E: each reaches the page once as a menu event', async () => {
  const id = await mainWindowId();
  xdotool('windowactivate', '--sync', id);
  await until('document.hasFocus()', 'the main window focused');
  await evaluate(`(() => {
    window.__menus = [];
    window.__sent = [];
    listen('menu', (e) => window.__menus.push(e.payload));
    window.invoke = (cmd, args) => {
      if (cmd !== 'snapshot') window.__sent.push(cmd);
      return window.__realInvoke(cmd, args);
    };
    return true;
  })()`);
  xdotool('key', '--clearmodifiers', 'ctrl+2');
  await until(`document.getElementById('title').textContent === 'Uploads'`, 'Ctrl+2 to Uploads');
  xdotool('key', '--clearmodifiers', 'ctrl+1');
  await until(`document.getElementById('title').textContent === 'Lessons' && document.querySelector('.grid > .card.sel')`,
    'Ctrl+1 to Lessons');
  xdotool('key', '--clearmodifiers', 'ctrl+e');
  await until(`window.__menus.includes('edit')`, 'the edit menu event');
  await pause(1000);
  assert.deepEqual(await evaluate('window.__menus'), ['view:uploads', 'view:lessons', 'edit']);
  assert.deepEqual(await evaluate('window.__sent.filter((c) => c.startsWith("open_editor"))'), ['open_editor']);
});
