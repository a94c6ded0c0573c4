// A mirror client on the npm "ws" package that takes control of a shared editor and drags one of
// its knobs, as knobcaster would: it reads the session descriptor, watches frames on the media
// link and sends input on the control link.
//   node mirror_drag.mjs <descriptor> <x> <y> <rise>
// x and y are the knob's centre and rise how far to drag it up, all as fractions of the editor.
// It prints, one line each: "frame <width> <height> <geometry>" for the first frame, "control" once
// input control was granted, "dragged" once the drag was sent, "changed" when a later frame shows
// the knob drawn differently from the last frame before the drag, and "error <text>" on a failure.
import { readFileSync } from 'node:fs';
import { WebSocket } from 'ws';

const [path, xText, yText, riseText] = process.argv.slice(2);
const [x, y, rise] = [Number(xText), Number(yText), Number(riseText)];
const descriptor = JSON.parse(readFileSync(path, 'utf8'));
const say = (line) => process.stdout.write(`${line}\n`);
const fail = (text) => { say(`error ${text}`); process.exit(1); };

function connect(link) {
  const url = new URL(link);
  const ws = new WebSocket(`ws://${url.host}/media`, { origin: `http://${url.host}` });
  ws.on('open', () => ws.send(JSON.stringify({ type: 'auth', token: url.hash.slice(1) })));
  ws.on('error', (error) => fail(error.message));
  ws.on('close', (code, reason) => fail(`closed ${code} ${reason}`));
  return ws;
}

let frame = null;        // the latest: { sequence, geometry, width, height, pixels }
let beforeDrag = null;   // the knob's pixels in the last frame before the drag
let phase = 'waiting';   // waiting, controlling, dragged, done

// The knob's square (a fifth of the editor's height around its centre) of a frame.
function knobPixels(shown) {
  const half = Math.max(4, Math.round(shown.height / 10));
  const cx = Math.round(x * (shown.width - 1));
  const cy = Math.round(y * (shown.height - 1));
  const rows = [];
  for (let row = Math.max(0, cy - half); row < Math.min(shown.height, cy + half); row += 1) {
    const start = (row * shown.width + Math.max(0, cx - half)) * 4;
    const end = (row * shown.width + Math.min(shown.width, cx + half)) * 4;
    rows.push(shown.pixels.subarray(start, end));
  }
  return Buffer.concat(rows);
}

const media = connect(descriptor.url);
media.on('message', (data, isBinary) => {
  if (!isBinary) {
    if (JSON.parse(data.toString()).type === 'hello') media.send(JSON.stringify({ type: 'capture', enabled: true }));
    return;
  }
  const bytes = Buffer.from(data);
  if (bytes.subarray(0, 4).toString() !== 'QXMF') fail('not a frame');
  const shown = {
    sequence: bytes.readUInt32LE(8),
    geometry: bytes.readUInt32LE(12),
    width: bytes.readUInt32LE(16),
    height: bytes.readUInt32LE(20),
    pixels: bytes.subarray(24),
  };
  media.send(JSON.stringify({ type: 'ack', sequence: shown.sequence }));
  if (frame === null) say(`frame ${shown.width} ${shown.height} ${shown.geometry}`);
  frame = shown;
  if (phase === 'dragged' && !knobPixels(shown).equals(beforeDrag)) {
    phase = 'done';
    say('changed');
  }
});

const control = connect(descriptor.control_url);
// Every control message is answered with one "input_result", in order: what each answers.
const asked = [];
const sendControl = (message) => {
  asked.push(message.type);
  control.send(JSON.stringify(message));
};
control.on('message', (data) => {
  const message = JSON.parse(data.toString());
  if (message.type === 'hello') {
    sendControl({ type: 'capture', enabled: true });
    askForControl();
    return;
  }
  if (message.type !== 'input_result') return;
  const answered = asked.shift();
  if (answered === 'input' && !message.accepted) fail('input refused');
  if (answered !== 'focus' || phase !== 'waiting') return;
  if (message.accepted) {
    phase = 'controlling';
    say('control');
    drag();
  } else {
    setTimeout(askForControl, 50);
  }
});

// Control is granted only once the session has a frame.
function askForControl() {
  if (frame === null) {
    setTimeout(askForControl, 50);
    return;
  }
  sendControl({ type: 'focus', enabled: true });
}

function drag() {
  beforeDrag = knobPixels(frame);
  const revision = frame.geometry;
  const pointer = (phase, at) => ({ type: 'input', revision, event: { kind: 'pointer', phase, x, y: at, button: 0 } });
  const steps = [pointer('down', y)];
  for (let step = 1; step <= 4; step += 1) steps.push(pointer('move', y - (rise * step) / 4));
  steps.push(pointer('up', y - rise));
  // Spaced out, as a hand's drag is: each move gets a frame of its own at the editor.
  steps.forEach((message, index) => setTimeout(() => sendControl(message), index * 40));
  setTimeout(() => { phase = 'dragged'; say('dragged'); }, steps.length * 40);
}

// Both links want to hear from us now and then. Until a first frame comes, capture is asked for
// again: a capture that failed (the editor not shown yet) waits for a client to retry.
setInterval(() => {
  media.send(JSON.stringify(frame === null ? { type: 'capture', enabled: true } : { type: 'heartbeat' }));
  sendControl({ type: 'heartbeat' });
}, 500);
