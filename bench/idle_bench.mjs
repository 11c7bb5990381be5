// What the application costs while nothing happens: the whole process tree
// (the program and its page processes) first, then its parts, in % of one
// core, with the context switches a second:
//
//   signed-out        signed out, windows closed
//   signed-in         signed in, a few lessons, windows closed
//   10k-folders       signed in, 10,000 meeting folders of one .mp4 each, all
//                     older than the folder's `since`, none done; default scan
//   main-50-lessons   the main window open on 50 lessons
//   popover-pinned    the popover open and pinned
//
// Parts: app (the program's own process), split into app:main (its main
// thread, which also runs the web engine's browser side), app:tasks (the
// program's background tasks) and app:engine (the web engine's other threads:
// IO, GPU, compositor); renderer (the page processes); zygote (the web
// engine's idle process starters).
//
// Every scenario runs with every program named (peers) in each round, in an
// order rotated by one per round; each run starts the program afresh, lets
// it come to rest, then reads the on-CPU time (the scheduler's nanosecond
// count per thread, /proc/PID/task/TID/schedstat) and the context switches of
// every thread of its tree, once a second over the window. A thread that
// ends is counted up to the last second it was seen; one that lives less
// than a second between two looks is not seen. Prints min / median per
// scenario and peer, and each peer's median over the first peer's.
//
//   QUORVELLA_BIN=build/default/quorvella node bench/idle_bench.mjs [rounds] [window s]
//   IDLE_BINS=main=/work/main/build/default/quorvella,mine=build/default/quorvella
//                              compares programs in the same run
//   IDLE_STATES=main-50-lessons,signed-in   runs only those scenarios
//
// A scenario is one entry of SCENARIOS below: what the state file, the
// service and the watch folder hold, extra environment, what is opened after
// the start (`open`) and how long the program is left to settle.
//
// Needs the e2e kit's packages (tests/e2e, installed by scripts/setup --tests).
import fs from 'node:fs';
import path from 'node:path';
import { App, makeWork, pause, session, writeState } from '../tests/e2e/app_kit.mjs';
import { startFakeService } from '../tests/e2e/fake_service.mjs';
import { doneLessons } from './lessons_fixture.mjs';

const ROUNDS = Number(process.argv[2] || 3);
const WINDOW_S = Number(process.argv[3] || 30);
const SETTLE_MS = 10_000;
const LOOK_EVERY_MS = 1000;

function peers() {
  if (process.env.IDLE_BINS) {
    return process.env.IDLE_BINS.split(',').map((entry) => {
      const at = entry.indexOf('=');
      return at > 0 ? { name: entry.slice(0, at), bin: entry.slice(at + 1) } : { name: entry, bin: entry };
    });
  }
  if (process.env.QUORVELLA_BIN) return [{ name: 'this', bin: process.env.QUORVELLA_BIN }];
  console.error('QUORVELLA_BIN (or IDLE_BINS) must name the program');
  process.exit(2);
}

function meetingFolders(watch, n) {
  const old = new Date(Date.now() - 86_400_000);
  for (let i = 0; i < n; ++i) {
    const folder = path.join(watch, `2024-05-01 10.00.00 Lesson ${i} 8${100000000 + i}`);
    fs.mkdirSync(folder);
    const file = path.join(folder, 'video1234567890.mp4');
    fs.writeFileSync(file, 'not really a movie');
    fs.utimesSync(file, old, old);
  }
}

// The main window as a user opens it: it takes the focus, which wakes the
// lessons poller (an offscreen window never gets the focus, so the bench
// calls what the page's focus handler calls), and the first fetch for the
// open window brings the long list. The run
// waits until the snapshot holds it, so the window measured is the resting
// one, not the drawing of the new cards and their ready notices.
async function openMain(app, spec) {
  await app.invoke('open_main', { section: 'lessons' });
  await app.invoke('popover_opened');
  await app.waitFor(async () => (await app.invoke('snapshot')).value.lessons.length === spec.lessons,
    60_000, `${spec.lessons} lessons in the snapshot`);
}

const SCENARIOS = {
  'signed-out': { signedIn: false },
  'signed-in': { signedIn: true, lessons: 3 },
  // Settles past the first minute: the folders made just before the start
  // are listed again once they are older than the file system's
  // granularity, each at its first once-a-minute look.
  '10k-folders': { signedIn: true, lessons: 3, folders: 10_000, settle: 75_000 },
  // The page's process has a burst of background work once, some 20 s
  // after the page has drawn: settled past that.
  'main-50-lessons': { signedIn: true, lessons: 50, open: openMain, settle: 25_000 },
  'popover-pinned': { signedIn: true, lessons: 50, env: { QUORVELLA_OPEN_POPOVER: '1' }, settle: 25_000 },
};

// ---- the process tree ---------------------------------------------------------

function readStat(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

// Every process whose parent chain leads to `root`.
function tree(root) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      parents.set(Number(name), Number(readStat(name)[1]));
    } catch (_) { /* gone */ }
  }
  const inTree = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; p = parents.get(p), ++hops) if (p === root) return true;
    return false;
  };
  return [...parents.keys()].filter(inTree);
}

const read = (file) => fs.readFileSync(file, 'utf8');

// The part of the tree a thread belongs to.
function partOf(pid, root, threadName, threadNames) {
  if (pid === root) {
    if (threadName === 'quorvella') return 'app:tasks';
    return 'app:engine';
  }
  // Renderers forked by the zygote keep its command line; they are the ones
  // that draw (a compositor thread).
  const cmd = read(`/proc/${pid}/cmdline`);
  const type = /--type=([\w-]+)/.exec(cmd);
  const name = type ? type[1] : path.basename(cmd.split('\0')[0]);
  return name === 'zygote' && threadNames.has('Compositor') ? 'renderer' : name;
}

// pid:tid -> { part, ns, switches } for every thread of the tree now.
function look(root) {
  const seen = new Map();
  for (const pid of tree(root)) {
    try {
      const tids = fs.readdirSync(`/proc/${pid}/task`);
      const threads = [];
      for (const tid of tids) {
        try {
          const dir = `/proc/${pid}/task/${tid}`;
          const ns = Number(read(`${dir}/schedstat`).split(' ')[0]);
          const status = read(`${dir}/status`);
          const switches = Number(/^voluntary_ctxt_switches:\s*(\d+)/m.exec(status)[1]) +
            Number(/^nonvoluntary_ctxt_switches:\s*(\d+)/m.exec(status)[1]);
          threads.push({ tid: Number(tid), name: read(`${dir}/comm`).trim(), ns, switches });
        } catch (_) { /* ended */ }
      }
      const names = new Set(threads.map((t) => t.name));
      for (const t of threads) {
        const part = pid === root && t.tid === root ? 'app:main' : partOf(pid, root, t.name, names);
        seen.set(`${pid}:${t.tid}`, { part, ns: t.ns, switches: t.switches });
      }
    } catch (_) { /* ended */ }
  }
  return seen;
}

// Looks at the tree once a second over the window; answers per part the %
// of one core and the switches a second, `tree` being the whole.
async function watchTree(root) {
  const first = look(root);
  const last = new Map(first);
  const started = process.hrtime.bigint();
  const until = Date.now() + WINDOW_S * 1000;
  while (Date.now() < until) {
    await pause(Math.min(LOOK_EVERY_MS, Math.max(0, until - Date.now())));
    for (const [key, value] of look(root)) last.set(key, value);
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const sums = {};
  const add = (part, ns, switches) => {
    sums[part] ??= { ns: 0, switches: 0 };
    sums[part].ns += ns;
    sums[part].switches += switches;
  };
  for (const [key, end] of last) {
    const start = first.get(key) ?? { ns: 0, switches: 0 };
    const ns = end.ns - start.ns;
    const switches = end.switches - start.switches;
    add(end.part, ns, switches);
    if (end.part.startsWith('app:')) add('app', ns, switches);
    add('tree', ns, switches);
  }
  const out = {};
  for (const [part, { ns, switches }] of Object.entries(sums)) {
    out[part] = { cpu: (ns / 1e9 / seconds) * 100, cs: switches / seconds };
  }
  return out;
}

async function measure(name, peer) {
  const spec = SCENARIOS[name];
  const work = makeWork('qv-idle-bench-');
  const service = await startFakeService({ dir: work.store });
  let app;
  try {
    service.setLessons(doneLessons(spec.lessons || 0));
    writeState(work, spec.signedIn ? { session: session(service.base) } : {});
    if (spec.folders) meetingFolders(work.watch, spec.folders);
    app = new App(work, service.base, {
      QUORVELLA_SCAN_SECS: '10',
      QUORVELLA_STABLE_SECS: '60',
      ...(spec.env || {}),
    });
    app.bin = peer.bin;
    await app.start();
    if (spec.open) await spec.open(app, spec);
    await pause(spec.settle || SETTLE_MS);
    return await watchTree(app.process.pid);
  } finally {
    await app?.kill();
    await service.close();
    fs.rmSync(work.root, { recursive: true, force: true });
  }
}

// ---- rounds and the table -----------------------------------------------------

const only = process.env.IDLE_STATES ? process.env.IDLE_STATES.split(',') : null;
const names = Object.keys(SCENARIOS).filter((n) => !only || only.includes(n));
const programs = peers();
const runs = names.flatMap((name) => programs.map((peer) => ({ name, peer })));
const results = new Map(runs.map((r) => [`${r.name} ${r.peer.name}`, []]));
for (let round = 0; round < ROUNDS; ++round) {
  for (let k = 0; k < runs.length; ++k) {
    const { name, peer } = runs[(k + round) % runs.length];
    const parts = await measure(name, peer);
    results.get(`${name} ${peer.name}`).push(parts);
    console.error(`round ${round + 1} ${name} ${peer.name}: ${parts.tree.cpu.toFixed(3)} %, ` +
      `${parts.tree.cs.toFixed(1)} switches/s`);
  }
}

const min = (v) => Math.min(...v);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const ORDER = ['tree', 'app', 'app:main', 'app:tasks', 'app:engine', 'renderer'];
const rank = (part) => (ORDER.includes(part) ? ORDER.indexOf(part) : ORDER.length);
console.log(`CPU in % of one core, and context switches a second, over ${WINDOW_S} s, ` +
  `${ROUNDS} rounds (min / median); the whole tree first`);
for (const name of names) {
  let firstMedian = null;
  for (const peer of programs) {
    const list = results.get(`${name} ${peer.name}`);
    const parts = [...new Set(list.flatMap((r) => Object.keys(r)))]
      .sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
    const cells = parts.map((part) => {
      const cpu = list.map((r) => r[part]?.cpu || 0);
      const cs = list.map((r) => r[part]?.cs || 0);
      const label = part === 'tree' ? 'whole tree' : part;
      return `${label} ${min(cpu).toFixed(3)}/${median(cpu).toFixed(3)} %` +
        ` (${min(cs).toFixed(1)}/${median(cs).toFixed(1)} cs/s)`;
    });
    const whole = median(list.map((r) => r.tree.cpu));
    firstMedian ??= whole;
    const ratio = programs.length > 1 ? `  [x${(whole / firstMedian).toFixed(2)} of ${programs[0].name}]` : '';
    console.log(`${name.padEnd(16)} ${peer.name.padEnd(6)} ${cells.join('  ')}${ratio}`);
  }
}
