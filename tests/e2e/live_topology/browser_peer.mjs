// An independent live-topology peer that runs unchanged in a browser page and in Node.js: frames and
// envelopes through protobufjs reading the message set's .proto, message ids through WebCrypto, and a
// browser's whole exchange with the daemon over any WebSocket that delivers binary messages. Shares
// nothing with the daemon's C++ code.
//
// In a page (protobufjs's dist build loaded as a script, which defines `protobuf`):
//   const codec = makeCodec(protobuf.parse(protoText, { keepCase: true }).root);
//   await browserExchange(codec, pageSocket(new WebSocket(url, [kSubprotocol])), { value: 0.25, report });

export const kSubprotocol = 'brindlex.live-topology.v1';
// The fake synth's filter cutoff.
export const kFakeSynthCutoff = '54000000-0000-4000-8000-000000000001';

export const MessageType = Object.freeze({
  TransportOffer: 1, TransportAccept: 2, ProtocolError: 3, SessionSetup: 4, ParameterManifest: 100,
  ParameterCommand: 101, ParameterUpdate: 102, ParameterAcknowledgement: 103, ParameterObservation: 104,
  DisplayTextRequest: 105, DisplayTextResponse: 106, StateSnapshot: 110, StateDelta: 111, StateResume: 112,
  StateResumePlan: 113, Capabilities: 120,
});

const kMagic = [0x42, 0x52, 0x4c, 0x58];  // "BRLX"
const kHeaderBytes = 12;

export const hexBytes = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (pair) => parseInt(pair, 16));
export const bytesHex = (bytes) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
export const uuidBytes = (text) => hexBytes(text.replaceAll('-', ''));
export const uuidText = (bytes) => {
  const hex = bytesHex(bytes);
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
};
export const randomId = () => uuidBytes(globalThis.crypto.randomUUID());
const sameBytes = (left, right) => left.length === right.length && left.every((byte, index) => byte === right[index]);

const kMessageIdNamespace = hexBytes('3566fecf58c243bb9a6a8cf094708748');

// A version-5 name-based id of session, source and the sequence as 8 big-endian bytes.
export async function deriveMessageId(sessionId, sourceId, sequence) {
  const input = new Uint8Array(16 + sessionId.length + sourceId.length + 8);
  input.set(kMessageIdNamespace, 0);
  input.set(sessionId, 16);
  input.set(sourceId, 16 + sessionId.length);
  new DataView(input.buffer).setBigUint64(input.length - 8, BigInt(sequence));
  const id = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-1', input)).slice(0, 16);
  id[6] = (id[6] & 0x0f) | 0x50;
  id[8] = (id[8] & 0x3f) | 0x80;
  return id;
}

// The frame and payload codec over a protobufjs root of the message set.
export function makeCodec(root) {
  const type = (name) => root.lookupType(`brindlex.protocol.v1.${name}`);
  const types = Object.fromEntries(
    ['Envelope', 'TransportOffer', 'NegotiatedTransport', 'ProtocolError', 'SessionHandleTable', 'ParameterManifest',
     'StateSnapshot', 'StateDeltaBatch', 'StateResumeRequest', 'StateResumePlan', 'ParameterCommand',
     'ParameterObservation', 'ParameterAcknowledgement', 'ParameterDisplayTextRequest',
     'ParameterDisplayTextResponse'].map((name) => [name, type(name)]));
  // The payload message of each type a peer reads or writes.
  const payloadType = {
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

  // One binary message: the 12-byte header and the encoded envelope.
  function encodeFrame(envelope) {
    const body = types.Envelope.encode(types.Envelope.fromObject(envelope)).finish();
    const frame = new Uint8Array(kHeaderBytes + body.length);
    frame.set(kMagic, 0);
    frame[4] = 1;  // framing version
    frame[5] = 1;  // Protobuf
    frame[6] = 0;  // no compression
    frame[7] = 0;
    new DataView(frame.buffer).setUint32(8, body.length);
    frame.set(body, kHeaderBytes);
    return frame;
  }

  // The envelope of one binary message, with its payload decoded when the type is one we read.
  function decodeFrame(bytes, { enums = String } = {}) {
    const frame = new Uint8Array(bytes);
    if (frame.length < kHeaderBytes) throw new Error(`frame is ${frame.length} bytes`);
    if (!sameBytes(frame.subarray(0, 4), kMagic)) throw new Error('bad magic');
    if (frame[4] !== 1 || frame[5] !== 1 || frame[6] !== 0 || frame[7] !== 0) throw new Error('unexpected header');
    const length = new DataView(frame.buffer, frame.byteOffset).getUint32(8);
    if (length !== frame.length - kHeaderBytes) {
      throw new Error(`frame declares ${length} body bytes, holds ${frame.length - kHeaderBytes}`);
    }
    const envelope = types.Envelope.toObject(types.Envelope.decode(frame.subarray(kHeaderBytes)),
                                             { longs: String, defaults: true });
    const reader = payloadType[envelope.message_type];
    const message = reader
      ? reader.toObject(reader.decode(envelope.payload), { longs: String, enums, defaults: true })
      : undefined;
    return { envelope, message };
  }

  function encodePayload(messageType, object) {
    const writer = payloadType[messageType];
    return writer.encode(writer.fromObject(object)).finish();
  }

  return { root, types, payloadType, encodeFrame, decodeFrame, encodePayload };
}

// This peer's side of one connection: its source, the daemon's session and its own sequence.
export class Speaker {
  constructor(codec, sourceId = randomId()) {
    this.codec = codec;
    this.sourceId = sourceId;
    this.sessionId = null;
    this.sequence = 0n;
    this.version = { major: 1, minor: 0 };
    this.framed = Promise.resolve();
  }
  // Frames asked for at once come out in the order asked, each with its own sequence number: the
  // daemon refuses a sequence at or below one it has seen, and message ids are digests, which
  // finish in any order.
  frame(messageType, payload, { origin } = {}) {
    this.sequence += 1n;
    const { sessionId, sourceId, sequence } = this;
    const framed = this.framed.then(async () => {
      const messageId = await deriveMessageId(sessionId, sourceId, sequence);
      return this.codec.encodeFrame({
        protocol_major: this.version.major, protocol_minor: this.version.minor, session_id: sessionId,
        source_id: sourceId, message_id: messageId, sequence: sequence.toString(),
        origin: origin ?? { source_id: sourceId, message_id: messageId },
        timestamp_mono_ns: String(Math.round(performance.now() * 1e6)), message_type: messageType, payload,
      });
    });
    this.framed = framed.catch(() => {});
    return framed;
  }
  message(messageType, object, options) {
    return this.frame(messageType, this.codec.encodePayload(messageType, object), options);
  }
}

// A page's WebSocket as the exchange reads it: send(bytes), and next() for the next message, which
// fails once the socket closed.
export function pageSocket(socket) {
  socket.binaryType = 'arraybuffer';
  const inbox = [];
  let waiting = null;
  let closed = null;
  const wake = () => { if (waiting) { const resolve = waiting; waiting = null; resolve(); } };
  socket.addEventListener('message', (event) => { inbox.push(new Uint8Array(event.data)); wake(); });
  socket.addEventListener('close', (event) => { closed = `CLOSED ${event.code} ${event.reason}`; wake(); });
  const opened = new Promise((resolve, reject) => {
    socket.addEventListener('open', resolve, { once: true });
    socket.addEventListener('error', () => reject(new Error('the WebSocket did not open')), { once: true });
  });
  return {
    opened,
    send: (bytes) => socket.send(bytes),
    async next() {
      while (inbox.length === 0) {
        if (closed) throw new Error(closed);
        await new Promise((resolve) => { waiting = resolve; });
      }
      return inbox.shift();
    },
    close: (code, reason) => socket.close(code, reason),
  };
}

// A browser's exchange with the daemon, one reported line per step: the hello, the daemon's offer,
// our offer and its accept, a fresh resume and the recovery frames up to the snapshot (the sources
// they name, the plan); then, given a value, a command moving `parameterId` there and its
// acknowledgements and delta:
//   HELLO <bytes>  OFFER <versions>  ACCEPT <version>  SOURCE <id> <name>  PLAN <mode> <reason>
//   SNAPSHOT <parameters> revision <revision>  TYPES <message types in order>  ACK <status> <value>
//   DELTA <value>
// Returns the snapshot, or throws with what went wrong.
export async function browserExchange(codec, socket, { value = null, parameterId = kFakeSynthCutoff,
                                                       report = console.log } = {}) {
  await socket.opened;
  const speaker = new Speaker(codec);
  const hello = await socket.next();
  report(`HELLO ${hello.length}`);
  const offer = codec.decodeFrame(await socket.next());
  speaker.sessionId = offer.envelope.session_id;
  report(`OFFER ${offer.message.versions.map((v) => `${v.major}.${v.minor}`).join(',')}`);
  socket.send(await speaker.message(MessageType.TransportOffer, {
    versions: [{ major: 1, minor: 5 }], codecs: [1], compressions: [0], max_frame_bytes: 8192,
    max_decompressed_bytes: 8192,
  }));
  const accept = codec.decodeFrame(await socket.next());
  report(`ACCEPT ${accept.message.version.major}.${accept.message.version.minor}`);
  speaker.version = { major: 1, minor: 5 };
  socket.send(await speaker.message(MessageType.StateResume, { protocol_version: { major: 1, minor: 5 } }));
  const seen = [];
  let snapshot = null;
  while (!snapshot) {
    const { envelope, message } = codec.decodeFrame(await socket.next());
    seen.push(envelope.message_type);
    if (envelope.message_type === MessageType.SessionSetup) {
      for (const source of message.source_manifest) report(`SOURCE ${uuidText(source.source_id)} ${source.name}`);
    }
    if (envelope.message_type === MessageType.StateResumePlan) report(`PLAN ${message.mode} ${message.reason}`);
    if (envelope.message_type === MessageType.StateSnapshot) {
      report(`SNAPSHOT ${message.parameters.length} revision ${message.state_revision}`);
      snapshot = message;
    }
  }
  report(`TYPES ${seen.join(',')}`);
  if (value === null) return snapshot;

  const target = snapshot.parameters.find((entry) => uuidText(entry.parameter_id) === parameterId);
  if (!target) throw new Error(`the snapshot has no parameter ${parameterId}`);
  const command = await speaker.message(MessageType.ParameterCommand, {
    instance_id: target.instance_id, parameter_id: target.parameter_id, gesture_id: randomId(),
    phase: 'GESTURE_PHASE_END', normalized_value: value, expected_revision: target.parameter_revision,
  });
  socket.send(command);
  let acknowledged = false;
  let changed = false;
  while (!acknowledged || !changed) {
    const { envelope, message } = codec.decodeFrame(await socket.next());
    if (envelope.message_type === MessageType.ParameterAcknowledgement) {
      report(`ACK ${message.status} ${message.authoritative_value}`);
      acknowledged = message.status !== 'ACKNOWLEDGEMENT_STATUS_FORWARDED';
    }
    if (envelope.message_type === MessageType.StateDelta) {
      for (const change of message.changes) {
        if (uuidText(change.parameter_id) === parameterId) report(`DELTA ${change.normalized_value}`);
      }
      changed = true;
    }
  }
  return snapshot;
}
