// The daemon's audition provider endpoint as the provider connection meets it, played by the npm
// "ws" package: node provider_daemon.mjs <instance id>. Prints "PORT <n>" once it listens, then
// "OK" or "FAIL <why>".
import { WebSocketServer } from 'ws';

const instance = process.argv[2];
const ticket = 'd'.repeat(64);
const fail = (why) => {
  console.log(`FAIL ${why}`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), 20000);

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 4 << 20 });
server.on('listening', () => console.log(`PORT ${server.address().port}`));

// One connection's messages in order.
function inbox(ws) {
  const messages = [];
  let wake = null;
  ws.on('message', (data, isBinary) => {
    messages.push(isBinary ? { binary: true } : data.toString());
    if (wake) wake();
  });
  ws.on('close', () => {
    messages.push({ closed: Date.now() });
    if (wake) wake();
  });
  return async () => {
    while (messages.length === 0) await new Promise((resolve) => (wake = resolve));
    wake = null;
    return messages.shift();
  };
}

const request = (id, operation, instanceId = instance) =>
  JSON.stringify({ request_id: id, instance_id: instanceId, ticket, operation });

let connections = 0;
let closedAt = 0;
server.on('connection', async (ws, upgrade) => {
  const next = inbox(ws);
  connections += 1;
  if (upgrade.url !== '/auditions/provider/v1') fail(`target ${upgrade.url}`);
  const hello = await next();
  if (hello !== JSON.stringify({ version: 1, instance_id: instance })) fail(`hello ${JSON.stringify(hello)}`);
  if (connections === 2) {
    const gap = Date.now() - closedAt;
    if (gap > 600) fail(`the next hello came ${gap} ms after the close`);
    console.log('OK');
    ws.close();
    return;
  }
  ws.send(request(7, { kind: 'listen' }));
  const listen = await next();
  const expected = '{"request_id":7,"state":"unavailable","error":"No track audio identity","invitation":null}';
  if (listen !== expected) fail(`listen answer ${JSON.stringify(listen)}`);
  ws.send('x'.repeat(32769));
  ws.ping();
  ws.send(request(8, { kind: 'status' }));
  const status = await next();
  if (typeof status !== 'string' || JSON.parse(status).request_id !== 8 || JSON.parse(status).state !== 'unknown') {
    fail(`status answer ${JSON.stringify(status)}`);
  }
  ws.send(request(9, { kind: 'status' }, 'b'.repeat(32)));
  const end = await next();
  if (typeof end !== 'object' || end.closed === undefined) fail(`a foreign instance got ${JSON.stringify(end)}`);
  closedAt = end.closed;
});
