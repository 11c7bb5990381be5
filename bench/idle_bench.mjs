// What the application costs while nothing happens, whole process tree
// (the program and its page processes), per process type, in % of one core:
//
//   signed-out        signed out, windows closed
//   signed-in         signed in, a few lessons, windows closed
//   10k-folders       signed in, 10,000 meeting folders of one .mp4 each, all
//                     older than the folder's `since`, none done; default scan
//   main-50-lessons   the main window open on 50 lessons
//   popover-pinned    the popover open and pinned
//
// Every state runs in each round, in an order rotated by one per round; each
// run starts the program afresh, lets it settle, then reads the CPU time of
// every process of its tree over the window. Prints min and median per state.
//
//   QUORVELLA_BIN=build/default/quorvella node bench/idle_bench.mjs [rounds] [window s]
//   (IDLE_STATES=10k-folders,signed-in runs only those)
//
// Needs the e2e kit's packages (tests/e2e, installed by scripts/setup).
import fs from 'node:fs';
import path from 'node:path';
import { App, makeWork, pause, session, writeState } from '../tests/e2e/app_kit.mjs';
import { startFakeService } from '../tests/e2e/fake_service.mjs';

const ROUNDS = Number(process.argv[2] || 3);
const WINDOW_S = Number(process.argv[3] || 30);
const SETTLE_MS = 10_000;
const TICKS_PER_S = 100; // USER_HZ on Linux

if (!process.env.QUORVELLA_BIN) {
  console.error('QUORVELLA_BIN must name the program');
  process.exit(2);
}

function lessons(n) {
  const list = [];
  for (let i = 0; i < n; ++i) {
    list.push({
      id: `L${i}`, title: `Lesson ${i}`, status: 'done', pct: 100,
      created_at: new Date(Date.now() - i * 3_600_000).toISOString(),
    });
  }
  return list;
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

// Every process whose parent chain leads to `root`, with its type.
function tree(root) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), Number(fields[1]));
    } catch (_) { /* gone */ }
  }
  const inTree = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; p = parents.get(p), ++hops) if (p === root) return true;
    return false;
  };
  return [...parents.keys()].filter(inTree);
}

function typeOf(pid, root) {
  if (pid === root) return 'app';
  // Renderers forked by the zygote keep its command line.
  try {
    const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    const type = /--type=([\w-]+)/.exec(cmd);
    return type ? type[1] : path.basename(cmd.split('\0')[0]);
  } catch (_) {
    return 'gone';
  }
}

function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
  } catch (_) {
    return null;
  }
}

const STATES = {
  'signed-out': { signedIn: false },
  'signed-in': { signedIn: true, lessons: 3 },
  // Settles past the first minute: the folders made just before the start
  // are listed again once they are older than the file system's
  // granularity, each at its first once-a-minute look.
  '10k-folders': { signedIn: true, lessons: 3, folders: 10_000, settle: 75_000 },
  'main-50-lessons': { signedIn: true, lessons: 50, main: true },
  'popover-pinned': { signedIn: true, lessons: 50, popover: true },
};

async function measure(name) {
  const spec = STATES[name];
  const work = makeWork('qv-idle-bench-');
  const service = await startFakeService({ dir: work.store });
  let app;
  try {
    service.setLessons(lessons(spec.lessons || 0));
    writeState(work, spec.signedIn ? { session: session(service.base) } : {});
    if (spec.folders) meetingFolders(work.watch, spec.folders);
    app = new App(work, service.base, {
      QUORVELLA_SCAN_SECS: '10',
      QUORVELLA_STABLE_SECS: '60',
      ...(spec.popover ? { QUORVELLA_OPEN_POPOVER: '1' } : {}),
    });
    await app.start();
    if (spec.main) await app.invoke('open_main', { section: 'lessons' });
    await pause(spec.settle || SETTLE_MS);
    const root = app.process.pid;
    const before = new Map(tree(root).map((pid) => [pid, cpuTicks(pid)]));
    const started = process.hrtime.bigint();
    await pause(WINDOW_S * 1000);
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    const byType = {};
    for (const pid of tree(root)) {
      const end = cpuTicks(pid);
      if (end === null) continue;
      const spent = end - (before.get(pid) ?? 0);
      const type = typeOf(pid, root);
      byType[type] = (byType[type] || 0) + spent;
    }
    const pct = {};
    let total = 0;
    for (const [type, ticks] of Object.entries(byType)) {
      pct[type] = (ticks / TICKS_PER_S / seconds) * 100;
      total += pct[type];
    }
    pct.total = total;
    return pct;
  } finally {
    await app?.kill();
    await service.close();
    fs.rmSync(work.root, { recursive: true, force: true });
  }
}

const only = process.env.IDLE_STATES ? process.env.IDLE_STATES.split(',') : null;
const names = Object.keys(STATES).filter((n) => !only || only.includes(n));
const results = Object.fromEntries(names.map((n) => [n, []]));
for (let round = 0; round < ROUNDS; ++round) {
  for (let k = 0; k < names.length; ++k) {
    const name = names[(k + round) % names.length];
    const pct = await measure(name);
    results[name].push(pct);
    console.error(`round ${round + 1} ${name}: ${pct.total.toFixed(3)} %`);
  }
}

const min = (v) => Math.min(...v);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
console.log(`CPU in % of one core over ${WINDOW_S} s, ${ROUNDS} rounds (min / median)`);
for (const name of names) {
  const types = new Set(results[name].flatMap((r) => Object.keys(r)));
  const cells = [...types].sort((a, b) => (a === 'total') - (b === 'total') || a.localeCompare(b)).map((type) => {
    const v = results[name].map((r) => r[type] || 0);
    return `${type} ${min(v).toFixed(3)}/${median(v).toFixed(3)}`;
  });
  console.log(`${name.padEnd(16)} ${cells.join('  ')}`);
}
