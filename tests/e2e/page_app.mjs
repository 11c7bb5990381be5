// The real binary under the offscreen platform with its pages open to the
// remote-debugging port, for tests that drive its local pages.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import CDP from 'chrome-remote-interface';
import { BIN, freePort, makeTempDir, pageLoaded, pause, tracked } from './app_kit.mjs';

export class PageApp {
  // Starts the program with fresh data, watch, home and runtime folders.
  static async start(prefix) {
    assert.ok(BIN, 'QUORVELLA_BIN names the program');
    const self = new PageApp();
    self.work = makeTempDir(prefix);
    for (const dir of ['data', 'watch', 'home', 'run']) {
      fs.mkdirSync(path.join(self.work, dir), { mode: 0o700 });
    }
    self.port = await freePort();
    const env = {
      ...process.env,
      QT_QPA_PLATFORM: 'offscreen',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${self.port}`,
      QUORVELLA_DATA_DIR: path.join(self.work, 'data'),
      QUORVELLA_WATCH_DIR: path.join(self.work, 'watch'),
      QUORVELLA_API: 'http://127.0.0.1:9',
      HOME: path.join(self.work, 'home'),
      XDG_RUNTIME_DIR: path.join(self.work, 'run'),
    };
    // WebEngine refuses its sandbox as root.
    if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    self.output = '';
    self.process = tracked(spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
    self.process.stdout.on('data', (d) => { self.output += d; });
    self.process.stderr.on('data', (d) => { self.output += d; });
    return self;
  }

  async stop() {
    const app = this.process;
    if (app && app.exitCode === null) {
      const ended = new Promise((resolve) => app.once('exit', resolve));
      app.kill('SIGTERM');
      await Promise.race([ended, pause(10000)]);
      if (app.exitCode === null && app.signalCode === null) {
        app.kill('SIGKILL');
        await ended;  // it writes to its folders until it has ended
      }
    }
    fs.rmSync(this.work, { recursive: true, force: true });
  }

  // The program's local pages, once every one of `pages` ("index.html", ...) is listed.
  async pageTargets(pages) {
    for (let i = 0; i < 600; i++) {
      if (this.process.exitCode !== null) throw new Error(`the program ended:\n${this.output}`);
      try {
        const targets = await CDP.List({ host: '127.0.0.1', port: this.port });
        const local = targets.filter((t) => t.type === 'page' && t.url.startsWith('qvpage://app/'));
        if (pages.every((name) => local.some((t) => t.url.endsWith(`/${name}`)))) return local;
      } catch (_) {
        // not listening yet
      }
      await pause(100);
    }
    throw new Error(`the pages never appeared:\n${this.output}`);
  }

  // Runs `work(evaluate, client)` against one page once it has loaded;
  // `evaluate` answers the value of an expression, awaiting promises.
  async withPage(target, work) {
    const client = await CDP({ host: '127.0.0.1', port: this.port, target: target.id });
    try {
      await pageLoaded(client, target.url);
      const evaluate = async (expression) => {
        const { result, exceptionDetails } = await client.Runtime.evaluate({
          expression, awaitPromise: true, returnByValue: true,
        });
        if (exceptionDetails) throw new Error(exceptionDetails.text + ' ' + JSON.stringify(result));
        return result.value;
      };
      return await work(evaluate, client);
    } finally {
      await client.close();
    }
  }
}
