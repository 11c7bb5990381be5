// The shared page script and styles, in headless Chromium outside the app.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { serveDist, launchBrowser, openPage, emit, calls, screenshot, MARKUP, withMarkup } from './kit.mjs';
import * as fx from './fixtures.mjs';

let server;
let browser;
before(async () => {
  server = await serveDist();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const NOW_MS = fx.NOW * 1000;

test('upload lines, countdowns and time left read the same in both forms', async () => {
  const tab = await openPage(browser, server, 'main.html', { clockAt: NOW_MS });
  // The countdowns are read against the clock: hold it still however slow the machine is.
  await tab.clock.setFixedTime(NOW_MS);
  const cases = [
    // [row fields, long form, expected]
    [{ state: 'uploading', pct: 40, eta_s: 59 }, false, 'Uploading · 40% · <1 min left'],
    [{ state: 'uploading', pct: 40, eta_s: 59 }, true, 'Uploading · 40% · less than a minute left'],
    [{ state: 'uploading', pct: 40, eta_s: 150 }, false, 'Uploading · 40% · about 3 min left'],
    [{ state: 'uploading', pct: 40, eta_s: 60 }, true, 'Uploading · 40% · about 1 min left'],
    [{ state: 'uploading', pct: 40, eta_s: 0 }, true, 'Uploading · 40% · less than a minute left'],
    [{ state: 'uploading', pct: 40 }, true, 'Uploading · 40%'],
    [{ state: 'signin', note: 'Sign in first' }, true, 'Sign in to upload'],
    [{ state: 'paused' }, false, 'Paused'],
    [{ state: 'waiting' }, false, 'Queued'],
    [{ state: 'offline', note: 'No internet', next_try: fx.NOW + 1 }, false, 'No internet — trying again now'],
    [{ state: 'offline', note: 'No internet', next_try: fx.NOW - 14 }, false, 'No internet — trying again now'],
    [{ state: 'offline', note: 'No internet', next_try: fx.NOW - 15 }, false, 'No internet — trying again shortly'],
    [{ state: 'trouble', note: 'Server trouble', next_try: fx.NOW + 2 }, true, 'Server trouble — trying again in 2 s'],
    [{ state: 'trouble', note: 'Server trouble', next_try: fx.NOW + 59 }, true, 'Server trouble — trying again in 59 s'],
    [{ state: 'failed', note: 'Upload failed', next_try: fx.NOW + 60 }, true, 'Upload failed — trying again in 1 min'],
    [{ state: 'failed', note: 'Upload failed', next_try: fx.NOW + 61 }, true, 'Upload failed — trying again in 2 min'],
    [{ state: 'paused', next_try: fx.NOW + 600 }, true, 'Paused — trying again in 10 min'],
  ];
  const got = await tab.evaluate(
    (list) => list.map(([row, long]) => uploadLine(row, long)),
    cases.map(([over, long]) => [fx.uploadRow(over), long]),
  );
  assert.deepEqual(got, cases.map((c) => c[2]));
  assert.deepEqual(tab.errors, []);
});

test('no text of a record is ever taken as markup', async () => {
  const tab = await openPage(browser, server, 'main.html');
  const states = ['making', 'limit', 'done', 'offline', 'trouble', 'account', 'checking', 'failed',
    'blocked', 'conflict', 'skipped', 'uploading', 'paused', 'waiting', 'queued', 'signin'];
  const rows = states.map((state) => ({ ...withMarkup(fx.uploadRow()), state }));
  const result = await tab.evaluate(
    ({ rows, account, markup }) => {
      const box = document.createElement('div');
      document.body.append(box);
      const shownAvatar = avatar(account, markup);
      const shownInitial = avatar({ ...account, avatar_url: null });
      const actions = rows.map((row) => upAction(row, markup)).join('');
      const mark = MARK(markup, markup);
      const text = esc(markup) + esc(plainNote(markup)) + esc(uploadLine(rows[0], true));
      box.innerHTML = shownAvatar + shownInitial + actions + mark + `<p>${text}</p>`;
      return {
        pwnedElements: box.querySelectorAll('.pwned, img[src="x"]').length,
        avatarImg: box.querySelector('img')?.getAttribute('src'),
        avatarClass: box.firstElementChild.className,
        keys: Array.from(box.querySelectorAll('[data-key]'), (b) => b.dataset.key),
        paragraph: box.querySelector('p').textContent,
        initialShown: box.children[1].textContent,
      };
    },
    { rows, account: withMarkup(fx.account({ avatar_url: 'https://example.org/a.png' })), markup: MARKUP },
  );
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(result.pwnedElements, 0);
  assert.equal(result.avatarImg, MARKUP);
  assert.equal(result.avatarClass, MARKUP);
  assert.ok(result.keys.length >= 5);
  for (const key of result.keys) assert.equal(key, MARKUP);
  assert.ok(result.paragraph.startsWith(MARKUP));
  assert.equal(result.initialShown, '<');
  assert.equal(await tab.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(
    await tab.evaluate(() => [null, undefined, 0, `a&b<c>"d'e`].map(esc)),
    ['', '', '0', 'a&amp;b&lt;c&gt;&quot;d&#39;e'],
  );
});

test('tokens follow the light appearance and reduced motion', async () => {
  const read = (tab) =>
    tab.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const button = document.createElement('button');
      button.className = 'btn';
      document.body.append(button);
      const spinner = document.createElement('span');
      spinner.className = 'spin';
      document.body.append(spinner);
      return {
        accentText: root.getPropertyValue('--accent-text').trim(),
        bg: root.getPropertyValue('--bg').trim(),
        ring: root.getPropertyValue('--ring').trim(),
        scheme: root.colorScheme,
        transition: getComputedStyle(button).transitionDuration,
        animation: getComputedStyle(spinner).animationDuration,
      };
    });
  const dark = await read(await openPage(browser, server, 'main.html'));
  assert.equal(dark.accentText, '#a78bfa');
  assert.equal(dark.bg, '#0b0b10');
  assert.equal(dark.scheme, 'dark');
  assert.equal(dark.transition, '0.12s, 0.12s, 0.12s');
  assert.equal(dark.animation, '0.8s');

  const light = await read(await openPage(browser, server, 'main.html', { colorScheme: 'light' }));
  assert.equal(light.accentText, '#6d28d9');
  assert.equal(light.bg, '#f7f6fd');
  assert.equal(light.ring, '#7c3aed');
  assert.equal(light.scheme, 'light');

  const calm = await read(await openPage(browser, server, 'main.html', { reducedMotion: 'reduce' }));
  for (const duration of [...calm.transition.split(', '), calm.animation]) {
    assert.ok(Math.abs(parseFloat(duration) - 0.000001) < 1e-9, duration);
  }
});

test('the fonts load from the asset folder', async () => {
  const tab = await openPage(browser, server, 'welcome.html');
  const loaded = await tab.evaluate(async () => {
    await document.fonts.load('400 13px Inter');
    await document.fonts.load('600 30px Sora');
    return Array.from(document.fonts).filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
  });
  assert.deepEqual(loaded.sort(), ['Inter', 'Sora']);
  assert.deepEqual(tab.errors, []);
});

test('invoke falls back to __mock, then to null; listen hears the page object', async () => {
  const bare = await openPage(browser, server, 'main.html', { answers: { snapshot: fx.snapshot() } });
  assert.equal((await bare.evaluate(() => invoke('snapshot'))).version, '0.12.2');
  assert.equal(await bare.evaluate(() => invoke('nothing_here', { a: 1 })), null);
  // The page's own calls come and go with its ticks; the test's one is there once.
  assert.deepEqual((await calls(bare)).filter((c) => c.cmd === 'nothing_here'), [{ cmd: 'nothing_here', args: { a: 1 } }]);
  assert.equal(
    await bare.evaluate(async () => { delete window.__mock; return invoke('snapshot'); }),
    null,
  );
  assert.equal(await bare.evaluate(async () => typeof (await listen('menu', () => {}))), 'function');

  const tab = await openPage(browser, server, 'main.html', { pageObject: true, label: 'main' });
  await tab.evaluate(async () => {
    window.heard = [];
    window.stop = await listen('section', (e) => window.heard.push(e.payload));
  });
  await emit(tab, 'section', 'uploads');
  await tab.evaluate(() => window.stop());
  await emit(tab, 'section', 'folder');
  assert.deepEqual(await tab.evaluate(() => window.heard), ['uploads']);
});

test('a page error is reported once per text', async () => {
  const tab = await openPage(browser, server, 'index.html', { pageObject: true });
  await tab.evaluate(async () => {
    for (let i = 0; i < 3; i++) setTimeout(() => { throw new Error('boom'); });
    Promise.reject(new Error('lost'));
    Promise.reject('plain');
    // The timers and the rejections report on turns of their own: wait for
    // the three texts (bounded), then a little longer, so a repeat would show.
    const errors = () => window.__calls.filter((c) => c.cmd === 'js_error').length;
    for (let i = 0; i < 250 && errors() < 3; i++) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 100));
    pageError('by hand');
    pageError('by hand');
  });
  const reports = (await calls(tab)).filter((c) => c.cmd === 'js_error').map((c) => c.args.msg);
  assert.equal(reports.length, 4, reports.join('\n'));
  assert.match(reports[0], /^Uncaught Error: boom @ :\d+$|^Error: boom @ \S*:\d+$/);
  assert.ok(reports.some((r) => r.startsWith('promise: Error: lost\n')), reports.join('\n'));
  assert.ok(reports.includes('promise: plain'));
  assert.equal(reports[3], 'by hand');
});

test('the toast stays 2200 ms after the last message', async () => {
  const tab = await openPage(browser, server, 'index.html', { clockAt: NOW_MS });
  // Only runFor moves time here: the margins are 100 ms.
  await tab.clock.pauseAt(NOW_MS + 1000);
  const shown = () => tab.evaluate(() => document.getElementById('toast').classList.contains('on'));
  await tab.evaluate(() => toast('Copied'));
  assert.equal(await shown(), true);
  await tab.clock.runFor(1500);
  await tab.evaluate(() => toast('Copied again'));
  await tab.clock.runFor(2100);
  assert.equal(await shown(), true);
  assert.equal(await tab.evaluate(() => document.getElementById('toast').textContent), 'Copied again');
  await tab.clock.runFor(200);
  assert.equal(await shown(), false);
  // A page without the element shows nothing and does not fail.
  await tab.evaluate(() => { document.getElementById('toast').remove(); toast('x'); });
  assert.deepEqual(tab.errors, []);
});

test('lessons of one recording make one card with the right face', async () => {
  const tab = await openPage(browser, server, 'main.html');
  const edit = fx.lessonRow({ id: 'c', version: fx.version({ edit_of: 'a' }), badge: 'Edited' });
  const badged = fx.lessonRow({ id: 'b', version: fx.version({ part: 1, parts: 2 }), badge: 'Part 1 of 2' });
  const plain = fx.lessonRow({ id: 'a' });
  const other = fx.lessonRow({ id: 'z', recording_id: null });
  const makingEdit = { ...edit, status: 'processing', working: true, line: 'Making 40%' };
  const groups = await tab.evaluate((sets) => sets.map((rows) => groupLessons(rows).map((g) => ({
    key: g.key, face: g.face.id, list: g.list.map((l) => l.id), working: g.working, ready: g.ready,
    making: g.making && g.making.id,
  }))), [[edit, badged, plain, other], [makingEdit, badged, plain]]);
  assert.deepEqual(groups[0], [
    { key: 'rec-1', face: 'c', list: ['c', 'b', 'a'], working: false, ready: true, making: null },
    { key: 'z', face: 'z', list: ['z'], working: false, ready: true, making: null },
  ]);
  assert.deepEqual(groups[1], [
    { key: 'rec-1', face: 'a', list: ['c', 'b', 'a'], working: true, ready: true, making: 'c' },
  ]);
});

test('initials, plain notes and retry offers', async () => {
  const tab = await openPage(browser, server, 'main.html');
  const result = await tab.evaluate(() => ({
    initials: [
      initial({ name: '  ada', email: 'x@y' }),
      initial({ name: '', email: 'bob@example.org' }),
      initial({ name: '', email: '' }),
      initial({ name: '   ', email: 'carl@example.org' }),
      initial(null),
      initial({ name: 'élodie' }),
    ],
    notes: [
      plainNote('Failed: NO VIDEO track', false),
      plainNote('failed: no video track', true),
      plainNote('recording too short', true),
      plainNote('something else', true),
      plainNote(null, true),
    ],
    retry: [canRetry({ note: 'No Video' }), canRetry({ note: 'timeout' }), canRetry({ note: null })],
    icons: [Object.keys(P).length, I.nope, I.check.includes('<path')],
  }));
  assert.deepEqual(result.initials, ['A', 'B', '?', '?', '?', 'É']);
  assert.deepEqual(result.notes, [
    'Zoom saved audio only — turn on “Record video” in Zoom\'s recording settings, then record again.',
    'Audio only. In Zoom, turn on Record video, then record again.',
    'Too short to make a lesson.',
    'something else',
    null,
  ]);
  assert.deepEqual(result.retry, [false, true, true]);
  assert.equal(result.icons[0], 25);
  assert.equal(result.icons[1], '<svg class="i" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round"></svg>');
  assert.equal(result.icons[2], true);
});

test('menu keys move through the enabled items and wrap around', async () => {
  const tab = await openPage(browser, server, 'main.html');
  const path = await tab.evaluate(() => {
    document.body.insertAdjacentHTML('beforeend', `<div id="m">
      <button class="mi" id="one">One</button><button class="mi" id="two" disabled>Two</button>
      <button class="mi" id="three">Three</button></div>`);
    const menu = document.getElementById('m');
    const press = (key) => {
      const e = new KeyboardEvent('keydown', { key, cancelable: true });
      const used = menuKeys(menu, e);
      return `${key}:${used}:${document.activeElement.id || '-'}:${e.defaultPrevented}`;
    };
    document.getElementById('one').focus();
    const steps = [press('ArrowUp'), press('ArrowDown'), press('ArrowDown'), press('Home'), press('End'), press('a')];
    steps.push(document.getElementById('two').getAttribute('role'), String(document.getElementById('one').tabIndex));
    menu.hidden = true;
    steps.push(String(menuKeys(menu, new KeyboardEvent('keydown', { key: 'ArrowDown' }))));
    return steps;
  });
  assert.deepEqual(path, [
    'ArrowUp:true:three:true', 'ArrowDown:true:one:true', 'ArrowDown:true:three:true',
    'Home:true:one:true', 'End:true:three:true', 'a:false:three:false', 'menuitem', '-1', 'false',
  ]);
});

test('the screen reader hears the most pressing upload state once', async () => {
  const tab = await openPage(browser, server, 'index.html');
  const spoken = await tab.evaluate((snaps) => snaps.map((snap) => {
    announceUploads(snap);
    return document.getElementById('announce').textContent;
  }), [
    fx.snapshot({ uploads: [fx.uploadRow({ state: 'failed', title: 'A', note: 'Upload failed' }), fx.uploadRow({ state: 'account', title: 'B', note: 'Sign in again' })] }),
    fx.snapshot({ uploads: [fx.uploadRow({ state: 'uploading', title: 'C', pct: 5 })] }),
    fx.snapshot({ uploads: [fx.uploadRow({ state: 'making', title: 'D' })] }),
    fx.snapshot({ uploads: [fx.uploadRow({ state: 'offline', title: 'E', note: '' })] }),
    fx.snapshot({ uploads: [fx.uploadRow({ state: 'waiting', title: 'F' }), fx.uploadRow({ state: 'done', title: 'G' })] }),
  ]);
  assert.deepEqual(spoken, ['B: Sign in again', 'C: uploading', 'D: being made on this computer', 'E: offline', '']);
});

test('the mark and icons draw; a look at the shared pieces', async () => {
  for (const colorScheme of ['dark', 'light']) {
    const tab = await openPage(browser, server, 'main.html', { colorScheme, viewport: { width: 520, height: 200 } });
    const fill = await tab.evaluate(() => {
      document.querySelector('main').insertAdjacentHTML('beforeend', `<p>${MARK(40)} ${Object.keys(P).map((n) => I[n]).join(' ')}</p>
        <p><button class="btn primary">${I.upload}Upload</button> <button class="btn">${I.retry}Try now</button>
        <button class="icon-btn on">${I.pin}</button> ${avatar({ name: 'Ada' })} <span class="pill pro">Pro</span> <span class="spin"></span></p>`);
      return getComputedStyle(document.querySelector('.mark g')).fill;
    });
    assert.equal(fill, colorScheme === 'dark' ? 'rgb(139, 92, 246)' : 'rgb(124, 58, 237)');
    await screenshot(tab, `shared-${colorScheme}`);
  }
});

test('the shared script puts only its public names on the window, and any page script loads after it', async () => {
  const tab = await openPage(browser, server, 'about.html');
  const { added, loaded } = await tab.evaluate(async () => {
    const before = new Set(Object.getOwnPropertyNames(window));
    const load = (src, text) => new Promise((resolve, reject) => {
      const s = document.createElement('script');
      if (src) s.src = src;
      else s.textContent = text;
      s.onload = resolve;
      s.onerror = reject;
      document.body.append(s);
      if (!src) resolve();
    });
    await load('icons.js');
    const added = Object.getOwnPropertyNames(window).filter((n) => !before.has(n)).sort();
    return { added, loaded: true };
  });
  assert.ok(loaded);
  assert.deepEqual(added, [
    'I', 'MARK', 'P', 'PLAIN_NOTES', 'PLATFORM', 'UP_ACTIVE', 'UP_HELD', 'UP_NOW', 'accountOf', 'announceUploads',
    'avatar', 'canRetry', 'clock', 'drawGuard', 'esc', 'foldConverting', 'groupLessons', 'initial', 'invoke', 'isLocal', 'listen',
    'menuKeys', 'nowItem', 'onWindowFocused', 'pageError', 'pageErrors', 'pctOf', 'pctText', 'pictureId', 'plainNote',
    'retryIn', 'ringSVG', 'rowActions', 'setAttr', 'setClass', 'setHTML', 'setHidden', 'setPoster', 'setRing',
    'setText', 'startWindowDrag', 'syncKeyed', 'toast', 'upAction', 'upDot', 'upIcon', 'uploadLine',
    'uploadLineParts', 'whileVisibleEvery', 'words', 'writeUploadRow',
  ]);
});

test('each page script loads after the shared one, whatever names it declares', async () => {
  // The page scripts of the pages that load the shared one, then a script
  // declaring every name the shared script keeps to itself.
  const inner = ['PAGE_API', 'ESCAPES', 'toastTimer', 'TRY_NOW', 'upRule', 'ANNOUNCED', 'PLACE_WORDS', 'KEY_CAPS'];
  const tab = await openPage(browser, server, 'index.html', { answers: { snapshot: fx.snapshot() } });
  await tab.route('**/inner-names.js', (route) => route.fulfill({
    contentType: 'text/javascript',
    body: inner.map((n) => `const ${n} = 1;`).join('\n') + '\nwindow.__innerLoaded = true;',
  }));
  await tab.waitForSelector('body.ready');
  const outcome = await tab.evaluate(() => new Promise((resolve) => {
    const errors = [];
    window.addEventListener('error', (e) => errors.push(e.message));
    const s = document.createElement('script');
    s.src = 'inner-names.js';
    s.onload = () => resolve({ errors, ran: Boolean(window.__innerLoaded) });
    s.onerror = () => resolve({ errors: ['not loaded'], ran: false });
    document.body.append(s);
  }));
  assert.deepEqual(outcome, { errors: [], ran: true });
  assert.deepEqual(tab.errors, []);
});

test('a hidden page keeps no repeating timer, and polls again once it is shown', async () => {
  // A hidden window draws nothing; a timer left running there would still
  // wake the page's process every second (the popover is hidden most of the day).
  const liveTimers = () => {
    const live = new Set();
    const every = window.setInterval;
    const clear = window.clearInterval;
    window.setInterval = (...args) => {
      const id = every(...args);
      live.add(id);
      return id;
    };
    window.clearInterval = (id) => {
      live.delete(id);
      return clear(id);
    };
    window.__liveTimers = () => live.size;
  };
  const show = (tab, state) => tab.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
  for (const page of ['index.html', 'main.html', 'welcome.html']) {
    const tab = await openPage(browser, server, page, {
      clockAt: NOW_MS,
      answers: { snapshot: fx.snapshot({ pinned: true }), folder_status: fx.folderStatus(), recent_recordings: [] },
    });
    await tab.addInitScript(liveTimers);
    await tab.reload();
    await tab.clock.runFor(2000);
    assert.equal(await tab.evaluate(() => window.__liveTimers()), 1, `${page} shown`);
    await show(tab, 'hidden');
    assert.equal(await tab.evaluate(() => window.__liveTimers()), 0, `${page} hidden`);
    await tab.evaluate(() => { window.__calls.length = 0; });
    await show(tab, 'visible');
    await tab.clock.runFor(2000);
    assert.equal(await tab.evaluate(() => window.__liveTimers()), 1, `${page} shown again`);
    assert.ok((await calls(tab)).some((c) => c.cmd === 'snapshot'), `${page} polls again`);
    await tab.context().close();
  }
});
