// The first start in the real binary: with no state the welcome window opens,
// its page answers through the real bridge, About reads the version, and
// Skip setup marks the user onboarded, closes the window and opens the main
// window. Pages are read and driven through the WebEngine debugging port.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import CDP from 'chrome-remote-interface';

import { App, BIN, makeWork, pause, readState } from './app_kit.mjs';
import { startFakeService } from './fake_service.mjs';

let work;
let service;
let app;

const targets = async () => {
  try {
    return await CDP.List({ host: '127.0.0.1', port: app.debugPort });
  } catch (_) {
    return [];
  }
};
const pageOf = (list, file) => list.find((t) => t.type === 'page' && t.url.endsWith(`/${file}`));

async function connect(file) {
  const target = await app.waitFor(async () => pageOf(await targets(), file), 30_000, `the page ${file}`);
  const client = await CDP({ host: '127.0.0.1', port: app.debugPort, target: target.id });
  const evaluate = async (expression) => {
    const { result, exceptionDetails } = await client.Runtime.evaluate({
      expression, awaitPromise: true, returnByValue: true,
    });
    if (exceptionDetails) throw new Error(`${exceptionDetails.text} ${JSON.stringify(exceptionDetails.exception)}`);
    return result.value;
  };
  const until = (expression, what, timeout = 15_000) => app.waitFor(() => evaluate(expression), timeout, what);
  return { client, evaluate, until };
}

const shown = (selector) =>
  `(document.querySelector(${JSON.stringify(selector)}) || { innerText: '' }).innerText.replace(/\\s+/g, ' ').trim()`;

before(async () => {
  assert.ok(BIN, 'QUORVELLA_BIN names the program');
  work = makeWork('qv-welcome-');
  service = await startFakeService({ dir: work.store });
  assert.equal(fs.existsSync(path.join(work.data, 'state.json')), false);
  app = new App(work, service.base);
  await app.start();
});

after(async () => {
  await app?.kill();
  await service?.close();
  if (work) fs.rmSync(work.root, { recursive: true, force: true });
});

test('a first start opens the welcome window, whose page answers through the real bridge', async () => {
  const welcome = await connect('welcome.html');
  try {
    await welcome.until(`${shown('#ver')} === 'Quorvella 0.12.2'`, 'the version from the snapshot');
    assert.equal(await welcome.evaluate(shown('#s0 .title')), 'Quorvella for Linux');
    await welcome.evaluate(`document.querySelector('[data-a="next"]').click()`);
    await welcome.until(`${shown('#s0 .title')} === 'Sign in to Quorvella'`, 'the sign-in step');
    // Signed out, the step offers only the sign-in; the host is the built-in one.
    assert.deepEqual(await welcome.evaluate(`Array.from(document.querySelectorAll('#s0 [data-a]'), (b) => b.dataset.a)`),
      ['signin']);
    assert.doesNotMatch(await welcome.evaluate(shown('#s0 .lead')), /@QUORVELLA_SERVICE_HOST@/);
    // The folder facts the folder step reads: the test's own watch folder.
    const facts = await welcome.evaluate(`invoke('folder_status', {})`);
    assert.equal(facts.path, work.watch);
    assert.equal(facts.exists, true);
  } finally {
    await welcome.client.close();
  }
});

test('About shows the version: its inline script runs under the policy the build wrote', async () => {
  const welcome = await connect('welcome.html');
  try {
    await welcome.evaluate(`invoke('about', {})`);
  } finally {
    await welcome.client.close();
  }
  const about = await connect('about.html');
  try {
    await about.until(`${shown('#ver')} === 'Version 0.12.2'`, 'the version line');
    const page = await about.evaluate(`({ title: ${shown('h1')}, host: ${shown('[data-u="/"]')}, html: document.documentElement.outerHTML })`);
    assert.equal(page.title, 'Quorvella for Linux');
    assert.ok(!page.html.includes('@QUORVELLA_SERVICE_HOST@'));
    assert.match(page.host, /^[a-z0-9.-]+$/);
  } finally {
    await about.client.close();
  }
});

test('Skip setup marks the user onboarded, closes the welcome window and opens the main window', async () => {
  // The state file may not be written yet; either way the user is not onboarded.
  const stateFile = path.join(work.data, 'state.json');
  assert.equal(fs.existsSync(stateFile) ? readState(work).onboarded : false, false);
  const welcome = await connect('welcome.html');
  await welcome.evaluate(`document.getElementById('skip').click()`);
  await welcome.client.close().catch(() => {});
  await app.waitForLog('welcome finished');
  await app.waitFor(async () => {
    const list = await targets();
    return !pageOf(list, 'welcome.html') && pageOf(list, 'main.html');
  }, 15_000, 'the welcome window closed and the main window open');
  assert.equal(readState(work).onboarded, true);
  assert.deepEqual(app.logLines().filter((l) => l.includes('page error:')), []);
});

test('once onboarded, the next start opens no welcome window', async () => {
  await app.kill();
  await app.start();
  await app.waitFor(async () => pageOf(await targets(), 'index.html'), 30_000, 'the popover page');
  await pause(2000);
  assert.equal(pageOf(await targets(), 'welcome.html'), undefined);
});
