// A browser's side toward a hosted plugin's parameters (on ../live_topology/hosted_session.mjs):
// report the sources and the commanded parameter's snapshot value, move it to a value and report the
// acknowledgements and the delta, then print WAITING and report the next delta of the watched
// parameter (an edit made on the plugin's side) as OBSERVED:
//   node hosted_browser.mjs <port> <parameter id> <normalized value> <watched parameter id>
import { MessageType } from '../live_topology/peer.mjs';
import { openHostedSession, uuidText } from '../live_topology/hosted_session.mjs';

const [port, target, requestedText, watched] = [Number(process.argv[2]), process.argv[3], process.argv[4], process.argv[5]];
const requested = Number(requestedText);
const session = await openHostedSession(port);
for (const source of session.sources) console.log(`SOURCE ${source.id} ${source.name}`);
const entry = session.snapshotEntry(target);
if (entry === undefined) {
  console.log('MISSING');
  process.exit(1);
}
console.log(`CURRENT ${entry.normalized_value}`);
session.command(entry, requested);
let acknowledged = false;
let changed = false;
while (!acknowledged || !changed) {
  const { envelope, message } = await session.next();
  if (envelope.message_type === MessageType.ParameterAcknowledgement) {
    console.log(`ACK ${message.status} ${message.authoritative_value}`);
    acknowledged = message.status !== 'ACKNOWLEDGEMENT_STATUS_FORWARDED';
  }
  if (envelope.message_type === MessageType.StateDelta) {
    for (const change of message.changes) {
      if (uuidText(change.parameter_id) === target) {
        console.log(`DELTA ${change.normalized_value}`);
        changed = true;
      }
    }
  }
}
console.log('WAITING');
for (;;) {
  const { envelope, message } = await session.next();
  if (envelope.message_type !== MessageType.StateDelta) continue;
  const change = message.changes.find((candidate) => uuidText(candidate.parameter_id) === watched);
  if (change !== undefined) {
    console.log(`OBSERVED ${change.normalized_value}`);
    break;
  }
}
session.close();
