// The native mirror page: shows a hosted editor's frames and, once the user enables it, sends
// pointer, wheel, key and text input back over the session's WebSocket on "/media".

const $ = (id) => document.getElementById(id);
const canvas = $('editor');
const context = canvas.getContext('2d');
const statusLine = $('status');
const inputStatus = $('input-status');

// The token travels in the fragment only; it leaves the address bar and the history at once.
const token = location.hash.slice(1);
history.replaceState(null, '', location.pathname);

const KEYS = { Backspace: 8, Tab: 9, Enter: 13, Escape: 27, PageUp: 33, PageDown: 34, End: 35, Home: 36,
  ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40, Delete: 46 };
const STALE_MS = 2000;

let socket = null;
let captureOn = false;
let inputOn = false;
let revision = 0;
let lastSequence = 0;
let lastFrameAt = 0;
let captureStartedAt = 0;
let pendingMove = null;
let moveFrame = 0;
let pointerHeld = false;
let stopRequested = false;
let readOnly = false;
let helloSeen = false;
let heartbeat = 0;
let shownInvitations = '';

const open = () => socket !== null && socket.readyState === WebSocket.OPEN;
const send = (message) => { if (open()) socket.send(JSON.stringify(message)); };
const setStatus = (text) => { statusLine.textContent = text; };

function refreshControls() {
  $('capture').disabled = !open();
  $('capture').textContent = captureOn ? 'Pause capture' : 'Start capture';
  $('disconnect').disabled = !open();
  $('stop').disabled = !open() || readOnly;
  $('input').disabled = readOnly || !open() || !captureOn || revision === 0 || lastFrameAt === 0;
  $('input').textContent = inputOn ? 'Disable input' : 'Enable input';
  $('resize').disabled = !inputOn;
  $('send-text').disabled = !inputOn;
  canvas.classList.toggle('input', inputOn);
}

function release(reason = 'Input disabled by you.') {
  const wasOn = inputOn;
  pendingMove = null;
  pointerHeld = false;
  if (moveFrame) cancelAnimationFrame(moveFrame);
  moveFrame = 0;
  send({ type: 'focus', enabled: false });
  inputOn = false;
  if (wasOn) inputStatus.textContent = reason;
  refreshControls();
}

function sendInput(event) {
  if (inputOn && captureOn) send({ type: 'input', revision, event });
}

function flushMove() {
  moveFrame = 0;
  if (pendingMove) {
    const move = pendingMove;
    pendingMove = null;
    sendInput({ kind: 'pointer', phase: 'move', button: 0, x: move.x, y: move.y });
  }
}

// The pointer's place in native pixels of the drawn area, as a fraction that maps the last pixel to 1.
function position(event) {
  const box = canvas.getBoundingClientRect();
  const style = getComputedStyle(canvas);
  const left = box.left + parseFloat(style.borderLeftWidth);
  const top = box.top + parseFloat(style.borderTopWidth);
  const shownWidth = canvas.clientWidth || canvas.width;
  const shownHeight = canvas.clientHeight || canvas.height;
  const px = ((event.clientX - left) * canvas.width) / shownWidth;
  const py = ((event.clientY - top) * canvas.height) / shownHeight;
  const clamp = (value) => Math.min(1, Math.max(0, value));
  return { x: clamp(px / Math.max(1, canvas.width - 1)), y: clamp(py / Math.max(1, canvas.height - 1)) };
}

function closeSocket() {
  if (socket) {
    const old = socket;
    socket = null;
    old.close();
  }
}

function connect() {
  if (!/^[0-9a-f]{64}$/.test(token)) {
    setStatus('Open the private session link produced by the standalone host.');
    return;
  }
  closeSocket();
  captureOn = false;
  inputOn = false;
  revision = 0;
  lastSequence = 0;
  lastFrameAt = 0;
  helloSeen = false;
  stopRequested = false;
  const current = new WebSocket(`ws://${location.host}/media`);
  current.binaryType = 'arraybuffer';
  socket = current;
  setStatus('Connecting…');
  current.onopen = () => {
    if (socket !== current) return;
    send({ type: 'auth', token });
    refreshControls();
  };
  current.onmessage = (message) => {
    if (socket !== current) return;
    if (typeof message.data === 'string') onText(JSON.parse(message.data));
    else onFrame(message.data);
  };
  current.onclose = () => {
    if (socket !== current) return;
    socket = null;
    captureOn = false;
    release(stopRequested ? 'Input stopped — standalone host stopped.' : 'Input stopped — the mirror connection closed.');
    if (stopRequested) setStatus('Standalone host stopped');
    else if (helloSeen) setStatus('Mirror disconnected — check that the standalone host is still running');
    else setStatus('Could not connect — the standalone host may have stopped or this private session link has expired');
    refreshControls();
  };
  current.onerror = () => {
    if (socket !== current || stopRequested) return;
    setStatus('Mirror connection failed — reopen the standalone session');
  };
}

function onText(message) {
  if (message.type === 'hello') {
    helloSeen = true;
    readOnly = message.read_only === true;
    $('title').textContent = message.label;
    $('limitations').textContent = message.limitations;
    if (readOnly) inputStatus.textContent = 'Read-only DAW image — use generated controls.';
    setStatus('Connected — start capture when ready');
  } else if (message.type === 'status') {
    setStatus(message.detail);
    if (message.detail.includes('— use')) {
      captureOn = false;
      release(`Input stopped — ${message.detail}`);
    }
  } else if (message.type === 'remote_status') {
    showSharing(message);
  }
  refreshControls();
}

function showSharing(message) {
  $('sharing').hidden = false;
  $('sharing-status').textContent = message.status;
  $('share-audio').disabled = !(message.active && (message.audio || message.external_audio_available));
  const audio = message.audio;
  $('audio-metrics').textContent = audio
    ? `Selected output · ${audio.input_rate} → 48000 Hz stereo · PCM16 · captured ${audio.captured_frames} frames · ` +
      `dropped ${audio.callback_dropped_frames} · stale ${audio.discarded_frames} · clipped ${audio.clipped_samples}`
    : 'Selected output streaming unavailable for this configuration';
  for (const id of ['invite-viewer', 'invite-controller', 'takeover', 'allow-control', 'revoke-all']) {
    $(id).disabled = !message.active;
  }
  const invitations = JSON.stringify(message.invitations || []);
  if (invitations === shownInvitations) return;
  shownInvitations = invitations;
  const list = $('invitations');
  list.replaceChildren();
  for (const invitation of message.invitations || []) {
    const anchor = document.createElement('a');
    anchor.href = invitation.url;
    anchor.target = '_blank';
    anchor.rel = 'noopener noreferrer';
    anchor.textContent = `Open ${String(invitation.role).toLowerCase()} invitation`;
    list.append(anchor);
  }
}

function onFrame(buffer) {
  const view = new DataView(buffer);
  const bytes = new Uint8Array(buffer);
  const valid = buffer.byteLength >= 24 && bytes[0] === 0x51 && bytes[1] === 0x58 && bytes[2] === 0x4d &&
    bytes[3] === 0x46 && view.getUint32(4, true) === 1;
  const sequence = valid ? view.getUint32(8, true) : 0;
  const geometry = valid ? view.getUint32(12, true) : 0;
  const width = valid ? view.getUint32(16, true) : 0;
  const height = valid ? view.getUint32(20, true) : 0;
  if (!valid || width === 0 || height === 0 || width > 1600 || height > 1200 ||
      buffer.byteLength !== 24 + width * height * 4 || sequence <= lastSequence) {
    closeSocket();
    setStatus('Mirror disconnected — check that the standalone host is still running');
    return;
  }
  if (!captureOn) {
    lastSequence = sequence;
    send({ type: 'ack', sequence });
    return;
  }
  if (geometry !== revision) {
    release('Input paused — the captured layout changed (a popup or resize). Click Enable input to continue on the new layout.');
    revision = geometry;
    canvas.width = width;
    canvas.height = height;
    $('width').value = width;
    $('height').value = height;
  }
  context.putImageData(new ImageData(new Uint8ClampedArray(buffer, 24, width * height * 4), width, height), 0, 0);
  lastSequence = sequence;
  lastFrameAt = performance.now();
  send({ type: 'ack', sequence });
  setStatus('Live native editor');
  refreshControls();
}

$('connect').addEventListener('click', connect);
$('disconnect').addEventListener('click', () => {
  release();
  closeSocket();
  refreshControls();
});
$('stop').addEventListener('click', () => {
  stopRequested = true;
  release();
  send({ type: 'stop_host' });
  setStatus('Stopping standalone host');
});
$('capture').addEventListener('click', () => {
  release('Input paused — capture was paused or restarted.');
  captureOn = !captureOn;
  lastFrameAt = 0;
  captureStartedAt = performance.now();
  send({ type: 'capture', enabled: captureOn });
  refreshControls();
});
$('input').addEventListener('click', () => {
  if (inputOn) {
    release();
    return;
  }
  inputOn = true;
  send({ type: 'focus', enabled: true });
  inputStatus.textContent = 'Input enabled';
  canvas.focus();
  refreshControls();
});
$('resize').addEventListener('click', () => {
  sendInput({ kind: 'resize', width: Number($('width').value), height: Number($('height').value) });
});
$('send-text').addEventListener('click', () => {
  const text = $('text').value;
  if (text) sendInput({ kind: 'text', text });
});
const sharing = { 'invite-viewer': 'invite_viewer', 'invite-controller': 'invite_controller', takeover: 'takeover',
  'allow-control': 'allow_control', 'revoke-all': 'revoke_all' };
for (const [id, action] of Object.entries(sharing)) {
  $(id).addEventListener('click', () => {
    const audio = $('share-audio').checked && action.startsWith('invite_');
    send({ type: 'remote', command: { action: audio ? action.replace('invite_', 'invite_audio_') : action } });
  });
}

canvas.addEventListener('pointerdown', (event) => {
  if (!inputOn) return;
  event.preventDefault();
  pointerHeld = true;
  canvas.focus();
  canvas.setPointerCapture(event.pointerId);
  flushMove();
  const at = position(event);
  sendInput({ kind: 'pointer', phase: 'down', button: event.button, x: at.x, y: at.y });
});
canvas.addEventListener('pointermove', (event) => {
  if (!inputOn) return;
  pendingMove = position(event);
  if (!moveFrame) moveFrame = requestAnimationFrame(flushMove);
});
canvas.addEventListener('pointerup', (event) => {
  if (!inputOn) return;
  flushMove();
  const at = position(event);
  sendInput({ kind: 'pointer', phase: 'up', button: event.button, x: at.x, y: at.y });
  if (event.buttons === 0) {
    pointerHeld = false;
    if (canvas.hasPointerCapture(event.pointerId)) canvas.releasePointerCapture(event.pointerId);
  }
});
canvas.addEventListener('pointercancel', () => {
  if (inputOn) release('Input paused — the browser cancelled the pointer gesture.');
});
canvas.addEventListener('lostpointercapture', () => {
  if (inputOn && pointerHeld) release('Input paused — the browser lost the held pointer.');
});
canvas.addEventListener('contextmenu', (event) => event.preventDefault());
canvas.addEventListener('dblclick', (event) => {
  if (!inputOn) return;
  const at = position(event);
  sendInput({ kind: 'pointer', phase: 'double', button: event.button, x: at.x, y: at.y });
  sendInput({ kind: 'pointer', phase: 'up', button: event.button, x: at.x, y: at.y });
});
canvas.addEventListener('wheel', (event) => {
  if (!inputOn) return;
  event.preventDefault();
  const at = position(event);
  const delta = Math.max(-1200, Math.min(1200, Math.round(-event.deltaY)));
  sendInput({ kind: 'wheel', delta, x: at.x, y: at.y });
}, { passive: false });
for (const [type, down] of [['keydown', true], ['keyup', false]]) {
  canvas.addEventListener(type, (event) => {
    if (!inputOn || event.ctrlKey || event.altKey || event.metaKey || !(event.key in KEYS)) return;
    event.preventDefault();
    sendInput({ kind: 'key', code: KEYS[event.key], down });
  });
}

window.addEventListener('blur', () => {
  if (inputOn) release('Input paused — the mirror window lost focus. Click Enable input to resume.');
});
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) return;
  release('Input paused — the mirror tab was hidden.');
  if (captureOn) {
    captureOn = false;
    send({ type: 'capture', enabled: false });
  }
  refreshControls();
});
window.addEventListener('pagehide', () => {
  release();
  closeSocket();
});

heartbeat = setInterval(() => {
  send({ type: 'heartbeat' });
  if (captureOn && open()) {
    const since = lastFrameAt || captureStartedAt;
    if (performance.now() - since > STALE_MS) {
      release('Input stopped — no fresh frame for 2 seconds. Restart capture before enabling input.');
      setStatus('Frame is stale — pause and restart capture, or reopen the standalone host');
    }
  }
}, 500);
refreshControls();
