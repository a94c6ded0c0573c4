#!/usr/bin/env bash
# check-c-headers passes on the repository as it is and fails, naming the line, on a header comment
# that gives an enum's values or an entry's statuses as numbers. It runs on a copy.
set -euo pipefail
. "$(dirname "$0")/planted_copy.sh" scripts/check-c-headers libs apps plugins

expect pass "the repository as it is"

planted=libs/c_abi/include/brindlex/c_abi/planted.h
cases=(
  "  uint32_t state; /* 0 empty, 1 capturing, 2 analysing */"
  "/* Records the replay command (0 none, 1 capture, 2 keep). */"
  "/* A value read back: 0, 1 for a null context, 4 when refused. */"
  "/* focus 0 unfocused, 1 focused, anything else unknown */"
)
for line in "${cases[@]}"; do
  printf '#pragma once\n%s\n' "$line" > "$copy/$planted"
  expect fail "$line" "$planted:2:"
done
printf '#pragma once\n/* At most 1024 bytes, 4 to a beat; BRINDLEX_STATUS_OK, _FAILED when refused. */\n' > "$copy/$planted"
expect pass "sizes and names, no numbered values"
rm "$copy/$planted"

[ $failures = 0 ]
