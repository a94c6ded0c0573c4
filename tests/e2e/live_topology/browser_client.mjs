// A browser's side of a live-topology connection on the npm "ws" package: negotiate, resume, and
// report the recovery frames and the fake synth's snapshot, one line per step:
//   node browser_client.mjs <port>
import WebSocket from 'ws';
import { MessageType, Speaker, decodeFrame, encodePayload, uuidText } from './peer.mjs';

const port = Number(process.argv[2]);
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
for (;;) {
  const { envelope, message } = decodeFrame(await next());
  seen.push(envelope.message_type);
  if (envelope.message_type === MessageType.SessionSetup) {
    for (const source of message.source_manifest) console.log(`SOURCE ${uuidText(source.source_id)} ${source.name}`);
  }
  if (envelope.message_type === MessageType.StateResumePlan) console.log(`PLAN ${message.mode} ${message.reason}`);
  if (envelope.message_type === MessageType.StateSnapshot) {
    console.log(`SNAPSHOT ${message.parameters.length} revision ${message.state_revision}`);
    break;
  }
}
console.log(`TYPES ${seen.join(',')}`);
clearTimeout(timer);
socket.close(1000, 'done');
