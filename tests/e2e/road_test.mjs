// The road of a recording, seen from outside the real binary: a finished
// Zoom recording in the watch folder reaches storage byte for byte through
// the fake service's real TUS server and its lesson is queued, or it is
// skipped, held, retried, resumed after a kill or a pause, parked, or
// finished at the free limit, with state.json and the log to show for it.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  App, BIN, makeTempDir, makeVideo, makeWork, pause, placeRecording, readState, session, writeState,
} from './app_kit.mjs';
import { startFakeService } from './fake_service.mjs';

const CHUNK = 262_144;
const TITLE = 'Math Class';
let videos;

before(() => {
  assert.ok(BIN, 'QUORVELLA_BIN names the program');
  const dir = makeTempDir('qv-videos-');
  videos = {
    dir,
    class: makeVideo(path.join(dir, 'class.mp4'), { seconds: 6 }),
    short: makeVideo(path.join(dir, 'short.mp4'), { seconds: 4.9, audio: false }),
    big: makeVideo(path.join(dir, 'big.mp4'), { seconds: 6, big: true }),
  };
});

after(() => fs.rmSync(videos.dir, { recursive: true, force: true }));

// One program with its own folders and its own fake service.
async function road({ signedIn = true, env = {} } = {}, body) {
  const work = makeWork('qv-road-');
  const service = await startFakeService({ dir: work.store });
  writeState(work, { session: signedIn ? session(service.base) : null });
  const app = new App(work, service.base, { QUORVELLA_CHUNK_BYTES: String(CHUNK), ...env });
  try {
    await app.start();
    await body({ work, service, app });
  } finally {
    await app.kill('SIGKILL');
    await service.close();
    fs.rmSync(work.root, { recursive: true, force: true });
  }
}

// The requests of the upload road, "METHOD path", in order.
function roadRequests(service, from = 0) {
  return service.requests.slice(from)
    .filter((r) => r.path.startsWith('/api/recordings') || r.path.startsWith('/files') || r.path === '/api/jobs')
    .map((r) => `${r.method} ${r.path.replace(/^\/files\/[0-9a-f]+$/, '/files/ID')}`);
}

function count(service, method, pathname) {
  return service.requests.filter((r) => r.method === method && r.path === pathname).length;
}

// The one upload storage holds, compared byte for byte.
function assertStoredWhole(service, bytes) {
  const uploads = service.uploads();
  assert.equal(uploads.length, 1, `one upload in storage: ${uploads}`);
  assert.ok(service.stored(uploads[0]).equals(bytes), 'storage holds the file byte for byte');
}

// The Done record is saved just after the line that tells of it.
async function assertFinished(app, key, note, recordingId) {
  const state = await app.waitFor(() => {
    const read = readState(app.work);
    return read.done[key] ? read : null;
  }, 10_000, `the Done record of ${key}`);
  assert.equal(state.done[key].note, note);
  assert.equal(state.done[key].title, TITLE);
  assert.equal(state.done[key].recording_id, recordingId);
  assert.deepEqual(state.inflight, {});
}

const patchOffsets = (service, from = 0) => service.requests.slice(from)
  .filter((r) => r.method === 'PATCH').map((r) => Number(r.headers['upload-offset']));

describe('the road of a recording', { concurrency: 4 }, () => {
  test('a finished recording is stored whole and its lesson queued', async () => {
    await road({}, async ({ work, service, app }) => {
      const recording = placeRecording(work, videos.class);
      await app.waitForLog('uploaded; recording rec-1; lesson queued');

      const patches = Math.ceil(recording.bytes.length / CHUNK);
      assert.deepEqual(roadRequests(service), [
        'POST /api/recordings', 'POST /files', ...Array(patches).fill('PATCH /files/ID'), 'POST /api/jobs',
      ]);
      assertStoredWhole(service, recording.bytes);

      const create = service.requests.find((r) => r.path === '/api/recordings');
      assert.equal(create.headers.authorization, 'Bearer tok-0');
      const sent = JSON.parse(create.body);
      assert.deepEqual(Object.keys(sent), ['duration_s', 'files', 'resumable', 'title']);
      assert.ok(Math.abs(sent.duration_s - 6) < 0.1, `duration ${sent.duration_s}`);
      assert.deepEqual(sent.files, { screen: { bytes: recording.bytes.length, name: 'video1.mp4', type: 'video/mp4' } });
      assert.equal(sent.resumable, true);
      assert.equal(sent.title, TITLE);

      const tusCreate = service.requests.find((r) => r.method === 'POST' && r.path === '/files');
      assert.equal(tusCreate.headers['upload-length'], String(recording.bytes.length));
      assert.match(tusCreate.headers['upload-metadata'], new RegExp(`objectName ${Buffer.from('u1/rec-1.mp4').toString('base64')}`));
      assert.equal(tusCreate.headers.apikey, 'anon');
      assert.deepEqual(patchOffsets(service), Array.from({ length: patches }, (_, i) => i * CHUNK));

      const job = service.requests.find((r) => r.path === '/api/jobs' && r.method === 'POST');
      assert.equal(job.body, '{"options":{"layout":"studio"},"recording_id":"rec-1"}');

      await assertFinished(app, recording.key, 'lesson queued', 'rec-1');
      assert.ok(app.logLines().includes(
        `uploading ${recording.file} as \u201c${TITLE}\u201d (${recording.bytes.length} bytes)`));
      const row = await app.rowIn(recording.key, 'done');
      assert.equal(row.note, 'Uploaded \u2014 making your lesson');
    });
  });

  test('a recording shorter than five seconds is skipped without a request', async () => {
    await road({}, async ({ work, service, app }) => {
      const recording = placeRecording(work, videos.short);
      await app.waitForLog(`skipped ${recording.file} (Some(4.9) s, shorter than 5 s)`);
      assert.deepEqual(roadRequests(service), []);
      await assertFinished(app, recording.key, 'skipped: shorter than 5 seconds', null);
    });
  });

  test('while signed out a recording is held, said once, and nothing is sent', async () => {
    await road({ signedIn: false }, async ({ work, service, app }) => {
      const recording = placeRecording(work, videos.class);
      const held = `finished recording: ${recording.file} (0 MB, Some(6.0) s)`;
      await app.waitForLog(held);
      await pause(3_000); // three more scans pick it again
      const lines = app.logLines();
      assert.equal(lines.filter((l) => l === held).length, 1);
      const dryRun = lines.filter((l) => l.startsWith('DRY RUN '));
      assert.equal(dryRun.length, 3);
      assert.match(dryRun[0], new RegExp(`^DRY RUN POST ${service.base}/api/recordings \\{"duration_s":`));
      assert.equal(dryRun[1], `DRY RUN PUT <presigned uploads.screen.url> ${recording.bytes.length} bytes from ${recording.file}`);
      assert.equal(dryRun[2], `DRY RUN POST ${service.base}/api/jobs {"options":{"layout":"studio"},"recording_id":"<recording_id>"}`);
      assert.deepEqual(roadRequests(service), []);
      await app.rowIn(recording.key, 'signin');
    });
  });

  test('server trouble shows its row and is tried again on schedule', { timeout: 150_000 }, async () => {
    await road({}, async ({ work, service, app }) => {
      service.fault({ method: 'POST', path: '/api/recordings', status: 503 });
      const recording = placeRecording(work, videos.class);
      await app.waitForLog(`${recording.key}: trouble (Trouble(503))`);
      const row = await app.rowIn(recording.key, 'trouble');
      const wait = row.next_try - Date.now() / 1000;
      assert.ok(wait > 40 && wait <= 61, `next try in ${wait} s`);
      await app.waitForLog('uploaded; recording rec-1; lesson queued', 90_000);
      assert.equal(count(service, 'POST', '/api/recordings'), 2);
      assertStoredWhole(service, recording.bytes);
      await assertFinished(app, recording.key, 'lesson queued', 'rec-1');
    });
  });

  test('an upload killed half-way continues from the server\'s offset after a restart', async () => {
    await road({}, async ({ work, service, app }) => {
      const recording = placeRecording(work, videos.big);
      const length = recording.bytes.length;
      const halfway = service.hold({
        method: 'PATCH', path: /^\/files\//, when: (r) => Number(r.headers['upload-offset']) >= length * 0.4,
      });
      const held = await app.waitFor(() => halfway.entry, 60_000, 'a PATCH half-way');
      await app.kill('SIGKILL');
      // Storage may still take the bytes of the chunk that were on the way.
      halfway.release();
      const saved = readState(work).inflight[recording.key];
      assert.equal(saved.recording_id, 'rec-1');
      assert.match(saved.tus_url, /\/files\/[0-9a-f]+$/);

      const from = service.requests.length;
      await app.start();
      await app.waitForLog('uploaded; recording rec-1; lesson queued', 60_000);
      const again = roadRequests(service, from);
      assert.deepEqual(again.slice(0, 2), ['HEAD /files/ID', 'PATCH /files/ID']);
      const head = service.requests.slice(from).find((r) => r.method === 'HEAD');
      const offset = Number(head.answer['upload-offset']);
      assert.ok(offset >= Number(held.headers['upload-offset']), `resumed at ${offset}`);
      assert.ok(app.runLines().includes(`resuming ${recording.key} at ${offset} of ${length} bytes`));
      assert.equal(patchOffsets(service, from)[0], offset);
      assert.equal(count(service, 'POST', '/api/recordings'), 1);
      assertStoredWhole(service, recording.bytes);
      await assertFinished(app, recording.key, 'lesson queued', 'rec-1');
    });
  });

  test('a connection cut in the middle of a chunk waits offline, then resumes', { timeout: 120_000 }, async () => {
    await road({}, async ({ work, service, app }) => {
      service.fault({
        method: 'PATCH', path: /^\/files\//, when: (r) => Number(r.headers['upload-offset']) === 2 * CHUNK, cutAfterBytes: 100_000,
      });
      const recording = placeRecording(work, videos.big);
      await app.waitForLog(`${recording.key}: offline (Offline)`);
      await app.waitForLog('uploaded; recording rec-1; lesson queued', 90_000);
      assert.ok(app.logLines().includes(`resuming ${recording.key} at ${2 * CHUNK} of ${recording.bytes.length} bytes`));
      const head = service.requests.findIndex((r) => r.method === 'HEAD');
      assert.equal(service.requests[head].answer['upload-offset'], String(2 * CHUNK));
      assert.equal(patchOffsets(service, head)[0], 2 * CHUNK);
      assert.equal(count(service, 'POST', '/api/recordings'), 1);
      assertStoredWhole(service, recording.bytes);
    });
  });

  test('a token refused twice after a fresh one parks the upload for the teacher', { timeout: 90_000 }, async () => {
    await road({}, async ({ work, service, app }) => {
      service.fault({ method: 'POST', path: '/api/recordings', status: 401, times: 2 });
      const recording = placeRecording(work, videos.class);
      await app.waitForLog(`${recording.key}: checking (Checking)`);
      await app.waitForLog(`${recording.key}: account (Account)`, 40_000);
      assert.ok(app.logLines().includes(
        `${recording.key}: API keeps refusing this upload after a fresh sign-in token; waiting for the teacher`));
      await pause(3_000); // parked: later scans leave it alone
      assert.equal(count(service, 'POST', '/api/recordings'), 2);
      assert.equal(count(service, 'POST', '/auth/v1/token'), 2);
      assert.equal(readState(work).session.refresh_token, 'refresh-2');
      assert.equal(readState(work).done[recording.key], undefined);
      const row = await app.rowIn(recording.key, 'account');
      assert.equal(row.next_try, null);
    });
  });

  test('a lesson refused for the free limit is finished and stays so after a restart', async () => {
    await road({}, async ({ work, service, app }) => {
      service.fault({ method: 'POST', path: '/api/jobs', status: 402, body: { error: '3 of 3 free lessons used' } });
      const recording = placeRecording(work, videos.class);
      await app.waitForLog('uploaded Some("rec-1"), lesson not started: 3 of 3 free lessons used');
      await assertFinished(app, recording.key, 'free limit: 3 of 3 free lessons used', 'rec-1');
      assertStoredWhole(service, recording.bytes);

      await app.kill('SIGTERM');
      const from = service.requests.length;
      await app.start();
      await pause(3_000); // three scans of the watch folder
      assert.deepEqual(roadRequests(service, from), []);
      assert.ok(!app.runLines().some((l) => l.startsWith('uploading ')));
      const row = await app.rowIn(recording.key, 'limit');
      assert.equal(row.pct, 100);
    });
  });

  test('a pause at about 40 % keeps its place and the resume sends HEAD, then PATCH from there', async () => {
    await road({}, async ({ work, service, app }) => {
      const recording = placeRecording(work, videos.big);
      const length = recording.bytes.length;
      const at40 = service.hold({
        method: 'PATCH', path: /^\/files\//, when: (r) => Number(r.headers['upload-offset']) >= length * 0.4,
      });
      await app.waitFor(() => at40.entry, 60_000, 'the upload at 40 %');
      await app.invoke('toggle_pause');
      at40.release();
      await app.waitForLog('upload paused; it continues from here on resume');
      const row = await app.rowIn(recording.key, 'paused', /^Paused at /);
      const shown = row.note.match(/^Paused at (\d+)% \u2014 continues where it stopped$/);
      assert.ok(shown, row.note);
      assert.equal(row.pct, Number(shown[1]));
      assert.ok(row.pct >= 38 && row.pct <= 50, `paused at ${row.pct} %`);
      assert.equal(readState(work).paused, true);

      const from = service.requests.length;
      await app.invoke('toggle_pause');
      await app.waitForLog('uploaded; recording rec-1; lesson queued', 60_000);
      const again = service.requests.slice(from).filter((r) => r.path.startsWith('/files'));
      assert.equal(again[0].method, 'HEAD');
      assert.equal(again[1].method, 'PATCH');
      assert.ok(Number(again[0].answer['upload-offset']) > 0);
      assert.equal(again[1].headers['upload-offset'], again[0].answer['upload-offset']);
      assert.equal(count(service, 'POST', '/api/recordings'), 1);
      assertStoredWhole(service, recording.bytes);
      await assertFinished(app, recording.key, 'lesson queued', 'rec-1');
    });
  });
});
