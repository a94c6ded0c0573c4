// The live-topology peer of browser_peer.mjs set up for Node.js: protobufjs reads the message set's
// .proto from disk, and a WebSocket of the npm "ws" package is read as the exchange reads a page's.
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import protobuf from 'protobufjs';
import { makeCodec } from './browser_peer.mjs';

export * from './browser_peer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// One description of the message set serves every independent peer: libprotobuf's and ours.
export const protoPath = path.join(here, '..', '..', '..', 'libs', 'protocol', 'tests', 'live_topology.proto');
// Field names as the .proto spells them, so that objects read like the protocol's tables.
export const codec = makeCodec(new protobuf.Root().loadSync(protoPath, { keepCase: true }));
export const { types, payloadType, encodeFrame, decodeFrame, encodePayload } = codec;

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
