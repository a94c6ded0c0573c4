// Serves the live-topology page on loopback and, unless only serving, opens it in headless
// Chromium through playwright-core and lets a test drive it one command a line on standard input:
//   open <daemon port>                      ok                     loads the page, which connects
//   command <instance> <parameter> <value> [expected revision]
//                                           ok | error <text>      the page moves a parameter ("error read
//                                                                  only" for one the plugin keeps to itself,
//                                                                  "error not listed" for one the daemon
//                                                                  does not list)
//   value <instance> <parameter>            ok <value> <revision> | ok none
//   view                                    ok <the page's view as JSON>
//   row <instance> <parameter>              ok <what the page shows for it, as JSON> | ok none
//   status                                  ok <connecting|connected|offline> <the status line>
//   under <instance>                        ok <the instance whose block holds its block> | ok none
//   order                                   ok <JSON>              the instances' blocks as drawn, top to
//                                                                  bottom: [[instance, [row names]], ...]
//   mute <kind>…                            ok                     no more "page <kind> …" lines
//   drive <rate> <instance> <parameter>     ok                     the page moves parameters at a rate
//                                                                  (see drive in index.html)
//   settlement                              ok <JSON>              what became of the page's commands
//   stop                                    ok <JSON>              ends the drive; the settlement
//   quit                                    (the end of standard input does the same)
// Every line the page reports comes as "page <line>". The first line is "serving <url of the page>".
// The page runs on the shared browser-side peer of the live-topology tests and the message set's
// one .proto, which are served beside it.
//   node road_browser.mjs <chromium executable>
//   node road_browser.mjs --serve <daemon port> [http port]   (no browser)
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { protoPath } from '../../live_topology/peer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const say = (line) => process.stdout.write(`${line}\n`);

const serveOnly = process.argv[2] === '--serve';
const executablePath = serveOnly ? null : process.argv[2];
const files = {
  '/': [path.join(here, 'index.html'), 'text/html; charset=utf-8'],
  '/live_page.js': [path.join(here, 'live_page.js'), 'text/javascript'],
  '/browser_peer.mjs': [path.join(here, '..', '..', 'live_topology', 'browser_peer.mjs'), 'text/javascript'],
  '/protobuf.min.js': [require.resolve('protobufjs/dist/protobuf.min.js'), 'text/javascript'],
  '/live_topology.proto': [protoPath, 'text/plain; charset=utf-8'],
};

const server = http.createServer(async (request, response) => {
  const file = files[new URL(request.url, 'http://127.0.0.1').pathname];
  if (!file) {
    response.writeHead(404).end();
    return;
  }
  try {
    const body = await readFile(file[0]);
    response.writeHead(200, { 'Content-Type': file[1], 'Cache-Control': 'no-store' }).end(body);
  } catch {
    response.writeHead(500).end();
  }
});
const httpPort = serveOnly ? Number(process.argv[4] ?? 0) : 0;
await new Promise((resolve) => server.listen(httpPort, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}/`;

if (serveOnly) {
  say(`serving ${base}?daemon=${process.argv[3]}`);
} else {
  const { chromium } = await import('playwright-core');
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath, headless: true, args, timeout: 90000 });
  const tab = await browser.newPage();
  tab.on('pageerror', (error) => say(`page ERROR 0 ${String(error).replaceAll('\n', ' ')}`));
  await tab.exposeFunction('reportLine', (line) => say(`page ${line}`));
  say(`serving ${base}`);

  const handle = async (line) => {
    const words = line.trim().split(/\s+/);
    switch (words[0]) {
      case 'open':
        await tab.goto(`${base}?daemon=${words[1]}`, { timeout: 15000 });
        return 'ok';
      case 'command': {
        const sent = await tab.evaluate(([instance, parameter, value, revision]) =>
          window.road.command(instance, parameter, value, revision ?? undefined),
        [words[1], words[2], Number(words[3]), words[4] === undefined ? null : Number(words[4])]);
        return { sent: 'ok', offline: 'error not connected' }[sent] ?? `error ${sent}`;
      }
      case 'value': {
        const entry = await tab.evaluate(([instance, parameter]) => window.road.value(instance, parameter) ?? null,
          [words[1], words[2]]);
        return entry ? `ok ${entry.value} ${entry.revision}` : 'ok none';
      }
      case 'view':
        return `ok ${JSON.stringify(await tab.evaluate(() => window.road.view()))}`;
      case 'row':
      case 'named': {
        // What a user sees: the drawn row's texts and which control it has; "named <instance> <name>"
        // finds the row by the parameter's name as drawn.
        const key = words[0] === 'row' ? `${words[1]}/${words[2]}`
          : { instance: words[1], name: line.trim().split(/\s+/).slice(2).join(' ') };
        const shown = await tab.evaluate((key) => {
          const row = typeof key === 'string' ? document.getElementById(key)
            : [...(document.getElementById(`instance-${key.instance}`)?.querySelectorAll('tr') ?? [])]
              .find((candidate) => candidate.querySelector('.name').textContent === key.name);
          if (!row) return null;
          const control = row.querySelector('.control');
          return {
            key: row.id, group: row.querySelector('.group').textContent, name: row.querySelector('.name').textContent,
            value: row.querySelector('.value').textContent, refusal: row.querySelector('.refusal').textContent,
            control: control ? control.dataset.control : 'none',
          };
        }, key);
        return shown ? `ok ${JSON.stringify(shown)}` : 'ok none';
      }
      case 'under': {
        const holder = await tab.evaluate((id) => {
          const block = document.getElementById(`instance-${id}`);
          const outer = block?.parentElement?.closest('.instance');
          return outer ? outer.id.replace('instance-', '') : null;
        }, words[1]);
        return `ok ${holder ?? 'none'}`;
      }
      case 'order': {
        const order = await tab.evaluate(() => [...document.querySelectorAll('.instance')].map((block) => [
          block.id.replace('instance-', ''),
          [...block.querySelector(':scope > table').querySelectorAll('tr')].map((row) => row.querySelector('.name').textContent),
        ]));
        return `ok ${JSON.stringify(order)}`;
      }
      case 'status': {
        const status = await tab.evaluate(() => {
          const line = document.getElementById('status');
          return `${line.dataset.state} ${line.textContent}`;
        });
        return `ok ${status}`;
      }
      case 'mute':
        await tab.evaluate((kinds) => window.muteLines(kinds), words.slice(1));
        return 'ok';
      case 'drive':
        await tab.evaluate(([rate, instance, parameter]) => window.drive(rate, instance, parameter),
          [Number(words[1]), words[2], words[3]]);
        return 'ok';
      case 'settlement':
        return `ok ${JSON.stringify(await tab.evaluate(() => window.settlement()))}`;
      case 'stop':
        return `ok ${JSON.stringify(await tab.evaluate(() => { const done = window.settlement(); window.stopDriving(); return done; }))}`;
      default:
        return `error unknown command ${words[0]}`;
    }
  };
  const input = readline.createInterface({ input: process.stdin });
  let chain = Promise.resolve();
  const finish = async () => {
    await browser.close();
    server.close();
    process.exit(0);
  };
  input.on('line', (line) => {
    chain = chain.then(async () => {
      if (line.trim() === 'quit') return finish();
      if (line.trim() === '') return;
      try {
        say(await handle(line));
      } catch (error) {
        say(`error ${String(error).split('\n')[0]}`);
      }
    });
  });
  input.on('close', () => { chain = chain.then(finish); });
}
