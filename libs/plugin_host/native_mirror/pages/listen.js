// "Solo for me": plays one track's output audio, sent by the mirror's audio-only session as
// 48 kHz stereo 16-bit packets, with bounded scheduling so that a late listener never queues up.

const $ = (id) => document.getElementById(id);
const setStatus = (text) => { $('status').textContent = text; };
const token = location.hash.slice(1);
const hex = (bytes) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');

let socket = null;
let audio = null;
let heartbeat = 0;
let identity = null;
let generation = 0;
let after = 0;
let playAt = 0;

class ListenFailure extends Error {}

function stop(text = 'Listening stopped') {
  clearInterval(heartbeat);
  heartbeat = 0;
  if (socket) {
    const old = socket;
    socket = null;
    old.close();
  }
  if (audio) {
    audio.close();
    audio = null;
  }
  playAt = 0;
  identity = null;
  setStatus(text);
}

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function onText(message) {
  if (message.type === 'hello') {
    const id = message.identity;
    if (!id || id.audio_only !== true || message.read_only !== true) {
      throw new ListenFailure('Not a read-only track audio endpoint');
    }
    identity = id;
    send({ type: 'capture', enabled: false });
    send({ type: 'audio', enabled: true });
    heartbeat = setInterval(() => send({ type: 'heartbeat' }), 500);
  } else if (message.type === 'audio_description') {
    if (message.sample_rate !== 48000 || message.channels !== 2 || message.codec !== 'pcm_s16le') {
      throw new ListenFailure('Unsupported audio');
    }
    generation = message.generation;
    after = message.after;
    playAt = 0;
    setStatus(message.available ? 'Listening to selected track' : 'Waiting for DAW audio');
  }
}

function onPacket(buffer) {
  const bytes = new Uint8Array(buffer);
  const view = new DataView(buffer);
  const magic = bytes.length >= 76 && bytes[0] === 0x51 && bytes[1] === 0x58 && bytes[2] === 0x41 && bytes[3] === 0x34;
  if (!identity || bytes.length < 76 || bytes.length > 19276 || !magic || view.getUint32(4, true) !== 1) {
    throw new ListenFailure('Invalid audio packet');
  }
  if (hex(bytes.subarray(8, 24)) !== identity.instance.replaceAll('-', '') ||
      hex(bytes.subarray(24, 40)) !== identity.runtime.replaceAll('-', '')) {
    throw new ListenFailure('Invalid audio identity');
  }
  const sequence = Number(view.getBigUint64(40, true));
  const frames = view.getUint32(64, true);
  if (!Number.isSafeInteger(sequence) || sequence <= after || frames < 1 || frames > 4800 ||
      bytes.length !== 76 + frames * 4 || view.getUint32(56, true) !== 48000 || view.getUint32(60, true) !== 2) {
    throw new ListenFailure('Invalid audio packet');
  }
  after = sequence;
  send({ type: 'audio_ack', sequence, generation });
  schedule(new Int16Array(buffer, 76, frames * 2), frames);
}

function schedule(samples, frames) {
  const now = audio.currentTime;
  if (playAt > now + 0.4) return;  // too far behind: drop rather than queue seconds of audio
  if (playAt < now) playAt = now + 0.12;
  const block = audio.createBuffer(2, frames, 48000);
  const left = block.getChannelData(0);
  const right = block.getChannelData(1);
  for (let i = 0; i < frames; i += 1) {
    left[i] = samples[2 * i] / 32768;
    right[i] = samples[2 * i + 1] / 32768;
  }
  const source = audio.createBufferSource();
  source.buffer = block;
  source.connect(audio.destination);
  source.start(playAt);
  playAt += frames / 48000;
}

function listen() {
  stop();
  if (!/^[0-9a-f]{64}$/.test(token)) {
    setStatus('Invalid listening link');
    return;
  }
  audio = new AudioContext({ sampleRate: 48000 });
  audio.resume();
  const current = new WebSocket(`ws://${location.host}/media`);
  current.binaryType = 'arraybuffer';
  socket = current;
  current.onopen = () => {
    if (socket === current) send({ type: 'auth', token });
  };
  current.onmessage = (message) => {
    if (socket !== current) return;
    try {
      if (typeof message.data === 'string') onText(JSON.parse(message.data));
      else onPacket(message.data);
    } catch (failure) {
      stop(failure instanceof ListenFailure ? failure.message : 'Invalid audio packet');
    }
  };
  current.onclose = () => {
    if (socket === current) stop('Track disconnected. Click Listen to reconnect.');
  };
  current.onerror = () => {
    if (socket === current) stop('Track audio unavailable');
  };
}

$('listen').addEventListener('click', listen);
$('stop').addEventListener('click', () => stop());
window.addEventListener('pagehide', () => stop());
