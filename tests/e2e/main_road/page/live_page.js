// A page's live view of the daemon, on the shared browser-side peer (browser_peer.mjs: the codec
// over protobufjs's browser build, loaded before as the global `protobuf`, and the Speaker that
// frames messages with Web Crypto's message ids). It keeps what the daemon said (sources,
// instances, parameter values), connects again whenever the connection drops, and tells its
// listener each thing that happens as one line.
import { MessageType, Speaker, kSubprotocol, makeCodec, randomId, uuidBytes, uuidText } from '/browser_peer.mjs';

export { MessageType, uuidText };

// The message set, read once from the .proto text.
export async function loadCodec(protoUrl) {
  const text = await (await fetch(protoUrl)).text();
  return makeCodec(protobuf.parse(text, { keepCase: true }).root);
}

const valueKey = (instance, parameter) => `${instance}/${parameter}`;

export class LivePage {
  // listener(line) hears every event: "CONNECTED <session>", "SOURCE <id> <name>",
  // "INSTANCE <id> <source id> <name>", "PARAMETER <instance> <parameter> <name>", "SNAPSHOT <count>", "DELTA <instance> <parameter> <value>",
  // "OBSERVATION <instance> <parameter> <value> <cause>", "ACK <instance> <parameter> <status> <value>",
  // "ERROR <code> <message>", "CLOSED <code>".
  constructor(codec, port, listener = () => {}) {
    this.codec = codec;
    this.port = port;
    this.listener = listener;
    this.socket = null;
    this.connected = false;
    this.stopped = false;
    this.sources = new Map();
    this.instances = new Map();
    this.values = new Map();
    this.names = new Map();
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
      values: [...this.values].map(([key, entry]) => ({ key, name: this.names.get(key) ?? null, ...entry })),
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
    this.names.clear();
    this.speaker = new Speaker(this.codec);
    this.stage = 'hello';
    const socket = new WebSocket(`ws://127.0.0.1:${this.port}/`, [kSubprotocol]);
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
    this.socket.send(await this.speaker.message(type, object));
  }

  async #receive(frame) {
    if (this.stage === 'hello') {
      this.stage = 'offer';  // the daemon's hello: its bytes are not ours to read here
      return;
    }
    const { envelope, message } = this.codec.decodeFrame(frame);
    if (this.stage === 'offer') {
      this.speaker.sessionId = envelope.session_id;
      this.stage = 'accept';
      return this.#send(MessageType.TransportOffer, {
        versions: [{ major: 1, minor: 5 }], codecs: [1], compressions: [0], max_frame_bytes: 8192,
        max_decompressed_bytes: 8192,
      });
    }
    if (this.stage === 'accept') {
      this.speaker.version = { major: message.version.major, minor: message.version.minor };
      this.stage = 'live';
      return this.#send(MessageType.StateResume, { protocol_version: this.speaker.version });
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
      case MessageType.ParameterManifest:
        for (const descriptor of message.parameters) {
          const instance = uuidText(descriptor.instance_id);
          const parameter = uuidText(descriptor.parameter_id);
          this.names.set(valueKey(instance, parameter), descriptor.name);
          this.listener(`PARAMETER ${instance} ${parameter} ${descriptor.name}`);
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
        this.listener(`CONNECTED ${uuidText(this.speaker.sessionId)}`);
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
