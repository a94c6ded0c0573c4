// A local instrument client on the npm "ws" package, for the voice instrument service's tests.
//   node voice_client.mjs <discovery file>
// Prints one line per answer: the authentication reply, a status answer, a note's, a release's, a
// take's answer, and how a page (a request with an Origin) is refused.
import { readFileSync } from 'node:fs';
import { WebSocket } from 'ws';

const discovery = JSON.parse(readFileSync(process.argv[2], 'utf8'));
setTimeout(() => { console.log('FAIL timed out'); process.exit(1); }, 15000);

function refusedAsPage() {
  return new Promise((resolve) => {
    const page = new WebSocket(discovery.endpoint, { headers: { Origin: 'http://127.0.0.1:8000' } });
    page.on('unexpected-response', (request, response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(`REFUSED ${response.statusCode} ${body}`));
    });
    page.on('open', () => resolve('OPENED'));
    page.on('error', () => {});
  });
}

const client = new WebSocket(discovery.endpoint);
const answers = [];
let waiting = null;
client.on('message', (data) => {
  answers.push(data.toString());
  if (waiting) { const wake = waiting; waiting = null; wake(); }
});
const next = () => new Promise((resolve) => {
  if (answers.length > 0) resolve(answers.shift());
  else waiting = () => resolve(answers.shift());
});
client.on('open', async () => {
  client.send(JSON.stringify({ token: discovery.token }));
  console.log(await next());
  client.send(JSON.stringify({ kind: 'status' }));
  console.log(await next());
  client.send(JSON.stringify({ kind: 'note', note: 60, velocity: 100 }));
  console.log(await next());
  client.send(JSON.stringify({ kind: 'release' }));
  console.log(await next());
  const take = Buffer.alloc(8 + 4 * 1200);
  take.write('QXV1', 0, 'ascii');
  take.writeUInt32LE(8000, 4);
  for (let i = 0; i < 1200; ++i) take.writeFloatLE(0.25, 8 + 4 * i);
  client.send(take);
  console.log(await next());
  client.close();
  console.log(await refusedAsPage());
  process.exit(0);
});
client.on('error', (error) => { console.log(`FAIL ${error.message}`); process.exit(1); });
