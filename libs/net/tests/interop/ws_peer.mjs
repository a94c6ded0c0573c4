// An independent WebSocket peer (the npm "ws" package) for the interoperability tests.
//   node ws_peer.mjs client <url> [root.pem]   runs a scripted exchange against a server and prints
//                                              OK or FAIL; a "wss" URL trusts only the given root.
//   node ws_peer.mjs server [cert.pem key.pem] echoes on a loopback port, printed as "PORT <n>", and
//                                              prints the close it received as "CLOSE <code> <reason>";
//                                              with a certificate and key it speaks TLS (Node's tls).
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { WebSocket, WebSocketServer } from 'ws';

const subprotocol = 'brindlex.live-topology.v1';
const [mode, url, ...files] = process.argv.slice(2);

function fail(why) {
  console.log(`FAIL ${why}`);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 15000);

// Events in arrival order, taken one at a time by the script.
function eventQueue(ws) {
  const events = [];
  let wake = null;
  const push = (event) => {
    events.push(event);
    if (wake) {
      const w = wake;
      wake = null;
      w();
    }
  };
  ws.on('message', (data, isBinary) => push({ type: isBinary ? 'binary' : 'text', data: Buffer.from(data) }));
  ws.on('ping', (data) => push({ type: 'ping', data }));
  ws.on('pong', (data) => push({ type: 'pong', data }));
  ws.on('close', (code, reason) => push({ type: 'close', code, reason: reason.toString() }));
  ws.on('error', (error) => fail(`error ${error.message}`));
  return async (type) => {
    while (events.length === 0) await new Promise((resolve) => { wake = resolve; });
    const event = events.shift();
    if (event.type !== type) fail(`expected ${type}, received ${event.type} ${event.data ?? event.code}`);
    return event;
  };
}

function same(actual, expected, what) {
  if (!Buffer.from(expected).equals(actual)) fail(`${what}: received ${actual.toString('hex').slice(0, 64)}`);
}

async function runClient() {
  const options = files.length > 0 ? { ca: readFileSync(files[0]) } : {};
  const ws = new WebSocket(url, ['chat', subprotocol], options);
  const next = eventQueue(ws);
  await new Promise((resolve) => ws.once('open', resolve));
  if (ws.protocol !== subprotocol) fail(`subprotocol ${ws.protocol}`);

  ws.send('hello');
  same((await next('text')).data, 'hello', 'text echo');
  ws.send(Buffer.from([1, 2, 3]));
  same((await next('binary')).data, [1, 2, 3], 'binary echo');
  ws.send('frag-', { fin: false });
  ws.send('ment', { fin: true });
  same((await next('text')).data, 'frag-ment', 'fragmented text echo');
  const big = Buffer.alloc(70000, 5);
  ws.send(big.subarray(0, 30000), { binary: true, fin: false });
  ws.send(big.subarray(30000), { binary: true, fin: true });
  same((await next('binary')).data, big, 'fragmented binary echo');
  ws.ping('cli');
  same((await next('pong')).data, 'cli', 'pong');
  ws.send('ping-me');
  same((await next('ping')).data, 'srv', 'server ping');
  same((await next('text')).data, 'pong-seen:srv', 'server saw our pong');
  ws.close(4001, 'bye');
  const close = await next('close');
  if (close.code !== 4001) fail(`close code ${close.code}`);
  console.log('OK');
  process.exit(0);
}

function runServer() {
  const handleProtocols = (protocols) => (protocols.has(subprotocol) ? subprotocol : false);
  // In server mode the certificate and key come where a client's URL would.
  const [certificate, key] = [url, ...files];
  let server;
  if (certificate) {
    const https = createServer({ cert: readFileSync(certificate), key: readFileSync(key) });
    server = new WebSocketServer({ server: https, handleProtocols });
    https.listen(0, '127.0.0.1', () => console.log(`PORT ${https.address().port}`));
  } else {
    server = new WebSocketServer({ host: '127.0.0.1', port: 0, handleProtocols });
    server.on('listening', () => console.log(`PORT ${server.address().port}`));
  }
  server.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => {
      const text = isBinary ? null : data.toString();
      if (text === 'ping-me') {
        ws.ping('srv');
      } else if (text === 'frag-me') {
        ws.send('abc', { fin: false });
        ws.send('def', { fin: true });
      } else {
        ws.send(data, { binary: isBinary });
      }
    });
    ws.on('pong', (data) => ws.send(`pong-seen:${data.toString()}`));
    ws.on('close', (code, reason) => {
      console.log(`CLOSE ${code} ${reason.toString()}`);
      server.close();
      process.exit(0);
    });
  });
}

if (mode === 'client') {
  runClient().catch((error) => fail(error.message));
} else if (mode === 'server') {
  runServer();
} else {
  fail(`unknown mode ${mode}`);
}
