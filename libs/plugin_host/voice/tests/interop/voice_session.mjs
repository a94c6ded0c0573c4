// A local instrument client on the npm "ws" package that a test drives one command a line, as a
// user's voice tool would drive the hosted voice instrument through its service.
//   node voice_session.mjs
// Commands and their answers ("ok ..." or "error <text>"):
//   open <discovery file>     ok                            connects and offers the token
//   take <file> <rate>        ok accepted                   sends the file's little-endian floats as a take
//   status                    ok state=<s> mapped=<n> error=<e> keys=<key>/<source note>,...
//   note <key> <velocity>     ok accepted
//   release                   ok released
//   quit                      ok
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { WebSocket } from 'ws';

let client = null;
const answers = [];
let waiting = null;
const next = () => new Promise((resolve) => {
  if (answers.length > 0) resolve(answers.shift());
  else waiting = resolve;
});
function received(data) {
  const text = data.toString();
  if (waiting) { const wake = waiting; waiting = null; wake(text); } else answers.push(text);
}

// The service's answer to one request: its value, or its error text.
async function ask(message) {
  client.send(message);
  const reply = JSON.parse(await next());
  if (!reply.ok) throw new Error(reply.error ?? JSON.stringify(reply));
  return reply.value;
}

async function open(discoveryFile) {
  const discovery = JSON.parse(readFileSync(discoveryFile, 'utf8'));
  client = new WebSocket(discovery.endpoint);
  client.on('message', received);
  await new Promise((resolve, reject) => { client.once('open', resolve); client.once('error', reject); });
  client.send(JSON.stringify({ token: discovery.token }));
  const hello = JSON.parse(await next());
  if (!hello.ok) throw new Error(JSON.stringify(hello));
  return '';
}

async function take(file, rate) {
  const floats = readFileSync(file);
  const envelope = Buffer.alloc(8 + floats.length);
  envelope.write('QXV1', 0, 'ascii');
  envelope.writeUInt32LE(Number(rate), 4);
  floats.copy(envelope, 8);
  const value = await ask(envelope);
  return value.accepted ? 'accepted' : JSON.stringify(value);
}

async function status() {
  const value = await ask(JSON.stringify({ kind: 'status' }));
  const keys = value.notes.map((entry) => `${entry.note}/${entry.source_note}`).join(',');
  return `state=${value.status.analysis_state} mapped=${value.status.mapped_note_count} error=${value.status.error_code} keys=${keys}`;
}

const commands = {
  open: (file) => open(file),
  take: (file, rate) => take(file, rate),
  status: () => status(),
  note: async (key, velocity) => ((await ask(JSON.stringify({ kind: 'note', note: Number(key), velocity: Number(velocity) }))).accepted ? 'accepted' : 'refused'),
  release: async () => ((await ask(JSON.stringify({ kind: 'release' }))).released ? 'released' : 'kept'),
  quit: async () => { if (client) client.close(); setImmediate(() => process.exit(0)); return ''; },
};

const lines = createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on('line', (line) => {
  const [command, ...words] = line.trim().split(/\s+/);
  if (!command) return;
  queue = queue.then(async () => {
    try {
      if (!(command in commands)) throw new Error(`unknown command ${command}`);
      const text = await commands[command](...words);
      console.log(text ? `ok ${text}` : 'ok');
    } catch (error) {
      console.log(`error ${error.message}`);
    }
  });
});
lines.on('close', () => queue.then(() => process.exit(0)));
