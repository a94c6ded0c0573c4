// The outside parties against knobcaster itself: the fake controller runs the program and the
// scripted relay greets it. The catalogue is that of a real plugin (ZamGEQ31, loaded by the headless
// host, more parameters than one page), encoded by protobufjs from the message set's .proto; a
// service peer pages it, and its MIDI bank and pattern commands reach the controller as lines whose
// answers come back to the guest. Every relay message the corpus accepts is then taken without
// ending the publication; a malformed one, and each one the corpus refuses, ends it.
//
//   node knobcaster_test.mjs <knobcaster> <headless host> <plugin.clap> <live_topology.proto> <corpus folder>
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { spawnSync } from "node:child_process";
import protobuf from "protobufjs";
import { corpusCases } from "./corpus_cases.mjs";
import { FakeController } from "./fake_controller.mjs";
import { ScriptedRelay } from "./scripted_relay.mjs";

const [program, host, plugin, protoPath, corpus] = process.argv.slice(2);

// The plugin's parameters as a host sees them.
const listed = spawnSync(host, [plugin], { input: "create\nparams 0\nquit\n", timeout: 30000 });
assert.equal(listed.status, 0, `headless host: ${listed.stderr}`);
const parameters = listed.stdout.toString("utf8").split("\n").filter((line) => line.startsWith("param ")).map((line) => {
  const [, id, min, max, fallback, , ...name] = line.split(" ");
  return { native: Number(id), low: Number(min), high: Number(max), fallback: Number(fallback), name: name.join(" ") };
});
assert.ok(parameters.length > 16, `${plugin} has ${parameters.length} parameters: not more than a page`);

const root = new protobuf.Root().loadSync(protoPath, { keepCase: true });
const Manifest = root.lookupType("brindlex.protocol.v1.ParameterManifest");
const bytesOf = (uuid) => Buffer.from(uuid.replaceAll("-", ""), "hex");
const [source, instance, runtime, relaySession] = [randomUUID(), randomUUID(), randomUUID(), randomUUID()];
const ids = parameters.map(() => randomUUID());
const descriptors = parameters.map((p, index) => ({
  instance_id: bytesOf(instance), parameter_id: bytesOf(ids[index]), native_id: { u32: p.native }, name: p.name,
  module_path: ["Main"], normalized_default: p.high > p.low ? (p.fallback - p.low) / (p.high - p.low) : 0,
  value_kind: { kind: 1 }, flags: { readable: true, writable: true }, control_hint: "automatic", semantic_tags: [],
}));
const chunks = [];
for (let at = 0; at < descriptors.length; at += 16) {
  chunks.push(Buffer.from(Manifest.encode({ protocol_version: { major: 1, minor: 5 },
                                            parameters: descriptors.slice(at, at + 16) }).finish()).toString("hex"));
}

// A publication of that catalogue, greeted by a relay of its own, up to its "ready" line.
async function publish() {
  // Media fan-out granted, so that the relay may send its media demand.
  const relay = await ScriptedRelay.start(["x-brindlex-media-fanout"]);
  const controller = new FakeController(program);
  const state = { label: parameters[0].name, source, instance, runtime, parameter: ids[0], value: 0.5, writable: true };
  await controller.writeLine(JSON.stringify({ type: "start", endpoint: `${relay.url}sessions/${relaySession}/publisher`,
                                              secret: "relay-secret", state, catalogue: { label: "ZamGEQ31", chunks },
                                              catalogue_revision: "c".repeat(64) }));
  await relay.connected;
  assert.deepEqual(JSON.parse(await relay.nextText()), { token: "relay-secret" });
  relay.sendText('{"type":"ping"}');
  assert.equal(JSON.parse(await relay.nextText()).type, "pong");
  const ready = JSON.parse(await controller.readLine());
  assert.equal(ready.type, "ready");
  assert.equal(ready.catalogue, true);
  return { relay, controller };
}
// The controller's next line of a type, the lines of other types passed over.
async function lineOf(controller, type) {
  for (;;) {
    const line = await controller.readLine();
    assert.notEqual(line, null, `no "${type}" line`);
    const message = JSON.parse(line);
    if (message.type === type) return message;
  }
}
// A message that the relay's reader refuses ends the publication.
async function expectEnd(relay, controller, where) {
  assert.deepEqual(await lineOf(controller, "stopped"), { reason: "relay_poll", type: "stopped" }, where);
  assert.equal(await controller.close(), 1, where);
  await relay.stop();
}

const { relay, controller } = await publish();
const controllerLine = (type) => lineOf(controller, type);

// A controller guest of the relay's own session.
const peer = randomUUID();
const grant = { session: relaySession, member: randomUUID(), source, instance, runtime, permissions: 3, lifetime_ms: 2000 };
let serials = 0;
async function reply(message) {
  const serial = `00000000-0000-4000-8000-${String(++serials).padStart(12, "0")}`;
  relay.sendText(JSON.stringify({ ...message, peer, serial }));
  for (;;) {
    const answer = JSON.parse(await relay.nextText());
    if (answer.type === "reply" && answer.serial === serial) return answer.reply;
  }
}
async function request(body) {
  await controller.writeLine('{"type":"source_alive"}');
  return reply({ type: "request", request: body, grant });
}
assert.equal((await reply({ type: "service_join", grant, control: true })).type, "ok");

// The catalogue, page by page under one revision.
const names = [];
let page = (await request({ type: "source_catalogue", cursor: 0 })).page;
const revision = page.revision;
let pages = 1;
for (;;) {
  assert.equal(page.total, parameters.length);
  assert.equal(page.revision, revision);
  names.push(...Manifest.decode(Buffer.from(page.manifest, "hex")).parameters.map((d) => d.name));
  if (page.next === null) break;
  page = (await request({ type: "source_catalogue", revision, cursor: page.next })).page;
  pages += 1;
}
assert.ok(pages >= 2, `${pages} page`);
assert.deepEqual([...names].sort(), parameters.map((p) => p.name).sort());

const midiKeys = ["command", "deadline", "peer", "runtime", "type"];  // map-written: in name order
// Asks until the answer is no longer the one given before the controller's came in.
async function askUntil(body, done, after = async () => {}) {
  for (const deadline = Date.now() + 20000; Date.now() < deadline;) {
    const answer = await request(body());
    if (done(answer)) return answer;
    await after();
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.fail("the controller's answer never reached the guest");
}

// A bank command: "pending", a line to the controller, its answer to the guest once, then no more.
const bank = randomUUID();
const listing = await request({ type: "midi_bank", runtime, command: { action: "list", request: bank, query: "", page: 0 } });
assert.deepEqual([listing.type, listing.result.status], ["midi_bank_state", "pending"]);
const bankLine = await controllerLine("midi_bank");
assert.deepEqual(Object.keys(bankLine), midiKeys);
assert.deepEqual([bankLine.peer, bankLine.runtime, bankLine.command.action, bankLine.command.request], [peer, runtime, "list", bank]);
const result = { status: "listed", projectName: "Song", entries: [], total: 0, page: 0, pages: 1 };
await controller.writeLine(JSON.stringify({ type: "midi_bank_result", peer, request: bank, result }));
const status = { type: "midi_bank", runtime, command: { action: "status", request: bank } };
const answered = await askUntil(() => status, (answer) => answer.result?.status !== "pending");
assert.deepEqual(answered.result, result);
assert.equal((await request(status)).result.status, "unavailable", "a listing is handed out once");

// A pattern played: "queued", a line to the controller, and its "playing" report for the guest.
const playback = randomUUID();
const pattern = { schema: "brindlex-midi-pattern/2", bpm: 120, steps: 16,
                  notes: [{ pitch: 60, step: 0.5, length: 1, velocity: 100, channel: 2 }] };
const play = await request({ type: "midi_pattern", runtime, command: { playback, sequence: 1, action: "play", pattern } });
assert.deepEqual([play.type, play.state], ["midi_pattern_state", "queued"]);
const patternLine = await controllerLine("midi_pattern");
assert.deepEqual(Object.keys(patternLine), midiKeys);
assert.deepEqual([patternLine.peer, patternLine.command.playback, patternLine.command.action], [peer, playback, "play"]);
// Each command goes to the controller, whose report of it answers the owner's next status.
const report = (line) => controller.writeLine(JSON.stringify({ type: "midi_state", peer, playback,
                                                               sequence: line.command.sequence, state: "playing", clock: null }));
await report(patternLine);
let sequence = 1;
const playing = await askUntil(
  () => ({ type: "midi_pattern", runtime, command: { playback, sequence: ++sequence, action: "status" } }),
  (answer) => answer.state === "playing",
  async () => report(await controllerLine("midi_pattern")));
assert.equal(playing.playback, playback);

// Every relay message the corpus accepts, at once; the publication goes on and answers a ping.
const cases = corpusCases(corpus, "ToPublisher");
const accepted = cases.filter((c) => c.expected !== "refused");
assert.ok(accepted.length > 10 && accepted.length < cases.length);
for (const c of accepted) relay.sendText(c.input);
relay.sendText('{"type":"ping"}');
const pings = accepted.filter((c) => JSON.parse(c.expected).type === "ping").length + 1;
for (let seen = 0; seen < pings;) {
  await controller.writeLine('{"type":"source_alive"}');
  if (JSON.parse(await relay.nextText()).type === "pong") seen += 1;
}
relay.sendMalformed();
await expectEnd(relay, controller, "malformed");

// Each one it refuses ends a publication of its own.
for (const c of cases.filter((c) => c.expected === "refused")) {
  const other = await publish();
  other.relay.sendText(c.input);
  await expectEnd(other.relay, other.controller, c.where);
}
console.log(`knobcaster: ${pages} catalogue pages of ${parameters.length} parameters, MIDI both ways, ` +
            `${cases.length + 1} corpus messages`);
