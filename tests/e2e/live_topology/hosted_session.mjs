// A browser's live-topology session toward hosted plugins' parameters, on the npm "ws" package and
// the protobufjs peer: connects with the named subprotocol (the daemon then sends topology changes
// instead of closing for a fresh baseline), negotiates, resumes, and gathers the sources, instances
// and parameter descriptors the daemon announces until its snapshot. The end-to-end clients of the
// hosted bridges build on it:
//   const session = await openHostedSession(port);
//   const entry = session.snapshotEntry(parameterIdText);
//   session.command(entry, 0.25);
//   const { envelope, message } = await session.next();
import WebSocket from 'ws';
import protobuf from 'protobufjs';
import {
  MessageType, Speaker, decodeFrame, encodePayload, kSubprotocol, randomId, uuidText,
} from './peer.mjs';

// The descriptor fields the clients read, for a manifest whose descriptors come as bytes.
const Descriptor = new protobuf.Type('Descriptor')
  .add(new protobuf.Field('instance_id', 1, 'bytes'))
  .add(new protobuf.Field('parameter_id', 2, 'bytes'))
  .add(new protobuf.Field('name', 4, 'string'));
new protobuf.Root().add(Descriptor);

class HostedSession {
  constructor(socket, timer) {
    this.socket = socket;
    this.timer = timer;
    this.speaker = new Speaker();
    this.inbox = [];
    this.waiting = null;
    this.sources = [];            // { id, name } in the order announced
    this.instances = new Map();   // instance id text -> name
    this.instanceSources = new Map();  // instance id text -> source id text
    this.descriptors = [];        // decoded parameter descriptors
    this.descriptorBytes = [];    // the same descriptors as the daemon encoded them, where they came so
    this.manifestVersion = null;  // the protocol version the manifests stated
    this.snapshot = null;
    socket.on('message', (data) => {
      this.inbox.push(data);
      if (this.waiting) { const wake = this.waiting; this.waiting = null; wake(); }
    });
  }

  async nextFrame() {
    while (this.inbox.length === 0) await new Promise((resolve) => { this.waiting = resolve; });
    return this.inbox.shift();
  }

  // The next message, decoded: { envelope, message }.
  async next() { return decodeFrame(await this.nextFrame()); }

  async negotiate() {
    await this.nextFrame();  // the daemon's hello
    const offer = await this.next();
    this.speaker.sessionId = offer.envelope.session_id;
    this.socket.send(this.speaker.message(MessageType.TransportOffer, {
      versions: [{ major: 1, minor: 5 }], codecs: [1], compressions: [0], max_frame_bytes: 8192,
      max_decompressed_bytes: 8192,
    }));
    await this.next();  // the accept
    this.speaker.version = { major: 1, minor: 5 };
    this.socket.send(this.speaker.frame(MessageType.StateResume, encodePayload(MessageType.StateResume, {
      protocol_version: { major: 1, minor: 5 },
    })));
    while (this.snapshot === null) this.absorb(await this.next());
  }

  // Gathers what a message announces: sources, instances and descriptors; a snapshot. The daemon
  // announces instances that register later in the same way, so a client may go on absorbing.
  absorb({ envelope, message }) {
    if (envelope.message_type === MessageType.SessionSetup) {
      for (const source of message.source_manifest) {
        this.sources.push({ id: uuidText(source.source_id), name: source.name });
      }
      for (const entry of message.instance_manifest) {
        this.instances.set(uuidText(entry.instance_id), entry.name);
        this.instanceSources.set(uuidText(entry.instance_id), uuidText(entry.source_id));
      }
    }
    if (envelope.message_type === MessageType.ParameterManifest) {
      this.manifestVersion = message.protocol_version;
      for (const item of message.parameters) {
        // A descriptor comes as its bytes or already decoded, as the peer module reads the manifest.
        const bytes = item instanceof Uint8Array;
        this.descriptors.push(bytes ? Descriptor.decode(item) : item);
        if (bytes) this.descriptorBytes.push(Buffer.from(item));
      }
    }
    if (envelope.message_type === MessageType.StateSnapshot) this.snapshot = message;
  }

  // The snapshot's entry of a parameter (by its id text), or undefined.
  snapshotEntry(parameterId) {
    return this.snapshot.parameters.find((candidate) => uuidText(candidate.parameter_id) === parameterId);
  }

  // The instance's name of a descriptor ('' when none was announced).
  instanceName(descriptor) { return this.instances.get(uuidText(descriptor.instance_id)) ?? ''; }

  // Moves a parameter (its snapshot entry) to a value in one gesture's end; the gesture's id, which
  // the acknowledgements carry.
  command(entry, value) {
    const gesture = randomId();
    this.socket.send(this.speaker.message(MessageType.ParameterCommand, {
      instance_id: entry.instance_id, parameter_id: entry.parameter_id, gesture_id: gesture,
      phase: 'GESTURE_PHASE_END', normalized_value: value, expected_revision: entry.parameter_revision,
    }));
    return gesture;
  }

  close() {
    clearTimeout(this.timer);
    this.socket.close(1000, 'done');
  }
}

// The session, negotiated and resumed. A close from the daemon ends the process (0 for a normal
// one), as does running past the time limit.
export async function openHostedSession(port, { timeoutMs = 20000 } = {}) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/`, [kSubprotocol], { headers: { Origin: 'http://localhost' } });
  socket.binaryType = 'nodebuffer';
  socket.on('close', (code, reason) => { console.log(`CLOSED ${code} ${reason}`); process.exit(code === 1000 ? 0 : 1); });
  const timer = setTimeout(() => { console.log('TIMEOUT'); process.exit(1); }, timeoutMs);
  const session = new HostedSession(socket, timer);
  await new Promise((resolve) => socket.once('open', resolve));
  await session.negotiate();
  return session;
}

export { uuidText };
