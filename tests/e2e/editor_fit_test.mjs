// The editor window inside the real binary on a 1366 x 768 screen under a
// real window manager, signed in against the fake service, on a session bus
// of its own with our own notification service (the test runs under
// dbus-run-session): its 1320 x 840 does not fit, so it opens shrunk to the
// work area (never below 960 x 600) and wholly inside it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import {
  App, makeWork, session, startNotificationService, startOpenbox, startXvfb, writeState,
} from './app_kit.mjs';
import { startFakeService } from './fake_service.mjs';

let work;
let xvfb;
let wm;
let display;
let service;
let app;
let notifier;

const x = (tool, ...args) => execFileSync(tool, args, { env: { ...process.env, DISPLAY: display } })
  .toString().trim();
const tryX = (tool, ...args) => {
  try {
    return x(tool, ...args);
  } catch (_) {
    return '';
  }
};

async function startX() {
  xvfb = await startXvfb('1366x768');
  display = xvfb.display;
  wm = await startOpenbox(display);
}

// x, y, width and height of the desktop's work area.
function workArea() {
  const answer = tryX('xprop', '-root', '_NET_WORKAREA');
  assert.ok(answer.includes('='), `no work area on the root: ${answer || 'xprop failed'}`);
  return answer.split('=')[1].split(',').slice(0, 4).map(Number);
}

// x, y, width and height of a window with the window manager's frame.
function frameGeometry(id) {
  const info = tryX('xwininfo', '-id', id);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)?.[1]);
  const extents = tryX('xprop', '-id', id, '_NET_FRAME_EXTENTS').split('=')[1];
  const [l, r, t, b] = extents ? extents.split(',').map(Number) : [0, 0, 0, 0];
  return {
    x: field('Absolute upper-left X') - l, y: field('Absolute upper-left Y') - t,
    width: field('Width') + l + r, height: field('Height') + t + b,
    inner: { width: field('Width'), height: field('Height') },
  };
}

before(async () => {
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'runs under dbus-run-session');
  work = makeWork('qv-editor-fit-');
  notifier = await startNotificationService(path.join(work.root, 'notify.jsonl'));
  await startX();
  service = await startFakeService({ dir: work.store });
  service.setLessons([{
    id: 'L1', title: 'Fractions: part 2', status: 'done', pct: 100, created_at: new Date().toISOString(),
  }]);
  writeState(work, { session: session(service.base) });
  app = new App(work, service.base, { QT_QPA_PLATFORM: 'xcb', DISPLAY: display });
  await app.start();
  await app.waitFor(async () => (await app.invoke('snapshot')).value.lessons.length === 1, 30_000,
    'the lessons list');
});

after(async () => {
  await app?.kill();
  await service?.close();
  notifier?.kill();
  await wm?.stop();
  await xvfb?.stop();
});

test('the editor window opens shrunk to a 1366 x 768 screen and inside it', async () => {
  assert.deepEqual(await app.invoke('open_editor', { id: 'L1' }), { value: null });
  const id = await app.waitFor(async () => tryX('xdotool', 'search', '--onlyvisible', '--name', '^Edit ')
    .split('\n').filter(Boolean)[0], 30_000, 'the editor window on the X server');
  const [ax, ay, aw, ah] = workArea();
  let last;
  await app.waitFor(async () => {
    last = frameGeometry(id);
    return last.x >= ax && last.y >= ay && last.x + last.width <= ax + aw &&
      last.y + last.height <= ay + ah;
  }, 30_000, 'the editor window inside the work area').catch((error) => {
    throw new Error(`${error.message}\nthe editor window: ${JSON.stringify(last)}, ` +
      `the work area: ${[ax, ay, aw, ah]}`);
  });
  // Only as much smaller as the screen makes it.
  assert.ok(last.inner.width <= 1320 && last.inner.width >= 960, JSON.stringify(last));
  assert.ok(last.inner.height >= 600 && last.height === ah, JSON.stringify(last));
});
