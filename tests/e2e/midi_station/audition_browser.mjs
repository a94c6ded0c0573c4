// A browser of the daemon's audition service, played by the npm "ws" package, driving the MIDI
// station of the Brindlex instance that hosts the fixture instrument:
//   node audition_browser.mjs <ws://127.0.0.1:port> <hosted instance id>
// Prints "playing" once the composed pattern plays (and goes on renewing its lease for four seconds),
// then "listen <invitation>" and "OK", or "FAIL <why>".
import { WebSocket } from 'ws';

const [base, instance] = process.argv.slice(2);
const fail = (why) => {
  console.log(`FAIL ${why}`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), 90000);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const ticket = 'a1'.repeat(32);
const ws = new WebSocket(`${base}/auditions/v1`);
await new Promise((resolve, reject) => {
  ws.once('open', resolve);
  ws.once('error', reject);
});
const replies = new Map();
const waiting = new Map();
ws.on('message', (data) => {
  const reply = JSON.parse(data.toString());
  const wake = waiting.get(reply.request_id);
  if (wake) {
    waiting.delete(reply.request_id);
    wake(reply);
  } else replies.set(reply.request_id, reply);
});
let nextId = 0;
const ask = (operation) =>
  new Promise((resolve) => {
    const id = ++nextId;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ request_id: id, instance_id: instance, ticket, operation }));
  });
// Asks until the answer's state is one of `states` (a refusal on the way is retried).
async function until(operation, states, what) {
  let last = null;
  for (let tries = 0; tries < 200; tries += 1) {
    last = await ask(operation);
    if (states.includes(last.state)) return last;
    await sleep(100);
  }
  fail(`${what}: ${JSON.stringify(last)}`);
}

// The provider serves once the daemon forwards to it: before that the relay answers "unavailable".
await until({ kind: 'request', name: 'Ann', capture: false }, ['pending'], 'request');
await until({ kind: 'replay', action: 'capture' }, ['queued'], 'replay capture');
await until({ kind: 'replay', action: 'status' }, ['capturing'], 'capturing');
await until({ kind: 'replay', action: 'keep' }, ['queued'], 'replay keep');
await until({ kind: 'replay', action: 'status' }, ['empty', 'ready'], 'capture ended');

const pattern = {
  schema: 'brindlex-midi-pattern/2', bpm: 120, steps: 16,
  notes: [0, 4, 8, 12].map((step) => ({ pitch: 69, step, length: 3, velocity: 110 })),
};
const played = await ask({ kind: 'pattern', action: 'play', pattern, window: { start: 0, end: 16, repeat: true } });
if (played.state !== 'queued' && played.state !== 'playing') fail(`play: ${JSON.stringify(played)}`);
let said = false;
const until4s = Date.now() + 4000;
while (Date.now() < until4s || !said) {
  const status = await ask({ kind: 'pattern', action: 'keepalive' });
  if (status.state === 'playing' && !said) {
    console.log('playing');
    said = true;
  } else if (status.state !== 'playing' && status.state !== 'queued') fail(`keepalive: ${JSON.stringify(status)}`);
  if (!said && Date.now() > until4s + 20000) fail('never playing');
  await sleep(250);
}
await ask({ kind: 'pattern', action: 'stop' });
const listen = await until({ kind: 'listen' }, ['ready'], 'listen');
console.log(`listen ${listen.invitation}`);
console.log('OK');
ws.close();
