// The real binary under the offscreen platform: its local pages get the page
// object, whose calls reach the native side and come back answered, and
// they cannot leave the page scheme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pause } from './app_kit.mjs';
import { PageApp } from './page_app.mjs';

let app;

before(async () => {
  app = await PageApp.start('qv-pages-');
});

after(async () => {
  await app.stop();
});

const pageTargets = () => app.pageTargets(['index.html', 'welcome.html']);
const withPage = (target, work) => app.withPage(target, work);

test('the page object answers from the native side in the popover and welcome pages', async () => {
  const pages = await pageTargets();
  for (const target of pages) {
    const label = target.url.endsWith('/index.html') ? 'popover' : 'welcome';
    const seen = await withPage(target, (evaluate) => evaluate(`(async () => {
      await new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', r)));
      const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ rejected: e }));
      return {
        label: window.__QUORVELLA__.window.label,
        unknown: await outcome(invoke('no_such_command', {})),
        notAnObject: await outcome(window.__QUORVELLA__.core.invoke('snapshot', [1, 2])),
        snapshot: await outcome(invoke('snapshot')),
        // Answered later, from a task: it comes as its own message.
        later: await outcome(invoke('recent_recordings', { n: 5 })),
        // Both at once: each call gets its own answer.
        both: await Promise.all([outcome(invoke('recent_recordings', { n: 5 })), outcome(invoke('snapshot'))]),
        frozen: (() => { try { window.__QUORVELLA__ = null; } catch (_) {} return window.__QUORVELLA__ !== null; })(),
      };
    })()`));
    assert.equal(seen.label, label);
    assert.deepEqual(seen.unknown, { rejected: 'command no_such_command not found' });
    assert.match(seen.notAnObject.rejected, /^invalid arguments for command snapshot/);
    // Until the commands exist the native side answers unknown; after, the record.
    assert.ok(
      seen.snapshot.rejected === 'command snapshot not found' || seen.snapshot.ok.version === '0.12.2',
      JSON.stringify(seen.snapshot),
    );
    assert.deepEqual(seen.later, { ok: [] });
    assert.deepEqual(seen.both[0], { ok: [] });
    assert.equal(seen.both[1].ok.version, '0.12.2');
    assert.equal(seen.frozen, true);
  }
});

test('a local page never leaves the page scheme and serves its own files', async () => {
  const pages = await pageTargets();
  const welcome = pages.find((t) => t.url.endsWith('/welcome.html'));
  const result = await withPage(welcome, async (evaluate) => {
    const before = await evaluate('location.href');
    await evaluate(`location.href = 'file:///etc/hostname'`);
    await pause(300);
    await evaluate(`location.href = 'qvpage://elsewhere/index.html'`);
    await pause(300);
    return {
      before,
      after: await evaluate('location.href'),
      fonts: await evaluate(`document.fonts.load('600 30px Sora').then((f) => f.length)`),
      style: await evaluate(`getComputedStyle(document.body).fontFamily`),
    };
  });
  assert.equal(result.before, 'qvpage://app/welcome.html');
  assert.equal(result.after, 'qvpage://app/welcome.html');
  assert.equal(result.fonts, 1);
  assert.match(result.style, /^Inter/);
});
