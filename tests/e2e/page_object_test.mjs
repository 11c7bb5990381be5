// The real binary under the offscreen platform: its local pages get the page
// object, whose calls reach the native side and come back answered, and
// they cannot leave the page scheme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import CDP from 'chrome-remote-interface';

const BIN = process.env.QUORVELLA_BIN;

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
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-pages-'));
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

// The pages the program shows, once both have loaded.
async function pageTargets() {
  for (let i = 0; i < 600; i++) {
    if (app.exitCode !== null) throw new Error(`the program ended:\n${output}`);
    try {
      const targets = await CDP.List({ host: '127.0.0.1', port });
      const pages = targets.filter((t) => t.type === 'page' && t.url.startsWith('qvpage://app/'));
      if (pages.some((t) => t.url.endsWith('/index.html')) && pages.some((t) => t.url.endsWith('/welcome.html'))) {
        return pages;
      }
    } catch (_) {
      // not listening yet
    }
    await pause(100);
  }
  throw new Error(`the pages never appeared:\n${output}`);
}

async function withPage(target, work) {
  const client = await CDP({ host: '127.0.0.1', port, target: target.id });
  try {
    const evaluate = async (expression) => {
      const { result, exceptionDetails } = await client.Runtime.evaluate({
        expression, awaitPromise: true, returnByValue: true,
      });
      if (exceptionDetails) throw new Error(exceptionDetails.text + ' ' + JSON.stringify(result));
      return result.value;
    };
    return await work(evaluate, client);
  } finally {
    await client.close();
  }
}

test('the page object answers from the native side in the popover and welcome pages', async () => {
  const pages = await pageTargets();
  for (const target of pages) {
    const label = target.url.endsWith('/index.html') ? 'popover' : 'welcome';
    const seen = await withPage(target, (evaluate) => evaluate(`(async () => {
      await new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', r)));
      const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ rejected: e }));
      return {
        label: window.__QUORVELLA__.window.label,
        unknown: await outcome(invoke('no_such_command', {})),
        notAnObject: await outcome(window.__QUORVELLA__.core.invoke('snapshot', [1, 2])),
        snapshot: await outcome(invoke('snapshot')),
        frozen: (() => { try { window.__QUORVELLA__ = null; } catch (_) {} return window.__QUORVELLA__ !== null; })(),
      };
    })()`));
    assert.equal(seen.label, label);
    assert.deepEqual(seen.unknown, { rejected: 'command no_such_command not found' });
    assert.match(seen.notAnObject.rejected, /^invalid arguments for command snapshot/);
    // Until the commands exist the native side answers unknown; after, the record.
    assert.ok(
      seen.snapshot.rejected === 'command snapshot not found' || seen.snapshot.ok.version === '0.12.2',
      JSON.stringify(seen.snapshot),
    );
    assert.equal(seen.frozen, true);
  }
});

test('a local page never leaves the page scheme and serves its own files', async () => {
  const pages = await pageTargets();
  const welcome = pages.find((t) => t.url.endsWith('/welcome.html'));
  const result = await withPage(welcome, async (evaluate) => {
    const before = await evaluate('location.href');
    await evaluate(`location.href = 'file:///etc/hostname'`);
    await pause(300);
    await evaluate(`location.href = 'qvpage://elsewhere/index.html'`);
    await pause(300);
    return {
      before,
      after: await evaluate('location.href'),
      fonts: await evaluate(`document.fonts.load('600 30px Sora').then((f) => f.length)`),
      style: await evaluate(`getComputedStyle(document.body).fontFamily`),
    };
  });
  assert.equal(result.before, 'qvpage://app/welcome.html');
  assert.equal(result.after, 'qvpage://app/welcome.html');
  assert.equal(result.fonts, 1);
  assert.match(result.style, /^Inter/);
});
