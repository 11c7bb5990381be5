// Lessons made on this computer, seen from outside the real binary: the
// stand-in engine of tests/engine renders, the real TUS server of the fake
// service stores every finished file by role, the finish request tells the
// service, and the job folder is gone; also when the program is killed
// during the render or during the video's upload and started again. The
// engine's processes are watched in /proc: one engine at most per job folder,
// and none left once the program has quit.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  App, BIN, makeTempDir, makeVideo, makeWork, pause, placeRecording, readState, session, writeState,
} from './app_kit.mjs';
import { startFakeService } from './fake_service.mjs';

const ENGINE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'engine', 'quorvella-engine');
const CHUNK = 4096;
let videos;

before(() => {
  assert.ok(BIN, 'QUORVELLA_BIN names the program');
  const dir = makeTempDir('qv-local-videos-');
  videos = {
    dir,
    class: makeVideo(path.join(dir, 'class.mp4'), { seconds: 6 }),
    other: makeVideo(path.join(dir, 'other.mp4'), { seconds: 7 }),
  };
});

after(() => fs.rmSync(videos.dir, { recursive: true, force: true }));

async function local(env, body, serviceOptions = {}) {
  const work = makeWork('qv-local-');
  const service = await startFakeService({ dir: work.store, ...serviceOptions });
  writeState(work, { session: session(service.base) });
  const calls = path.join(work.root, 'engine-calls');
  const app = new App(work, service.base, {
    QUORVELLA_CHUNK_BYTES: String(CHUNK),
    QUORVELLA_ENGINE: ENGINE,
    QV_ENGINE_STEP_SECS: '0.1',
    QV_ENGINE_RECORD: calls,
    // A value may be made from the test's folders.
    ...Object.fromEntries(Object.entries(env).map(([k, v]) => [k, typeof v === 'function' ? v(work) : v])),
  });
  const engineRuns = () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8') : '')
    .split('\n').filter((l) => l.startsWith('run '));
  try {
    await app.start();
    await body({ work, service, app, engineRuns });
  } finally {
    await app.kill('SIGKILL');
    endLeftovers(work.root);
    await service.close();
    fs.rmSync(work.root, { recursive: true, force: true });
  }
}

// Whatever a failed test left running in its folder (by name or by an open
// file) is ended, so no engine outlives its test.
function endLeftovers(root) {
  for (const p of processes()) {
    let inside = p.words.some((w) => w.startsWith(`${root}/`));
    try {
      inside = inside || fs.readdirSync(`/proc/${p.pid}/fd`)
        .some((fd) => fs.readlinkSync(`/proc/${p.pid}/fd/${fd}`).startsWith(`${root}/`));
    } catch (_) {
      // ended, or not ours to look at
    }
    if (inside && p.pid !== process.pid) {
      try { process.kill(p.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
    }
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

// Running processes (zombies left out): pid, process group, command line.
function processes() {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z' || fields[0] === 'X') continue;
      const words = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      found.push({ pid: Number(name), pgrp: Number(fields[2]), words });
    } catch (_) {
      // ended while we looked
    }
  }
  return found;
}

// The engine's own processes for a job: those that name its folder.
const enginesIn = (jobdir) => processes()
  .filter((p) => p.words.some((w) => w === jobdir || w.startsWith(`${jobdir}/`)));
const groupMembers = (pgid) => processes().filter((p) => p.pgrp === pgid);
const alive = (pid) => processes().some((p) => p.pid === pid);

async function until(check, timeout, what) {
  const end = Date.now() + timeout;
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(20);
  }
}

// Counts the engines at work in a job folder every 50 ms until stopped: an
// engine is one process group (the engine and what it runs, such as ffmpeg).
function watchEngines(jobdir) {
  const seen = { most: 0, at: [] };
  const timer = setInterval(() => {
    const engines = enginesIn(jobdir);
    const groups = new Set(engines.map((p) => p.pgrp)).size;
    if (groups > seen.most) {
      seen.most = groups;
      seen.at = engines;
    }
  }, 50);
  seen.stop = () => clearInterval(timer);
  return seen;
}

const pidIn = (file) => until(() => {
  const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  return text.endsWith('\n') ? Number(text) : null;
}, 30_000, file);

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

  test('killed during the render, the next start ends what was left and renders the same job again', async () => {
    const env = { QV_ENGINE_HOLD_SECS: '3600', QV_ENGINE_STUBBORN: (work) => path.join(work.root, 'stubborn') };
    await local(env, async ({ work, service, app, engineRuns }) => {
      const jobdir = path.join(work.data, 'jobs', 'qv-local1');
      const stubborn = path.join(work.root, 'stubborn');
      const engines = watchEngines(jobdir);
      try {
        const recording = placeRecording(work, videos.class);
        const running = await app.waitForLog(/: engine running \(\d+ parts, pid Some\(\d+\)\)$/, 60_000);
        const pid = Number(running.match(/pid Some\((\d+)\)/)[1]);
        await app.waitFor(() => fs.existsSync(path.join(jobdir, 'work', 'plan.json')), 30_000, 'the engine at its hold');
        const ignoresTerm = await pidIn(`${stubborn}.run`);
        await app.kill('SIGKILL');
        // The engine ends with the program; what it started is still there.
        await until(() => !alive(pid), 10_000, 'the engine to end with the program');
        assert.ok(alive(ignoresTerm), 'a child of the engine outlives a killed program');
        const saved = readState(work).local[recording.key];
        assert.equal(saved.job_id, 'local-1');
        assert.equal(saved.rendered, false);
        assert.equal(saved.jobdir, jobdir);
        assert.ok(fs.existsSync(path.join(jobdir, 'raw', 'video1.mp4')));

        app.extraEnv.QV_ENGINE_HOLD_SECS = '0';
        delete app.extraEnv.QV_ENGINE_STUBBORN;
        await app.start();
        await app.waitForLog(`${recording.key}: ended an engine an earlier run left in ${jobdir}`, 60_000,
          { sinceStart: true });
        await app.waitForLog(/: engine running \(/, 30_000, { sinceStart: true });
        assert.deepEqual(groupMembers(pid), [], 'nothing of the first engine\'s group runs beside the second');
        await assertMadeAndGone(app, service, recording.key);
        assert.equal(count(service, 'POST', '/api/lessons/local'), 1, 'the recorded job is picked up');
        assert.equal(engineRuns().length, 2);
      } finally {
        engines.stop();
      }
      assert.equal(engines.most, 1, `engines at once: ${JSON.stringify(engines.at)}`);
      assert.deepEqual(enginesIn(jobdir), []);
    });
  });

  test('quit ends the engine\'s whole group, also a child that ignores SIGTERM', async () => {
    const env = { QV_ENGINE_HOLD_SECS: '3600', QV_ENGINE_STUBBORN: (work) => path.join(work.root, 'stubborn') };
    await local(env, async ({ work, app }) => {
      const stubborn = path.join(work.root, 'stubborn');
      placeRecording(work, videos.class);
      const running = await app.waitForLog(/: engine running \(\d+ parts, pid Some\(\d+\)\)$/, 60_000);
      const pid = Number(running.match(/pid Some\((\d+)\)/)[1]);
      const ignoresTerm = await pidIn(`${stubborn}.run`);
      const quitAt = Date.now();
      await app.kill('SIGTERM');
      await until(() => groupMembers(pid).length === 0, Math.max(0, quitAt + 3_000 - Date.now()),
        'the engine\'s group to be gone 3 s after the quit');
      assert.ok(!alive(ignoresTerm));
      assert.deepEqual(enginesIn(path.join(work.data, 'jobs', 'qv-local1')), []);
    });
  });

  test('a video of no bytes is no lesson: the recording is uploaded and the job keeps only its log and notes', async () => {
    await local({ QV_ENGINE_EMPTY_VIDEO: '1' }, async ({ work, service, app }) => {
      const recording = placeRecording(work, videos.class);
      const video = path.join(work.data, 'jobs', 'qv-local1', 'out', 'qv-local1.mp4');
      await app.waitForLog(`${recording.key}: can't make it on this computer (engine finished with an empty ${video}); `
        + 'uploading for the server to make', 60_000);
      await app.waitForLog('uploaded; recording rec-1; lesson queued', 60_000);
      assert.equal(count(service, 'POST', /\/finish$/), 0);
      assert.equal(count(service, 'DELETE', '/api/lessons/local/local-1'), 1);
      assert.deepEqual(storedByKey(service)['u1/rec-1.mp4'], recording.bytes);
      // What the engine read and made goes; what tells why it failed stays.
      const jobdir = path.join(work.data, 'jobs', 'qv-local1');
      const left = fs.readdirSync(jobdir).sort();
      for (const gone of ['out', 'proxy', 'raw']) assert.ok(!left.includes(gone), `${gone} is gone: ${left}`);
      for (const kept of ['engine.log', 'job.json']) assert.ok(left.includes(kept), `${kept} stays: ${left}`);
    });
  });

  test('two jobs whose ids begin alike are each made from their own recording', async () => {
    const id = (n) => `AAAAAAAAAAAAAAAA-${n}`;
    await local({ QV_ENGINE_VIDEO_FROM_RAW: '1' }, async ({ work, service, app }) => {
      // The first job is parked for a retry with its folder in place.
      service.fault({ method: 'POST', path: `/api/lessons/local/${id(1)}/finish`, status: 500 });
      const first = placeRecording(work, videos.class, '2024-05-01 10.00.00 First 111111111');
      await app.waitFor(() => service.requests.some((r) => r.path.endsWith(`${id(1)}/finish`) && r.status === 500),
        60_000, 'the first finish refused');
      assert.ok(fs.existsSync(path.join(work.data, 'jobs', 'qv-AAAAAAAAAAAAAAAA', 'raw', 'video1.mp4')));

      const second = placeRecording(work, videos.other, '2024-05-01 11.00.00 Second 222222222');
      await app.waitForLog(`${second.key}: made on this computer and finished as job ${id(2)}`, 60_000);
      await app.invoke('retry', { key: first.key });
      await app.waitForLog(`${first.key}: made on this computer and finished as job ${id(1)}`, 60_000);

      const stored = storedByKey(service);
      assert.ok(stored[`l1/${id(1)}/video`].equals(first.bytes), 'the first lesson is the first recording');
      assert.ok(stored[`l1/${id(2)}/video`].equals(second.bytes), 'the second lesson is the second recording');
      assert.equal(count(service, 'POST', '/api/recordings'), 0, 'neither had to be uploaded instead');
      // Each folder goes just after its lesson's log line.
      await app.waitFor(() => fs.readdirSync(path.join(work.data, 'jobs')).length === 0, 10_000,
        'both job folders gone');
    }, { localJobId: id });
  });

  for (const through of ['its path', 'a link in the jobs folder']) {
    test(`a stored job whose folder lies outside the jobs folder (${through}) is not made there`, async () => {
      const folderName = '2024-05-01 10.00.00 Math Class 987654321';
      await local({}, async ({ work, service, app }) => {
        const outside = path.join(work.root, 'Documents', 'qv-local9');
        fs.mkdirSync(path.join(outside, 'out'), { recursive: true });
        fs.writeFileSync(path.join(outside, 'engine.log'), 'the teacher\'s notes');
        fs.writeFileSync(path.join(outside, 'out', 'qv-local9.mp4'), 'precious');
        let jobdir = outside;
        if (through !== 'its path') {
          fs.mkdirSync(path.join(work.data, 'jobs'), { recursive: true });
          jobdir = path.join(work.data, 'jobs', 'qv-local9');
          fs.symlinkSync(outside, jobdir);
        }
        await app.kill('SIGTERM');
        const key = path.join(work.watch, folderName);
        writeState(work, {
          session: session(service.base),
          local: {
            [key]: {
              job_id: 'local-9', recording_id: 'rec-L9', jobdir, uploads: null, rendered: false, sent: [], tus: {},
            },
          },
        });
        await app.start();
        const recording = placeRecording(work, videos.class, folderName);
        await app.waitForLog(`${key}: can't make it on this computer (can't make ${jobdir}: `
          + 'not a job folder of this application); uploading for the server to make', 60_000);
        await app.waitForLog('uploaded; recording rec-1; lesson queued', 60_000);
        assert.equal(count(service, 'DELETE', '/api/lessons/local/local-9'), 1);
        assert.deepEqual(storedByKey(service)['u1/rec-1.mp4'], recording.bytes);
        assert.equal(fs.readFileSync(path.join(outside, 'engine.log'), 'utf8'), 'the teacher\'s notes');
        assert.equal(fs.readFileSync(path.join(outside, 'out', 'qv-local9.mp4'), 'utf8'), 'precious');
        assert.equal(fs.existsSync(path.join(work.root, 'engine-calls')), false, 'the engine never ran');
      });
    });
  }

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
