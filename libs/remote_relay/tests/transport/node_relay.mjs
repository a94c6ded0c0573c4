// The remote relay as an outside party (the npm "ws" package), for the relay connection's tests.
//   node node_relay.mjs [--cert cert.pem --key key.pem] [--grant name=value]... [--lane value]
//                       [--hex-limit bytes] [--save-media folder]
// Listens on 127.0.0.1 (TLS with a certificate) and prints "PORT <n>", then one JSON line per
// event: {"event":"upgrade","conn":i,"path":...,"headers":[[name,value],...]} with the request's
// headers in the order they came, {"event":"text","conn":i,"text":...},
// {"event":"binary","conn":i,"bytes":n,"hex":...} (the hex left out above --hex-limit bytes) and
// {"event":"close","conn":i}.
// Lines on standard input script the relay: {"conn":i,"text":...} sends a text message,
// {"conn":i,"ping":true} a WebSocket ping; {"conn":i,"pause":true} stops reading the connection
// (its sender's socket fills up) and {"conn":i,"resume":true} reads it again; {"conn":i,"close":true}
// cuts the connection; {"lanes":false} answers later lanes without the grant, {"lanes":true} with it.
// With --save-media, every binary message of a lane (the media a guest gets in fan-out mode) is also
// written to <folder>/<conn>-<n>.bin (both numbers zero-padded), in the order it came. A close
// event carries the close code the relay received.
// Every connection gets {"type":"ping","x":1} after its first message (the token). Publisher
// connections get the --grant headers in their answer; lane connections (those that carry
// "x-brindlex-media-attachment") get "x-brindlex-media-lane: <--lane>" when --lane is given, and
// no ping after the greeting one, so that each lane falls silent.
import { readFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { createServer as createHttp } from 'node:http';
import { createServer as createHttps } from 'node:https';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
let cert = null;
let key = null;
let lane = null;
let hexLimit = Infinity;
let mediaFolder = null;
let lanesGranted = true;
const grants = [];
for (let i = 0; i < args.length; i += 2) {
  const [flag, value] = [args[i], args[i + 1]];
  if (flag === '--cert') cert = readFileSync(value);
  else if (flag === '--key') key = readFileSync(value);
  else if (flag === '--lane') lane = value;
  else if (flag === '--hex-limit') hexLimit = Number(value);
  else if (flag === '--save-media') mediaFolder = value;
  else if (flag === '--grant') grants.push(value.split('='));
  else throw new Error(`unknown argument ${flag}`);
}

const server = cert ? createHttps({ cert, key }) : createHttp();
const wss = new WebSocketServer({ server, maxPayload: 1 << 20 });
const print = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
const isLane = (request) => request.headers['x-brindlex-media-attachment'] !== undefined;

wss.on('headers', (headers, request) => {
  if (isLane(request)) {
    request.granted = lane !== null && lanesGranted;
    if (request.granted) headers.push(`x-brindlex-media-lane: ${lane}`);
  } else {
    for (const [name, value] of grants) headers.push(`${name}: ${value}`);
  }
});

const sockets = [];
createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  if (command.lanes !== undefined) lanesGranted = command.lanes;
  const socket = sockets[command.conn];
  if (!socket) return;
  if (command.text !== undefined) socket.send(command.text);
  if (command.ping) socket.ping();
  if (command.pause) socket.pause();
  if (command.resume) socket.resume();
  if (command.close) socket.terminate();
});

wss.on('connection', (socket, request) => {
  const conn = sockets.length;
  sockets.push(socket);
  const headers = [];
  for (let i = 0; i < request.rawHeaders.length; i += 2) headers.push([request.rawHeaders[i], request.rawHeaders[i + 1]]);
  const upgrade = { event: 'upgrade', conn, path: request.url, lane: isLane(request), headers };
  if (upgrade.lane) upgrade.granted = request.granted;
  print(upgrade);
  let greeted = false;
  let saved = 0;
  socket.on('message', (data, isBinary) => {
    if (isBinary) {
      const bytes = Buffer.from(data);
      const event = { event: 'binary', conn, bytes: bytes.length };
      if (bytes.length <= hexLimit) event.hex = bytes.toString('hex');
      if (mediaFolder !== null && isLane(request)) {
        const name = `${String(conn).padStart(3, '0')}-${String(++saved).padStart(6, '0')}.bin`;
        writeFileSync(`${mediaFolder}/${name}`, bytes);
      }
      print(event);
    }
    else print({ event: 'text', conn, text: data.toString('utf8') });
    if (!greeted) {
      greeted = true;
      socket.send('{"type":"ping","x":1}');
    }
  });
  socket.on('close', (code) => print({ event: 'close', conn, code }));
});

server.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${server.address().port}\n`));
