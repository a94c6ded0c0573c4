// Checks the catalogue against an independent Protocol Buffers implementation: protobufjs encodes
// the chunks from the message set's .proto, the library's echo program builds the catalogue, and
// protobufjs decodes every page's manifest back into that page's descriptors, in catalogue order.
//
//   node catalogue_protobufjs.mjs <echo program> <live_topology.proto>

import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import assert from 'node:assert/strict';
import protobuf from 'protobufjs';

const [program, protoPath] = process.argv.slice(2);
const root = new protobuf.Root().loadSync(protoPath, { keepCase: true });
const Manifest = root.lookupType('brindlex.protocol.v1.ParameterManifest');
const Descriptor = root.lookupType('brindlex.protocol.v1.ParameterDescriptor');

const bytesOf = (uuid) => Buffer.from(uuid.replaceAll('-', ''), 'hex');
const source = randomUUID();
const instance = randomUUID();
const runtime = randomUUID();
const version = { major: 1, minor: 4 };

// Parameter ids in random order, names of varied length so that pages split on their size too.
function descriptor(index) {
  return {
    instance_id: bytesOf(instance), parameter_id: bytesOf(randomUUID()), native_id: { u32: index + 1 },
    name: `Param ${index} ` + 'n'.repeat((index * 397) % 1500), module_path: ['Main'],
    normalized_default: 0.5, value_kind: { kind: 1 }, flags: { readable: index % 3 !== 0, writable: true },
    control_hint: 'automatic', semantic_tags: index % 2 ? ['tone'] : [],
  };
}
const encode = (parameters) => Buffer.from(Manifest.encode({ protocol_version: version, parameters }).finish()).toString('hex');
const descriptorBytes = (d) => Buffer.from(Descriptor.encode(d).finish()).toString('hex');
const compareIds = (a, b) => Buffer.compare(a.parameter_id, b.parameter_id);

function run(starts) {
  const result = spawnSync(program, [source, instance, runtime], {
    input: starts.map((s) => JSON.stringify(s) + '\n').join(''), maxBuffer: 1 << 28,
  });
  assert.equal(result.status, 0, `echo program failed: ${result.stderr}`);
  const answers = [];
  let pages = [];
  for (const line of result.stdout.toString('utf8').split('\n').slice(0, -1)) {
    if (line === 'refused') answers.push('refused');
    else if (line === 'end') { answers.push(pages); pages = []; }
    else pages.push(JSON.parse(line));
  }
  return answers;
}

function check(answer, descriptors, label) {
  assert.notEqual(answer, 'refused');
  const sorted = [...descriptors].sort(compareIds);
  let cursor = 0;
  for (const page of answer) {
    assert.deepEqual(Object.keys(page),
      ['source', 'instance', 'runtime', 'revision', 'label', 'total', 'cursor', 'next', 'manifest']);
    assert.deepEqual([page.source, page.instance, page.runtime, page.label, page.total, page.cursor],
      [source, instance, runtime, label, sorted.length, cursor]);
    assert.equal(page.revision, answer[0].revision);
    assert.match(page.manifest, /^([0-9a-f]{2})+$/);
    const bytes = Buffer.from(page.manifest, 'hex');
    assert.ok(bytes.length <= 8192, `page at ${cursor} holds ${bytes.length} bytes`);
    const decoded = Manifest.decode(bytes);
    assert.deepEqual({ major: decoded.protocol_version.major, minor: decoded.protocol_version.minor }, version);
    const end = page.next ?? sorted.length;
    assert.ok(end > cursor && end - cursor <= 16);
    assert.deepEqual(decoded.parameters.map(descriptorBytes), sorted.slice(cursor, end).map(descriptorBytes),
      `page at ${cursor}`);
    cursor = end;
  }
  assert.equal(cursor, sorted.length);
  assert.equal(answer.at(-1).next, null);
}

const many = Array.from({ length: 150 }, (_, index) => descriptor(index));
// Chunks of 1 to 16 descriptors within 8,192 bytes each, sent in reverse order.
const chunks = [];
for (let at = 0, size = 1; at < many.length; size = size % 16 + 1) {
  let end = Math.min(at + size, many.length);
  while (encode(many.slice(at, end)).length > 16384) end -= 1;
  chunks.push(encode(many.slice(at, end)));
  at = end;
}
chunks.reverse();
const single = [descriptor(7)];

const answers = run([
  { label: 'Synth \u00a0one', chunks },
  { label: 'One', chunks: [encode(single)] },
  { label: 'Upper', chunks: [encode(single).toUpperCase()] },
  { label: 'Seventeen', chunks: [encode(many.slice(0, 17))] },
]);
check(answers[0], many, 'Synth \u00a0one');
assert.ok(answers[0].length > Math.ceil(many.length / 16), 'the large names split pages below 16 descriptors');
check(answers[1], single, 'One');
assert.deepEqual(answers.slice(2), ['refused', 'refused']);
console.log(`catalogue: ${answers[0].length} pages of ${many.length} descriptors read back by protobufjs`);
