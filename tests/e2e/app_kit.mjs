// The real binary in a folder of its own: data, watch folder, home and
// runtime folder made fresh; state.json written before it starts; its log
// read from outside; its page commands invoked through the popover page over
// the WebEngine remote-debugging port.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import CDP from 'chrome-remote-interface';

export const BIN = process.env.QUORVELLA_BIN;

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every process started here is ended with the test file's process, so a
// stopped or failed run leaves none behind.
const startedProcesses = new Set();
export function tracked(child) {
  startedProcesses.add(child);
  child.once('exit', () => startedProcesses.delete(child));
  return child;
}

// A private X server of the given size: it picks a free display number
// and tells it once it takes connections. Answers { display, stop }.
export async function startXvfb(screen = '1280x800') {
  const server = tracked(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
  let errors = '';
  server.stderr.on('data', (d) => { errors += d; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(`:${text.trim()}`); });
    server.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}: ${errors}`)));
  });
  return { display, stop: () => stopProcess(server) };
}

// A real window manager on `display`, its output kept for a failure's
// message. Openbox names its check window on the root before it handles a
// single request, so it counts as ready once it has answered a desktop
// switch (and the first desktop is back), and has set the work area.
export async function startOpenbox(display) {
  const env = { ...process.env, DISPLAY: display };
  const wm = tracked(spawn('openbox', ['--config-file', '/etc/xdg/openbox/rc.xml'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] }));
  let output = '';
  wm.stdout.on('data', (d) => { output += d; });
  wm.stderr.on('data', (d) => { output += d; });
  let ended = null;
  wm.once('exit', (code, signal) => { ended = signal ?? code; });
  const ask = (...args) => {
    try {
      return execFileSync(args[0], args.slice(1), { env, stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
    } catch (_) {
      return '';
    }
  };
  let want = '1';
  for (let i = 0; i < 300 && ended === null; i++) {
    if (ask('xprop', '-root', '_NET_SUPPORTING_WM_CHECK').includes('window id')) {
      if (ask('xdotool', 'get_desktop') === want) {
        if (want === '0' && ask('xprop', '-root', '_NET_WORKAREA').includes('=')) {
          return { stop: () => stopProcess(wm) };
        }
        want = '0';
      }
      ask('xdotool', 'set_desktop', want);
    }
    await pause(100);
  }
  wm.kill('SIGKILL');
  throw new Error(`openbox did not start${ended === null ? '' : ` (it ended: ${ended})`}: ${output}`);
}

// Ends a helper process and waits for it, killing it when it does not go.
async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
  await gone;
  clearTimeout(timer);
}

// Waits until the page behind `client` shows `url`, loaded, and (unless
// `pageObject` is false, for a page of the web) with its page object.
// A target lists the address it is loading while its renderer may still
// hold the empty first document, so the address alone does not say the
// page is there.
export async function pageLoaded(client, url, { pageObject = true, timeout = 30_000 } = {}) {
  const expression = `location.href === ${JSON.stringify(url)} && document.readyState === 'complete'` +
    (pageObject ? ` && typeof window.__QUORVELLA__ === 'object'` : '');
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const { result } = await client.Runtime.evaluate({ expression, returnByValue: true });
      if (result.value === true) return;
    } catch (_) {
      // the context went away with a navigation; ask again
    }
    if (Date.now() > end) throw new Error(`the page ${url} never finished loading`);
    await pause(50);
  }
}

// Our notification service (QUORVELLA_NOTIFICATION_SERVICE) on the session
// bus, writing each Notify call to `recordFile`; answers the process once it
// owns the name.
export async function startNotificationService(recordFile, args = []) {
  const child = tracked(spawn(process.env.QUORVELLA_NOTIFICATION_SERVICE, [...args, recordFile],
    { stdio: ['ignore', 'pipe', 'inherit'] }));
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
    child.once('exit', (code) => reject(new Error(`notification service ended with ${code}`)));
  });
  return child;
}

// The Notify calls the service has written to `recordFile`, in order.
export function notifyCallsIn(recordFile) {
  if (!fs.existsSync(recordFile)) return [];
  return fs.readFileSync(recordFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Every folder set made here goes when the test file's process ends, also
// when a test failed before it could remove its own, or the run was stopped
// (a signal ends the process without its exit handlers otherwise).
const madeWork = new Set();
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.once(signal, () => process.exit(128 + number));
}
process.on('exit', () => {
  for (const child of startedProcesses) child.kill('SIGKILL');
  for (const root of madeWork) {
    try {
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 5 });
    } catch (_) {
      // Nothing more can be done at exit.
    }
  }
});

// A fresh folder in the temporary folder, removed with the process at the
// latest.
export function makeTempDir(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeWork.add(root);
  return root;
}

export function makeWork(prefix) {
  const root = makeTempDir(prefix);
  const work = { root };
  for (const name of ['data', 'watch', 'home', 'run', 'staging', 'store']) {
    work[name] = path.join(root, name);
    fs.mkdirSync(work[name], { mode: 0o700 });
  }
  return work;
}

export function session(base, email = 'teacher@example.org') {
  return {
    access_token: 'tok-0',
    refresh_token: 'refresh-0',
    expires_at: Math.floor(Date.now() / 1000) + 3600,
    supabase_url: base,
    anon_key: 'anon',
    email,
  };
}

// state.json as the program writes it; recordings from ten minutes ago on
// count in the watch folder.
export function writeState(work, fields = {}) {
  const state = {
    watch_dir: null,
    folder_bookmark: null,
    since: { [work.watch]: Math.floor(Date.now() / 1000) - 600 },
    session: null,
    done: {},
    paused: false,
    notified: [],
    onboarded: true,
    inflight: {},
    manual: [],
    manual_bookmarks: {},
    local: {},
    ...fields,
  };
  fs.writeFileSync(path.join(work.data, 'state.json'), JSON.stringify(state, null, 2), { mode: 0o600 });
}

export function readState(work) {
  return JSON.parse(fs.readFileSync(path.join(work.data, 'state.json'), 'utf8'));
}

// A video made by ffmpeg: `seconds` long, `big` for a few megabytes of noise.
export function makeVideo(file, { seconds, big = false, audio = true }) {
  const args = ['-v', 'error', '-y', '-f', 'lavfi', '-i',
    `testsrc2=size=${big ? '640x360' : '320x240'}:rate=${big ? 25 : 10}:duration=${seconds}`];
  if (audio) args.push('-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-c:a', 'aac');
  if (big) args.push('-vf', 'noise=alls=60:allf=t', '-b:v', '6M');
  args.push('-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', file);
  execFileSync('ffmpeg', args);
  return file;
}

// Puts a finished recording into the watch folder as Zoom leaves it: a
// meeting folder with its video1.mp4, modified half a minute ago, moved in
// whole. Answers the upload key (the folder's path), the file and its bytes.
export function placeRecording(work, video, folderName = '2024-05-01 10.00.00 Math Class 987654321') {
  const staged = path.join(work.staging, folderName);
  fs.mkdirSync(staged);
  const file = path.join(staged, 'video1.mp4');
  fs.copyFileSync(video, file);
  const then = new Date(Date.now() - 30_000);
  fs.utimesSync(file, then, then);
  const folder = path.join(work.watch, folderName);
  fs.renameSync(staged, folder);
  return { key: folder, file: path.join(folder, 'video1.mp4'), bytes: fs.readFileSync(video) };
}

export class App {
  constructor(work, api, env = {}) {
    this.work = work;
    this.api = api;
    this.extraEnv = env;
    // The program to run; a benchmark comparing builds sets its own.
    this.bin = BIN;
    this.output = '';
    this.runs = 0;
  }

  async start() {
    this.debugPort = await freePort();
    const env = {
      ...process.env,
      QT_QPA_PLATFORM: 'offscreen',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${this.debugPort}`,
      QUORVELLA_DATA_DIR: this.work.data,
      QUORVELLA_WATCH_DIR: this.work.watch,
      QUORVELLA_API: this.api,
      QUORVELLA_UPDATE_URL: `${this.api}/desktop/latest.json`,
      QUORVELLA_UPDATE_DELAY_SECS: '3600',
      QUORVELLA_SCAN_SECS: '1',
      QUORVELLA_STABLE_SECS: '1',
      HOME: this.work.home,
      XDG_RUNTIME_DIR: this.work.run,
      ...this.extraEnv,
    };
    if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    this.runs += 1;
    this.startedLines = this.logLines().length;
    this.process = tracked(spawn(this.bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
    this.process.stdout.on('data', (d) => { this.output += d; });
    this.process.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.process.once('exit', resolve));
    // A sanitizer build on a loaded machine may take most of a minute to start.
    await this.waitForLog(/^Quorvella \S+ started; watching /, 60_000, { sinceStart: true });
  }

  running() {
    return this.process && this.process.exitCode === null && this.process.signalCode === null;
  }

  async kill(signal = 'SIGTERM') {
    if (!this.running()) return;
    this.process.kill(signal);
    const ended = await Promise.race([this.exited.then(() => true), pause(15_000).then(() => false)]);
    if (!ended) {
      this.process.kill('SIGKILL');
      await this.exited;
    }
  }

  // The texts of the log lines, without their time stamps.
  logLines() {
    let text = '';
    try {
      text = fs.readFileSync(path.join(this.work.data, 'quorvella.log'), 'utf8');
    } catch (_) {
      return [];
    }
    return text.split('\n').filter(Boolean).map((line) => line.slice(line.indexOf(' ') + 1));
  }

  // Lines written since the present run started.
  runLines() {
    return this.logLines().slice(this.startedLines);
  }

  async waitFor(check, timeout, what) {
    const until = Date.now() + timeout;
    for (;;) {
      const found = await check();
      if (found) return found;
      if (this.process && !this.running() && !this.expectEnd) {
        throw new Error(`the program ended while waiting for ${what}:\n${this.output.slice(-4000)}`);
      }
      if (Date.now() > until) {
        throw new Error(`timed out waiting for ${what}; log:\n${this.logLines().join('\n')}\n` +
          `output:\n${this.output.slice(-3000)}`);
      }
      await pause(100);
    }
  }

  waitForLog(pattern, timeout = 30_000, { sinceStart = false } = {}) {
    const matches = (line) => (pattern instanceof RegExp ? pattern.test(line) : line === pattern);
    return this.waitFor(() => (sinceStart ? this.runLines() : this.logLines()).find(matches), timeout,
      `the log line ${pattern}`);
  }

  // A page command through the popover page.
  async invoke(command, args = {}) {
    const target = await this.waitFor(async () => {
      try {
        const targets = await CDP.List({ host: '127.0.0.1', port: this.debugPort });
        return targets.find((t) => t.type === 'page' && t.url.endsWith('/index.html'));
      } catch (_) {
        return null;
      }
    }, 30_000, 'the popover page');
    const client = await CDP({ host: '127.0.0.1', port: this.debugPort, target: target.id });
    try {
      await pageLoaded(client, target.url);
      const { result, exceptionDetails } = await client.Runtime.evaluate({
        expression: `(async () => {
          return invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
            .then((value) => ({ value }), (rejected) => ({ rejected }));
        })()`,
        awaitPromise: true,
        returnByValue: true,
      });
      if (exceptionDetails) throw new Error(`${command}: ${exceptionDetails.text}`);
      const outcome = result.value;
      if ('rejected' in outcome) throw new Error(`${command} rejected: ${outcome.rejected}`);
      return outcome;
    } finally {
      await client.close();
    }
  }

  // The upload row of a key in the snapshot; null without a row.
  async uploadRow(key) {
    const answer = await this.invoke('snapshot');
    return answer.value.uploads.find((row) => row.key === key) ?? null;
  }

  // The row once it is in `state` with a note that matches (rows are
  // written just after the log line that tells of them).
  async rowIn(key, state, note = /.*/, timeout = 10_000) {
    let last;
    try {
      return await this.waitFor(async () => {
        last = await this.uploadRow(key);
        return last?.state === state && note.test(last.note) ? last : null;
      }, timeout, `the row of ${key} in state ${state}`);
    } catch (error) {
      throw new Error(`${error.message}
last row: ${JSON.stringify(last)}`);
    }
  }
}
