// Opens the same page from two origins in headless Chromium, each page connecting to the daemon's
// endpoint, and prints what each connection saw:
//   node origin_page.mjs <chromium executable> <daemon port>
// Lines: "PAGE <host> open <bytes of the first message>" or "PAGE <host> refused".
import http from 'node:http';
import { chromium } from 'playwright-core';

const [executablePath, daemonPort] = process.argv.slice(2);
const page = `<!doctype html><script>
const socket = new WebSocket('ws://127.0.0.1:${daemonPort}/');
socket.binaryType = 'arraybuffer';
socket.onmessage = (event) => { window.verdict = 'open ' + event.data.byteLength; socket.close(1000); };
socket.onerror = () => { window.verdict = window.verdict || 'refused'; };
socket.onclose = () => { window.verdict = window.verdict || 'refused'; };
</script>`;

function serve(host) {
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end(page);
    });
    server.listen(0, host, () => resolve(server));
  });
}

const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const servers = [await serve('127.0.0.1'), await serve('127.0.0.2')];
const browser = await chromium.launch({ executablePath, headless: true, args, timeout: 30000 });
try {
  for (const [host, server] of [['localhost', servers[0]], ['127.0.0.2', servers[1]]]) {
    const tab = await browser.newPage();
    await tab.goto(`http://${host}:${server.address().port}/`, { timeout: 15000 });
    const verdict = await tab.waitForFunction(() => window.verdict, null, { timeout: 15000 });
    console.log(`PAGE ${host} ${await verdict.jsonValue()}`);
    await tab.close();
  }
} finally {
  await browser.close();
  for (const server of servers) server.close();
}
