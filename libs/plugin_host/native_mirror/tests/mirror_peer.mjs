// A mirror client on the npm "ws" package, scripted line by line on standard input:
//   send <text>        sends one text message
//   repeat <n> <text>  sends it n times
//   binary <hex>       sends one binary message
//   close [code]       closes (with the code when given)
//   sleep <ms>         waits before the next command
// It prints what it receives, one line each: "open", "text <text>", "binary <length> <hex of the
// first 48 bytes>", "close <code> <reason>", "error <message>".
//   node mirror_peer.mjs <url> [origin]
import { createInterface } from 'node:readline';
import { WebSocket } from 'ws';

const [url, origin] = process.argv.slice(2);
const ws = new WebSocket(url, origin ? { origin } : {});
const say = (line) => process.stdout.write(`${line}\n`);
ws.on('open', () => say('open'));
ws.on('message', (data, isBinary) => {
  const bytes = Buffer.from(data);
  if (isBinary) say(`binary ${bytes.length} ${bytes.subarray(0, 48).toString('hex')}`);
  else say(`text ${bytes.toString()}`);
});
ws.on('close', (code, reason) => {
  say(`close ${code} ${reason.toString()}`);
  process.exit(0);
});
ws.on('unexpected-response', (request, response) => {
  let body = '';
  response.on('data', (chunk) => { body += chunk; });
  response.on('end', () => {
    say(`refused ${response.statusCode} ${body}`);
    process.exit(0);
  });
});
ws.on('error', (error) => say(`error ${error.message}`));

// Commands run one after another, so that "sleep" delays the ones after it.
let chain = Promise.resolve();
createInterface({ input: process.stdin }).on('line', (line) => {
  chain = chain.then(() => run(line));
});
async function run(line) {
  const space = line.indexOf(' ');
  const command = space < 0 ? line : line.slice(0, space);
  const rest = space < 0 ? '' : line.slice(space + 1);
  if (command === 'send') ws.send(rest);
  else if (command === 'repeat') {
    const gap = rest.indexOf(' ');
    const count = Number(rest.slice(0, gap));
    for (let i = 0; i < count; i += 1) ws.send(rest.slice(gap + 1));
  } else if (command === 'binary') ws.send(Buffer.from(rest, 'hex'));
  else if (command === 'close') (rest ? ws.close(Number(rest)) : ws.close());
  else if (command === 'sleep') await new Promise((resolve) => { setTimeout(resolve, Number(rest)); });
}
process.stdin.on('end', () => { chain.then(() => process.exit(0)); });
