// A page's move of one hosted parameter, on the npm "ws" package and the live-topology peer: finds the
// parameter by its name among the descriptors of the instance named, moves it to a value in one
// gesture and reports the daemon's answers to that gesture until one is more than "forwarded":
//   node page_move.mjs <port> <instance name part> <parameter name> <normalized value>
// Exits 3 (after MISSING) while the daemon does not list the parameter yet, so that the caller may
// try again once the plugin has registered it.
import { MessageType } from '../live_topology/peer.mjs';
import { openHostedSession, uuidText } from '../live_topology/hosted_session.mjs';

const [port, instancePart, name, valueText] = process.argv.slice(2);
const session = await openHostedSession(Number(port));
const descriptor = session.descriptors.find(
  (candidate) => candidate.name === name && session.instanceName(candidate).includes(instancePart));
const entry = descriptor && session.snapshotEntry(uuidText(descriptor.parameter_id));
if (entry === undefined) {
  console.log(`MISSING among ${[...session.instances.values()].join(', ')}`);
  session.close();
  process.exit(3);
}
console.log(`CURRENT ${entry.normalized_value}`);
const gesture = uuidText(session.command(entry, Number(valueText)));
for (;;) {
  const { envelope, message } = await session.next();
  if (envelope.message_type !== MessageType.ParameterAcknowledgement || uuidText(message.gesture_id) !== gesture) continue;
  console.log(`ACK ${message.status} ${message.authoritative_value}`);
  if (message.status !== 'ACKNOWLEDGEMENT_STATUS_FORWARDED') break;
}
session.close();
