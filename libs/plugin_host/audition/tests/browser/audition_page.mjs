// Drives the audition page in headless Chromium as the owner and then as a guest, against the real
// server, and prints one line per step the test checks:
//   node audition_page.mjs <chromium executable> <owner page URL> <guest page URL>
// After "GUEST CLOSED" it waits for the test program's line on standard input, sent once the server
// has seen the closing guest tab stop listening.
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [executablePath, ownerUrl, guestUrl] = process.argv.slice(2);
const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--autoplay-policy=no-user-gesture-required'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const answers = createInterface({ input: process.stdin });
const nextAnswer = () => new Promise((resolve) => {
  answers.once('line', resolve);
  answers.once('close', () => resolve(null));
});
let said = 'nothing';
const say = (line) => {
  said = line.split(' ')[0];
  console.log(line);
};
const violations = [];
const watch = (tab) => {
  tab.on('console', (message) => {
    if (/Content Security Policy|Refused to (execute|load|apply)/i.test(message.text())) violations.push(message.text());
  });
  tab.on('dialog', (dialog) => dialog.accept());
};
const text = (tab, selector) => tab.locator(selector).innerText();
const waitText = (tab, selector, wanted, timeout = 20000) =>
  tab.waitForFunction(([s, w]) => document.querySelector(s)?.textContent.includes(w), [selector, wanted], { timeout });
// Records every text the detail line is given. The page's own notes ("Draft and phrase saved.") stand
// only until the next status reply brings the controller's detail, and under load that reply can land
// before the next frame a plain wait looks in; a mutation observer sees each text as it is set.
const watchDetail = (tab) => tab.evaluate(() => {
  window.detailsShown = [];
  new MutationObserver((records) => {
    for (const record of records) for (const node of record.addedNodes) window.detailsShown.push(node.textContent);
  }).observe(document.getElementById('detail'), { childList: true });
});
// Runs the step, then waits until the detail line has shown the wanted text since the step began;
// gives that text.
async function detailAfter(tab, step, wanted) {
  await tab.evaluate(() => { window.detailsShown.length = 0; });
  await step();
  const shown = await tab.waitForFunction((w) => window.detailsShown.find((t) => t.includes(w)), wanted, { timeout: 20000 });
  return shown.jsonValue();
}

const browser = await chromium.launch({ executablePath, headless: true, args, timeout: 30000 });
// The mean colour of a region of a screenshot, decoded in a blank page of its own (the audition
// page's policy rightly refuses data: URLs).
let scratch = null;
async function regionColour(tab, rect) {
  scratch = scratch || await browser.newPage();
  const png = (await tab.screenshot()).toString('base64');
  return scratch.evaluate(async ({ png, rect }) => {
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    const data = context.getImageData(rect.x, rect.y, rect.width, rect.height).data;
    const sum = [0, 0, 0];
    for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; c += 1) sum[c] += data[i + c];
    return sum.map((total) => Math.round(total / (data.length / 4)));
  }, { png, rect });
}
const near = (colour, wanted) => colour.every((value, c) => Math.abs(value - wanted[c]) <= 6);
async function regions(tab) {
  const background = await regionColour(tab, { x: 2, y: 2, width: 12, height: 12 });
  const box = await tab.locator('#listen').boundingBox();
  // Inside the button's border and padding, clear of its label.
  const button = await regionColour(tab, { x: Math.round(box.x) + 3, y: Math.round(box.y) + 3, width: 4, height: 3 });
  return near(background, [0x15, 0x17, 0x1b]) && near(button, [0x24, 0x28, 0x30])
    ? 'ok' : 'background ' + background + ' button ' + button;
}
let owner = null;
try {
  owner = await browser.newPage();
  watch(owner);
  await owner.goto(ownerUrl, { timeout: 15000 });
  await waitText(owner, '#identity', 'ready');
  await watchDetail(owner);
  say('IDENTITY ' + await text(owner, '#identity'));
  say('OWNER REGIONS ' + await regions(owner));

  await owner.click('#capture-on');
  await waitText(owner, '#playback', 'Capturing MIDI');
  await owner.waitForTimeout(1500);  // the test program plays notes into the DAW's blocks meanwhile
  await owner.click('#capture-keep');
  await owner.waitForFunction(() => !/ 0 phrase events/.test(document.querySelector('#playback').textContent),
                              null, { timeout: 20000 });
  await owner.click('[data-mode="loop"]');
  await owner.waitForSelector('[data-mode="loop"][aria-pressed="true"]', { timeout: 20000 });
  await owner.click('#listen');
  await waitText(owner, '#listen', 'Mute private listening');
  say('LISTENING ' + await text(owner, '#playback'));

  await owner.fill('#draft-name', 'Browser draft');
  await detailAfter(owner, () => owner.click('#save'), 'Draft and phrase saved.');
  say('SAVED');
  await owner.waitForFunction(() => [...document.querySelectorAll('#drafts option')].some((o) => o.textContent === 'Browser draft'),
                              null, { timeout: 20000 });
  await owner.selectOption('#drafts', { label: 'Browser draft' });
  await detailAfter(owner, () => owner.click('#load'), 'Saved draft loaded into the private audition. Live sound unchanged.');
  say('LOADED');
  // The page's own "Awaiting host review" note may land after the host's answer: the answer, as shown.
  say('ANSWERED ' + await detailAfter(owner, () => owner.click('#propose'), 'Host applied the audition sound. Your draft is retained.'));

  // The listening button again: loading and proposing kept the owner listening.
  if (!(await text(owner, '#listen')).includes('Mute')) {
    await owner.click('#listen');
    await waitText(owner, '#listen', 'Mute private listening');
  }

  const guest = await browser.newPage();
  watch(guest);
  await guest.goto(guestUrl, { timeout: 15000 });
  await waitText(guest, '#identity', 'Guest private session');
  const hidden = await guest.evaluate(() => [...document.querySelectorAll('[data-owner]')].every((e) => e.hidden));
  say('GUEST OWNER-PARTS-HIDDEN ' + hidden);
  say('GUEST REGIONS ' + await regions(guest));
  await guest.click('#listen');
  await waitText(guest, '#listen', 'Mute private listening');
  // The closing tab's stop goes out as a request that outlives the page; under load it can take more
  // than a second to reach the server, and closing the browser first would cancel it.
  const stopped = nextAnswer();
  await guest.close({ runBeforeUnload: true });
  say('GUEST CLOSED');
  await stopped;
  const status = await owner.evaluate(async () => {
    const reply = await fetch('/status', { headers: { Authorization: 'Bearer ' + location.hash.slice(1) } });
    return reply.json();
  });
  say('OWNER LISTENING ' + status.listening + ' ' + (await text(owner, '#listen')));
  say('CSP ' + violations.length + (violations.length ? ' ' + violations[0] : ''));
} catch (error) {
  // What the owner's page showed when the step failed: its error line, its status detail and the
  // details it showed since the step began.
  const shown = owner ? await owner.evaluate(() => ['error', 'detail'].map((id) => id + ': ' +
    (document.getElementById(id)?.textContent ?? '')).concat(window.detailsShown ? ['shown: ' + JSON.stringify(window.detailsShown)] : []))
    .catch(() => []) : [];
  say('ERROR after ' + said + ': ' + error.message.split('\n')[0] + (shown.length ? ' | ' + shown.join(' | ') : ''));
  process.exitCode = 1;
} finally {
  answers.close();
  await browser.close();
}
