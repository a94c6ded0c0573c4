// A browser's side of a live-topology connection toward a hosted plugin's parameters, on the npm "ws"
// package and the protobufjs peer of ../live_topology: negotiate and resume, report the sources and
// the commanded parameter's snapshot value, move it to a value and report the acknowledgements and
// the delta, then print WAITING and report the next delta of the watched parameter (an edit made on
// the plugin's side) as OBSERVED:
//   node hosted_browser.mjs <port> <parameter id> <normalized value> <watched parameter id>
import WebSocket from 'ws';
import { MessageType, Speaker, decodeFrame, encodePayload, randomId, uuidText } from '../live_topology/peer.mjs';
import { kSubprotocol } from '../live_topology/browser_peer.mjs';

const [port, target, requestedText, watched] = [Number(process.argv[2]), process.argv[3], process.argv[4], process.argv[5]];
const requested = Number(requestedText);
// Named subprotocol: the daemon then sends topology changes instead of closing for a fresh baseline.
const socket = new WebSocket(`ws://127.0.0.1:${port}/`, [kSubprotocol], { headers: { Origin: 'http://localhost' } });
socket.binaryType = 'nodebuffer';
const speaker = new Speaker();
const inbox = [];
let waiting = null;
socket.on('message', (data) => {
  inbox.push(data);
  if (waiting) { const wake = waiting; waiting = null; wake(); }
});
socket.on('close', (code, reason) => { console.log(`CLOSED ${code} ${reason}`); process.exit(code === 1000 ? 0 : 1); });
const next = async () => {
  while (inbox.length === 0) await new Promise((resolve) => { waiting = resolve; });
  return inbox.shift();
};
const timer = setTimeout(() => { console.log('TIMEOUT'); process.exit(1); }, 20000);

await new Promise((resolve) => socket.once('open', resolve));
await next();  // the daemon's hello
const offer = decodeFrame(await next());
speaker.sessionId = offer.envelope.session_id;
socket.send(speaker.message(MessageType.TransportOffer, {
  versions: [{ major: 1, minor: 5 }], codecs: [1], compressions: [0], max_frame_bytes: 8192, max_decompressed_bytes: 8192,
}));
decodeFrame(await next());  // the accept
speaker.version = { major: 1, minor: 5 };
socket.send(speaker.frame(MessageType.StateResume, encodePayload(MessageType.StateResume, {
  protocol_version: { major: 1, minor: 5 },
})));
let snapshot = null;
while (snapshot === null) {
  const { envelope, message } = decodeFrame(await next());
  if (envelope.message_type === MessageType.SessionSetup) {
    for (const source of message.source_manifest) console.log(`SOURCE ${uuidText(source.source_id)} ${source.name}`);
  }
  if (envelope.message_type === MessageType.StateSnapshot) snapshot = message;
}
const entry = snapshot.parameters.find((candidate) => uuidText(candidate.parameter_id) === target);
if (entry === undefined) {
  console.log('MISSING');
  process.exit(1);
}
console.log(`CURRENT ${entry.normalized_value}`);
socket.send(speaker.message(MessageType.ParameterCommand, {
  instance_id: entry.instance_id, parameter_id: entry.parameter_id, gesture_id: randomId(),
  phase: 'GESTURE_PHASE_END', normalized_value: requested, expected_revision: entry.parameter_revision,
}));
let acknowledged = false;
let changed = false;
while (!acknowledged || !changed) {
  const { envelope, message } = decodeFrame(await next());
  if (envelope.message_type === MessageType.ParameterAcknowledgement) {
    console.log(`ACK ${message.status} ${message.authoritative_value}`);
    acknowledged = message.status !== 'ACKNOWLEDGEMENT_STATUS_FORWARDED';
  }
  if (envelope.message_type === MessageType.StateDelta) {
    for (const change of message.changes) {
      if (uuidText(change.parameter_id) === target) {
        console.log(`DELTA ${change.normalized_value}`);
        changed = true;
      }
    }
  }
}
console.log('WAITING');
for (;;) {
  const { envelope, message } = decodeFrame(await next());
  if (envelope.message_type !== MessageType.StateDelta) continue;
  const change = message.changes.find((candidate) => uuidText(candidate.parameter_id) === watched);
  if (change !== undefined) {
    console.log(`OBSERVED ${change.normalized_value}`);
    break;
  }
}
clearTimeout(timer);
socket.close(1000, 'done');
