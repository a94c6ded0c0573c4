// Cross-checks the .proto description against the daemon's encoders and decoders.
//   node wire_check.mjs read <file>       decodes the frames in <file> (written by our C++ encoders)
//                                         and compares them field by field with what the file expects
//   node wire_check.mjs write <session>   writes frames built here from the values it prints beside them
import { readFileSync } from 'node:fs';
import { Speaker, MessageType, decodeFrame, uuidBytes } from './peer.mjs';

const plain = (value) => {
  if (Buffer.isBuffer(value) || value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  return value;
};

// Every field the expectation names must be there with that value; others are not judged.
function compare(expected, actual, where, faults) {
  if (Array.isArray(expected)) {
    if (!Array.isArray(actual) || actual.length !== expected.length) {
      faults.push(`${where}: expected ${expected.length} entries, got ${JSON.stringify(actual)}`);
      return;
    }
    expected.forEach((entry, index) => compare(entry, actual[index], `${where}[${index}]`, faults));
  } else if (expected && typeof expected === 'object') {
    for (const [key, value] of Object.entries(expected)) compare(value, actual?.[key], `${where}.${key}`, faults);
  } else if (String(expected) !== String(actual)) {
    faults.push(`${where}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

const [mode, argument] = process.argv.slice(2);
if (mode === 'read') {
  const faults = [];
  const samples = JSON.parse(readFileSync(argument, 'utf8'));
  for (const sample of samples) {
    const { envelope, message } = decodeFrame(Buffer.from(sample.frame, 'hex'), { enums: Number });
    compare(sample.envelope, plain(envelope), `${sample.name}.envelope`, faults);
    compare(sample.message, plain(message), `${sample.name}.message`, faults);
  }
  for (const fault of faults) console.error(fault);
  console.log(`${samples.length} frames read, ${faults.length} faults`);
  process.exit(faults.length === 0 && samples.length > 0 ? 0 : 1);
} else if (mode === 'write') {
  const speaker = new Speaker(uuidBytes('7a000000-0000-4000-8000-0000000000b1'));
  speaker.sessionId = uuidBytes(argument);
  const instance = uuidBytes('73000000-0000-4000-8000-000000000001');
  const parameter = uuidBytes('74000000-0000-4000-8000-000000000002');
  const gesture = uuidBytes('75000000-0000-4000-8000-000000000003');
  const samples = [];
  const add = (name, type, input, version) => {
    speaker.version = version;
    samples.push({ name, frame: speaker.message(type, input).toString('hex'), input: plain(input) });
  };
  add('transport.offer', MessageType.TransportOffer,
      { versions: [{ major: 1, minor: 4 }, { major: 1, minor: 5 }], codecs: [1], compressions: [0],
        max_frame_bytes: 8192, max_decompressed_bytes: 8192 }, { major: 1, minor: 0 });
  const v15 = { major: 1, minor: 5 };
  add('state.resume', MessageType.StateResume,
      { protocol_version: v15, previous_session_id: gesture, source_id: speaker.sourceId, state_revision: 0 }, v15);
  add('parameter.command', MessageType.ParameterCommand,
      { instance_id: instance, parameter_id: parameter, gesture_id: gesture, phase: 4, expected_revision: 9 }, v15);
  add('parameter.command.value', MessageType.ParameterCommand,
      { instance_id: instance, parameter_id: parameter, gesture_id: gesture, phase: 1, normalized_value: 0,
        expected_revision: 0 }, v15);
  add('parameter.observation', MessageType.ParameterObservation,
      { instance_id: instance, parameter_id: parameter, normalized_value: 0.625, cause: 1 }, v15);
  add('parameter.display_text.request', MessageType.DisplayTextRequest,
      { instance_id: instance, parameter_id: parameter, normalized_value: 0.25 }, v15);
  console.log(JSON.stringify({ source_id: speaker.sourceId.toString('hex'), samples }));
} else {
  console.error('usage: wire_check.mjs read <file> | write <session-uuid>');
  process.exit(2);
}
