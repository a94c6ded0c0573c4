// A participant of the daemon's audition service (the npm "ws" package) who asks the Brindlex
// instance that hosts the fixture instrument for a private audition twice: its host declines the
// first request and allows the second. Then, as the audition page does (its HTTP commands, with the
// guest's token), it sets the private copy's volume and proposes that sound to the host:
//   node audition_guest.mjs <ws://127.0.0.1:port> <hosted instance id> <volume>
// Prints "declined <error>", "ready <link>", "proposed" and "applied <detail>", or "FAIL <why>".
import http from 'node:http';
import { WebSocket } from 'ws';

const [base, instance, volumeText] = process.argv.slice(2);
const volume = Number(volumeText);
const fail = (why) => {
  console.log(`FAIL ${why}`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), 120000);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const ws = new WebSocket(`${base}/auditions/v1`);
await new Promise((resolve, reject) => {
  ws.once('open', resolve);
  ws.once('error', reject);
});
const waiting = new Map();
ws.on('message', (data) => {
  const reply = JSON.parse(data.toString());
  const wake = waiting.get(reply.request_id);
  waiting.delete(reply.request_id);
  if (wake) wake(reply);
});
let nextId = 0;
const ask = (ticket, operation) =>
  new Promise((resolve) => {
    const id = ++nextId;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ request_id: id, instance_id: instance, ticket, operation }));
  });
// Asks until the answer's state is one of `states`; "unavailable" (the daemon not yet forwarding to
// the station) and "pending" (the host not yet asked) are waited out.
async function until(ticket, operation, states, what) {
  let last = null;
  for (let tries = 0; tries < 400; tries += 1) {
    last = await ask(ticket, operation);
    if (states.includes(last.state)) return last;
    if (last.state !== 'unavailable' && last.state !== 'pending' && last.state !== 'starting') break;
    await sleep(100);
  }
  fail(`${what}: ${JSON.stringify(last)}`);
}

const first = await until('a1'.repeat(32), { kind: 'request', name: 'Ann Lee', capture: false }, ['declined'],
  'first request');
console.log(`declined ${first.error}`);
const second = await until('b2'.repeat(32), { kind: 'request', name: 'Bo', capture: false }, ['ready'],
  'second request');
console.log(`ready ${second.invitation}`);
ws.close();

// The audition page's requests: the token in the Authorization header, the page's own origin.
const page = new URL(second.invitation);
const token = page.hash.slice(1);
function call(method, path, body) {
  const text = body === undefined ? '' : JSON.stringify(body);
  const headers = { Authorization: `Bearer ${token}` };
  if (method === 'POST') Object.assign(headers, { Origin: page.origin, 'Content-Type': 'application/json' });
  return new Promise((resolve, reject) => {
    const request = http.request({ host: page.hostname, port: page.port, path, method, headers }, (response) => {
      let answer = '';
      response.on('data', (chunk) => { answer += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body: answer ? JSON.parse(answer) : null }));
    });
    request.on('error', reject);
    request.end(text);
  });
}
const command = async (body) => {
  const answer = await call('POST', '/command', body);
  if (answer.status !== 200) fail(`${JSON.stringify(body)}: ${answer.status} ${JSON.stringify(answer.body)}`);
  return answer.body;
};
async function status(wanted, what) {
  let last = null;
  for (let tries = 0; tries < 300; tries += 1) {
    last = await call('GET', '/status');
    if (last.status === 200 && wanted(last.body)) return last.body;
    await sleep(100);
  }
  fail(`${what}: ${JSON.stringify(last)}`);
}

await status((shown) => shown.state === 'ready', 'private copy ready');
const found = await command({ kind: 'parameters', offset: 0, query: 'volume' });
const slot = found.items?.[0]?.slot;
if (slot === undefined) fail(`no volume: ${JSON.stringify(found)}`);
// The copy's renderer takes the change at its next block, and the page is not told (a plugin does not
// echo a host's change): a second of audio rendered after the change was queued has taken it.
await command({ kind: 'parameter', slot, value: volume });
const queuedAt = (await status(() => true, 'status')).rendered_frames;
await status((shown) => shown.rendered_frames >= queuedAt + 48000, 'the private copy renders on');
const proposed = await command({ kind: 'propose' });
if (proposed.proposed !== true) fail(`propose: ${JSON.stringify(proposed)}`);
console.log('proposed');
const answered = await status((shown) => typeof shown.detail === 'string' && shown.detail.startsWith('Host '),
  'the host answered');
console.log(`applied ${answered.detail}`);
process.exit(0);
