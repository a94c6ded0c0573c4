// A browser's side of a live-topology connection, for pages in a real browser: protobufjs (its
// browser build, loaded before this module as the global `protobuf`) reads the message set from
// live_topology.proto; frames, envelopes and message ids are made here with the browser's own
// WebSocket and Web Crypto. It keeps what the daemon said (sources, instances, parameter values),
// reconnects when the connection drops, and tells its listener each thing that happens as one line.

const kMagic = [0x42, 0x52, 0x4c, 0x58];  // "BRLX"
const kMessageIdNamespace = hexBytes('3566fecf58c243bb9a6a8cf094708748');

export const MessageType = Object.freeze({
  TransportOffer: 1, TransportAccept: 2, ProtocolError: 3, SessionSetup: 4, ParameterManifest: 100,
  ParameterCommand: 101, ParameterUpdate: 102, ParameterAcknowledgement: 103, ParameterObservation: 104,
  DisplayTextRequest: 105, DisplayTextResponse: 106, StateSnapshot: 110, StateDelta: 111, StateResume: 112,
  StateResumePlan: 113, Capabilities: 120,
});

function hexBytes(hex) {
  const bytes = new Uint8Array(hex.length / 2);
  for (let index = 0; index < bytes.length; ++index) bytes[index] = parseInt(hex.slice(2 * index, 2 * index + 2), 16);
  return bytes;
}
export const uuidBytes = (text) => hexBytes(text.replaceAll('-', ''));
export function uuidText(bytes) {
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
const randomId = () => uuidBytes(crypto.randomUUID());

// The message set, read once from the .proto text.
export async function loadMessages(protoUrl) {
  const text = await (await fetch(protoUrl)).text();
  const { root } = protobuf.parse(text, { keepCase: true });
  const T = (name) => root.lookupType(`brindlex.protocol.v1.${name}`);
  const payload = {
    [MessageType.TransportOffer]: T('TransportOffer'), [MessageType.TransportAccept]: T('NegotiatedTransport'),
    [MessageType.ProtocolError]: T('ProtocolError'), [MessageType.SessionSetup]: T('SessionHandleTable'),
    [MessageType.ParameterCommand]: T('ParameterCommand'),
    [MessageType.ParameterAcknowledgement]: T('ParameterAcknowledgement'),
    [MessageType.ParameterObservation]: T('ParameterObservation'), [MessageType.StateSnapshot]: T('StateSnapshot'),
    [MessageType.StateDelta]: T('StateDeltaBatch'), [MessageType.StateResume]: T('StateResumeRequest'),
    [MessageType.StateResumePlan]: T('StateResumePlan'),
  };
  return { envelope: T('Envelope'), payload };
}

// A version-5 name-based id of session, source and the sequence as 8 big-endian bytes.
async function deriveMessageId(sessionId, sourceId, sequence) {
  const input = new Uint8Array(16 + sessionId.length + sourceId.length + 8);
  input.set(kMessageIdNamespace, 0);
  input.set(sessionId, 16);
  input.set(sourceId, 16 + sessionId.length);
  new DataView(input.buffer).setBigUint64(input.length - 8, BigInt(sequence));
  const id = new Uint8Array(await crypto.subtle.digest('SHA-1', input)).slice(0, 16);
  id[6] = (id[6] & 0x0f) | 0x50;
  id[8] = (id[8] & 0x3f) | 0x80;
  return id;
}

const valueKey = (instance, parameter) => `${instance}/${parameter}`;

export class LivePage {
  // listener(line) hears every event: "CONNECTED <session>", "SOURCE <id> <name>",
  // "INSTANCE <id> <source id> <name>", "SNAPSHOT <count>", "DELTA <instance> <parameter> <value>",
  // "OBSERVATION <instance> <parameter> <value> <cause>", "ACK <instance> <parameter> <status> <value>",
  // "ERROR <code> <message>", "CLOSED <code>".
  constructor(messages, port, listener = () => {}) {
    this.messages = messages;
    this.port = port;
    this.listener = listener;
    this.sourceId = randomId();
    this.socket = null;
    this.connected = false;
    this.stopped = false;
    this.sources = new Map();
    this.instances = new Map();
    this.values = new Map();
    this.sent = 0;
  }

  // Connects, and connects again whenever the connection ends, until stop().
  start() {
    this.stopped = false;
    this.#open();
  }
  stop() {
    this.stopped = true;
    if (this.socket) this.socket.close(1000, 'done');
  }

  view() {
    return {
      connected: this.connected,
      sources: [...this.sources].map(([id, name]) => ({ id, name })),
      instances: [...this.instances].map(([id, entry]) => ({ id, ...entry })),
      values: [...this.values].map(([key, entry]) => ({ key, ...entry })),
    };
  }
  value(instance, parameter) { return this.values.get(valueKey(instance, parameter)); }

  // Moves a parameter to a normalized value in one gesture-end command; false when not connected.
  async command(instance, parameter, value) {
    if (!this.connected) return false;
    const known = this.values.get(valueKey(instance, parameter));
    await this.#send(MessageType.ParameterCommand, {
      instance_id: uuidBytes(instance), parameter_id: uuidBytes(parameter), gesture_id: randomId(),
      phase: 'GESTURE_PHASE_END', normalized_value: value, expected_revision: known ? known.revision : 0,
    });
    ++this.sent;
    return true;
  }

  #open() {
    this.connected = false;
    // What a connection knows starts again with its own session.
    this.sources.clear();
    this.instances.clear();
    this.values.clear();
    this.session = null;
    this.sequence = 0;
    this.version = { major: 1, minor: 0 };
    this.stage = 'hello';
    const socket = new WebSocket(`ws://127.0.0.1:${this.port}/`);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    // Frames are handled one at a time, in order, though sending is asynchronous (the digest).
    let queue = Promise.resolve();
    socket.onmessage = (event) => {
      queue = queue.then(() => this.#receive(new Uint8Array(event.data))).catch((error) => this.listener(`ERROR 0 ${error}`));
    };
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.connected = false;
      this.listener(`CLOSED ${event.code}`);
      if (!this.stopped) setTimeout(() => { if (!this.stopped) this.#open(); }, 100);
    };
  }

  async #send(type, object) {
    const writer = this.messages.payload[type];
    const payload = writer.encode(writer.fromObject(object)).finish();
    this.sequence += 1;
    const messageId = await deriveMessageId(this.session, this.sourceId, this.sequence);
    const envelope = this.messages.envelope;
    const body = envelope.encode(envelope.fromObject({
      protocol_major: this.version.major, protocol_minor: this.version.minor, session_id: this.session,
      source_id: this.sourceId, message_id: messageId, sequence: this.sequence,
      origin: { source_id: this.sourceId, message_id: messageId },
      timestamp_mono_ns: Math.round(performance.now() * 1e6), message_type: type, payload,
    })).finish();
    const frame = new Uint8Array(12 + body.length);
    frame.set(kMagic, 0);
    frame.set([1, 1, 0, 0], 4);  // framing version 1, Protobuf, no compression
    new DataView(frame.buffer).setUint32(8, body.length);
    frame.set(body, 12);
    this.socket.send(frame);
  }

  #decode(frame) {
    if (frame.length < 12 || kMagic.some((byte, index) => frame[index] !== byte)) throw new Error('not a frame');
    const length = new DataView(frame.buffer, frame.byteOffset).getUint32(8);
    if (length !== frame.length - 12) throw new Error(`frame declares ${length} body bytes, holds ${frame.length - 12}`);
    const options = { longs: Number, enums: String, defaults: true };
    const envelope = this.messages.envelope.toObject(this.messages.envelope.decode(frame.subarray(12)), options);
    const reader = this.messages.payload[envelope.message_type];
    return { envelope, message: reader ? reader.toObject(reader.decode(envelope.payload), options) : undefined };
  }

  async #receive(frame) {
    if (this.stage === 'hello') {
      this.stage = 'offer';  // the daemon's hello: its bytes are not ours to read here
      return;
    }
    const { envelope, message } = this.#decode(frame);
    if (this.stage === 'offer') {
      this.session = envelope.session_id;
      this.stage = 'accept';
      return this.#send(MessageType.TransportOffer, {
        versions: [{ major: 1, minor: 5 }], codecs: [1], compressions: [0], max_frame_bytes: 8192,
        max_decompressed_bytes: 8192,
      });
    }
    if (this.stage === 'accept') {
      this.version = { major: message.version.major, minor: message.version.minor };
      this.stage = 'live';
      return this.#send(MessageType.StateResume, { protocol_version: this.version });
    }
    switch (envelope.message_type) {
      case MessageType.SessionSetup:
        for (const source of message.source_manifest) {
          this.sources.set(uuidText(source.source_id), source.name);
          this.listener(`SOURCE ${uuidText(source.source_id)} ${source.name}`);
        }
        for (const instance of message.instance_manifest) {
          const entry = { source: uuidText(instance.source_id), name: instance.name };
          this.instances.set(uuidText(instance.instance_id), entry);
          this.listener(`INSTANCE ${uuidText(instance.instance_id)} ${entry.source} ${entry.name}`);
        }
        break;
      case MessageType.StateSnapshot:
        for (const entry of message.parameters) {
          this.values.set(valueKey(uuidText(entry.instance_id), uuidText(entry.parameter_id)), {
            instance: uuidText(entry.instance_id), parameter: uuidText(entry.parameter_id),
            value: entry.normalized_value, revision: entry.parameter_revision,
          });
        }
        this.connected = true;
        this.listener(`SNAPSHOT ${message.parameters.length}`);
        this.listener(`CONNECTED ${uuidText(this.session)}`);
        break;
      case MessageType.StateDelta:
        for (const change of message.changes) {
          const instance = uuidText(change.instance_id);
          const parameter = uuidText(change.parameter_id);
          this.values.set(valueKey(instance, parameter), {
            instance, parameter, value: change.normalized_value, revision: change.parameter_revision,
          });
          this.listener(`DELTA ${instance} ${parameter} ${change.normalized_value}`);
        }
        break;
      case MessageType.ParameterObservation:
        this.listener(`OBSERVATION ${uuidText(message.instance_id)} ${uuidText(message.parameter_id)} ` +
                      `${message.normalized_value} ${message.cause}`);
        break;
      case MessageType.ParameterAcknowledgement:
        this.listener(`ACK ${uuidText(message.instance_id)} ${uuidText(message.parameter_id)} ${message.status} ` +
                      `${message.authoritative_value}`);
        break;
      case MessageType.ProtocolError:
        this.listener(`ERROR ${message.code} ${message.message}`);
        break;
      default:
        break;
    }
  }
}
