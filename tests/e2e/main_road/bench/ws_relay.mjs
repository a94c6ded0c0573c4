// A relay on Node's `ws` doing the daemon's job on the main road in its plainest form: what the
// browser connection ("/browser") sends goes to the plugin connection ("/plugin"), and back. It
// prints "listening <port>" once it accepts connections.
import { WebSocketServer } from 'ws';

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
const peers = { '/browser': null, '/plugin': null };
const other = { '/browser': '/plugin', '/plugin': '/browser' };

server.on('connection', (socket, request) => {
  const role = request.url;
  if (!(role in peers)) {
    socket.close(1008, 'unknown role');
    return;
  }
  peers[role] = socket;
  socket.on('message', (data, isBinary) => {
    const target = peers[other[role]];
    if (target) target.send(data, { binary: isBinary });
  });
  socket.on('close', () => {
    if (peers[role] === socket) peers[role] = null;
  });
});
server.on('listening', () => console.log(`listening ${server.address().port}`));
