// The reference client on the same file: tus-js-client from a file stream,
// with the chunk size given. Prints {"seconds", "bytes", "url", "peak_rss_kib"}.
import { createReadStream, statSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('./package.json', import.meta.url));
const tus = require('tus-js-client');

const [endpoint, path, chunkText] = process.argv.slice(2);
if (!endpoint || !path || !chunkText) {
  console.error('usage: tus_js_upload.mjs ENDPOINT FILE CHUNK_BYTES');
  process.exit(2);
}
const bytes = statSync(path).size;
const started = process.hrtime.bigint();
const upload = new tus.Upload(createReadStream(path), {
  endpoint,
  chunkSize: Number(chunkText),
  uploadSize: bytes,
  retryDelays: null,
  metadata: { bucketName: 'bench', objectName: 'bench-js.mp4', contentType: 'video/mp4' },
  onError(error) {
    console.error(`tus_js_upload: ${error}`);
    process.exit(1);
  },
  onSuccess() {
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    const peak = process.resourceUsage().maxRSS;
    console.log(JSON.stringify({ seconds, bytes, url: upload.url, peak_rss_kib: peak }));
  },
});
upload.start();
