// Opens a page in headless Chromium and prints the verdict the page leaves in window.verdict.
//   node browser_page.mjs <chromium executable> <url>
import { chromium } from 'playwright-core';

const [executablePath, url] = process.argv.slice(2);
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const browser = await chromium.launch({ executablePath, headless: true, args, timeout: 30000 });
try {
  const page = await browser.newPage();
  page.on('console', (message) => console.error(`page: ${message.text()}`));
  await page.goto(url, { timeout: 15000 });
  const verdict = await page.waitForFunction(() => window.verdict, null, { timeout: 15000 });
  console.log(`VERDICT ${await verdict.jsonValue()}`);
} finally {
  await browser.close();
}
