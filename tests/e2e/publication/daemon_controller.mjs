// knobcaster's local controller as a real one works: it reads an instance's parameter manifest and
// values from brindlex-daemon (a live-topology session on the npm "ws" package), starts knobcaster
// as its child in catalogue mode, and keeps the publication's source alive with the daemon's
// observations of that instance. knobcaster's requests go to the daemon: a "read" is answered with
// the values the daemon announced last, a "set" becomes a parameter command whose first
// acknowledgement answers it, and an "interest" list gets a value batch now and at each change the
// daemon announces of those parameters.
//   node daemon_controller.mjs <daemon port> <knobcaster> <relay url> <instance id> <parameter id>
// Answers each command line on standard input with "ok ..." or "error ..." after any data lines;
// "event ..." lines may come at any time:
//   parameters                   parameter <id> <value> <name> ...  ok <count>   the instance's, as announced
//   start [parameter id]         ok <chunks> <parameters>   knobcaster started with the catalogue,
//                                                           publishing the given parameter (the argument's
//                                                           by default)
//   media <process id> <folder>  ok                         the next start gives knobcaster native media:
//                                                           the plugin host's process and runtime folder
//   runtime                      ok <id>                    the runtime the values are stamped with
//   alive                        ok                         {"type":"source_alive"} written to knobcaster,
//                                                           for a source whose parameters stay still
//   stop                         ok                         {"type":"stop"} written to knobcaster
//   event line <text>            a line knobcaster wrote on its standard output
//   event observe <value>        an observation of the published parameter, passed on as "observe"
//   event alive                  an observation of another parameter, passed on as "source_alive"
//   event read <count>           a "read" answered with that many values
//   event set <id> <value> <status>   a "set" and the daemon's first acknowledgement of it
//   event exit <code> <stderr>   knobcaster ended (its standard error as JSON text)
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import { openHostedSession } from '../live_topology/hosted_session.mjs';
import { MessageType, encodePayload, uuidBytes, uuidText } from '../live_topology/peer.mjs';

const [port, knobcasterPath, relayUrl, instanceId, defaultParameter] = process.argv.slice(2);
let parameterId = defaultParameter;
const say = (line) => process.stdout.write(`${line}\n`);
const kChunkParameters = 16;

const session = await openHostedSession(Number(port), { timeoutMs: 120000 });
const values = new Map();  // parameter id text -> normalized value, of the instance
const revisions = new Map();  // parameter id text -> the parameter revision announced last
const remember = (entries) => {
  for (const entry of entries ?? []) {
    if (uuidText(entry.instance_id) !== instanceId) continue;
    values.set(uuidText(entry.parameter_id), entry.normalized_value);
    if (entry.parameter_revision !== undefined) revisions.set(uuidText(entry.parameter_id), entry.parameter_revision);
  }
};
remember(session.snapshot.parameters);

let knobcaster = null;
let media = null;  // the native media configuration of the start line, when given
const toKnobcaster = (object) => knobcaster.stdin.write(`${JSON.stringify(object)}\n`);
let revision = '';  // the catalogue's, as knobcaster was started with it
let interest = new Set();
const acknowledgements = new Map();  // gesture id text -> { serial, parameter, value }

// The instance's descriptors as the daemon announced them last: a plugin that registers again (a
// shared plugin whose parameters come on their own time) announces them again, and the manifest
// holds each parameter once, in id order. Each with its bytes.
function ownEntries() {
  const latest = new Map();
  session.descriptors.forEach((descriptor, index) => {
    if (uuidText(descriptor.instance_id) === instanceId) {
      latest.set(uuidText(descriptor.parameter_id), { descriptor, bytes: session.descriptorBytes[index] });
    }
  });
  return [...latest.entries()].sort(([one], [other]) => (one < other ? -1 : one > other ? 1 : 0)).map(([, entry]) => entry);
}
const ownDescriptors = () => ownEntries().map((entry) => entry.descriptor);
const nameOf = (parameter) => ownDescriptors().find((descriptor) => uuidText(descriptor.parameter_id) === parameter)?.name ?? '';
// A parameter's state line as the daemon announced it last.
const stateOf = (parameter) => ({
  label: nameOf(parameter), source: session.instanceSources.get(instanceId), instance: instanceId,
  runtime: uuidText(session.speaker.sessionId), parameter, value: values.get(parameter), writable: true,
});

// The instance's descriptors, as the daemon encoded them, in chunks of at most 16.
function catalogueChunks() {
  const own = ownEntries().map((entry) => entry.bytes);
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
  revision = createHash('sha256').update(chunks.join(',')).digest('hex');
  knobcaster = spawn(knobcasterPath, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let errorText = '';
  knobcaster.stderr.on('data', (data) => { errorText += data.toString('utf8'); });
  createInterface({ input: knobcaster.stdout }).on('line', (line) => {
    say(`event line ${line}`);
    answerKnobcaster(line);
  });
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
    catalogue_revision: revision,
    ...(media === null ? {} : { media }),
  });
  return `ok ${chunks.length} ${parameters}`;
}

// knobcaster's requests of its controller.
function answerKnobcaster(line) {
  let request;
  try { request = JSON.parse(line); } catch { return; }
  if (request.type === 'read') {
    const known = (request.parameters ?? []).filter((parameter) => values.has(parameter));
    toKnobcaster({ type: 'observations', serial: request.serial, values: known.map(stateOf), revision });
    say(`event read ${known.length}`);
  } else if (request.type === 'set') {
    const revisionOf = revisions.get(request.parameter);
    if (revisionOf === undefined) {
      toKnobcaster({ type: 'accepted', serial: request.serial, accepted: false });
      say(`event set ${request.parameter} ${request.value} unknown`);
      return;
    }
    const gesture = session.command({
      instance_id: uuidBytes(instanceId), parameter_id: uuidBytes(request.parameter), parameter_revision: revisionOf,
    }, request.value);
    acknowledgements.set(uuidText(gesture), { serial: request.serial, parameter: request.parameter, value: request.value });
  } else if (request.type === 'interest') {
    interest = new Set(request.parameters ?? []);
    sendBatch([...interest]);
  }
}

function sendBatch(parameters) {
  const known = parameters.filter((parameter) => interest.has(parameter) && values.has(parameter));
  if (known.length > 0) toKnobcaster({ type: 'value_batch', values: known.map(stateOf), revision });
}

// Waits for the commands while the daemon's frames keep coming: what they announce is gathered, and
// once knobcaster runs, the instance's changes keep its source alive.
createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, argument] = line.split(' ');
  if (command === 'start') {
    if (argument !== undefined) parameterId = argument;
    say(knobcaster ? 'error already started' : startKnobcaster());
  } else if (command === 'media') {
    const [, processId, ...folder] = line.split(' ');
    media = { runtime_directory: folder.join(' '), process_id: Number(processId) };
    say('ok');
  } else if (line === 'alive') {
    if (!knobcaster) return say('error not started');
    toKnobcaster({ type: 'source_alive' });
    say('ok');
  } else if (line === 'runtime') {
    say(`ok ${uuidText(session.speaker.sessionId)}`);
  } else if (line === 'parameters') {
    const own = ownDescriptors();
    for (const descriptor of own) {
      const id = uuidText(descriptor.parameter_id);
      say(`parameter ${id} ${values.get(id)} ${descriptor.name}`);
    }
    say(`ok ${own.length}`);
  } else if (line === 'stop') {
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
  if (envelope.message_type === MessageType.ParameterAcknowledgement) {
    const waiting = acknowledgements.get(uuidText(message.gesture_id));
    if (waiting !== undefined) {
      acknowledgements.delete(uuidText(message.gesture_id));
      const accepted = message.status === 'ACKNOWLEDGEMENT_STATUS_FORWARDED' ||
                       message.status === 'ACKNOWLEDGEMENT_STATUS_APPLIED';
      toKnobcaster({ type: 'accepted', serial: waiting.serial, accepted });
      say(`event set ${waiting.parameter} ${waiting.value} ${message.status}`);
    }
  }
  sendBatch(changes.filter((change) => uuidText(change.instance_id) === instanceId)
    .map((change) => uuidText(change.parameter_id)));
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
