// Lessons made on this computer, seen from outside the real binary: the
// stand-in engine of tests/engine renders, the real TUS server of the fake
// service stores every finished file by role, the finish request tells the
// service, and the job folder is gone; also when the program is killed
// during the render or during the video's upload and started again.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  App, BIN, makeVideo, makeWork, pause, placeRecording, readState, session, writeState,
} from './app_kit.mjs';
import { startFakeService } from './fake_service.mjs';

const ENGINE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'engine', 'quorvella-engine');
const CHUNK = 4096;
let videos;

before(() => {
  assert.ok(BIN, 'QUORVELLA_BIN names the program');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-local-videos-'));
  videos = { dir, class: makeVideo(path.join(dir, 'class.mp4'), { seconds: 6 }) };
});

after(() => fs.rmSync(videos.dir, { recursive: true, force: true }));

async function local(env, body) {
  const work = makeWork('qv-local-');
  const service = await startFakeService({ dir: work.store });
  writeState(work, { session: session(service.base) });
  const calls = path.join(work.root, 'engine-calls');
  const app = new App(work, service.base, {
    QUORVELLA_CHUNK_BYTES: String(CHUNK),
    QUORVELLA_ENGINE: ENGINE,
    QV_ENGINE_STEP_SECS: '0.1',
    QV_ENGINE_RECORD: calls,
    ...env,
  });
  const engineRuns = () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8') : '')
    .split('\n').filter((l) => l.startsWith('run '));
  try {
    await app.start();
    await body({ work, service, app, engineRuns });
  } finally {
    await app.kill('SIGKILL');
    await service.close();
    fs.rmSync(work.root, { recursive: true, force: true });
  }
}

// The bytes storage holds for each object key, from the TUS creates.
function storedByKey(service) {
  const stored = {};
  for (const r of service.requests) {
    if (r.method !== 'POST' || r.path !== '/files' || r.status !== 201) continue;
    const meta = Object.fromEntries(r.headers['upload-metadata'].split(',')
      .map((pair) => pair.split(' ')).map(([k, v]) => [k, Buffer.from(v, 'base64').toString()]));
    stored[meta.objectName] = service.stored(path.basename(r.answer.location));
  }
  return stored;
}

const count = (service, method, test) => service.requests
  .filter((r) => r.method === method && (test instanceof RegExp ? test.test(r.path) : r.path === test)).length;

async function assertMadeAndGone(app, service, key) {
  await app.waitForLog(`${key}: made on this computer and finished as job local-1`, 60_000);
  const state = await app.waitFor(() => {
    const read = readState(app.work);
    return read.done[key] ? read : null;
  }, 10_000, 'the Done record');
  assert.equal(state.done[key].note, 'made on this computer (job local-1)');
  assert.equal(state.done[key].recording_id, 'rec-L1');
  assert.deepEqual(state.local, {});
  assert.equal(fs.existsSync(path.join(app.work.data, 'jobs', 'qv-local1')), false, 'the job folder is gone');

  const finishes = service.requests.filter((r) => r.path === '/api/lessons/local/local-1/finish');
  assert.equal(finishes.length, 1);
  const body = JSON.parse(finishes[0].body);
  assert.deepEqual(Object.keys(body), ['bytes', 'duration_s', 'height', 'plan', 'proxies', 'report', 'width']);
  assert.deepEqual(body.proxies, { camera: false, screen: false, strip: true, strip_n: 12, wave: true });
  assert.deepEqual(body.plan, { cuts: [[0, 1]], layout: 'studio' });
  assert.equal(body.report, 'report of qv-local1');
  assert.equal(body.width, 160);
  assert.equal(body.height, 120);
  assert.ok(Math.abs(body.duration_s - 1) < 0.2, `duration ${body.duration_s}`);

  const stored = storedByKey(service);
  assert.equal(stored['l1/local-1/video'].length, body.bytes, 'the whole video is stored');
  assert.equal(stored['l1/local-1/video'].subarray(4, 8).toString(), 'ftyp');
  assert.equal(stored['l1/local-1/poster'].toString(), 'poster');
  assert.equal(stored['l1/local-1/strip'].toString(), 'strip-bytes');
  assert.equal(stored['l1/local-1/wave'].toString(), 'wave-bytes!');
  return body;
}

describe('lessons made on this computer', { concurrency: 3 }, () => {
  test('a recording is made here, every file stored and the lesson finished', async () => {
    await local({}, async ({ work, service, app, engineRuns }) => {
      const recording = placeRecording(work, videos.class);
      await assertMadeAndGone(app, service, recording.key);
      const job = service.requests.find((r) => r.path === '/api/lessons/local');
      assert.match(job.body, /^\{"duration_s":6(\.\d+)?,"options":\{"layout":"studio"\},"source_name":"video1.mp4","title":"Math Class"\}$/);
      assert.equal(engineRuns().length, 1);
      assert.ok(app.logLines().some((l) => l.startsWith(`${recording.key}: engine running (`)));
      assert.equal(count(service, 'POST', '/api/recordings'), 0, 'the recording itself is not uploaded');
      assert.ok(fs.existsSync(recording.file));
      const row = await app.rowIn(recording.key, 'done');
      if (row !== undefined) assert.match(row.note, /^Made on this /);
    });
  });

  test('killed during the render, the next start renders the same job again', async () => {
    await local({ QV_ENGINE_HOLD_SECS: '3600' }, async ({ work, service, app, engineRuns }) => {
      const recording = placeRecording(work, videos.class);
      const running = await app.waitForLog(/: engine running \(\d+ parts, pid Some\(\d+\)\)$/, 60_000);
      const pid = Number(running.match(/pid Some\((\d+)\)/)[1]);
      await app.waitFor(() => fs.existsSync(path.join(work.data, 'jobs', 'qv-local1', 'work', 'plan.json')),
        30_000, 'the engine at its hold');
      await app.kill('SIGKILL');
      // Killed without its exit handler, the program leaves the engine's group behind.
      process.kill(-pid, 'SIGKILL');
      const saved = readState(work).local[recording.key];
      assert.equal(saved.job_id, 'local-1');
      assert.equal(saved.rendered, false);
      assert.ok(fs.existsSync(path.join(work.data, 'jobs', 'qv-local1', 'raw', 'video1.mp4')));

      app.extraEnv.QV_ENGINE_HOLD_SECS = '0';
      await app.start();
      await assertMadeAndGone(app, service, recording.key);
      assert.equal(count(service, 'POST', '/api/lessons/local'), 1, 'the recorded job is picked up');
      assert.equal(engineRuns().length, 2);
    });
  });

  test('killed during the video upload, the next start continues it from the server\'s offset', async () => {
    await local({}, async ({ work, service, app, engineRuns }) => {
      const recording = placeRecording(work, videos.class);
      const midway = service.hold({
        method: 'PATCH', path: /^\/files\//, when: (r) => Number(r.headers['upload-offset']) >= 2 * CHUNK,
      });
      const held = await app.waitFor(() => midway.entry, 60_000, 'a PATCH of the video midway');
      await app.kill('SIGKILL');
      midway.release();
      const saved = readState(work).local[recording.key];
      assert.equal(saved.rendered, true);
      assert.deepEqual(saved.sent, []);
      assert.match(saved.tus.video, /\/files\/[0-9a-f]+$/);
      assert.deepEqual(Object.keys(saved.uploads), ['video', 'poster', 'strip', 'wave'], 'the service\'s order');

      const from = service.requests.length;
      await app.start();
      await assertMadeAndGone(app, service, recording.key);
      const again = service.requests.slice(from);
      const head = again.find((r) => r.method === 'HEAD');
      assert.ok(head, 'the upload is asked for its offset');
      const firstPatch = again.find((r) => r.method === 'PATCH');
      assert.equal(firstPatch.headers['upload-offset'], head.answer['upload-offset']);
      assert.ok(Number(head.answer['upload-offset']) >= Number(held.headers['upload-offset']));
      assert.equal(again.filter((r) => r.method === 'POST' && r.path === '/files').length, 3,
        'only the other three files start uploads');
      assert.equal(engineRuns().length, 1, 'the rendered video is not made again');
      await pause(0);
    });
  });
});
