// The live-topology peer of browser_peer.mjs set up for Node.js: protobufjs reads the message set's
// .proto from disk, a Speaker builds its frames synchronously (node:crypto derives the message ids),
// and a WebSocket of the npm "ws" package is read as the exchange reads a page's.
import { createHash } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import protobuf from 'protobufjs';
import { MessageType, makeCodec } from './browser_peer.mjs';

export * from './browser_peer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// One description of the message set serves every independent peer: libprotobuf's and ours.
export const protoPath = path.join(here, '..', '..', '..', 'libs', 'protocol', 'tests', 'live_topology.proto');
// Field names as the .proto spells them, so that objects read like the protocol's tables.
const root = new protobuf.Root().loadSync(protoPath, { keepCase: true });
// Node scripts built on this module read a manifest's descriptors themselves, only the fields they
// need, so a decoded parameter.manifest holds its descriptors as bytes.
root.lookup('brindlex.protocol.v1').add(new protobuf.Type('ParameterManifestOfBytes')
  .add(new protobuf.Field('protocol_version', 1, 'Version'))
  .add(new protobuf.Field('parameters', 2, 'bytes', 'repeated')));
root.resolveAll();
export const codec = makeCodec(root);
codec.payloadType[MessageType.ParameterManifest] = root.lookupType('brindlex.protocol.v1.ParameterManifestOfBytes');
export const { types, payloadType, encodeFrame, decodeFrame, encodePayload } = codec;

// Ids as Buffers, which Node scripts print and compare directly.
export const uuidBytes = (text) => Buffer.from(text.replaceAll('-', ''), 'hex');
export const randomId = () => uuidBytes(crypto.randomUUID());
const kMessageIdNamespace = Buffer.from('3566fecf58c243bb9a6a8cf094708748', 'hex');

// browser_peer.mjs's derivation, without waiting: a version-5 name-based id of session, source and
// the sequence as 8 big-endian bytes.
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
    return Buffer.from(encodeFrame({
      protocol_major: this.version.major, protocol_minor: this.version.minor, session_id: this.sessionId,
      source_id: this.sourceId, message_id: messageId, sequence: this.sequence.toString(),
      origin: origin ?? { source_id: this.sourceId, message_id: messageId },
      timestamp_mono_ns: process.hrtime.bigint().toString(), message_type: type, payload,
    }));
  }
  message(type, object, options) { return this.frame(type, encodePayload(type, object), options); }
}

// A "ws" WebSocket as browserExchange reads it (see pageSocket in browser_peer.mjs).
export function nodeSocket(socket) {
  socket.binaryType = 'nodebuffer';
  const inbox = [];
  let waiting = null;
  let closed = null;
  const wake = () => { if (waiting) { const resolve = waiting; waiting = null; resolve(); } };
  socket.on('message', (data) => { inbox.push(new Uint8Array(data)); wake(); });
  socket.on('close', (code, reason) => { closed = `CLOSED ${code} ${reason}`; wake(); });
  return {
    opened: new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); }),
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
