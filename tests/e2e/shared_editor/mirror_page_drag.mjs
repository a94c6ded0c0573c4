// Drives the mirror page of a shared editor's session in headless Chromium (playwright-core) as a
// person would: connect, start capture, enable input (which takes control) and drag a knob up with
// the mouse. One line each: "frame <width> <height>" once the editor is drawn, "dragged" once the
// mouse is up again, "error <text>" on a failure; it waits for "quit" on standard input to close.
//   node mirror_page_drag.mjs <chromium> <page url> <x> <y> <rise>
// x and y are the knob's centre and rise how far to drag it up, as fractions of the editor.
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [executablePath, url, xText, yText, riseText] = process.argv.slice(2);
const [x, y, rise] = [Number(xText), Number(yText), Number(riseText)];
const say = (line) => process.stdout.write(`${line}\n`);
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const quit = new Promise((resolve) => {
  createInterface({ input: process.stdin }).on('line', (line) => { if (line === 'quit') resolve(); });
  process.stdin.on('end', resolve);
});

const browser = await chromium.launch({ executablePath, headless: true, args, timeout: 30000 });
try {
  // Tall enough that focusing the editor's canvas never scrolls it under the mouse.
  const page = await browser.newPage({ viewport: { width: 1600, height: 1400 } });
  page.on('pageerror', (error) => say(`error page: ${error.message}`));
  await page.goto(url, { timeout: 15000 });
  await page.click('#connect');
  await page.waitForFunction(() => document.getElementById('title').textContent !== 'Native mirror', null,
    { timeout: 20000 });
  await page.click('#capture');
  // Drawn: the canvas has the editor's size and its first pixels.
  await page.waitForFunction(() => {
    const canvas = document.getElementById('editor');
    return canvas.width > 1 && canvas.getContext('2d').getImageData(1, 1, 1, 1).data[3] !== 0;
  }, null, { timeout: 30000 });
  const size = await page.evaluate(() => {
    const canvas = document.getElementById('editor');
    return { width: canvas.width, height: canvas.height };
  });
  say(`frame ${size.width} ${size.height}`);
  await page.waitForFunction(() => !document.getElementById('input').disabled, null, { timeout: 20000 });
  await page.click('#input');
  await page.waitForFunction(() => document.getElementById('input-status').textContent === 'Input enabled', null,
    { timeout: 20000 });
  // Where a fraction of the editor lies on the screen, as the page maps it back.
  const at = await page.evaluate(([fx, fy, up]) => {
    const canvas = document.getElementById('editor');
    const box = canvas.getBoundingClientRect();
    const style = getComputedStyle(canvas);
    const left = box.left + parseFloat(style.borderLeftWidth);
    const top = box.top + parseFloat(style.borderTopWidth);
    const across = (f) => left + (f * (canvas.width - 1) * canvas.clientWidth) / canvas.width + 0.5;
    const down = (f) => top + (f * (canvas.height - 1) * canvas.clientHeight) / canvas.height + 0.5;
    return { x: across(fx), y: down(fy), top: down(fy - up) };
  }, [x, y, rise]);
  const knob = () => page.evaluate(([fx, fy]) => {
    const canvas = document.getElementById('editor');
    const half = Math.max(4, Math.round(canvas.height / 10));
    const cx = Math.round(fx * (canvas.width - 1));
    const cy = Math.round(fy * (canvas.height - 1));
    return Array.from(canvas.getContext('2d').getImageData(cx - half, cy - half, 2 * half, 2 * half).data).join(',');
  }, [x, y]);
  const before = await knob();
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  for (let step = 1; step <= 4; step += 1) {
    // Spaced out, as a hand's drag is: each move gets a frame of its own at the editor.
    await page.waitForTimeout(60);
    await page.mouse.move(at.x, at.y + ((at.top - at.y) * step) / 4);
  }
  await page.waitForTimeout(60);
  await page.mouse.up();
  await page.waitForTimeout(500);
  say(`status ${await page.textContent('#status')} | ${await page.textContent('#input-status')} | knob ${(await knob()) === before ? 'unchanged' : 'changed'}`);
  say('dragged');
  await quit;
} catch (error) {
  say(`error ${error.message.split('\n')[0]}`);
  for (const shown of browser.contexts().flatMap((context) => context.pages())) {
    say(`error status ${await shown.textContent('#status').catch(() => '?')}`);
    say(`error input-status ${await shown.textContent('#input-status').catch(() => '?')}`);
  }
} finally {
  await browser.close();
}
process.exit(0);
