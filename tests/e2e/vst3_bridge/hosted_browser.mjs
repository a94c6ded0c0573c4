// A browser's side for a hosted plugin's parameters, on the npm "ws" package: negotiate and resume,
// find the parameter of that name in an instance whose name holds the given text, report it, move it
// to the value (unless the value is "-"), and report every change of it the daemon sends until it
// has seen the number of changes asked for:
//   node hosted_browser.mjs <port> <instance name text> <parameter name> <value|-> <changes>
import WebSocket from 'ws';
import protobuf from 'protobufjs';
import {
  MessageType, Speaker, decodeFrame, encodePayload, kSubprotocol, randomId, uuidText,
} from '../live_topology/peer.mjs';

const [port, instanceText, parameterName, valueText, changesText] = process.argv.slice(2);
const requested = valueText === '-' ? null : Number(valueText);
const wantedChanges = Number(changesText);

// The descriptor fields this client reads, for a manifest whose descriptors come as bytes.
const Descriptor = new protobuf.Type('Descriptor')
  .add(new protobuf.Field('instance_id', 1, 'bytes'))
  .add(new protobuf.Field('parameter_id', 2, 'bytes'))
  .add(new protobuf.Field('name', 4, 'string'));
new protobuf.Root().add(Descriptor);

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

const instances = new Map();  // instance id text -> name
const named = [];             // descriptors of the parameter name
let snapshot = null;
while (snapshot === null) {
  const { envelope, message } = decodeFrame(await next());
  if (envelope.message_type === MessageType.SessionSetup) {
    for (const entry of message.instance_manifest) instances.set(uuidText(entry.instance_id), entry.name);
  }
  if (envelope.message_type === MessageType.ParameterManifest) {
    for (const item of message.parameters) {
      // A descriptor comes as its bytes or already decoded, as the peer module reads the manifest.
      const descriptor = item instanceof Uint8Array ? Descriptor.decode(item) : item;
      if (descriptor.name === parameterName) named.push(descriptor);
    }
  }
  if (envelope.message_type === MessageType.StateSnapshot) snapshot = message;
}
const target = named.find((descriptor) => (instances.get(uuidText(descriptor.instance_id)) ?? '').includes(instanceText));
if (target === undefined) {
  console.log(`MISSING ${[...instances.values()].join(' | ')}`);
  process.exit(2);
}
const targetId = uuidText(target.parameter_id);
const entry = snapshot.parameters.find((parameter) => uuidText(parameter.parameter_id) === targetId);
console.log(`FOUND ${targetId} ${instances.get(uuidText(target.instance_id))} ${entry.normalized_value}`);

if (requested !== null) {
  socket.send(speaker.message(MessageType.ParameterCommand, {
    instance_id: entry.instance_id, parameter_id: entry.parameter_id, gesture_id: randomId(),
    phase: 'GESTURE_PHASE_END', normalized_value: requested, expected_revision: entry.parameter_revision,
  }));
}
let changes = 0;
while (changes < wantedChanges) {
  const { envelope, message } = decodeFrame(await next());
  if (envelope.message_type === MessageType.ParameterAcknowledgement) {
    console.log(`ACK ${message.status} ${message.authoritative_value}`);
  }
  if (envelope.message_type === MessageType.StateDelta) {
    for (const change of message.changes) {
      if (uuidText(change.parameter_id) === targetId) {
        console.log(`DELTA ${change.normalized_value}`);
        ++changes;
      }
    }
  }
}
clearTimeout(timer);
socket.close(1000, 'done');
