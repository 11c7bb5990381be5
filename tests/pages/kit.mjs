// The page test kit: serves dist/ on loopback and opens its pages in Debian's
// Chromium (headless), with a __mock for the commands, a fake page object
// for events, a fake clock and screenshots. Later page suites build on it.
import crypto from 'node:crypto';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { afterEach } from 'node:test';

// The Node packages of the tests live with the end-to-end suite.
const require = createRequire(new URL('../e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(here, '../../dist');
// Files the build makes (the rendered app icon); absent before a build.
export const GENERATED = process.env.QUORVELLA_GENERATED_DIST_DIR || null;

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.ttf': 'font/ttf', '.woff2': 'font/woff2',
};

function findFile(urlPath) {
  const rel = decodeURIComponent(urlPath).replace(/^\/+/, '') || 'index.html';
  for (const root of [DIST, GENERATED].filter(Boolean)) {
    const file = path.resolve(root, rel);
    if (file.startsWith(root + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) {
      return file;
    }
  }
  return null;
}

// The host the build writes into the pages; the kit writes this one.
export const KIT_HOST = 'quorvella.app';
const HOST_TOKEN = '@QUORVELLA_SERVICE_HOST@';

const inlineScripts = (html) => [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
const digest = (script) => `'sha256-${crypto.createHash('sha256').update(script).digest('base64')}'`;

// A script that names the host is another text once the host is written in:
// its digest in the page's policy becomes the served text's, as the build does.
function rehashInlineScripts(original, served) {
  const before = inlineScripts(original);
  const after = inlineScripts(served);
  return before.reduce((html, script, i) => html.split(digest(script)).join(digest(after[i])), served);
}

// Serves the page folder on 127.0.0.1, with the service host written into
// pages, scripts and styles as the build does; { url(page), close() }.
export async function serveDist() {
  const server = http.createServer((req, res) => {
    const file = findFile(new URL(req.url, 'http://x').pathname);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const ext = path.extname(file);
    res.writeHead(200, { 'content-type': TYPES[ext] || 'application/octet-stream' });
    if (['.html', '.js', '.css'].includes(ext)) {
      const text = fs.readFileSync(file, 'utf8');
      const served = text.split(HOST_TOKEN).join(KIT_HOST);
      res.end(ext === '.html' ? rehashInlineScripts(text, served) : served);
      return;
    }
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: (page = 'index.html') => `http://127.0.0.1:${port}/${page}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  // Chromium refuses its sandbox as root.
  const args = ['--disable-gpu', '--font-render-hinting=none'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args });
}

// Runs in the page before its scripts. `answers` maps a command name to its
// answer (window.__answers, which a test may change); every call is kept in
// window.__calls, and window.__hold, when set, may delay an answer (it gets
// the command and the answer's promise and returns the promise to answer).
// With `pageObject` the page gets a fake of the application's page object
// instead of __mock, whose listeners window.__emit reaches. `platform` is
// what navigator.platform says; `unfocused` makes the document never focused.
function pageSetup({ answers, pageObject, label, platform, unfocused }) {
  window.__calls = [];
  window.__answers = answers;
  if (platform) Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform });
  if (unfocused) Document.prototype.hasFocus = () => false;
  const answer = (cmd, args) => {
    window.__calls.push({ cmd, args });
    const value = window.__answers[cmd];
    let result;
    if (value && value.__reject !== undefined) result = Promise.reject(value.__reject);
    else result = Promise.resolve(value === undefined ? null : JSON.parse(JSON.stringify(value)));
    return window.__hold ? window.__hold(cmd, result) : result;
  };
  if (!pageObject) {
    window.__mock = answer;
    return;
  }
  const listeners = new Map();
  const listen = (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return Promise.resolve(() => listeners.get(name).delete(handler));
  };
  window.__emit = (name, payload) => {
    for (const handler of Array.from(listeners.get(name) || [])) handler({ event: name, payload });
  };
  window.__QUORVELLA__ = {
    core: { invoke: (cmd, args) => Promise.resolve(answer(cmd, args)) },
    event: { listen },
    window: { label, listen, onFocusChanged: (h) => listen('__focus', h), startDragging() {}, toggleMaximize() {} },
  };
}

// Opens a page of dist/. Options: answers (command -> answer, or
// { __reject: text }), pageObject (bool), label, platform ("MacIntel",
// "Linux x86_64"), unfocused (bool), colorScheme, reducedMotion, clockAt (ms
// since 1970: installs the fake clock, standing at that time), viewport,
// timezone (an IANA name such as "Europe/Berlin"; the machine's own without).
export async function openPage(browser, server, page, options = {}) {
  const context = await browser.newContext({
    timezoneId: options.timezone,
    colorScheme: options.colorScheme || 'dark',
    reducedMotion: options.reducedMotion || 'no-preference',
    viewport: options.viewport || { width: 360, height: 580 },
  });
  const tab = await context.newPage();
  tab.errors = [];
  tab.on('pageerror', (e) => tab.errors.push(String(e)));
  // The fake clock stands still until the test moves it, so a slow machine
  // never lets a timer fire on its own. It is installed a minute early (before
  // the page loads, with no timer to fire) because it runs until paused.
  if (options.clockAt !== undefined) {
    await tab.clock.install({ time: options.clockAt - 60_000 });
    await tab.clock.pauseAt(options.clockAt);
  }
  await tab.addInitScript(pageSetup, {
    answers: options.answers || {},
    pageObject: Boolean(options.pageObject),
    label: options.label || 'popover',
    platform: options.platform || null,
    unfocused: Boolean(options.unfocused),
  });
  await tab.goto(server.url(page));
  return tab;
}

// Every page handed to the returned function is closed after the test that
// opened it: pages left open keep their animations running and slow
// everything else on a busy machine. Answers the page.
export function closedAfterEach() {
  const opened = [];
  afterEach(async () => {
    for (const context of opened.splice(0)) await context.close().catch(() => {});
  });
  return (tab) => {
    opened.push(tab.context());
    return tab;
  };
}

// Sends a page event through the fake page object.
export const emit = (tab, name, payload) =>
  tab.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);

// The commands the page invoked, in order.
export const calls = (tab) => tab.evaluate(() => window.__calls);

// Draws a screenshot; with QUORVELLA_SCREENSHOTS set it is kept there to look
// at (nothing is left in the temporary folder otherwise). Answers the file's
// path, or null when none was kept.
export async function screenshot(tab, name) {
  const dir = process.env.QUORVELLA_SCREENSHOTS;
  if (!dir) {
    await tab.screenshot();
    return null;
  }
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await tab.screenshot({ path: file });
  return file;
}

// Text in every field that reaches a page; if it is ever parsed as markup it
// leaves an element or runs a script the tests can see.
export const MARKUP = `<img src=x onerror="window.__pwned=1"><b class="pwned">"'&`;

// A copy of a fixture with every text field (deeply) set to MARKUP.
export function withMarkup(value) {
  if (typeof value === 'string') return MARKUP;
  if (Array.isArray(value)) return value.map(withMarkup);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, withMarkup(v)]));
  }
  return value;
}

// Whether the first word of the element's text is drawn inside the element's
// visible box (and every clipping box around it up to `within`), so a cut
// title still shows its beginning. Answers { ok, word, box } for messages.
export const startShown = (tab, selector, within = 'body') => tab.evaluate(([sel, top]) => {
  const el = document.querySelector(sel);
  if (!el) return { ok: false, why: `nothing matches ${sel}` };
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let node = walker.nextNode();
  while (node && !node.textContent.trim()) node = walker.nextNode();
  if (!node) return { ok: false, why: 'no text' };
  const text = node.textContent;
  const from = text.search(/\S/);
  const to = text.slice(from).search(/\s|$/) + from;
  const range = document.createRange();
  range.setStart(node, from);
  range.setEnd(node, to);
  const word = range.getBoundingClientRect();
  const clips = [];
  for (let box = el; box; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (box === el || style.overflow !== 'visible' || style.overflowX !== 'visible') clips.push(box.getBoundingClientRect());
    if (box.matches(top)) break;
  }
  clips.push({ left: 0, top: 0, right: innerWidth, bottom: innerHeight });
  const ok = word.width > 0 && clips.every((c) =>
    word.left >= c.left - 1 && word.right <= c.right + 1 && word.top >= c.top - 1 && word.bottom <= c.bottom + 1);
  return { ok, word: text.slice(from, to), at: [word.left, word.top, word.right, word.bottom], clips: clips.map((c) => [c.left, c.top, c.right, c.bottom]) };
}, [selector, within]);

// The mutations of `root`'s subtree while `act` runs (an async function of
// the test), each as { target (selector-ish path), type, name }.
export async function mutationsDuring(tab, root, act) {
  await tab.evaluate((sel) => {
    window.__mutations = [];
    const path = (node) => {
      const el = node.nodeType === 1 ? node : node.parentElement;
      const names = [];
      for (let e = el; e && e !== document.body; e = e.parentElement) {
        names.unshift(e.tagName.toLowerCase() + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).join('.') : ''));
      }
      return names.join(' > ');
    };
    window.__observer = new MutationObserver((list) => {
      for (const m of list) {
        window.__mutations.push({ target: path(m.target), type: m.type, name: m.attributeName || null,
          row: (m.target.nodeType === 1 ? m.target : m.target.parentElement)?.closest('li')?.__key ?? null });
      }
    });
    window.__observer.observe(document.querySelector(sel), { subtree: true, childList: true, attributes: true, characterData: true });
  }, root);
  await act();
  return tab.evaluate(() => {
    window.__observer.takeRecords().forEach(() => {});
    window.__observer.disconnect();
    return window.__mutations;
  });
}

// The colour of the element's text and of the first opaque background behind
// it (the body's when none is), with its text: { fg, bg, text } for contrast().
export const textColours = (tab, selector) => tab.evaluate((sel) => {
  const el = document.querySelector(sel);
  let bg = el;
  while (bg && getComputedStyle(bg).backgroundColor.match(/[\d.]+/g)?.[3] !== undefined) bg = bg.parentElement;
  return { fg: getComputedStyle(el).color, bg: getComputedStyle(bg || document.body).backgroundColor, text: el.textContent };
}, selector);

// WCAG contrast of two colours given as "rgb(…)"/"rgba(…)" texts, the first
// laid over the second (which must be opaque).
export function contrast(fg, bg) {
  const parse = (c) => c.match(/[\d.]+/g).map(Number);
  const [br, bgG, bb] = parse(bg);
  const [fr, fgG, fb, fa = 1] = parse(fg);
  const mix = [fr * fa + br * (1 - fa), fgG * fa + bgG * (1 - fa), fb * fa + bb * (1 - fa)];
  const lum = (rgb) => {
    const [r, g, b] = rgb.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [lum(mix), lum([br, bgG, bb])].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}
