// A share worker as the supervisor runs it: its arguments and every line it reads go to
// "worker.log" beside "runtime.json" (the folder is the third argument's), and it answers lines of
// type "action" by their request's "action":
//   "emit"  three status lines: one of exactly 32,768 bytes for the request's "instance", one of
//           32,769 for it, then {"phase":"after"} for "then"
//   "exit"  ends the worker at once
// At the end of its input it writes "eof" and exits, unless "ignore-eof" exists in the folder.
import { appendFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

const [runtime, ...rest] = process.argv.slice(2);
const folder = dirname(runtime);
const log = (text) => appendFileSync(join(folder, 'worker.log'), `${text}\n`);
log(JSON.stringify(rest));

const sized = (instance, bytes) => {
  const head = `{"instance":"${instance}","state":{"pad":"`;
  const tail = '"}}';
  return head + 'p'.repeat(bytes - 1 - head.length - tail.length) + tail;
};

const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  log(line);
  const message = JSON.parse(line);
  if (message.type !== 'action') return;
  const { action, instance, then } = message.request;
  if (action === 'emit') {
    process.stdout.write(`${sized(instance, 32768)}\n`);
    process.stdout.write(`${sized(instance, 32769)}\n`);
    process.stdout.write(`{"instance":"${then}","state":{"phase":"after"}}\n`);
  } else if (action === 'exit') {
    process.exit(0);
  }
});
lines.on('close', () => {
  log('eof');
  if (existsSync(join(folder, 'ignore-eof'))) setInterval(() => {}, 1000);
  else process.exit(0);
});
