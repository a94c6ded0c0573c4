// Drives the mirror's pages in headless Chromium (playwright-core) as a person would, and prints
// what the page showed, one line each; it waits for "quit" on standard input before it closes.
//   node mirror_browser.mjs <chromium> mirror <url>   connect, start capture, read the canvas, enable
//                                                       input and click the editor's middle
//   node mirror_browser.mjs <chromium> listen <url>   listen, and report the samples the page decoded
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [executablePath, mode, url] = process.argv.slice(2);
const say = (line) => process.stdout.write(`${line}\n`);
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const quit = new Promise((resolve) => {
  createInterface({ input: process.stdin }).on('line', (line) => { if (line === 'quit') resolve(); });
  process.stdin.on('end', resolve);
});

const browser = await chromium.launch({ executablePath, headless: true, args, timeout: 30000 });
try {
  const page = await browser.newPage();
  page.on('console', (message) => console.error(`page: ${message.text()}`));
  page.on('pageerror', (error) => say(`pageerror ${error.message}`));
  if (process.env.MIRROR_BROWSER_TRACE) {
    page.on('websocket', (ws) => {
      ws.on('framesent', (f) => console.error(`sent ${String(f.payload).slice(0, 80)}`));
      ws.on('framereceived', (f) => console.error(`got ${typeof f.payload === 'string' ? f.payload.slice(0, 80) : `binary ${f.payload.length}`}`));
      ws.on('close', () => console.error('ws closed'));
    });
  }
  const statusIs = (text) => page.waitForFunction((t) => document.getElementById('status').textContent === t, text,
    { timeout: 20000 });
  if (mode === 'mirror') {
    await page.goto(url, { timeout: 15000 });
    say(`address ${page.url()}`);
    await page.click('#connect');
    // The hello's own status gives way to the server's first status at once: wait for its heading.
    await page.waitForFunction(() => document.getElementById('title').textContent !== 'Native mirror', null,
      { timeout: 20000 });
    say(`title ${await page.textContent('#title')}`);
    await page.click('#capture');
    await statusIs('Live native editor');
    // The server's status can come just before the frame itself: wait for the frame to be drawn.
    await page.waitForFunction(() => {
      const canvas = document.getElementById('editor');
      return canvas.getContext('2d').getImageData(3, 2, 1, 1).data[3] !== 0;
    }, null, { timeout: 20000 });
    const frame = await page.evaluate(() => {
      const canvas = document.getElementById('editor');
      const pixel = canvas.getContext('2d').getImageData(3, 2, 1, 1).data;
      return `${canvas.width} ${canvas.height} ${Array.from(pixel).join(',')}`;
    });
    say(`frame ${frame}`);
    await page.click('#input');
    await page.waitForFunction(() => document.getElementById('input-status').textContent === 'Input enabled');
    const box = await page.locator('#editor').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    say('clicked');
  } else {
    // Keep a copy of every buffer the page schedules, before the page's own script runs.
    await page.addInitScript(() => {
      window.decoded = [];
      const start = AudioBufferSourceNode.prototype.start;
      AudioBufferSourceNode.prototype.start = function (...rest) {
        if (this.buffer) window.decoded.push(Array.from(this.buffer.getChannelData(0)));
        return start.apply(this, rest);
      };
    });
    await page.goto(url, { timeout: 15000 });
    await page.click('#listen');
    await statusIs('Listening to selected track');
    await page.waitForFunction(() => window.decoded.reduce((n, b) => n + b.length, 0) >= 9600, null,
      { timeout: 20000 });
    const left = await page.evaluate(() => window.decoded.flat());
    const peak = left.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
    say(`decoded ${left.length} ${peak.toFixed(4)}`);
  }
  await quit;
} catch (error) {
  say(`error ${error.message.split('\n')[0]}`);
  for (const page of browser.contexts().flatMap((c) => c.pages())) {
    say(`status ${await page.textContent('#status').catch(() => '?')}`);
    say(`input-status ${await page.textContent('#input-status').catch(() => '?')}`);
  }
} finally {
  await browser.close();
}
process.exit(0);
