// Every page declares a Content Security Policy that runs only our own
// scripts (and About's one inline script, by its hash), with no plugins and
// no outside connections.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { DIST, serveDist, launchBrowser, openPage } from './kit.mjs';
import * as fx from './fixtures.mjs';

const pages = fs.readdirSync(DIST).filter((name) => name.endsWith('.html'));

function policyOf(html) {
  const meta = html.match(/<meta http-equiv="Content-Security-Policy" content="([^"]*)">/);
  assert.ok(meta, 'no policy element');
  const directives = Object.fromEntries(
    meta[1].split(';').map((d) => d.trim().split(/\s+/)).filter((d) => d[0]).map(([k, ...v]) => [k, v]),
  );
  return { directives, at: meta.index };
}

test('each page declares the policy before anything it loads', () => {
  assert.deepEqual(pages.sort(), ['about.html', 'index.html', 'main.html', 'welcome.html']);
  for (const page of pages) {
    const html = fs.readFileSync(path.join(DIST, page), 'utf8');
    const { directives, at } = policyOf(html);
    const firstLoad = html.search(/<(script|link|style)\b/);
    assert.ok(at < firstLoad, `${page}: the policy comes too late`);
    assert.deepEqual(directives['default-src'], ["'none'"], page);
    assert.deepEqual(directives['connect-src'], ["'none'"], page);
    assert.deepEqual(directives['object-src'], ["'none'"], page);
    assert.deepEqual(directives['frame-src'], ["'none'"], page);
    assert.deepEqual(directives['base-uri'], ["'none'"], page);
    assert.deepEqual(directives['font-src'], ["'self'"], page);
    const scripts = directives['script-src'];
    assert.equal(scripts[0], "'self'", page);
    const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    const hashes = inline.map((s) => `'sha256-${crypto.createHash('sha256').update(s).digest('base64')}'`);
    assert.deepEqual(scripts.slice(1), hashes, `${page}: script-src must list exactly its inline scripts`);
    assert.equal(inline.length > 0, page === 'about.html', page);
    // The shared script: every page but About loads it.
    assert.equal(html.includes('<script src="icons.js"></script>'), page !== 'about.html', page);
    assert.ok(html.includes('<link rel="stylesheet" href="style.css">'), page);
  }
});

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

test('an injected script does not run, the page\'s own inline script does', async () => {
  const about = await openPage(browser, server, 'about.html', {
    pageObject: true, label: 'about', answers: { snapshot: fx.snapshot() },
  });
  await about.waitForFunction(() => document.getElementById('ver').textContent !== 'Version');
  assert.equal(await about.evaluate(() => document.getElementById('ver').textContent), 'Version 0.12.2');

  for (const page of pages) {
    const tab = await openPage(browser, server, page);
    const outcome = await tab.evaluate(async () => {
      const blocked = [];
      document.addEventListener('securitypolicyviolation', (e) => blocked.push(e.effectiveDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.body.append(s);
      const loaded = await fetch('/style.css').then(() => 'fetched', () => 'refused');
      const embed = document.createElement('embed');
      embed.src = '/style.css';
      document.body.append(embed);
      // Violation reports arrive on later turns; wait for all three (bounded).
      const wanted = ['connect-src', 'object-src'];
      for (let i = 0; i < 250; i++) {
        const scripts = blocked.includes('script-src-elem') || blocked.includes('script-src');
        if (scripts && wanted.every((d) => blocked.includes(d))) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      return { ran: window.__ran === true, loaded, blocked };
    });
    assert.equal(outcome.ran, false, page);
    assert.equal(outcome.loaded, 'refused', page);
    assert.ok(outcome.blocked.includes('script-src-elem') || outcome.blocked.includes('script-src'), page);
    assert.ok(outcome.blocked.includes('connect-src'), page);
    assert.ok(outcome.blocked.includes('object-src'), page);
  }
});
