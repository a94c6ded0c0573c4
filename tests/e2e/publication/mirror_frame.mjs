// An observer of an editor mirror on the npm "ws" package, apart from knobcaster's client: it
// holds a session on the mirror's media link, acknowledges every frame and keeps the newest.
//   node mirror_frame.mjs <media link> <file>
// Each "take" line on standard input writes the newest frame's RGBA pixels to the file and answers
// "frame <width> <height>" ("none" while no frame came yet); "error <text>" on a failure.
import { writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { WebSocket } from 'ws';

const [link, file] = process.argv.slice(2);
const say = (line) => process.stdout.write(`${line}\n`);
const fail = (text) => { say(`error ${text}`); process.exit(1); };

const url = new URL(link);
const media = new WebSocket(`ws://${url.host}/media`, { origin: `http://${url.host}` });
media.on('open', () => media.send(JSON.stringify({ type: 'auth', token: url.hash.slice(1) })));
media.on('error', (error) => fail(error.message));
media.on('close', (code, reason) => fail(`closed ${code} ${reason}`));

let newest = null;
media.on('message', (data, isBinary) => {
  if (!isBinary) {
    if (JSON.parse(data.toString()).type === 'hello') media.send(JSON.stringify({ type: 'capture', enabled: true }));
    return;
  }
  const bytes = Buffer.from(data);
  if (bytes.subarray(0, 4).toString() !== 'QXMF') fail('not a frame');
  newest = { width: bytes.readUInt32LE(16), height: bytes.readUInt32LE(20), pixels: bytes.subarray(24) };
  media.send(JSON.stringify({ type: 'ack', sequence: bytes.readUInt32LE(8) }));
});
// The mirror ends a silent client's session.
setInterval(() => media.send(JSON.stringify({ type: 'heartbeat' })), 500);

createInterface({ input: process.stdin }).on('line', (line) => {
  if (line !== 'take') return;
  if (newest === null) return say('none');
  writeFileSync(file, newest.pixels);
  say(`frame ${newest.width} ${newest.height}`);
}).on('close', () => process.exit(0));
