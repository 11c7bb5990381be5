// A fake of the web service for the road of a recording: the service
// requests the upload makes (recordings, presign, jobs, /api/me, the auth
// refresh, the recent lessons, lesson videos and the editor's web session
// and page) and those of a lesson made on the teacher's computer (the local
// job, its finish and its drop) answered from memory, and a real TUS server
// (@tus/server with
// @tus/file-store) mounted at /files as the storage endpoint. Every request
// is recorded in order; faults are scripted per method and path (an answer
// with a status, a delay, a hold the test releases, a connection cut after
// part of the body).
//
// Imported by the road tests, or run alone:
//   node fake_service.mjs --dir FOLDER   prints {"port": N} and serves until stdin ends.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { FileStore } from '@tus/file-store';
import { Server } from '@tus/server';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Reads `count` bytes of the body (or what comes before it ends).
function readSome(req, count) {
  return new Promise((resolve) => {
    let seen = 0;
    const onData = (c) => {
      seen += c.length;
      if (seen >= count) finish();
    };
    const finish = () => {
      req.off('data', onData);
      req.pause();
      resolve(seen);
    };
    req.on('data', onData);
    req.on('end', finish);
    req.on('error', finish);
  });
}

function answerHeaders(given) {
  const out = {};
  if (Array.isArray(given)) {
    const pairs = Array.isArray(given[0]) ? given : given.flatMap((v, i) => (i % 2 ? [] : [[v, given[i + 1]]]));
    for (const [name, value] of pairs) out[String(name).toLowerCase()] = String(value);
  } else if (given && typeof given === 'object') {
    for (const [name, value] of Object.entries(given)) out[name.toLowerCase()] = String(value);
  }
  return out;
}

function answer(res, status, body) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

// `localJobId` names the n-th job made on the teacher's computer.
export async function startFakeService({ dir, email = 'teacher@example.org', localJobId = (n) => `local-${n}` }) {
  fs.mkdirSync(dir, { recursive: true });
  const tus = new Server({ path: '/files', datastore: new FileStore({ directory: dir }) });
  const requests = [];
  const faults = [];
  let recordings = 0;
  let jobs = 0;
  let localJobs = 0;
  let refreshes = 0;
  let lessons = [];
  const videos = new Map();
  let webSessions = 0;
  let base = '';

  const target = (recordingId) => ({
    key: `u1/${recordingId}.mp4`,
    tus: { endpoint: `${base}/files`, bucket: 'recordings' },
  });

  // The first fault whose method, path and condition match, counted down.
  function takeFault(entry, req) {
    const i = faults.findIndex((f) => f.method === entry.method
      && (f.path instanceof RegExp ? f.path.test(entry.path) : f.path === entry.path)
      && (!f.when || f.when(entry, req)));
    if (i < 0) return null;
    const fault = faults[i];
    if (--fault.times <= 0) faults.splice(i, 1);
    return fault;
  }

  async function route(req, res, entry) {
    const { method, path: p } = entry;
    if (p === '/files' || p.startsWith('/files/')) return tus.handle(req, res);
    entry.body = await readBody(req);
    if (method === 'POST' && p === '/auth/v1/token') {
      refreshes += 1;
      return answer(res, 200, {
        access_token: `tok-${refreshes}`, refresh_token: `refresh-${refreshes}`, expires_in: 3600,
      });
    }
    if (method === 'GET' && p === '/api/me') {
      return answer(res, 200, { email, name: 'Teacher', avatar_url: null, plan: 'free' });
    }
    if (method === 'GET' && p === '/api/jobs/recent') return answer(res, 200, lessons);
    const download = p.match(/^\/api\/jobs\/([^/]+)\/download$/);
    if (method === 'GET' && download && videos.has(decodeURIComponent(download[1]))) {
      const bytes = videos.get(decodeURIComponent(download[1]));
      res.writeHead(200, { 'content-type': 'video/mp4', 'content-length': bytes.length });
      return res.end(bytes);
    }
    if (method === 'POST' && p === '/api/desktop/web-session') {
      webSessions += 1;
      return answer(res, 200, { code: `web-${webSessions}` });
    }
    if (method === 'GET' && p === '/desktop/session') {
      const html = '<!doctype html><title>Editor</title><p>editor session</p>';
      res.writeHead(200, { 'content-type': 'text/html', 'content-length': Buffer.byteLength(html) });
      return res.end(html);
    }
    if (method === 'POST' && p === '/api/recordings') {
      recordings += 1;
      const id = `rec-${recordings}`;
      return answer(res, 200, { recording_id: id, uploads: { screen: target(id) } });
    }
    const presign = p.match(/^\/api\/recordings\/([^/]+)\/presign$/);
    if (method === 'POST' && presign) return answer(res, 200, target(decodeURIComponent(presign[1])));
    if (method === 'POST' && p === '/api/lessons/local') {
      localJobs += 1;
      const id = localJobId(localJobs);
      const stored = (role) => ({
        key: `l1/${id}/${role}`, tus: { endpoint: `${base}/files`, bucket: 'lessons' },
      });
      return answer(res, 200, {
        job_id: id,
        recording_id: `rec-L${localJobs}`,
        uploads: { video: stored('video'), poster: stored('poster'), strip: stored('strip'), wave: stored('wave') },
        output_height: 720,
        watermark: false,
      });
    }
    if (method === 'POST' && /^\/api\/lessons\/local\/[^/]+\/finish$/.test(p)) return answer(res, 200, {});
    if (method === 'DELETE' && /^\/api\/lessons\/local\/[^/]+$/.test(p)) return answer(res, 200, {});
    const share = p.match(/^\/api\/jobs\/([^/]+)\/share$/);
    if (method === 'POST' && share) return answer(res, 200, { url: `${base}/s/${share[1]}` });
    if (method === 'POST' && p === '/api/jobs') {
      jobs += 1;
      return answer(res, 200, { id: `job-${jobs}`, status: 'queued' });
    }
    return answer(res, 404, { error: 'not found' });
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://fake');
    const headers = {};
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers[req.rawHeaders[i].toLowerCase()] = req.rawHeaders[i + 1];
    const entry = {
      method: req.method, path: url.pathname, target: req.url, query: url.search.slice(1), headers, at: Date.now(),
    };
    requests.push(entry);
    // The answer's status and headers, however the handler writes them.
    const writeHead = res.writeHead;
    res.writeHead = function recordHead(status, ...rest) {
      entry.status = status;
      // Headers set before writeHead count too (some servers set them so).
      entry.answer = { ...answerHeaders(this.getHeaders()), ...answerHeaders(rest.at(-1)) };
      return writeHead.call(this, status, ...rest);
    };
    try {
      const fault = takeFault(entry, req);
      if (fault) {
        entry.fault = fault.name ?? true;
        if (fault.delayMs) await sleep(fault.delayMs);
        if (fault.hold) {
          fault.onHeld?.(entry);
          await fault.hold;
          if (req.socket.destroyed) return;
        }
        if (fault.cutAfterBytes !== undefined) {
          await readSome(req, fault.cutAfterBytes);
          req.socket.destroy();
          return;
        }
        if (fault.status) {
          req.resume();
          answer(res, fault.status, fault.body ?? {});
          return;
        }
      }
      await route(req, res, entry);
    } catch (error) {
      if (!res.headersSent) answer(res, 500, { error: String(error) });
    }
  });
  server.keepAliveTimeout = 60_000;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;

  return {
    base,
    requests,
    // {method, path (text or RegExp), when(entry)?, times = 1, status?, body?,
    //  delayMs?, cutAfterBytes?, hold? (a promise)}
    fault(spec) {
      faults.push({ times: 1, ...spec });
    },
    // Holds a matching request unanswered (its body unread) until released;
    // `entry` is the held request once it came.
    hold(spec) {
      let release;
      const held = { entry: null, release: () => release() };
      const hold = new Promise((resolve) => { release = resolve; });
      faults.push({ times: 1, ...spec, hold, onHeld: (entry) => { held.entry = entry; } });
      return held;
    },
    // What /api/jobs/recent answers from now on (Lesson records).
    setLessons(list) {
      lessons = list;
    },
    // The bytes GET /api/jobs/{id}/download answers for a lesson.
    setVideo(id, bytes) {
      videos.set(id, bytes);
    },
    // The ids of the uploads storage holds.
    uploads() {
      return fs.readdirSync(dir).filter((name) => !name.endsWith('.json'));
    },
    // The bytes storage holds for an upload.
    stored(id) {
      return fs.readFileSync(path.join(dir, id));
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { values } = parseArgs({ options: { dir: { type: 'string' } } });
  if (!values.dir) {
    console.error('usage: fake_service.mjs --dir FOLDER');
    process.exit(2);
  }
  const service = await startFakeService({ dir: values.dir });
  process.stdout.write(JSON.stringify({ port: Number(new URL(service.base).port) }) + '\n');
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
  process.on('SIGTERM', () => process.exit(0));
}
