// A real TUS 1.0.0 server for the upload tests and the benchmark: files land
// in --dir, each request's method, path and raw headers (in wire order) are
// appended as one JSON line to --log when given. Listens on 127.0.0.1 at an
// ephemeral port (or --port) and prints {"port": N} as its first line.
import { appendFileSync, fstatSync, mkdirSync } from 'node:fs';
import http from 'node:http';
import { parseArgs } from 'node:util';

import { FileStore } from '@tus/file-store';
import { Server } from '@tus/server';

const { values } = parseArgs({
  options: {
    dir: { type: 'string' },
    log: { type: 'string' },
    port: { type: 'string', default: '0' },
    path: { type: 'string', default: '/files' },
  },
});
if (!values.dir) {
  console.error('usage: tus_server.mjs --dir FOLDER [--log FILE] [--port N] [--path /files]');
  process.exit(2);
}
mkdirSync(values.dir, { recursive: true });

const tus = new Server({
  path: values.path,
  datastore: new FileStore({ directory: values.dir }),
});

const server = http.createServer((req, res) => {
  if (values.log) {
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    }
    appendFileSync(values.log, JSON.stringify({ method: req.method, url: req.url, headers }) + '\n');
  }
  tus.handle(req, res);
});
server.keepAliveTimeout = 60_000;
server.listen(Number(values.port), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
// Given a pipe as its input, ends with it, so a test that dies leaves no
// server behind.
if (fstatSync(0).isFIFO()) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
process.on('SIGTERM', () => process.exit(0));
