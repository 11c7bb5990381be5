// The real binary on a session bus of its own with our own notification
// service: a lesson's video downloaded from the fake service lands in the
// download folder byte for byte and the page's snapshot shows it saved; the
// editor window opens the service's session page, where a remote script
// finds no page object and no channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import CDP from 'chrome-remote-interface';

import {
  App, makeWork, notifyCallsIn, pageLoaded, pause, session, startNotificationService, writeState,
} from './app_kit.mjs';
import { startFakeService } from './fake_service.mjs';

let notifier;
let recordFile;
let service;
let app;
let downloads;

before(async () => {
  assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'runs under dbus-run-session');
  const work = makeWork('qv-editor-downloads-');
  recordFile = path.join(work.root, 'notify.jsonl');
  notifier = await startNotificationService(recordFile);
  service = await startFakeService({ dir: work.store });
  service.setLessons([{
    id: 'L1', title: 'Fractions: part 2', status: 'done', pct: 100, created_at: new Date().toISOString(),
  }]);
  downloads = path.join(work.root, 'downloads');
  writeState(work, { session: session(service.base) });
  app = new App(work, service.base, { QUORVELLA_DOWNLOAD_DIR: downloads });
  await app.start();
  await app.waitFor(async () => (await app.invoke('snapshot')).value.lessons.length === 1, 20_000,
    'the lessons list');
});

after(async () => {
  await app?.kill();
  notifier?.kill();
  await service?.close();
});

// The editor window's page, once the program lists it.
const editorTarget = () => app.waitFor(async () => {
  const targets = await CDP.List({ host: '127.0.0.1', port: app.debugPort });
  return targets.find((t) => t.type === 'page' && t.url.startsWith(`${service.base}/desktop/session`));
}, 20_000, 'the editor page');

const notifyCalls = () => notifyCallsIn(recordFile);

test('a lesson video downloads into the download folder and the page shows it saved', async () => {
  const video = crypto.randomBytes(3 * 1024 * 1024 + 17);
  service.setVideo('L1', video);
  assert.deepEqual(await app.invoke('download', { id: 'L1' }), { value: null });
  const saved = path.join(downloads, 'Fractions- part 2.mp4');
  await app.waitForLog(`saved ${saved}`, 30_000);
  assert.ok(fs.readFileSync(saved).equals(video));
  assert.deepEqual(fs.readdirSync(downloads), ['Fractions- part 2.mp4']);
  const lesson = (await app.invoke('snapshot')).value.lessons.find((l) => l.id === 'L1');
  assert.deepEqual(lesson.download, { pct: 100, path: saved, error: null });
  const calls = await app.waitFor(() => {
    const found = notifyCalls().filter((c) => c.summary === 'Saved to Videos \u203a Quorvella');
    return found.length ? found : null;
  }, 10_000, 'the saved notification');
  assert.equal(calls[0].body, 'Fractions: part 2');
  const download = service.requests.find((r) => r.path === '/api/jobs/L1/download');
  assert.equal(download.headers.authorization, 'Bearer tok-0');
});

test('the editor window shows the service page, which reaches nothing of the application', async () => {
  assert.deepEqual(await app.invoke('open_editor', { id: 'L1' }), { value: null });
  const target = await editorTarget();
  const url = new URL(target.url);
  assert.equal(url.searchParams.get('code'), 'web-1');
  assert.equal(url.searchParams.get('next'), '/jobs/L1/edit?app=mac');
  assert.ok(app.logLines().includes(`editor: opening ${service.base}/jobs/L1/edit?app=mac`));
  assert.ok(!app.logLines().some((line) => line.includes('web-1')));

  const client = await CDP({ host: '127.0.0.1', port: app.debugPort, target: target.id });
  let seen;
  try {
    await pageLoaded(client, target.url, { pageObject: false, timeout: 20_000 });
    const { result } = await client.Runtime.evaluate({
      expression: `({
        text: document.body?.textContent ?? '',
        pageObject: typeof window.__QUORVELLA__,
        quorvella: typeof window.quorvella,
        invoke: typeof window.invoke,
        transport: typeof (window.qt && window.qt.webChannelTransport),
        qt: typeof window.qt,
      })`,
      returnByValue: true,
    });
    seen = result.value;
  } finally {
    await client.close();
  }
  assert.deepEqual(seen, {
    text: 'editor session', pageObject: 'undefined', quorvella: 'undefined', invoke: 'undefined',
    transport: 'undefined', qt: 'undefined',
  });

  // The web login is kept in the editor's own profile in the data folder.
  assert.ok(fs.existsSync(path.join(app.work.data, 'editor-web')));

  // A second open brings the window back without a new web session.
  assert.deepEqual(await app.invoke('open_editor', { id: 'L1' }), { value: null });
  assert.equal(service.requests.filter((r) => r.path === '/api/desktop/web-session').length, 1);
});

// A page dialog in the editor must not hold up the rest of the application:
// alert, confirm and prompt come back at once and the popover's commands go
// on answering meanwhile.
test('the editor page\'s alert, confirm and prompt stop nothing', async () => {
  assert.deepEqual(await app.invoke('open_editor', { id: 'L1' }), { value: null });
  const target = await editorTarget();
  const client = await CDP({ host: '127.0.0.1', port: app.debugPort, target: target.id });
  try {
    await pageLoaded(client, target.url, { pageObject: false, timeout: 20_000 });
    const dialogs = client.Runtime.evaluate({
      expression: `[alert('Saved: Q&A'), confirm('Leave?'), prompt('Name?', 'x')]`,
      returnByValue: true,
    });
    // The page's script waits for the dialog's answer; meanwhile the popover
    // asks for its snapshot. Unmended, neither answers until the user does.
    await pause(300);
    const asked = Date.now();
    const snapshot = await Promise.race([
      app.invoke('snapshot'),
      new Promise((resolve) => setTimeout(() => resolve('no answer'), 3_000)),
    ]);
    assert.notEqual(snapshot, 'no answer', 'the snapshot answered while the editor page alerted');
    assert.ok(Array.isArray(snapshot.value.lessons));
    const answered = await Promise.race([
      dialogs, new Promise((resolve) => setTimeout(() => resolve('no answer'), 3_000)),
    ]);
    assert.notEqual(answered, 'no answer', 'the page\'s dialogs returned');
    assert.deepEqual(answered.result.value, [null, false, null]);
    console.log(`snapshot answered ${Date.now() - asked} ms after it was asked`);
  } finally {
    await client.close();
  }
});
