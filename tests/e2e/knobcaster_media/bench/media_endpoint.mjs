// The plugin's loopback media endpoint for the knobcaster media benchmarks, as an outside party (the
// npm "ws" package), stamping what it sends and receives.
//   node media_endpoint.mjs <view token> <control token> <identity JSON> steady|commanded
// Listens on 127.0.0.1 and prints "PORT <n>". A connection that authenticates with the view token
// is an image session (rising sequences, one revision). "steady": after "capture" it gets the same
// 64 × 32 image every 100 ms, so that the frame a guest acknowledged stays fresh. "commanded": an
// 800 × 600 image after "capture", then, for each line "image" on standard input, the image with a
// 96 × 96 square moved on, after printing {"event":"image","at_ns":...,"sequence":n}. One that
// authenticates with the control token is the owned editor: every message it sends is accepted
// with "input_result", and each "input" prints {"event":"input","at_ns":"<CLOCK_MONOTONIC ns>",
// "text":...} first. Any other connection is a bare peer: each text message prints
// {"event":"bare","at_ns":...,"text":...}.
import { createInterface } from 'node:readline';
import { WebSocketServer } from 'ws';

const [viewToken, controlToken, identityText, images] = process.argv.slice(2);
const identity = JSON.parse(identityText);
const print = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
// process.hrtime reads CLOCK_MONOTONIC, the clock the benchmark's steady_clock reads.
const stamp = () => process.hrtime.bigint().toString();

function image(sequence, width, height, square) {
  const bytes = Buffer.alloc(24 + width * height * 4, 0x80);
  bytes.write('QXMF', 0, 'latin1');
  [1, sequence, 5, width, height].forEach((value, index) => bytes.writeUInt32LE(value, 4 + 4 * index));
  if (square !== undefined) {
    for (let y = 200; y < 296; ++y) bytes.fill(0xf0, 24 + (y * width + square) * 4, 24 + (y * width + square + 96) * 4);
  }
  return bytes;
}

let viewSession = null;  // the image session the commanded images go to
let moves = 0;
createInterface({ input: process.stdin }).on('line', (line) => {
  if (line !== 'image' || viewSession === null) return;
  const square = (++moves * 40) % 700;
  const sequence = ++viewSession.sequence;
  const pixels = image(sequence, 800, 600, square);  // made before the stamp: the editor has it ready
  print({ event: 'image', at_ns: stamp(), sequence });
  viewSession.ws.send(pixels);
});

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 16 << 20 });
wss.on('listening', () => process.stdout.write(`PORT ${wss.address().port}\n`));
wss.on('connection', (ws) => {
  let kind = 'bare';
  let timer = null;
  ws.on('close', () => {
    clearInterval(timer);
    if (viewSession !== null && viewSession.ws === ws) viewSession = null;
  });
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const at = stamp();
    const text = data.toString();
    if (kind === 'bare' && !text.startsWith('{"token"')) {
      print({ event: 'bare', at_ns: at, text });
      return;
    }
    const message = JSON.parse(text);
    if (message.type === 'auth') {
      if (message.token === viewToken) {
        kind = 'view';
        ws.send(JSON.stringify({ identity, observer: true, read_only: true, type: 'hello' }));
      } else if (message.token === controlToken) {
        kind = 'control';
        ws.send(JSON.stringify({ identity, input_only: true, isolated_ui: true, read_only: false, type: 'hello' }));
      } else {
        ws.terminate();
      }
      return;
    }
    if (kind === 'view') {
      if (message.type === 'capture' && images === 'commanded' && viewSession === null) {
        viewSession = { ws, sequence: 1 };
        ws.send(image(1, 800, 600, 0));
      } else if (message.type === 'capture' && images === 'steady' && timer === null) {
        let sequence = 0;
        ws.send(image(++sequence, 64, 32));
        timer = setInterval(() => ws.send(image(++sequence, 64, 32)), 100);
      }
      return;
    }
    if (message.type === 'input') print({ event: 'input', at_ns: at, text });
    ws.send(JSON.stringify({ accepted: true, type: 'input_result' }));
  });
});
