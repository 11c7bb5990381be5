// The upload benchmark's runner (started by tus_upload_bench.sh): the real
// application uploads a recording placed in its signed-in watch folder, and
// its peers send the same file to the same @tus/server (the fake service's
// storage endpoint) in the same run, in rotated order, round after round.
//
//   quorvella      the program itself (QUORVELLA_BIN): timed from its log
//                  line "uploading …" to "… lesson queued", so the recording
//                  request, the TUS create, the PATCH chunks, the lesson
//                  request and the state saves between them all count. CPU is
//                  that of the program's own process over the same span; the
//                  peak is VmHWM over the span less VmRSS just before it.
//   tus-js-client  bench/tus_js_upload.mjs, the same chunk size
//   curl-1-patch   curl: create, then the whole file as one PATCH
//   curl-chunks    curl: create, then the same chunks as PATCH requests in a
//                  row over one kept-alive connection (read from pieces split
//                  off the file beforehand: curl cannot send a range of a file)
//
// Peers are timed from their start to their end (create included), CPU and
// peak memory by GNU time. Every stored copy is compared with the source and
// deleted. Ratios are taken within each round and their min and median shown.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { makeWork, session, writeState } from '../tests/e2e/app_kit.mjs';
import { startFakeService } from '../tests/e2e/fake_service.mjs';

const BIN = process.env.QUORVELLA_BIN;
const bytes = Number(process.env.BENCH_BYTES ?? 1073741824);
const chunk = Number(process.env.QUORVELLA_CHUNK_BYTES ?? 6291456);
const reps = Number(process.env.BENCH_REPS ?? 5);
const clients = (process.env.BENCH_CLIENTS ?? 'quorvella,tus-js-client,curl-1-patch,curl-chunks').split(',');
const here = path.dirname(new URL(import.meta.url).pathname);
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

if (!BIN) throw new Error('QUORVELLA_BIN names the program');
if (!(reps >= 1)) throw new Error('BENCH_REPS must be at least 1');

const now = () => Number(process.hrtime.bigint()) / 1e9;

// CPU seconds of a process, all its threads, those ended too.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS;
}

function statusKib(pid, field) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]);
}

// A recording the pipeline takes: a short real MP4 (moov first) followed by
// one `free` box of random bytes up to the size asked.
function makeRecording(file) {
  const clip = `${file}.clip.mp4`;
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=10:duration=6',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', clip]);
  const head = fs.readFileSync(clip);
  fs.rmSync(clip);
  const rest = bytes - head.length;
  if (rest < 16) throw new Error(`BENCH_BYTES must exceed ${head.length + 16}`);
  const box = Buffer.alloc(16);
  box.writeUInt32BE(1, 0);
  box.write('free', 4, 'latin1');
  box.writeBigUInt64BE(BigInt(rest), 8);
  fs.writeFileSync(file, Buffer.concat([head, box]));
  execFileSync('sh', ['-c', `head -c ${rest - 16} /dev/urandom >>"$0"`, file]);
}

// The program with a signed-in state, its log lines read as they come.
async function startApp(work, service) {
  writeState(work, { session: session(service.base) });
  const env = {
    ...process.env,
    QT_QPA_PLATFORM: 'offscreen',
    QUORVELLA_DATA_DIR: work.data,
    QUORVELLA_WATCH_DIR: work.watch,
    QUORVELLA_API: service.base,
    QUORVELLA_UPDATE_URL: `${service.base}/desktop/latest.json`,
    QUORVELLA_UPDATE_DELAY_SECS: '3600',
    QUORVELLA_SCAN_SECS: '1',
    QUORVELLA_STABLE_SECS: '1',
    QUORVELLA_CHUNK_BYTES: String(chunk),
    HOME: work.home,
    XDG_RUNTIME_DIR: work.run,
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const child = spawn(BIN, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const app = { child, pid: child.pid, waiters: [] };
  readline.createInterface({ input: child.stderr }).on('line', (line) => {
    const at = now();
    const text = line.slice(line.indexOf(' ') + 1);
    for (const waiter of [...app.waiters]) {
      if (waiter.test(text)) {
        app.waiters.splice(app.waiters.indexOf(waiter), 1);
        // Read at once: the process goes on while the promise settles.
        waiter.resolve({ at, wallMs: Date.now(), cpu: cpuSeconds(app.pid), hwm: statusKib(app.pid, 'VmHWM') });
      }
    }
  });
  app.exited = new Promise((resolve) => child.once('exit', resolve));
  app.line = (test, what, timeoutMs = 120_000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeoutMs);
    app.waiters.push({ test, resolve: (v) => { clearTimeout(timer); resolve(v); } });
    app.exited.then(() => reject(new Error(`the program ended while waiting for ${what}`)));
  });
  await app.line((t) => /^Quorvella \S+ started; watching /.test(t), 'the start line', 60_000);
  return app;
}

// One child process timed by GNU time: wall by us, CPU and peak by it.
function timed(args, { cwd, stdout = 'ignore' } = {}) {
  const timing = path.join(workRoot, 'timing');
  return new Promise((resolve, reject) => {
    const started = now();
    const child = spawn('/usr/bin/time', ['-f', '%U %S %M', '-o', timing, ...args], { cwd, stdio: ['ignore', stdout, 'inherit'] });
    let out = '';
    child.stdout?.on('data', (d) => { out += d; });
    child.once('exit', (code) => {
      const wall = now() - started;
      if (code !== 0) return reject(new Error(`${args.join(' ')} exited ${code}`));
      const [user, sys, rss] = fs.readFileSync(timing, 'utf8').trim().split('\n').at(-1).split(' ').map(Number);
      resolve({ wall, cpu: user + sys, peakMib: rss / 1024, out });
    });
  });
}

let workRoot = '';

async function main() {
  const work = makeWork('qv-bench-');
  workRoot = work.root;
  const service = await startFakeService({ dir: work.store });
  const endpoint = `${service.base}/files`;
  let app = null;
  const cleanup = () => {
    if (app) app.child.kill('SIGKILL');
    fs.rmSync(work.root, { recursive: true, force: true });
  };
  process.on('SIGINT', () => { cleanup(); process.exit(130); });
  try {
    const source = path.join(work.root, 'source.mp4');
    console.log(`== ${bytes} bytes (a recording), chunks of ${chunk} bytes, ${reps} rounds: ${clients.join(', ')}`);
    makeRecording(source);
    const pieces = path.join(work.root, 'pieces');
    if (clients.includes('curl-chunks')) {
      fs.mkdirSync(pieces);
      execFileSync('split', ['-b', String(chunk), '-d', '-a', '5', source, path.join(pieces, 'p')]);
    }

    // The stored copy of an upload must equal the source; then it goes.
    const checkStored = (id) => {
      const stored = path.join(work.store, id);
      try {
        execFileSync('cmp', ['-s', source, stored]);
      } catch (_) {
        throw new Error(`stored bytes differ: ${id}`);
      }
      fs.rmSync(stored);
      fs.rmSync(`${stored}.json`, { force: true });
    };
    const idOf = (url) => url.slice(url.lastIndexOf('/') + 1);

    const curlCreate = ['curl', '-sS', '-o', '/dev/null', '-D', '-', '-X', 'POST', '-H', 'Tus-Resumable: 1.0.0',
      '-H', `Upload-Length: ${bytes}`, '-H', 'Expect:', endpoint];
    const locationOf = (headers) => {
      const line = headers.split(/\r?\n/).find((l) => /^location:/i.test(l));
      if (!line) throw new Error('curl: create gave no Location');
      const value = line.slice(line.indexOf(':') + 1).trim();
      return new URL(value, endpoint).toString();
    };

    let round = 0;
    const run = {
      async quorvella() {
        const name = `2024-05-01 10.00.${String(round).padStart(2, '0')} Bench Class ${100000000 + round}`;
        const staged = path.join(work.staging, name);
        fs.mkdirSync(staged);
        const file = path.join(staged, 'video1.mp4');
        fs.linkSync(source, file);  // the same bytes without a copy
        const then = new Date(Date.now() - 30_000);
        fs.utimesSync(file, then, then);
        const idle = statusKib(app.pid, 'VmRSS');
        fs.writeFileSync(`/proc/${app.pid}/clear_refs`, '5');  // peak from here
        const folder = path.join(work.watch, name);
        const started = app.line((t) => t.startsWith(`uploading ${path.join(folder, 'video1.mp4')} `), 'the upload');
        const queued = app.line((t) => /^uploaded; recording \S+; lesson queued$/.test(t), 'the queued lesson');
        fs.renameSync(staged, folder);
        const from = await started;
        const to = await queued;
        // Where the time outside the PATCH requests went.
        const patches = service.requests.filter((r) => r.method === 'PATCH' && r.at >= from.wallMs && r.at <= to.wallMs);
        const job = service.requests.findLast((r) => r.method === 'POST' && r.path === '/api/jobs');
        const around = { beforeMs: patches[0].at - from.wallMs, afterMs: to.wallMs - job.at };
        const uploads = service.uploads();
        if (uploads.length !== 1) throw new Error(`storage holds ${uploads.length} uploads`);
        checkStored(uploads[0]);
        fs.rmSync(folder, { recursive: true });
        return { wall: to.at - from.at, cpu: to.cpu - from.cpu, peakMib: (to.hwm - idle) / 1024, around };
      },
      async 'tus-js-client'() {
        const r = await timed(['node', path.join(here, 'tus_js_upload.mjs'), endpoint, source, String(chunk)], { stdout: 'pipe' });
        checkStored(idOf(JSON.parse(r.out).url));
        return r;
      },
      async 'curl-1-patch'() {
        const create = await timed(curlCreate, { stdout: 'pipe' });
        const location = locationOf(create.out);
        const patch = await timed(['curl', '-sS', '-o', '/dev/null', '-f', '-X', 'PATCH', '-H', 'Tus-Resumable: 1.0.0',
          '-H', 'Upload-Offset: 0', '-H', 'Content-Type: application/offset+octet-stream', '-H', 'Expect:',
          '-T', source, location]);
        checkStored(idOf(location));
        return { wall: create.wall + patch.wall, cpu: create.cpu + patch.cpu, peakMib: Math.max(create.peakMib, patch.peakMib) };
      },
      async 'curl-chunks'() {
        const create = await timed(curlCreate, { stdout: 'pipe' });
        const location = locationOf(create.out);
        const config = path.join(work.root, 'curl.config');
        const names = fs.readdirSync(pieces).sort();
        fs.writeFileSync(config, names.map((piece, i) => `${i ? 'next\n' : ''}url = "${location}"
silent
show-error
fail
request = "PATCH"
header = "Tus-Resumable: 1.0.0"
header = "Upload-Offset: ${i * chunk}"
header = "Content-Type: application/offset+octet-stream"
header = "Expect:"
upload-file = "${path.join(pieces, piece)}"
output = "/dev/null"
write-out = "%{http_code} %{num_connects}\\n"
`).join(''));
        const patches = await timed(['curl', '-K', config], { stdout: 'pipe' });
        const answers = patches.out.trim().split('\n').map((l) => l.split(' ').map(Number));
        const connects = answers.reduce((n, [, c]) => n + c, 0);
        if (answers.length !== names.length || answers.some(([status]) => status !== 204) || connects !== 1) {
          throw new Error(`curl: answers ${patches.out.trim()}, ${connects} connections`);
        }
        checkStored(idOf(location));
        return { wall: create.wall + patches.wall, cpu: create.cpu + patches.cpu, peakMib: Math.max(create.peakMib, patches.peakMib) };
      },
    };

    if (clients.includes('quorvella')) {
      app = await startApp(work, service);
      // Let the start settle (pages load in the background), then one upload
      // that is not counted: the one-time costs of a first upload stay out of
      // the rounds.
      await new Promise((resolve) => setTimeout(resolve, 5_000));
      const warm = await run.quorvella();
      console.log(`   warm-up        ${warm.wall.toFixed(3)} s wall, ${warm.peakMib.toFixed(1)} MiB peak (not counted)`);
    }

    const rounds = [];
    for (round = 1; round <= reps; round++) {
      console.log(`== round ${round}`);
      const results = {};
      for (let i = 0; i < clients.length; i++) {
        const name = clients[(round - 1 + i) % clients.length];
        const r = await run[name]();
        results[name] = r;
        const around = r.around ? ` (${r.around.beforeMs} ms before the first PATCH, ${r.around.afterMs} ms after the lesson request came)` : '';
        console.log(`   ${name.padEnd(14)} ${r.wall.toFixed(3)} s wall, ${r.cpu.toFixed(2)} s CPU, ${r.peakMib.toFixed(1)} MiB peak${around}`);
      }
      rounds.push(results);
    }
    report(rounds);
  } finally {
    cleanup();
    await service.close();
  }
}

function report(rounds) {
  const gib = bytes / 2 ** 30;
  const min = (xs) => Math.min(...xs);
  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  const f = (x, d = 2, w = 8) => x.toFixed(d).padStart(w);
  console.log('');
  console.log(`${(bytes / 2 ** 20).toFixed(0)} MiB per upload, ${rounds.length} rounds; the load of the machine varies between rounds, so compare the paired ratios`);
  console.log('');
  console.log('client             wall s            MB/s              CPU s/GiB         peak MiB (quorvella: above idle)');
  console.log('                   min      median   best     median   min      median   median   max');
  for (const name of clients) {
    const rs = rounds.map((r) => r[name]);
    const wall = rs.map((r) => r.wall);
    const cpu = rs.map((r) => r.cpu / gib);
    const peak = rs.map((r) => r.peakMib);
    console.log(name.padEnd(16) + f(min(wall), 3, 9) + f(median(wall), 3, 9) + f(bytes / 1e6 / min(wall), 1, 9) +
      f(bytes / 1e6 / median(wall), 1, 9) + f(min(cpu), 3, 9) + f(median(cpu), 3, 9) + f(median(peak), 1, 9) + f(Math.max(...peak), 1, 9));
  }
  if (!clients.includes('quorvella') || clients.length < 2) return;
  console.log('');
  console.log('paired per round          peer time ÷ ours        ours CPU ÷ peer CPU');
  console.log('                          min      median         min      median');
  for (const name of clients.filter((n) => n !== 'quorvella')) {
    const time = rounds.map((r) => r[name].wall / r.quorvella.wall);
    const cpu = rounds.map((r) => r.quorvella.cpu / r[name].cpu);
    console.log(name.padEnd(24) + f(min(time), 2, 9) + f(median(time), 2, 9) + '      ' + f(min(cpu), 2, 9) + f(median(cpu), 2, 9));
  }
  console.log('');
  console.log('peer time ÷ ours above 1: ours was faster; ours CPU ÷ peer CPU below 1: ours spent less.');
}

await main();
