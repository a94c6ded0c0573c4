// A browser's side of a live-topology connection on the npm "ws" package: negotiate, resume, and
// report the recovery frames and the fake synth's snapshot, one line per step; given a value, it then
// moves a parameter there (the fake synth's filter cutoff unless another parameter id is named) and
// reports the acknowledgements and the delta:
//   node browser_client.mjs <port> [normalized value [parameter id]]
import WebSocket from 'ws';
import { MessageType, Speaker, decodeFrame, encodePayload, randomId, uuidText } from './peer.mjs';

const port = Number(process.argv[2]);
const requested = process.argv[3] === undefined ? null : Number(process.argv[3]);
const target = process.argv[4] ?? '54000000-0000-4000-8000-000000000001';  // the fake synth's filter cutoff
const socket = new WebSocket(`ws://127.0.0.1:${port}/`, { headers: { Origin: 'http://localhost' } });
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
const timer = setTimeout(() => { console.log('TIMEOUT'); process.exit(1); }, 15000);

await new Promise((resolve) => socket.once('open', resolve));
const hello = await next();
console.log(`HELLO ${hello.length}`);
const offer = decodeFrame(await next());
speaker.sessionId = offer.envelope.session_id;
console.log(`OFFER ${offer.message.versions.map((v) => `${v.major}.${v.minor}`).join(',')}`);
socket.send(speaker.message(MessageType.TransportOffer, {
  versions: [{ major: 1, minor: 5 }], codecs: [1], compressions: [0], max_frame_bytes: 8192, max_decompressed_bytes: 8192,
}));
const accept = decodeFrame(await next());
console.log(`ACCEPT ${accept.message.version.major}.${accept.message.version.minor}`);
speaker.version = { major: 1, minor: 5 };
socket.send(speaker.frame(MessageType.StateResume, encodePayload(MessageType.StateResume, {
  protocol_version: { major: 1, minor: 5 },
})));
const seen = [];
let snapshot = null;
for (;;) {
  const { envelope, message } = decodeFrame(await next());
  seen.push(envelope.message_type);
  if (envelope.message_type === MessageType.SessionSetup) {
    for (const source of message.source_manifest) console.log(`SOURCE ${uuidText(source.source_id)} ${source.name}`);
  }
  if (envelope.message_type === MessageType.StateResumePlan) console.log(`PLAN ${message.mode} ${message.reason}`);
  if (envelope.message_type === MessageType.StateSnapshot) {
    console.log(`SNAPSHOT ${message.parameters.length} revision ${message.state_revision}`);
    snapshot = message;
    break;
  }
}
console.log(`TYPES ${seen.join(',')}`);
if (requested !== null) {
  const cutoff = snapshot.parameters.find((entry) => uuidText(entry.parameter_id) === target);
  socket.send(speaker.message(MessageType.ParameterCommand, {
    instance_id: cutoff.instance_id, parameter_id: cutoff.parameter_id, gesture_id: randomId(),
    phase: 'GESTURE_PHASE_END', normalized_value: requested, expected_revision: cutoff.parameter_revision,
  }));
  let acknowledged = false;
  let changed = false;
  while (!acknowledged || !changed) {
    const { envelope, message } = decodeFrame(await next());
    if (envelope.message_type === MessageType.ParameterAcknowledgement) {
      console.log(`ACK ${message.status} ${message.authoritative_value}`);
      acknowledged = true;
    }
    if (envelope.message_type === MessageType.StateDelta) {
      for (const change of message.changes) {
        if (uuidText(change.parameter_id) === target) console.log(`DELTA ${change.normalized_value}`);
      }
      changed = true;
    }
  }
}
clearTimeout(timer);
socket.close(1000, 'done');
