// Where an open page spends its idle second: starts the program on 50 ready
// lessons with one page open, then, through the page's debugging port,
// takes a CPU profile of the page script and the renderer's own counters
// (style recalculations, layouts, script and task time) over the window,
// and prints the functions with the most self time. Run by hand:
//
//   QUORVELLA_BIN=build/default/quorvella node bench/page_profile.mjs [main|popover] [window s]
//
// PROFILE_TRACE=file.json also writes a timeline trace of the window, to be
// opened in the browser's performance panel.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { App, makeWork, pause, session, writeState } from '../tests/e2e/app_kit.mjs';
import { startFakeService } from '../tests/e2e/fake_service.mjs';
import { doneLessons } from './lessons_fixture.mjs';

// The debugging client is one of the e2e kit's packages.
const CDP = createRequire(new URL('../tests/e2e/app_kit.mjs', import.meta.url))('chrome-remote-interface');

const which = process.argv[2] || 'main';
const WINDOW_S = Number(process.argv[3] || 20);

const work = makeWork('qv-page-profile-');
const service = await startFakeService({ dir: work.store });
service.setLessons(doneLessons(50));
writeState(work, { session: session(service.base) });
const app = new App(work, service.base, {
  QUORVELLA_SCAN_SECS: '10',
  QUORVELLA_STABLE_SECS: '60',
  ...(which === 'popover' ? { QUORVELLA_OPEN_POPOVER: '1' } : {}),
});
let client;
try {
  await app.start();
  // As in the idle benchmark: the window's focus wakes the lessons poller,
  // and the page is profiled at rest, past its first drawing of the long
  // list and the engine's one-time tidy-up some 20 s later.
  if (which === 'main') {
    await app.invoke('open_main', { section: 'lessons' });
    await app.invoke('popover_opened');
    await app.waitFor(async () => (await app.invoke('snapshot')).value.lessons.length === 50,
      60_000, '50 lessons in the snapshot');
  }
  await pause(25_000);
  const page = which === 'main' ? '/main.html' : '/index.html';
  const targets = await CDP.List({ host: '127.0.0.1', port: app.debugPort });
  const target = targets.find((t) => t.type === 'page' && new URL(t.url).pathname === page);
  client = await CDP({ host: '127.0.0.1', port: app.debugPort, target: target.id });
  const { Profiler, Performance, Tracing } = client;
  await Performance.enable({ timeDomain: 'timeTicks' });
  const metrics = async () =>
    Object.fromEntries((await Performance.getMetrics()).metrics.map((m) => [m.name, m.value]));
  await Profiler.enable();
  await Profiler.setSamplingInterval({ interval: 200 });
  const trace = [];
  if (process.env.PROFILE_TRACE) {
    Tracing.dataCollected(({ value }) => trace.push(...value));
    await Tracing.start({
      categories: 'devtools.timeline,disabled-by-default-devtools.timeline,disabled-by-default-devtools.timeline.frame,blink,cc,gpu,viz,toplevel',
      transferMode: 'ReportEvents',
    });
  }
  const before = await metrics();
  await Profiler.start();
  await pause(WINDOW_S * 1000);
  const { profile } = await Profiler.stop();
  const after = await metrics();
  if (process.env.PROFILE_TRACE) {
    const done = new Promise((resolve) => Tracing.tracingComplete(resolve));
    await Tracing.end();
    await done;
    fs.writeFileSync(process.env.PROFILE_TRACE, JSON.stringify({ traceEvents: trace }));
  }

  console.log(`${which} page over ${WINDOW_S} s, per second:`);
  for (const name of ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration',
    'RecalcStyleCount', 'LayoutCount', 'Nodes', 'JSEventListeners', 'JSHeapUsedSize']) {
    const d = (after[name] ?? 0) - (before[name] ?? 0);
    const absolute = name === 'Nodes' || name === 'JSEventListeners' || name === 'JSHeapUsedSize';
    console.log(`  ${name.padEnd(20)} ${absolute ? after[name] : (d / WINDOW_S).toFixed(name.endsWith('Duration') ? 5 : 2)}`);
  }

  // Self time per function, from the sampled profile.
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; ++i) {
    const node = byId.get(profile.samples[i]);
    const f = node.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) || 0) + (dt[i] || 0));
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`profile: ${(total / 1000).toFixed(0)} ms sampled; busiest self times (ms per second):`);
  for (const [key, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) {
    console.log(`  ${(us / 1000 / WINDOW_S).toFixed(3).padStart(8)}  ${key}`);
  }
} finally {
  await client?.close();
  await app.kill();
  await service.close();
  fs.rmSync(work.root, { recursive: true, force: true });
}
