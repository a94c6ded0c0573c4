// The plugin's loopback media endpoint for the guest input benchmark, as an outside party (the npm
// "ws" package), stamping when messages arrive.
//   node media_endpoint.mjs <view token> <control token> <identity JSON>
// Listens on 127.0.0.1 and prints "PORT <n>". A connection that authenticates with the view token
// is an image session: after "capture" it gets a 64 × 32 image every 100 ms (rising sequences, one
// revision), so that the frame a guest acknowledges stays fresh. One that authenticates with the
// control token is the owned editor: every message it sends is accepted with "input_result", and each
// "input" prints {"event":"input","at_ns":"<CLOCK_MONOTONIC ns>","text":...} first. Any other
// connection is a bare peer: each text message prints {"event":"bare","at_ns":...,"text":...}.
import { WebSocketServer } from 'ws';

const [viewToken, controlToken, identityText] = process.argv.slice(2);
const identity = JSON.parse(identityText);
const print = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
// process.hrtime reads CLOCK_MONOTONIC, the clock the benchmark's steady_clock reads.
const stamp = () => process.hrtime.bigint().toString();

function image(sequence) {
  const [width, height] = [64, 32];
  const bytes = Buffer.alloc(24 + width * height * 4, 0x80);
  bytes.write('QXMF', 0, 'latin1');
  [1, sequence, 5, width, height].forEach((value, index) => bytes.writeUInt32LE(value, 4 + 4 * index));
  return bytes;
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('listening', () => process.stdout.write(`PORT ${wss.address().port}\n`));
wss.on('connection', (ws) => {
  let kind = 'bare';
  let timer = null;
  ws.on('close', () => clearInterval(timer));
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
      if (message.type === 'capture' && timer === null) {
        let sequence = 0;
        ws.send(image(++sequence));
        timer = setInterval(() => ws.send(image(++sequence)), 100);
      }
      return;
    }
    if (message.type === 'input') print({ event: 'input', at_ns: at, text });
    ws.send(JSON.stringify({ accepted: true, type: 'input_result' }));
  });
});
