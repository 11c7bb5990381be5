// The real binary under the offscreen platform: a page polls `snapshot` and
// gets the whole record, its 22 keys in their order, from the native side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import CDP from 'chrome-remote-interface';

const BIN = process.env.QUORVELLA_BIN;

const SNAPSHOT_KEYS = [
  'version', 'signed_in', 'email', 'confirm_code', 'folder', 'paused', 'autostart', 'status',
  'uploads', 'converting', 'lessons', 'lessons_loaded', 'lessons_error', 'update_ready',
  'update_note', 'account', 'pinned', 'onboarded', 'folder_error', 'flavor', 'shortcut',
  'menu_bar',
];

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

let app;
let port;
let work;
let output = '';

before(async () => {
  assert.ok(BIN, 'QUORVELLA_BIN names the program');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-snapshot-'));
  for (const dir of ['data', 'watch', 'home', 'run']) fs.mkdirSync(path.join(work, dir), { mode: 0o700 });
  port = await freePort();
  const env = {
    ...process.env,
    QT_QPA_PLATFORM: 'offscreen',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QUORVELLA_DATA_DIR: path.join(work, 'data'),
    QUORVELLA_WATCH_DIR: path.join(work, 'watch'),
    QUORVELLA_API: 'http://127.0.0.1:9',
    HOME: path.join(work, 'home'),
    XDG_RUNTIME_DIR: path.join(work, 'run'),
  };
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  app = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  app.stdout.on('data', (d) => { output += d; });
  app.stderr.on('data', (d) => { output += d; });
});

after(async () => {
  if (app && app.exitCode === null) {
    const ended = new Promise((resolve) => app.once('exit', resolve));
    app.kill('SIGTERM');
    await Promise.race([ended, pause(10000)]);
    if (app.exitCode === null) app.kill('SIGKILL');
  }
  fs.rmSync(work, { recursive: true, force: true });
});

// The popover's page, once it is listed.
async function popoverTarget() {
  for (let i = 0; i < 600; i++) {
    if (app.exitCode !== null) throw new Error(`the program ended:\n${output}`);
    try {
      const targets = await CDP.List({ host: '127.0.0.1', port });
      const popover = targets.find((t) => t.type === 'page' && t.url === 'qvpage://app/index.html');
      if (popover) return popover;
    } catch (_) {
      // not listening yet
    }
    await pause(100);
  }
  throw new Error(`the popover never appeared:\n${output}`);
}

test('a page calls snapshot and gets the whole record in order', async () => {
  const target = await popoverTarget();
  const client = await CDP({ host: '127.0.0.1', port, target: target.id });
  try {
    const { result, exceptionDetails } = await client.Runtime.evaluate({
      expression: `(async () => {
        await new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', r)));
        const core = window.__QUORVELLA__.core;
        const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ rejected: e }));
        return {
          snapshot: await outcome(core.invoke('snapshot', {})),
          unknown: await outcome(core.invoke('Quit', {})),
          refused: await outcome(core.invoke('recent_recordings', { n: -1 })),
          recent: await outcome(core.invoke('recent_recordings', {})),
        };
      })()`,
      awaitPromise: true,
      returnByValue: true,
    });
    assert.equal(exceptionDetails, undefined, JSON.stringify(exceptionDetails));
    const seen = result.value;
    assert.ok(seen.snapshot.ok, JSON.stringify(seen.snapshot));
    const snap = seen.snapshot.ok;
    assert.deepEqual(Object.keys(snap), SNAPSHOT_KEYS);
    assert.equal(snap.version, '0.12.2');
    assert.equal(snap.signed_in, false);
    assert.equal(snap.email, null);
    assert.equal(snap.folder, path.join(work, 'watch'));
    assert.equal(snap.status, 'Sign in to upload your Zoom recordings');
    assert.deepEqual(snap.uploads, []);
    assert.deepEqual(snap.lessons, []);
    assert.equal(snap.flavor, 'direct');
    assert.equal(snap.shortcut, '\u2325\u2318L');
    assert.equal(snap.menu_bar, false);
    assert.deepEqual(seen.unknown, { rejected: 'command Quit not found' });
    assert.match(seen.refused.rejected, /^invalid arguments for command recent_recordings: key `n`/);
    assert.deepEqual(seen.recent, { ok: [] });
  } finally {
    await client.close();
  }
});
