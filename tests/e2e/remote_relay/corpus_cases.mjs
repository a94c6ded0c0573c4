// The golden case files of libs/remote_relay, shared with the library's own table test: the rows of
// one type, each with its input and the text expected back ("refused" for a refused input).
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

export function corpusCases(folder, type) {
  const cases = [];
  for (const file of readdirSync(folder).filter((name) => name.endsWith(".tsv")).sort()) {
    readFileSync(join(folder, file), "utf8").split("\n").forEach((line, index) => {
      if (line === "" || line.startsWith("#")) return;
      const fields = line.split("\t");
      if (fields[0] !== type) return;
      cases.push({ where: `${file}:${index + 1}`, input: fields[1], expected: fields[2] });
    });
  }
  return cases;
}
