// The scripted relay against the stand-in publisher: every relay message of the corpus, in both
// forms where the corpus has them, and one malformed message among them, sent as one batch; each
// comes back as its exact text or refusal, and a binary message comes back as binary.
//
//   node relay_test.mjs <relay_codec_peer> <corpus folder>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { corpusCases } from "./corpus_cases.mjs";
import { ScriptedRelay } from "./scripted_relay.mjs";

const [program, corpus] = process.argv.slice(2);
const relay = await ScriptedRelay.start();
const child = spawn(program, ["relay", relay.url], { stdio: ["ignore", "inherit", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
await relay.connected;

const cases = corpusCases(corpus, "ToPublisher");
assert.ok(cases.some((c) => c.input.startsWith("[")) && cases.some((c) => c.input.startsWith("{")));
const expected = [];
cases.forEach((c, index) => {
  relay.sendText(c.input);
  expected.push({ text: c.expected, where: c.where });
  if (index === Math.floor(cases.length / 2)) {
    relay.sendMalformed();
    expected.push({ text: "refused", where: "malformed" });
  }
});
const binary = Buffer.from([0x6b, 0xa7, 0, 255]);
relay.sendBinary(binary);
expected.push({ binary, where: "binary" });

const received = await relay.waitForReplies(expected.length);
expected.forEach((want, index) => {
  if (want.binary) {
    assert.deepEqual(received[index].binary, want.binary, want.where);
  } else {
    assert.equal(received[index].text, want.text, want.where);
  }
});
await relay.stop();
assert.equal(await exited, 0);
console.log(`${expected.length} relay exchanges checked`);
