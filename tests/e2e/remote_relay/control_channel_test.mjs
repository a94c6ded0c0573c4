// The fake controller against the stand-in publisher: the program's MIDI lines are answered and
// those answers come back read; every control-channel case of the corpus comes back as its exact
// text or refusal; so do a padded 32,768-byte "source_alive" and a 4 MB "catalogue".
//
//   node control_channel_test.mjs <relay_codec_peer> <corpus folder>
import assert from "node:assert/strict";
import { corpusCases } from "./corpus_cases.mjs";
import { FakeController } from "./fake_controller.mjs";

const [program, corpus] = process.argv.slice(2);
const controller = new FakeController(program, ["control"]);

// The program's own lines first: map-written, members in name order, one line feed each.
const answers = [];
for (const type of ["midi_bank", "midi_pattern"]) {
  const line = await controller.readLine();
  assert.equal(JSON.parse(line).type, type);
  assert.deepEqual(Object.keys(JSON.parse(line)), ["command", "deadline", "peer", "runtime", "type"]);
  answers.push(FakeController.answerTo(line));
}
for (const answer of answers) {
  await controller.writeLine(answer);
  // The answers are written in declaration order, so they come back byte for byte.
  assert.equal(await controller.readLine(), answer);
}

const cases = corpusCases(corpus, "Local");
assert.ok(cases.length > 40, "the corpus holds the control-channel cases");
for (const c of cases) {
  await controller.writeLine(c.input);
  assert.equal(await controller.readLine(), c.expected, `${c.where}: ${c.input}`);
}

const pad = (message, size) => message + " ".repeat(size - message.length - 2) + "\r\n";
await controller.write(pad('{"type":"source_alive"}', 32768));
assert.equal(await controller.readLine(), '{"type":"source_alive"}');
await controller.write(pad('{"type":"source_alive"}', 32769));
assert.equal(await controller.readLine(), "refused");

const chunk = "0a00".repeat(4096);
const chunks = Array.from({ length: 240 }, () => chunk);
const catalogue = { type: "catalogue", catalogue: { label: "Synth", chunks }, revision: "r" };
const big = JSON.stringify(catalogue);
assert.ok(big.length > 3900000 && big.length < 4300000);
await controller.writeLine(big);
assert.equal(await controller.readLine(), big);

assert.equal(await controller.close(), 0);
console.log(`${cases.length + 7} control-channel exchanges checked`);
