// A page's live view of the daemon, on the shared browser-side peer (browser_peer.mjs: the codec
// over protobufjs's browser build, loaded before as the global `protobuf`, and the Speaker that
// frames messages with Web Crypto's message ids). It keeps what the daemon said (sources,
// instances, parameter descriptors and values, the value texts the daemon formats, the answers that
// refused a command), connects again whenever the connection drops, and tells its listener each
// thing that happens as one line.
import { MessageType, Speaker, kSubprotocol, makeCodec, randomId, uuidBytes, uuidText } from '/browser_peer.mjs';

export { MessageType, uuidText };

// The message set, read once from the .proto text.
export async function loadCodec(protoUrl) {
  const text = await (await fetch(protoUrl)).text();
  return makeCodec(protobuf.parse(text, { keepCase: true }).root);
}

const valueKey = (instance, parameter) => `${instance}/${parameter}`;

// The daemon's own fake synth, which stands in while no plugin is there: listed after the plugins.
const kFakeSourceId = '51000000-0000-4000-8000-000000000001';

// A topology as the daemon sends it, whole, when a connection starts and again whenever it changes
// (a plugin came, an instance went): its session.setup, parameter.manifest and state.snapshot,
// each perhaps in several parts. `parameters` counts the parameters its setup lists, `entries` the
// values its snapshot brought so far: it is whole when they meet.
function emptyBaseline() {
  return {
    sources: new Map(), instances: new Map(), names: new Map(), descriptors: new Map(), values: new Map(),
    parameters: 0, entries: 0, snapshot: false,
  };
}

// How long a text request may stay unanswered before the page asks again: longer than the daemon
// waits for a plugin's answer, whose refusal normally ends the wait first.
const kTextAnswerWait = 3000;

// The answers that settle a command without refusing it.
const kSettled = new Set(['ACKNOWLEDGEMENT_STATUS_FORWARDED', 'ACKNOWLEDGEMENT_STATUS_APPLIED']);

// What each refusing answer means to the person who moved the control.
const kRefusalWords = {
  ACKNOWLEDGEMENT_STATUS_REJECTED_REVISION: 'it changed before this move arrived; it shows the newest value',
  ACKNOWLEDGEMENT_STATUS_REJECTED_INVALID_VALUE: 'the parameter does not take that value',
  ACKNOWLEDGEMENT_STATUS_REJECTED_BUSY: 'the move before it is still on its way; try again',
  ACKNOWLEDGEMENT_STATUS_SUPERSEDED_BY_HOST: 'the DAW moved it at the same time, and the DAW wins',
  ACKNOWLEDGEMENT_STATUS_REJECTED_UNAVAILABLE: 'the plugin cannot take it now (it is offline, busy with other moves, or read only)',
};
export function refusalWords(status) {
  return kRefusalWords[status] ?? `the daemon did not apply it (${status.replace('ACKNOWLEDGEMENT_STATUS_', '').toLowerCase()})`;
}

// What a page needs of a descriptor to choose, label and place its control; `listed` is its place in
// the daemon's manifest.
function descriptorOf(message, listed) {
  const kind = message.value_kind ?? {};
  const native = message.native_id ?? {};
  return {
    listed,
    // A plugin numbers its parameters in its own order (a CLAP or VST3 parameter id); a text id
    // (Brindlex's own, the fake synth's) says nothing of order.
    number: native.u32 !== undefined && native.u32 !== null ? Number(native.u32) : null,
    name: message.name,
    group: (message.module_path ?? []).join(' / '),
    unit: message.unit || null,
    kind: ({ 1: 'continuous', 2: 'stepped', 3: 'enumerated', 4: 'action' })[kind.kind] ?? 'continuous',
    steps: kind.step_count ?? 0,
    choices: (kind.choices ?? []).map((choice) => ({ value: choice.normalized_value, label: choice.label })),
    writable: Boolean(message.flags?.writable),
    hidden: Boolean(message.flags?.hidden),
    formatted: message.display_text === 1,
    range: message.native_range ? { minimum: message.native_range.minimum ?? 0, maximum: message.native_range.maximum ?? 0 } : null,
    hint: message.control_hint || 'automatic',
  };
}

export class LivePage {
  // listener(line) hears every event: "CONNECTED <session>", "SOURCE <id> <name>",
  // "INSTANCE <id> <source id> <name>", "PARAMETER <instance> <parameter> <name>", "SNAPSHOT <count>", "DELTA <instance> <parameter> <value>",
  // "OBSERVATION <instance> <parameter> <value> <cause>", "ACK <instance> <parameter> <status> <value>",
  // "TEXT <instance> <parameter> <display text>", "REFUSED <instance> <parameter> <what the refusal means>",
  // "ERROR <code> <message>", "CLOSED <code>".
  constructor(codec, port, listener = () => {}) {
    this.codec = codec;
    this.port = port;
    this.listener = listener;
    this.socket = null;
    this.connected = false;
    // 'connecting' until the first whole baseline, 'connected', then 'offline' whenever a connection ended.
    this.state = 'connecting';
    this.stopped = false;
    // What the page shows is the last whole baseline with the deltas since; the next one arrives
    // aside in `incoming` and takes its place once whole.
    this.sources = new Map();
    this.instances = new Map();
    this.values = new Map();
    this.names = new Map();
    this.descriptors = new Map();
    this.incoming = null;
    this.texts = new Map();      // key -> { value, text } as the daemon formatted it
    // One text request at a time per parameter: the one on its way (key -> { value, messageId, at }),
    // and the newest value that moved meanwhile, asked for once the answer (or a refusal) comes.
    this.textAsks = new Map();
    this.textWanted = new Map();
    this.textKeys = new Map();   // a text request's message id (hex) -> its key
    this.refusals = new Map();   // key -> the answer that refused the last command
    this.commandKeys = new Map();  // a command's message id (hex) -> its key, for a protocol.error
    this.sent = 0;
    // Every command waits for its last answer (a forwarded one is not yet the last): the commands
    // of this connection still waiting, by gesture id (hex) with their message ids, what answered
    // the others, and how many a connection took with it when it ended before their answer.
    this.unsettled = new Map();
    this.unsettledByMessage = new Map();
    this.answers = {};
    this.cut = 0;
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

  // In a stable order: the instances as the daemon lists them, the fake synth's after the plugins',
  // the sources in the order of their first instance, and each instance's parameters in the
  // plugin's own order.
  view() {
    const listed = [...this.instances.keys()];
    const instances = [...listed.filter((id) => this.instances.get(id).source !== kFakeSourceId),
      ...listed.filter((id) => this.instances.get(id).source === kFakeSourceId)];
    const rank = new Map(instances.map((id, index) => [id, index]));
    const sources = [...new Set([...instances.map((id) => this.instances.get(id).source), ...this.sources.keys()])]
      .filter((id) => this.sources.has(id));
    const place = (entry) => {
      const descriptor = this.descriptors.get(valueKey(entry.instance, entry.parameter));
      return [rank.get(entry.instance) ?? instances.length, descriptor?.number === null || !descriptor ? 1 : 0,
        descriptor?.number ?? 0, descriptor?.listed ?? Infinity];
    };
    const before = (a, b) => {
      const [left, right] = [place(a), place(b)];
      for (let index = 0; index < left.length; ++index) if (left[index] !== right[index]) return left[index] - right[index];
      return 0;
    };
    return {
      connected: this.connected,
      state: this.state,
      sources: sources.map((id) => ({ id, name: this.sources.get(id) })),
      instances: instances.map((id) => ({ id, ...this.instances.get(id) })),
      values: [...this.values].sort(([, a], [, b]) => before(a, b)).map(([key, entry]) => ({
        key, name: this.names.get(key) ?? null, ...entry, descriptor: this.descriptors.get(key) ?? null,
        text: this.textOf(key), refusal: this.refusals.get(key) ?? null,
      })),
    };
  }
  value(instance, parameter) { return this.values.get(valueKey(instance, parameter)); }

  // What became of the commands sent so far.
  settlement() {
    return { sent: this.sent, answers: { ...this.answers }, unsettled: this.unsettled.size, cut: this.cut };
  }

  // The daemon's text for the current value when it has one for it, else the page's own: a choice's
  // label, on or off, the value in the parameter's own range and unit, the step, or the normalized value.
  textOf(key) {
    const entry = this.values.get(key);
    if (!entry) return '';
    const formatted = this.texts.get(key);
    if (formatted && formatted.value === entry.value) return formatted.text;
    // The plugin's text for the new value is on its way: the last one stays until it comes, rather
    // than another format for a moment.
    if (formatted && this.#textOnItsWay(key, entry.value)) return formatted.text;
    const descriptor = this.descriptors.get(key);
    if (descriptor?.kind === 'enumerated') {
      const choice = descriptor.choices.find((candidate) => Math.abs(candidate.value - entry.value) < 1e-9);
      if (choice) return choice.label;
    }
    if (descriptor?.kind === 'stepped' && descriptor.steps === 1) return entry.value >= 0.5 ? 'on' : 'off';
    if (descriptor?.range) return nativeText(descriptor, entry.value);
    if (descriptor?.kind === 'stepped') return `${Math.round(entry.value * descriptor.steps)} of ${descriptor.steps}`;
    return entry.value.toFixed(3);
  }

  // Moves a parameter to a normalized value in one gesture-end command, against the revision the page
  // knows unless one is given: 'sent', 'offline' when not connected, 'not listed' for a parameter
  // the daemon does not list (any more), or 'read only' for one the plugin keeps to itself (a
  // meter), which the page never writes.
  async command(instance, parameter, value, expectedRevision = undefined) {
    if (!this.connected) return 'offline';
    const key = valueKey(instance, parameter);
    if (!this.values.has(key)) return 'not listed';
    if (this.descriptors.get(key)?.writable === false) return 'read only';
    const known = this.values.get(key);
    const gesture = randomId();
    const socket = this.socket;
    const frame = await this.speaker.message(MessageType.ParameterCommand, {
      instance_id: uuidBytes(instance), parameter_id: uuidBytes(parameter), gesture_id: gesture,
      phase: 'GESTURE_PHASE_END', normalized_value: value, expected_revision: expectedRevision ?? (known ? known.revision : 0),
    });
    // The connection ended while the frame was made: the command never left.
    if (this.socket !== socket) {
      ++this.sent;
      ++this.cut;
      return 'offline';
    }
    // A protocol.error names the message it refuses: keep which control sent it.
    const messageId = hexOf(this.codec.decodeFrame(frame).envelope.message_id);
    this.commandKeys.set(messageId, key);
    if (this.commandKeys.size > 256) this.commandKeys.delete(this.commandKeys.keys().next().value);
    this.unsettled.set(hexOf(gesture), messageId);
    this.unsettledByMessage.set(messageId, hexOf(gesture));
    this.refusals.delete(key);
    this.socket.send(frame);
    ++this.sent;
    return 'sent';
  }

  // Asks the daemon for the source's text of a value, wherever the source formats its own: a value
  // reads as the plugin says it, the page's own text standing in only until the answer comes (or
  // where none comes). While one request for the parameter is on its way, a newer value waits for
  // its answer: one request per parameter at a time, however fast it moves.
  async #askText(instance, parameter, value) {
    const key = valueKey(instance, parameter);
    const descriptor = this.descriptors.get(key);
    if (!descriptor?.formatted || !this.connected) return;
    if (this.texts.get(key)?.value === value) {
      this.textWanted.delete(key);
      return;
    }
    const asked = this.textAsks.get(key);
    if (asked && performance.now() - asked.at < kTextAnswerWait) {
      if (asked.value === value) this.textWanted.delete(key);
      else this.textWanted.set(key, value);
      return;
    }
    this.textWanted.delete(key);
    const socket = this.socket;
    const frame = await this.speaker.message(MessageType.DisplayTextRequest, {
      instance_id: uuidBytes(instance), parameter_id: uuidBytes(parameter), normalized_value: value,
    });
    if (this.socket !== socket) return;
    const messageId = hexOf(this.codec.decodeFrame(frame).envelope.message_id);
    this.textAsks.set(key, { value, messageId, at: performance.now() });
    this.textKeys.set(messageId, key);
    if (this.textKeys.size > 256) this.textKeys.delete(this.textKeys.keys().next().value);
    socket.send(frame);
  }

  // The request for a parameter's text ended (answered or refused): the value that moved
  // meanwhile is asked for now.
  async #textEnded(key) {
    this.textAsks.delete(key);
    const wanted = this.textWanted.get(key);
    if (wanted === undefined) return;
    const [instance, parameter] = key.split('/');
    await this.#askText(instance, parameter, wanted);
  }

  #textOnItsWay(key, value) {
    const asked = this.textAsks.get(key);
    if (!asked || performance.now() - asked.at >= kTextAnswerWait) return false;
    return asked.value === value || this.textWanted.get(key) === value;
  }

  // A command's last answer: a status, or the protocol.error that refused it.
  #settle(gesture, answer) {
    const messageId = this.unsettled.get(gesture);
    if (messageId === undefined) return;
    this.unsettled.delete(gesture);
    this.unsettledByMessage.delete(messageId);
    this.answers[answer] = (this.answers[answer] ?? 0) + 1;
  }

  #open() {
    this.connected = false;
    this.cut += this.unsettled.size;
    this.unsettled.clear();
    this.unsettledByMessage.clear();
    // What a connection knows starts again with its own session.
    this.sources.clear();
    this.instances.clear();
    this.values.clear();
    this.names.clear();
    this.descriptors.clear();
    this.incoming = null;
    this.texts.clear();
    this.textAsks.clear();
    this.textWanted.clear();
    this.textKeys.clear();
    this.refusals.clear();
    this.commandKeys.clear();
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
      this.state = 'offline';
      this.listener(`CLOSED ${event.code}`);
      if (!this.stopped) setTimeout(() => { if (!this.stopped) this.#open(); }, 100);
    };
  }

  // The baseline that came is now what the page shows, in place of the last: an instance the daemon
  // no longer lists (one it retired) goes with its rows, and what the page knew of a parameter
  // stays only while the parameter does.
  async #takeBaseline() {
    const baseline = this.incoming;
    this.incoming = null;
    this.sources = baseline.sources;
    this.instances = baseline.instances;
    this.names = baseline.names;
    this.descriptors = baseline.descriptors;
    this.values = baseline.values;
    for (const known of [this.texts, this.textAsks, this.textWanted, this.refusals]) {
      for (const key of [...known.keys()]) if (!this.values.has(key)) known.delete(key);
    }
    this.connected = true;
    this.state = 'connected';
    for (const entry of this.values.values()) await this.#askText(entry.instance, entry.parameter, entry.value);
    this.listener(`SNAPSHOT ${baseline.entries}`);
    this.listener(`CONNECTED ${uuidText(this.speaker.sessionId)}`);
  }

  #refuse(key, answer) {
    this.refusals.set(key, answer);
    const [instance, parameter] = key.split('/');
    this.listener(`REFUSED ${instance} ${parameter} ${answer}`);
  }

  async #send(type, object) {
    const socket = this.socket;
    const frame = await this.speaker.message(type, object);
    if (this.socket === socket) socket.send(frame);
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
    // Anything else after a snapshot's parts: the baseline was whole.
    const baselinePart = [MessageType.SessionSetup, MessageType.ParameterManifest, MessageType.StateSnapshot]
      .includes(envelope.message_type);
    if (!baselinePart && this.incoming?.snapshot) await this.#takeBaseline();
    switch (envelope.message_type) {
      case MessageType.SessionSetup: {
        // A setup after a whole snapshot begins the next baseline.
        if (this.incoming?.snapshot) await this.#takeBaseline();
        this.incoming ??= emptyBaseline();
        const incoming = this.incoming;
        incoming.parameters += message.parameters.length;
        for (const source of message.source_manifest) {
          incoming.sources.set(uuidText(source.source_id), source.name);
          this.listener(`SOURCE ${uuidText(source.source_id)} ${source.name}`);
        }
        for (const instance of message.instance_manifest) {
          const entry = { source: uuidText(instance.source_id), name: instance.name };
          incoming.instances.set(uuidText(instance.instance_id), entry);
          this.listener(`INSTANCE ${uuidText(instance.instance_id)} ${entry.source} ${entry.name}`);
        }
        break;
      }
      case MessageType.ParameterManifest: {
        this.incoming ??= emptyBaseline();
        const incoming = this.incoming;
        for (const descriptor of message.parameters) {
          const instance = uuidText(descriptor.instance_id);
          const parameter = uuidText(descriptor.parameter_id);
          incoming.names.set(valueKey(instance, parameter), descriptor.name);
          incoming.descriptors.set(valueKey(instance, parameter), descriptorOf(descriptor, incoming.descriptors.size));
          this.listener(`PARAMETER ${instance} ${parameter} ${descriptor.name}`);
        }
        break;
      }
      case MessageType.StateSnapshot: {
        this.incoming ??= emptyBaseline();
        const incoming = this.incoming;
        for (const entry of message.parameters) {
          incoming.values.set(valueKey(uuidText(entry.instance_id), uuidText(entry.parameter_id)), {
            instance: uuidText(entry.instance_id), parameter: uuidText(entry.parameter_id),
            value: entry.normalized_value, revision: entry.parameter_revision,
          });
        }
        incoming.entries += message.parameters.length;
        incoming.snapshot = true;
        if (incoming.entries >= incoming.parameters) await this.#takeBaseline();
        break;
      }
      case MessageType.StateDelta:
        for (const change of message.changes) {
          const instance = uuidText(change.instance_id);
          const parameter = uuidText(change.parameter_id);
          // Only for what the daemon listed: a parameter of a retired instance has no row to move.
          const changed = { instance, parameter, value: change.normalized_value, revision: change.parameter_revision };
          const key = valueKey(instance, parameter);
          if (this.values.has(key)) this.values.set(key, changed);
          if (this.incoming?.values.has(key)) this.incoming.values.set(key, changed);
          this.listener(`DELTA ${instance} ${parameter} ${change.normalized_value}`);
          await this.#askText(instance, parameter, change.normalized_value);
        }
        break;
      case MessageType.DisplayTextResponse: {
        const instance = uuidText(message.instance_id);
        const parameter = uuidText(message.parameter_id);
        const key = valueKey(instance, parameter);
        this.texts.set(key, { value: message.normalized_value, text: message.display_text });
        this.listener(`TEXT ${instance} ${parameter} ${message.display_text}`);
        if (this.textAsks.get(key)?.value === message.normalized_value) await this.#textEnded(key);
        break;
      }
      case MessageType.ParameterObservation:
        this.listener(`OBSERVATION ${uuidText(message.instance_id)} ${uuidText(message.parameter_id)} ` +
                      `${message.normalized_value} ${message.cause}`);
        break;
      case MessageType.ParameterAcknowledgement: {
        const instance = uuidText(message.instance_id);
        const parameter = uuidText(message.parameter_id);
        this.listener(`ACK ${instance} ${parameter} ${message.status} ${message.authoritative_value}`);
        if (message.status !== 'ACKNOWLEDGEMENT_STATUS_FORWARDED') this.#settle(hexOf(message.gesture_id), message.status);
        if (!kSettled.has(message.status)) this.#refuse(valueKey(instance, parameter), refusalWords(message.status));
        break;
      }
      case MessageType.ProtocolError: {
        this.listener(`ERROR ${message.code} ${message.message}`);
        const key = this.commandKeys.get(hexOf(message.related_message_id));
        if (key) this.#refuse(key, message.message);
        // A text the source could not give: the page keeps its own for that value.
        const textKey = this.textKeys.get(hexOf(message.related_message_id));
        if (textKey && this.textAsks.get(textKey)?.messageId === hexOf(message.related_message_id)) {
          await this.#textEnded(textKey);
        }
        const gesture = this.unsettledByMessage.get(hexOf(message.related_message_id));
        if (gesture !== undefined) this.#settle(gesture, 'PROTOCOL_ERROR');
        break;
      }
      default:
        break;
    }
  }
}

// A value in the parameter's own range, as a DAW shows it: two decimals (a whole number on a stepped
// parameter's whole steps), then the unit.
export function nativeText(descriptor, value) {
  const { minimum, maximum } = descriptor.range;
  const stepped = descriptor.kind === 'stepped' && descriptor.steps > 0;
  const normalized = stepped ? Math.round(value * descriptor.steps) / descriptor.steps : value;
  const native = value >= 1 ? maximum : minimum + (maximum - minimum) * normalized;
  const whole = stepped && Number.isInteger((maximum - minimum) / descriptor.steps) && Number.isInteger(minimum);
  let text = whole ? String(Math.round(native)) : native.toFixed(2);
  if (/^-0(\.0+)?$/.test(text)) text = text.slice(1);  // no "-0.00 dB"
  return descriptor.unit ? `${text} ${descriptor.unit}` : text;
}

function hexOf(bytes) {
  return [...(bytes ?? [])].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}
