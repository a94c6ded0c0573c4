// An independent live-topology peer for Node.js: frames and envelopes through protobufjs reading
// live_topology.proto, and a client on the npm "ws" package that negotiates, resumes and sends
// parameter commands. Shares nothing with the daemon's C++ code.
import { createHash, randomUUID } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import protobuf from 'protobufjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// Field names as the .proto spells them, so that objects read like the protocol's tables.
export const root = new protobuf.Root().loadSync(path.join(here, 'live_topology.proto'), { keepCase: true });
const T = (name) => root.lookupType(`brindlex.protocol.v1.${name}`);
export const types = Object.fromEntries(
  ['Envelope', 'TransportOffer', 'NegotiatedTransport', 'ProtocolError', 'SessionHandleTable', 'ParameterManifest',
   'StateSnapshot', 'StateDeltaBatch', 'StateResumeRequest', 'StateResumePlan', 'ParameterCommand',
   'ParameterObservation', 'ParameterAcknowledgement', 'ParameterDisplayTextRequest',
   'ParameterDisplayTextResponse'].map((name) => [name, T(name)]));

export const MessageType = Object.freeze({
  TransportOffer: 1, TransportAccept: 2, ProtocolError: 3, SessionSetup: 4, ParameterManifest: 100,
  ParameterCommand: 101, ParameterUpdate: 102, ParameterAcknowledgement: 103, ParameterObservation: 104,
  DisplayTextRequest: 105, DisplayTextResponse: 106, StateSnapshot: 110, StateDelta: 111, StateResume: 112,
  StateResumePlan: 113, Capabilities: 120,
});
// The payload message of each type a peer reads.
export const payloadType = {
  [MessageType.TransportOffer]: types.TransportOffer, [MessageType.TransportAccept]: types.NegotiatedTransport,
  [MessageType.ProtocolError]: types.ProtocolError, [MessageType.SessionSetup]: types.SessionHandleTable,
  [MessageType.ParameterManifest]: types.ParameterManifest, [MessageType.ParameterCommand]: types.ParameterCommand,
  [MessageType.ParameterAcknowledgement]: types.ParameterAcknowledgement,
  [MessageType.ParameterObservation]: types.ParameterObservation,
  [MessageType.DisplayTextRequest]: types.ParameterDisplayTextRequest,
  [MessageType.DisplayTextResponse]: types.ParameterDisplayTextResponse,
  [MessageType.StateSnapshot]: types.StateSnapshot, [MessageType.StateDelta]: types.StateDeltaBatch,
  [MessageType.StateResume]: types.StateResumeRequest, [MessageType.StateResumePlan]: types.StateResumePlan,
};

const kMagic = Buffer.from('BRLX', 'ascii');
const kMessageIdNamespace = Buffer.from('3566fecf58c243bb9a6a8cf094708748', 'hex');

export const uuidBytes = (text) => Buffer.from(text.replaceAll('-', ''), 'hex');
export const uuidText = (bytes) => {
  const hex = Buffer.from(bytes).toString('hex');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
};
export const randomId = () => uuidBytes(randomUUID());

// A version-5 name-based id of session, source and the sequence as 8 big-endian bytes.
export function deriveMessageId(sessionId, sourceId, sequence) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(sequence));
  const digest = createHash('sha1').update(kMessageIdNamespace).update(sessionId).update(sourceId)
    .update(counter).digest();
  const id = Buffer.from(digest.subarray(0, 16));
  id[6] = (id[6] & 0x0f) | 0x50;
  id[8] = (id[8] & 0x3f) | 0x80;
  return id;
}

// One binary message: the 12-byte header and the encoded envelope.
export function encodeFrame(envelope) {
  const body = Buffer.from(types.Envelope.encode(types.Envelope.fromObject(envelope)).finish());
  const header = Buffer.alloc(12);
  kMagic.copy(header, 0);
  header[4] = 1;  // framing version
  header[5] = 1;  // Protobuf
  header[6] = 0;  // no compression
  header[7] = 0;
  header.writeUInt32BE(body.length, 8);
  return Buffer.concat([header, body]);
}

// The envelope of one binary message, with its payload decoded when the type is one we read.
export function decodeFrame(bytes, { enums = String } = {}) {
  const frame = Buffer.from(bytes);
  if (frame.length < 12) throw new Error(`frame is ${frame.length} bytes`);
  if (!frame.subarray(0, 4).equals(kMagic)) throw new Error('bad magic');
  if (frame[4] !== 1 || frame[5] !== 1 || frame[6] !== 0 || frame[7] !== 0) throw new Error('unexpected header');
  const length = frame.readUInt32BE(8);
  if (length !== frame.length - 12) throw new Error(`frame declares ${length} body bytes, holds ${frame.length - 12}`);
  const envelope = types.Envelope.toObject(types.Envelope.decode(frame.subarray(12)), { longs: String, defaults: true });
  const reader = payloadType[envelope.message_type];
  const message = reader
    ? reader.toObject(reader.decode(envelope.payload), { longs: String, enums, defaults: true })
    : undefined;
  return { envelope, message };
}

export function encodePayload(type, object) {
  const writer = payloadType[type];
  return Buffer.from(writer.encode(writer.fromObject(object)).finish());
}

// This peer's side of one connection: its source, the daemon's session and its own sequence.
export class Speaker {
  constructor(sourceId = randomId()) {
    this.sourceId = sourceId;
    this.sessionId = null;
    this.sequence = 0n;
    this.version = { major: 1, minor: 0 };
  }
  frame(type, payload, { origin } = {}) {
    this.sequence += 1n;
    const messageId = deriveMessageId(this.sessionId, this.sourceId, this.sequence);
    return encodeFrame({
      protocol_major: this.version.major, protocol_minor: this.version.minor, session_id: this.sessionId,
      source_id: this.sourceId, message_id: messageId, sequence: this.sequence.toString(),
      origin: origin ?? { source_id: this.sourceId, message_id: messageId },
      timestamp_mono_ns: process.hrtime.bigint().toString(), message_type: type, payload,
    });
  }
  message(type, object, options) { return this.frame(type, encodePayload(type, object), options); }
}
