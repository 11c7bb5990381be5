// The real binary on a session bus that starts nothing on demand (the test
// runs under dbus-run-session with no_activation_bus.conf) and with no
// notification service when it starts: dunst, started later as a session
// whose autostart runs it after Quorvella would, is asked what it reads, and
// so is each service that takes the name after it. A title with markup
// characters reaches dunst (which reads markup in bodies) escaped, so it shows
// the text as it is, and reaches our own plain-text service unchanged.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import {
  App, makeWork, notifyCallsIn, session, startNotificationService, startXvfb, writeState,
} from './app_kit.mjs';
import { startFakeService } from './fake_service.mjs';

const run = promisify(execFile);
const title = 'Q&A <b>fractions</b> > 1';
const escaped = 'Q&amp;A &lt;b&gt;fractions&lt;/b&gt; &gt; 1';

let work;
let service;
let app;
let xvfb;
let display;
let notifier;

before(async () => {
  work = makeWork('qv-late-notifier-');
  xvfb = await startXvfb('1024x768');
  display = xvfb.display;
  service = await startFakeService({ dir: work.store });
});

after(async () => {
  await app?.kill();
  notifier?.kill();
  await xvfb?.stop();
  await service?.close();
});

// Who owns the notification service's name, or null.
async function owner() {
  try {
    const { stdout } = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetNameOwner', 'string:org.freedesktop.Notifications']);
    return stdout.match(/string "([^"]+)"/)?.[1] ?? null;
  } catch (_) {
    return null;
  }
}

async function stopNotifier() {
  if (!notifier) return;
  const gone = new Promise((resolve) => notifier.once('exit', resolve));
  notifier.kill();
  await gone;
  notifier = null;
  await app.waitFor(async () => (await owner()) === null, 30_000, 'the name to be free');
}

async function startDunst() {
  const config = path.join(work.root, 'dunstrc');
  fs.writeFileSync(config, '[global]\n    markup = full\n[urgency_normal]\n    timeout = 0\n');
  const env = { ...process.env, DISPLAY: display, HOME: work.home };
  delete env.XDG_CONFIG_HOME;
  notifier = spawn('dunst', ['-config', config], { env, stdio: 'ignore' });
  await app.waitFor(() => owner(), 30_000, 'dunst on the bus');
}

// The notifications dunst has had, from its history (it keeps closed ones).
async function dunstHistory() {
  const env = { ...process.env, DISPLAY: display };
  await run('dunstctl', ['close-all'], { env });
  const { stdout } = await run('dunstctl', ['history'], { env });
  return JSON.parse(stdout).data[0].map((n) => ({ summary: n.summary.data, body: n.body.data }));
}

const lesson = (id, status) => ({
  id, title, status, pct: status === 'done' ? 100 : 40, created_at: new Date().toISOString(),
});

// Lesson `id` goes from queued (seen by one fetch) to done; opening the
// popover wakes the poller each time rather than waiting out its interval.
async function lessonTurnsReady(id, earlier) {
  const seen = service.requests.length;
  service.setLessons([...earlier, lesson(id, 'queued')]);
  await app.invoke('popover_opened');
  await app.waitFor(() => service.requests.slice(seen).some((r) => r.path === '/api/jobs/recent'), 60_000,
    `a lessons fetch that sees ${id} queued`);
  service.setLessons([...earlier, lesson(id, 'done')]);
  await app.invoke('popover_opened');
}

test('services that take the name after the start are asked what they read', async () => {
  writeState(work, { session: session(service.base) });
  app = new App(work, service.base);
  await app.start();
  assert.equal(await owner(), null, 'no notification service at start');
  // The ask at start has found nobody by the first lessons fetch.
  await app.waitFor(() => service.requests.some((r) => r.path === '/api/jobs/recent'), 30_000,
    'the first lessons fetch');

  const record = path.join(work.root, 'notify.jsonl');
  const cases = [
    {
      name: 'dunst, which reads markup',
      start: startDunst,
      calls: async () => (await dunstHistory()).filter((n) => n.summary === 'Your video is ready'),
      body: escaped,
    },
    {
      name: 'our plain-text service',
      start: async () => { notifier = await startNotificationService(record); },
      calls: async () => notifyCallsIn(record).filter((c) => c.summary === 'Your video is ready'),
      body: title,
    },
  ];
  const earlier = [];
  for (const [i, c] of cases.entries()) {
    await stopNotifier();
    await c.start();
    const id = `N${i}`;
    await lessonTurnsReady(id, earlier);
    earlier.push(lesson(id, 'done'));
    const [call] = await app.waitFor(async () => {
      const calls = await c.calls();
      return calls.length ? calls : null;
    }, 30_000, `the notification at ${c.name}`);
    assert.equal(call.body, c.body, c.name);
  }
});
