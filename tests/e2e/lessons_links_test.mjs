// The real binary on a session bus of its own (the test runs under
// dbus-run-session) with our own notification service: a lesson that turns
// ready on the fake service posts one notification, its default action opens
// the main window with the lesson pending, and second launches carrying
// quorvella:// links act on them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import CDP from 'chrome-remote-interface';

import {
  App, BIN, makeWork, notifyCallsIn, session, startNotificationService, writeState,
} from './app_kit.mjs';
import { startFakeService } from './fake_service.mjs';

const run = promisify(execFile);
const SERVICE = process.env.QUORVELLA_NOTIFICATION_SERVICE;

let notifier;
let recordFile;
let service;
const apps = [];

let serviceWork;

// Our notification service, advertising body markup or not; one at a time
// owns the name.
async function startNotifier(args = []) {
  if (notifier) {
    const gone = new Promise((resolve) => notifier.once('exit', resolve));
    notifier.kill();
    await gone;
  }
  recordFile = path.join(serviceWork.root, `notify-${Date.now()}.jsonl`);
  notifier = await startNotificationService(recordFile, args);
}

before(async () => {
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'runs under dbus-run-session');
  assert.ok(SERVICE, 'QUORVELLA_NOTIFICATION_SERVICE names our notification service');
  serviceWork = makeWork('qv-notify-service-');
  await startNotifier();
  service = await startFakeService({ dir: path.join(serviceWork.root, 'store') });
});

after(async () => {
  for (const app of apps) await app.kill();
  notifier?.kill();
  await service?.close();
});

const notifyCalls = () => notifyCallsIn(recordFile);

async function startApp(prefix) {
  const work = makeWork(prefix);
  writeState(work, { session: session(service.base) });
  const app = new App(work, service.base);
  apps.push(app);
  await app.start();
  return app;
}

// The page target of the running program showing `page` (any section).
async function pageTarget(app, page) {
  try {
    const targets = await CDP.List({ host: '127.0.0.1', port: app.debugPort });
    return targets.find((t) => t.type === 'page' && new URL(t.url).pathname === `/${page}`) ?? null;
  } catch (_) {
    return null;
  }
}

// A second launch with `args`, handed over to the running instance.
async function launchAgain(app, args) {
  const env = {
    ...process.env,
    QT_QPA_PLATFORM: 'offscreen',
    QUORVELLA_DATA_DIR: app.work.data,
    QUORVELLA_WATCH_DIR: app.work.watch,
    HOME: app.work.home,
    XDG_RUNTIME_DIR: app.work.run,
  };
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  await run(BIN, args, { env, timeout: 20_000 });
}

const lesson = (status) => ({
  id: 'L1', title: 'Fractions, part 2', status, pct: status === 'done' ? 100 : 40,
  created_at: new Date().toISOString(),
});

test('a lesson that turns ready posts one notification whose click shows it', async () => {
  service.setLessons([lesson('queued')]);
  const app = await startApp('qv-notify-');
  await app.waitFor(() => service.requests.some((r) => r.path === '/api/jobs/recent'), 15_000,
    'the first lessons fetch');
  assert.equal(await pageTarget(app, 'main.html'), null);
  service.setLessons([lesson('done')]);
  await app.waitForLog('lesson ready: Fractions, part 2 (L1)', 20_000);
  const calls = await app.waitFor(() => (notifyCalls().length ? notifyCalls() : null), 10_000,
    'the Notify call');
  assert.equal(calls.length, 1);
  const [call] = calls;
  assert.equal(call.app_name, 'Quorvella');
  assert.equal(call.summary, 'Your video is ready');
  assert.equal(call.body, 'Fractions, part 2');
  assert.deepEqual(call.actions.slice(0, 1), ['default']);
  assert.equal(call.hints['desktop-entry'], 'com.quorvella.desktop');
  assert.equal(call.hints['image-data'], '<struct>');
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(app.work.data, 'state.json'), 'utf8')).notified,
    ['L1']);

  await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.Notifications',
    '/org/freedesktop/Notifications', 'org.quorvella.test.Invoke', `uint32:${call.id}`, 'string:default']);
  const target = await app.waitFor(() => pageTarget(app, 'main.html'), 20_000, 'the main window');
  // The main page takes the pending lesson itself and selects it; it is used once.
  const page = await CDP({ host: '127.0.0.1', port: app.debugPort, target: target.id });
  try {
    await app.waitFor(async () => {
      const { result } = await page.Runtime.evaluate({
        expression: `(document.querySelector('.grid > .card.sel') || {dataset: {}}).dataset.key`, returnByValue: true,
      });
      return result.value === 'L1';
    }, 15_000, 'the lesson selected in the main window');
  } finally {
    await page.close();
  }
  assert.equal((await app.invoke('take_pending_select')).value, null);

  assert.equal(notifyCalls().length, 1);
  await app.kill();
});

test('second launches with links open the main window and log links without their query', async () => {
  const app = await startApp('qv-links-');
  assert.equal(await pageTarget(app, 'main.html'), null);
  await launchAgain(app, ['quorvella://linked?code=x']);
  await app.waitForLog('opened quorvella://linked?\u2026', 10_000);
  assert.ok(!app.logLines().some((line) => line.includes('code=x')));
  await launchAgain(app, ['quorvella://open']);
  await app.waitForLog('opened quorvella://open', 10_000);
  await app.waitFor(() => pageTarget(app, 'main.html'), 20_000, 'the main window');
  await app.kill();
});

// Servers that read markup in bodies get the title as text; the others get it
// unchanged; the summary is plain either way.
test('notification bodies are escaped only for servers that read markup', async () => {
  const title = 'Q&A <b>fractions</b> > 1';
  const cases = [
    { args: ['--body-markup'], body: 'Q&amp;A &lt;b&gt;fractions&lt;/b&gt; &gt; 1' },
    { args: [], body: title },
  ];
  for (const [i, c] of cases.entries()) {
    await startNotifier(c.args);
    const id = `M${i}`;
    const made = (status) => ({ ...lesson(status), id, title });
    service.setLessons([made('queued')]);
    const seen = service.requests.length;
    const app = await startApp(`qv-markup-${i}-`);
    await app.waitFor(() => service.requests.slice(seen).some((r) => r.path === '/api/jobs/recent'), 15_000,
      'the first lessons fetch');
    service.setLessons([made('done')]);
    const [call] = await app.waitFor(() => (notifyCalls().length ? notifyCalls() : null), 30_000,
      `the Notify call (${c.args.join(' ') || 'plain'})`);
    assert.equal(call.summary, 'Your video is ready');
    assert.equal(call.body, c.body, c.args.join(' ') || 'plain');
    await app.kill();
  }
});
