# Sourced by scripts/fuzz-seeds and scripts/fuzz-long: where a fuzz target's seeds come from.
#
#   fuzz_gather_seeds build/fuzz/<folder>/<name>_fuzzer OUT_DIR
#
# fills OUT_DIR with the JSON and text literals of <folder>/tests/*.cpp, the inputs of its golden
# case files <folder>/tests/corpus/*.tsv and <folder>/fuzz/seeds/ where the folder keeps one. The
# binary and framed seeds a target writes itself (BRINDLEX_FUZZ_SEED_DIR) appear when it first runs.

# The string literals of the tests that look like messages: raw strings and quoted strings that
# begin with an object, an array or a quotation mark once unescaped.
fuzz_extract_literals() {
  python3 - "$1" "$2" <<'PY'
import ast, hashlib, pathlib, re, sys
tests, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
raw = re.compile(r'R"\((.*?)\)"', re.S)
quoted = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
count = 0
for source in sorted(tests.glob("*.cpp")) + sorted(tests.glob("corpus/*.tsv")):
    text = source.read_text(encoding="utf-8", errors="replace")
    if source.suffix == ".tsv":
        # "<type>\t<input>\t...": the input column, comment lines skipped
        found = [line.split("\t")[1] for line in text.splitlines() if not line.startswith("#") and "\t" in line]
    else:
        found = raw.findall(text)
        for literal in quoted.findall(raw.sub("", text)):
            try:
                found.append(ast.literal_eval('"' + literal + '"'))
            except (SyntaxError, ValueError):
                pass
    for seed in found:
        if len(seed) < 2 or seed[0] not in '{["':
            continue
        data = seed.encode("utf-8", errors="surrogateescape")
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
        count += 1
print(count)
PY
}

# The source folder a target was built from: build/fuzz/libs/net/x_fuzzer -> libs/net.
fuzz_source_folder() {
  local fuzzer=$1
  dirname "${fuzzer#build/fuzz/}"
}

fuzz_gather_seeds() {
  local fuzzer=$1 out=$2 folder
  folder=$(fuzz_source_folder "$fuzzer")
  mkdir -p "$out"
  if [ -d "$folder/tests" ]; then fuzz_extract_literals "$folder/tests" "$out" >/dev/null; fi
  if [ -d "$folder/fuzz/seeds" ]; then cp -r "$folder/fuzz/seeds/." "$out/"; fi
}
