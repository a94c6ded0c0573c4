// A browser's side of a live-topology connection on the npm "ws" package: negotiate, resume, and
// report the recovery frames and the fake synth's snapshot, one line per step; given a value, it then
// moves a parameter there (the fake synth's filter cutoff unless another parameter id is named) and
// reports the acknowledgements and the delta (the lines of browserExchange in browser_peer.mjs):
//   node browser_client.mjs <port> [normalized value [parameter id]]
import WebSocket from 'ws';
import { browserExchange, codec, kFakeSynthCutoff, kSubprotocol, nodeSocket } from './peer.mjs';

const port = Number(process.argv[2]);
const value = process.argv[3] === undefined ? null : Number(process.argv[3]);
const parameterId = process.argv[4] ?? kFakeSynthCutoff;
const timer = setTimeout(() => { console.log('TIMEOUT'); process.exit(1); }, 15000);
const socket = nodeSocket(new WebSocket(`ws://127.0.0.1:${port}/`, [kSubprotocol],
                                        { headers: { Origin: 'http://localhost' } }));
try {
  await browserExchange(codec, socket, { value, parameterId });
} catch (error) {
  console.log(`FAILED ${error.message}`);
  process.exit(1);
}
clearTimeout(timer);
socket.close(1000, 'done');
