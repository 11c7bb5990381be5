// Wake-ups of the idle application: signed in, nothing to upload, no window
// open. Counts the voluntary context switches of every thread of the
// program's own process (/proc/PID/task/*/status) over BENCH_SECS (60), after
// BENCH_SETTLE_SECS (20) for the start to settle, and prints them per second,
// per thread name and in all. Run by hand:
//
//   QUORVELLA_BIN=build/default/quorvella node bench/idle_wakeups.mjs
//
// Threads are looked at every 0.1 s; one that lives shorter than that is not
// seen. The table says how many threads came and went.
import fs from 'node:fs';

import { App, makeWork, pause, session, writeState } from '../tests/e2e/app_kit.mjs';
import { startFakeService } from '../tests/e2e/fake_service.mjs';

const settle = Number(process.env.BENCH_SETTLE_SECS ?? 20);
const secs = Number(process.env.BENCH_SECS ?? 60);

function threads(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const name = status.match(/^Name:\s*(.*)$/m)[1];
      const voluntary = Number(status.match(/^voluntary_ctxt_switches:\s*(\d+)/m)[1]);
      out.set(tid, { name, voluntary });
    } catch (_) {
      // ended between the listing and the read
    }
  }
  return out;
}

const work = makeWork('qv-idle-');
const service = await startFakeService({ dir: work.store });
writeState(work, { session: session(service.base) });
// The default scan interval, unlike the tests' one second.
const app = new App(work, service.base, { QUORVELLA_SCAN_SECS: '10' });
try {
  await app.start();
  await pause(settle * 1000);
  const pid = app.process.pid;
  const before = threads(pid);
  // Looked at often, so a short-lived thread is seen at least once with the
  // switches it made by then.
  const after = new Map();
  const until = Date.now() + secs * 1000;
  while (Date.now() < until) {
    for (const [tid, seen] of threads(pid)) after.set(tid, seen);
    await pause(100);
  }

  const byName = new Map();
  let total = 0;
  for (const [tid, { name, voluntary }] of after) {
    const delta = voluntary - (before.get(tid)?.voluntary ?? 0);
    total += delta;
    const entry = byName.get(name) ?? { threads: 0, switches: 0 };
    entry.threads += 1;
    entry.switches += delta;
    byName.set(name, entry);
  }
  const came = [...after.keys()].filter((t) => !before.has(t)).length;
  const now = threads(pid);
  const went = [...after.keys()].filter((t) => !now.has(t)).length;
  console.log(`idle, signed in, no window: ${secs} s after ${settle} s to settle; ${now.size} threads (${came} came, ${went} went)`);
  console.log('thread name          threads  switches/s');
  for (const [name, { threads: n, switches }] of [...byName].sort((a, b) => b[1].switches - a[1].switches)) {
    if (switches === 0) continue;
    console.log(`${name.padEnd(20)} ${String(n).padStart(7)}  ${(switches / secs).toFixed(2).padStart(10)}`);
  }
  console.log(`${'all'.padEnd(20)} ${String(after.size).padStart(7)}  ${(total / secs).toFixed(2).padStart(10)}`);
  if (process.env.BENCH_PER_THREAD) {
    for (const [tid, { name, voluntary }] of after) {
      const delta = voluntary - (before.get(tid)?.voluntary ?? 0);
      if (delta > 0) console.log(`  ${tid} ${name}: ${(delta / secs).toFixed(2)}/s`);
    }
  }
} finally {
  await app.kill('SIGKILL');
  await service.close();
  fs.rmSync(work.root, { recursive: true, force: true });
}
