// The real binary under the offscreen platform: a page polls `snapshot` and
// gets the whole record, its 22 keys in their order, from the native side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { PageApp } from './page_app.mjs';

const SNAPSHOT_KEYS = [
  'version', 'signed_in', 'email', 'confirm_code', 'folder', 'paused', 'autostart', 'status',
  'uploads', 'converting', 'lessons', 'lessons_loaded', 'lessons_error', 'update_ready',
  'update_note', 'account', 'pinned', 'onboarded', 'folder_error', 'flavor', 'shortcut',
  'menu_bar',
];

let app;

before(async () => {
  app = await PageApp.start('qv-snapshot-');
});

after(async () => {
  await app.stop();
});

test('a page calls snapshot and gets the whole record in order', async () => {
  const pages = await app.pageTargets(['index.html']);
  const target = pages.find((t) => t.url === 'qvpage://app/index.html');
  const seen = await app.withPage(target, (evaluate) => evaluate(`(async () => {
    await new Promise((r) => (document.readyState === 'complete' ? r() : addEventListener('load', r)));
    const core = window.__QUORVELLA__.core;
    const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ rejected: e }));
    return {
      snapshot: await outcome(core.invoke('snapshot', {})),
      unknown: await outcome(core.invoke('Quit', {})),
      refused: await outcome(core.invoke('recent_recordings', { n: -1 })),
      recent: await outcome(core.invoke('recent_recordings', {})),
    };
  })()`));
  assert.ok(seen.snapshot.ok, JSON.stringify(seen.snapshot));
  const snap = seen.snapshot.ok;
  assert.deepEqual(Object.keys(snap), SNAPSHOT_KEYS);
  assert.equal(snap.version, '0.12.2');
  assert.equal(snap.signed_in, false);
  assert.equal(snap.email, null);
  assert.equal(snap.folder, path.join(app.work, 'watch'));
  assert.equal(snap.status, 'Sign in to upload your Zoom recordings');
  assert.deepEqual(snap.uploads, []);
  assert.deepEqual(snap.lessons, []);
  assert.equal(snap.flavor, 'direct');
  assert.equal(snap.shortcut, 'Alt+Super+L');
  assert.equal(snap.menu_bar, false);
  assert.deepEqual(seen.unknown, { rejected: 'command Quit not found' });
  assert.match(seen.refused.rejected, /^invalid arguments for command recent_recordings: key `n`/);
  assert.deepEqual(seen.recent, { ok: [] });
});
