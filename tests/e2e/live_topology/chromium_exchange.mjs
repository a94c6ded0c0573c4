// Runs the browser exchange of browser_peer.mjs from a page in headless Chromium against the daemon,
// and prints the page's lines as it reports them (the same lines as browser_client.mjs, then DONE,
// or FAILED with the reason):
//   node chromium_exchange.mjs <chromium executable> <daemon port> [normalized value [parameter id]]
// The page, the module, protobufjs's browser build and the .proto are served on 127.0.0.1 only and
// opened as http://localhost, an origin the daemon accepts; the page reaches nothing else.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { protoPath } from './peer.mjs';

const [executablePath, daemonPort, value, parameterId] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

const page = `<!doctype html>
<meta charset="utf-8">
<title>live-topology exchange</title>
<script src="/protobuf.min.js"></script>
<script type="module">
import { browserExchange, kFakeSynthCutoff, kSubprotocol, makeCodec, pageSocket } from '/browser_peer.mjs';
const query = new URLSearchParams(location.search);
const report = (line) => window.reportLine(String(line));
try {
  const proto = await (await fetch('/live_topology.proto')).text();
  const codec = makeCodec(protobuf.parse(proto, { keepCase: true }).root);
  const socket = pageSocket(new WebSocket('ws://127.0.0.1:' + query.get('port') + '/', [kSubprotocol]));
  const value = query.has('value') ? Number(query.get('value')) : null;
  await browserExchange(codec, socket, { value, parameterId: query.get('parameter') ?? kFakeSynthCutoff, report });
  socket.close(1000, 'done');
  report('DONE');
} catch (error) {
  report('FAILED ' + error.message);
}
</script>`;

// Exactly these files, nothing else.
const files = {
  '/': { type: 'text/html', body: () => page },
  '/browser_peer.mjs': { type: 'text/javascript', body: () => readFileSync(path.join(here, 'browser_peer.mjs')) },
  '/protobuf.min.js': {
    type: 'text/javascript', body: () => readFileSync(require.resolve('protobufjs/dist/protobuf.min.js')),
  },
  '/live_topology.proto': { type: 'text/plain', body: () => readFileSync(protoPath) },
};
const server = http.createServer((request, response) => {
  const file = files[new URL(request.url, 'http://localhost').pathname];
  if (!file) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'Content-Type': file.type, 'Cache-Control': 'no-store' });
  response.end(file.body());
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath, headless: true, args, timeout: 30000 });
let verdict = 'FAILED the page did not finish';
try {
  const tab = await browser.newPage();
  let finish;
  const finished = new Promise((resolve) => { finish = resolve; });
  await tab.exposeFunction('reportLine', (line) => {
    console.log(line);
    if (line === 'DONE' || line.startsWith('FAILED')) finish(line);
  });
  tab.on('pageerror', (error) => {
    console.log(`FAILED ${error.message}`);
    finish(`FAILED ${error.message}`);
  });
  const query = new URLSearchParams({ port: daemonPort });
  if (value !== undefined) query.set('value', value);
  if (parameterId !== undefined) query.set('parameter', parameterId);
  await tab.goto(`http://localhost:${server.address().port}/?${query}`, { timeout: 15000 });
  verdict = await Promise.race([finished, new Promise((resolve) => {
    setTimeout(() => resolve('FAILED the page did not finish within 20 s'), 20000);
  })]);
  if (verdict.startsWith('FAILED the page')) console.log(verdict);  // the page's own lines are out already
} finally {
  await browser.close();
  server.close();
}
process.exit(verdict === 'DONE' ? 0 : 1);
