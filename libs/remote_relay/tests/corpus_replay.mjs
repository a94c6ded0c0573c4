// Replays the golden case files through the library's echo program and checks what it writes with
// Node's own JSON reader: every written text is valid JSON, map-written objects hold their keys in
// ascending byte order at every depth, and each text is exactly the one the case file records.
//
//   node corpus_replay.mjs <echo program> <corpus folder>

import { spawnSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const [program, folder] = process.argv.slice(2);

const cases = [];
for (const file of readdirSync(folder).filter((name) => name.endsWith(".tsv")).sort()) {
  readFileSync(join(folder, file), "utf8").split("\n").forEach((line, index) => {
    if (line === "" || line.startsWith("#")) return;
    const fields = line.split("\t");
    cases.push({ where: `${file}:${index + 1}`, type: fields[0], input: fields[1], expected: fields.slice(2) });
  });
}

const run = spawnSync(program, [], {
  input: cases.map((c) => `${c.type}\t${c.input}\n`).join(""),
  maxBuffer: 1 << 30,
});
if (run.status !== 0) {
  console.error(`echo program failed: status ${run.status} ${run.stderr}`);
  process.exit(1);
}
const written = run.stdout.toString("utf8").split("\n");

// The key sequence of every object in a text, found by a scan that follows JSON's own grammar (the
// text has been parsed already, so only strings and brackets need telling apart).
function objectKeys(text) {
  const objects = [];
  const stack = [];
  let expectingKey = false;
  for (let i = 0; i < text.length; ++i) {
    const ch = text[i];
    if (ch === '"') {
      let end = i + 1;
      while (text[end] !== '"') end += text[end] === "\\" ? 2 : 1;
      const top = stack[stack.length - 1];
      if (expectingKey && top && top.object) top.keys.push(JSON.parse(text.slice(i, end + 1)));
      expectingKey = false;
      i = end;
    } else if (ch === "{") {
      const frame = { object: true, keys: [] };
      stack.push(frame);
      objects.push(frame.keys);
      expectingKey = true;
    } else if (ch === "[") {
      stack.push({ object: false });
    } else if (ch === "}" || ch === "]") {
      stack.pop();
    } else if (ch === ",") {
      expectingKey = stack.length > 0 && stack[stack.length - 1].object;
    }
  }
  return objects;
}

function sortedAtEveryDepth(text) {
  return objectKeys(text).every((keys) =>
    keys.every((key, i) => i === 0 || Buffer.compare(Buffer.from(keys[i - 1]), Buffer.from(key)) < 0));
}

let failures = 0;
const fail = (c, why) => {
  ++failures;
  console.error(`${c.where}: ${why}\n  input: ${c.input}`);
};
let texts = 0;
cases.forEach((c, index) => {
  const output = written[index] ?? "";
  if (c.expected.length === 1 && c.expected[0] === "refused") {
    if (output !== "refused") fail(c, `read, but must be refused: ${output}`);
    return;
  }
  const [record, map] = output.split("\t");
  const forms = [["record", record, c.expected[0]], ["map", map, c.expected[1]]];
  for (const [form, text, expected] of forms) {
    if (text !== expected) fail(c, `${form} text is ${text}, the case file has ${expected}`);
    if (text === undefined || text === "-") continue;
    try {
      JSON.parse(text);
      ++texts;
    } catch (error) {
      fail(c, `${form} text is not JSON: ${error.message}`);
      continue;
    }
    if (form === "map" && !sortedAtEveryDepth(text)) fail(c, `map text has keys out of order: ${text}`);
  }
});

if (cases.length === 0 || texts === 0) {
  console.error("no cases replayed");
  process.exit(1);
}
if (failures > 0) process.exit(1);
console.log(`${cases.length} cases, ${texts} written texts checked`);
