// knobcaster's local controller as a real one works: it reads an instance's parameter manifest and
// values from brindlex-daemon (a live-topology session on the npm "ws" package), starts knobcaster
// as its child in catalogue mode, and keeps the publication's source alive with the daemon's
// observations of that instance.
//   node daemon_controller.mjs <daemon port> <knobcaster> <relay url> <instance id> <parameter id>
// Answers each command line on standard input with "ok ..." or "error ..."; "event ..." lines may
// come at any time:
//   start                        ok <chunks> <parameters>   knobcaster started with the catalogue
//   stop                         ok                         {"type":"stop"} written to knobcaster
//   event line <text>            a line knobcaster wrote on its standard output
//   event observe <value>        an observation of the published parameter, passed on as "observe"
//   event alive                  an observation of another parameter, passed on as "source_alive"
//   event exit <code> <stderr>   knobcaster ended (its standard error as JSON text)
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import { openHostedSession } from '../live_topology/hosted_session.mjs';
import { MessageType, encodePayload, uuidText } from '../live_topology/peer.mjs';

const [port, knobcasterPath, relayUrl, instanceId, parameterId] = process.argv.slice(2);
const say = (line) => process.stdout.write(`${line}\n`);
const kChunkParameters = 16;

const session = await openHostedSession(Number(port), { timeoutMs: 120000 });
const values = new Map();  // parameter id text -> normalized value, of the instance
const remember = (entries) => {
  for (const entry of entries ?? []) {
    if (uuidText(entry.instance_id) === instanceId) values.set(uuidText(entry.parameter_id), entry.normalized_value);
  }
};
remember(session.snapshot.parameters);

let knobcaster = null;
const toKnobcaster = (object) => knobcaster.stdin.write(`${JSON.stringify(object)}\n`);

// The instance's descriptors, as the daemon encoded them, in chunks of at most 16.
function catalogueChunks() {
  const own = session.descriptorBytes.filter((bytes, index) => uuidText(session.descriptors[index].instance_id) === instanceId);
  const chunks = [];
  for (let start = 0; start < own.length; start += kChunkParameters) {
    const payload = encodePayload(MessageType.ParameterManifest, {
      protocol_version: session.manifestVersion, parameters: own.slice(start, start + kChunkParameters),
    });
    chunks.push(Buffer.from(payload).toString('hex'));
  }
  return { chunks, parameters: own.length };
}

function startKnobcaster() {
  const { chunks, parameters } = catalogueChunks();
  if (parameters === 0) return 'error the daemon announced no parameter of the instance';
  if (!values.has(parameterId)) return 'error the daemon announced no value of the parameter';
  if (!session.instanceSources.has(instanceId)) return 'error the daemon announced no such instance';
  const label = session.instances.get(instanceId) || 'Brindlex';
  knobcaster = spawn(knobcasterPath, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let errorText = '';
  knobcaster.stderr.on('data', (data) => { errorText += data.toString('utf8'); });
  createInterface({ input: knobcaster.stdout }).on('line', (line) => say(`event line ${line}`));
  knobcaster.on('exit', (code) => { say(`event exit ${code} ${JSON.stringify(errorText)}`); });
  toKnobcaster({
    type: 'start', endpoint: relayUrl, secret: 'relay-secret',
    state: {
      label, source: session.instanceSources.get(instanceId), instance: instanceId,
      // The daemon's session stands for the runtime the values come from.
      runtime: uuidText(session.speaker.sessionId), parameter: parameterId, value: values.get(parameterId),
      writable: true,
    },
    catalogue: { label, chunks },
    catalogue_revision: createHash('sha256').update(chunks.join(',')).digest('hex'),
  });
  return `ok ${chunks.length} ${parameters}`;
}

// Waits for the commands while the daemon's frames keep coming: what they announce is gathered, and
// once knobcaster runs, the instance's changes keep its source alive.
createInterface({ input: process.stdin }).on('line', (line) => {
  if (line === 'start') say(knobcaster ? 'error already started' : startKnobcaster());
  else if (line === 'stop') {
    if (!knobcaster) return say('error not started');
    toKnobcaster({ type: 'stop' });
    say('ok');
  } else say(`error unknown command ${line}`);
});

for (;;) {
  const frame = await session.next();
  session.absorb(frame);
  const { envelope, message } = frame;
  let changes = [];
  if (envelope.message_type === MessageType.StateSnapshot) changes = message.parameters;
  if (envelope.message_type === MessageType.StateDelta) changes = message.changes;
  if (envelope.message_type === MessageType.ParameterObservation) changes = [message];
  remember(changes);
  if (!knobcaster) continue;
  for (const change of changes) {
    if (uuidText(change.instance_id) !== instanceId) continue;
    if (uuidText(change.parameter_id) === parameterId) {
      toKnobcaster({ type: 'observe', value: change.normalized_value });
      say(`event observe ${change.normalized_value}`);
    } else {
      toKnobcaster({ type: 'source_alive' });
      say('event alive');
    }
  }
}
