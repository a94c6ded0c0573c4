// The plugin's loopback media endpoint as an outside party (the npm "ws" package), misbehaving on
// demand, for the native media client's tests.
//   node fake_media_endpoint.mjs <scenario> <token> <identity JSON> [<audio record hex>...]
// Listens on 127.0.0.1 and prints "PORT <n>", then one JSON line per event:
// {"event":"upgrade","path":...,"origin":...}, {"event":"text","text":...} and {"event":"close"}.
// A connection whose "auth" carries another token is closed at once. Only the first connection
// gets the scenario's images, so that a test can count what one session took.
import { WebSocketServer } from 'ws';

const [scenario, token, identityText, ...audioHex] = process.argv.slice(2);
const identity = JSON.parse(identityText);
const log = (event) => process.stdout.write(JSON.stringify(event) + '\n');

function image(sequence, revision, width, height) {
  const bytes = Buffer.alloc(24 + width * height * 4, 0x55);
  bytes.write('QXMF', 0, 'latin1');
  [1, sequence, revision, width, height].forEach((v, i) => bytes.writeUInt32LE(v, 4 + 4 * i));
  return bytes;
}

// What an image session sends after "capture", by scenario; the session must end after the last.
const imageScripts = {
  images: [image(1, 5, 8, 4), image(3, 5, 8, 4), image(7, 6, 8, 4)],
  repeated_sequence: [image(1, 5, 8, 4), image(2, 5, 8, 4), image(2, 5, 8, 4)],
  too_wide: [image(1, 5, 8, 4), image(2, 5, 1601, 1)],
  ping: [image(1, 5, 8, 4), { ping: true }],
  long_text: [image(1, 5, 8, 4), JSON.stringify({ type: 'status', pad: 'x'.repeat(16384) })],
  unknown_type: [image(1, 5, 8, 4), JSON.stringify({ type: 'surprise' })],
  large: [image(1, 5, 1600, 1200)],
  input_observer: [image(1, 5, 8, 4)],
  input_link: [image(1, 5, 8, 4)],
};

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 16 << 20 });
wss.on('listening', () => log({ event: 'port', port: wss.address().port }));
let connections = 0;
wss.on('connection', (ws, request) => {
  const first = ++connections === 1;
  log({ event: 'upgrade', path: request.url, origin: request.headers.origin });
  let script = [];
  const next = () => {
    const item = script.shift();
    if (item === undefined) return;
    if (item.ping) ws.ping();
    else ws.send(item);
  };
  ws.on('close', () => log({ event: 'close' }));
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    log({ event: 'text', text });
    const message = JSON.parse(text);
    const answer = (accepted) => ws.send(JSON.stringify({ accepted, type: 'input_result' }));
    if (message.type === 'auth') {
      if (message.token !== token) return ws.terminate();
      if (scenario === 'owned_read_only') {
        ws.send(JSON.stringify({ identity, input_only: true, isolated_ui: true, read_only: true, type: 'hello' }));
      } else if (scenario === 'owned_no_input_only') {
        ws.send(JSON.stringify({ identity, isolated_ui: true, read_only: false, type: 'hello' }));
      } else if (scenario.startsWith('owned')) {
        ws.send(JSON.stringify({ identity, input_only: true, isolated_ui: true, read_only: false, type: 'hello' }));
      } else if (scenario === 'input_observer' || scenario === 'input_link') {
        // The observer link of a DAW mirror that takes input: read_only false; the second kind also
        // says the link itself admits input.
        const inputOnly = scenario === 'input_link';
        ws.send(JSON.stringify({ identity, input_only: inputOnly, observer: true, read_only: false, type: 'hello' }));
      } else if (scenario === 'audio') {
        ws.send(JSON.stringify({ audio_supported: true, identity, read_only: true, type: 'hello' }));
      } else {
        ws.send(JSON.stringify({ identity, observer: true, read_only: true, type: 'hello' }));
      }
    } else if (message.type === 'capture' && !scenario.startsWith('owned')) {
      script = first ? [...imageScripts[scenario]] : [];
      next();
    } else if (message.type === 'ack') {
      next();
    } else if (message.type === 'audio') {
      ws.send(JSON.stringify({ after: 9, generation: 3, type: 'audio_description' }));
      for (const hex of audioHex) ws.send(Buffer.from(hex, 'hex'));
    } else if (message.type === 'input' && scenario === 'owned_status7') {
      for (let i = 0; i < 7; ++i) ws.send(JSON.stringify({ type: 'status' }));
      answer(true);
    } else if (message.type === 'input' && scenario === 'owned_status8') {
      for (let i = 0; i < 8; ++i) ws.send(JSON.stringify({ type: 'status' }));
      answer(true);
    } else if (message.type === 'input' && scenario === 'owned_slow') {
      setTimeout(() => answer(true), 150);
    } else if (scenario.startsWith('owned')) {
      answer(true);
    }
  });
});
