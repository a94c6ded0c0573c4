// A browser's side toward a hosted plugin's parameters (on ../live_topology/hosted_session.mjs):
// find the parameter of that name in an instance whose name holds the given text, report it, move it
// to the value (unless the value is "-"), and report every change of it the daemon sends until it
// has seen the number of changes asked for:
//   node hosted_browser.mjs <port> <instance name text> <parameter name> <value|-> <changes> [time limit ms]
import { MessageType } from '../live_topology/peer.mjs';
import { openHostedSession, uuidText } from '../live_topology/hosted_session.mjs';

const [port, instanceText, parameterName, valueText, changesText, limitText] = process.argv.slice(2);
const requested = valueText === '-' ? null : Number(valueText);
const wantedChanges = Number(changesText);
const session = await openHostedSession(port, limitText === undefined ? {} : { timeoutMs: Number(limitText) });
const target = session.descriptors.find(
  (descriptor) => descriptor.name === parameterName && session.instanceName(descriptor).includes(instanceText));
if (target === undefined) {
  console.log(`MISSING ${[...session.instances.values()].join(' | ')}`);
  process.exit(2);
}
const targetId = uuidText(target.parameter_id);
const entry = session.snapshotEntry(targetId);
console.log(`FOUND ${targetId} ${session.instanceName(target)} ${entry.normalized_value}`);

if (requested !== null) session.command(entry, requested);
let changes = 0;
while (changes < wantedChanges) {
  const { envelope, message } = await session.next();
  if (envelope.message_type === MessageType.ParameterAcknowledgement) {
    console.log(`ACK ${message.status} ${message.authoritative_value}`);
  }
  if (envelope.message_type === MessageType.StateDelta) {
    for (const change of message.changes) {
      if (uuidText(change.parameter_id) === targetId) {
        console.log(`DELTA ${change.normalized_value}`);
        ++changes;
      }
    }
  }
}
session.close();
