#!/usr/bin/env bash
# check-layering passes on the repository as it is and fails, naming the file, on an include of a
# higher room planted in a lower one (or a higher floor in a lower one inside a room), on an include of a test-only library in a library's own code,
# and on a cycle in the table. It runs on a copy so that nothing is planted in the repository.
set -euo pipefail
. "$(dirname "$0")/planted_copy.sh" scripts/check-layering scripts/layering libs apps plugins tests

expect pass "the repository as it is"

planted=libs/plugin_host/presets/files/src/planted.cpp
echo '#include "brindlex/plugin_host/nested_clap/instance.hpp"' > "$copy/$planted"
expect fail "a lower room that includes a higher one" "$planted:1 includes brindlex/plugin_host/nested_clap/instance.hpp"
rm "$copy/$planted"

# Floors inside one room: the daemon's authority under its live topology, the plugin kinds and the
# editor under Brindlex's processor (the editor reads its facets, never the processor's core).
while IFS='|' read -r planted header; do
  echo "#include \"$header\"" > "$copy/$planted"
  expect fail "a floor that includes one above it in its room ($planted)" "$planted:1 includes $header"
  rm "$copy/$planted"
done <<'PLANTS'
apps/daemon/authority/src/planted.cpp|brindlex/daemon/live_topology/live_topology_session.hpp
apps/daemon/transport/src/planted.cpp|brindlex/daemon/live_topology/live_topology_service.hpp
apps/daemon/logging/src/planted.cpp|brindlex/daemon/process/config.hpp
plugins/brindlex/kinds/src/planted.cpp|brindlex/processor/plugin_kinds.hpp
plugins/brindlex/editor/src/planted.cpp|brindlex/processor/brindlex_processor.hpp
plugins/brindlex/editor/include/brindlex/plugin_editor/planted.hpp|brindlex/processor/processor_rack.hpp
libs/plugin_host/presets/files/src/planted.cpp|brindlex/plugin_host/presets/native_catalog.hpp
libs/plugin_host/native_mirror/desktop/src/planted.cpp|brindlex/plugin_host/native_mirror/mirror_state.hpp
PLANTS

planted=libs/plugin_host/hosted_bridge/include/brindlex/plugin_host/hosted_bridge/planted.hpp
printf '#pragma once\n  #  include <brindlex/plugin_host/nested_clap/nested_clap_abi.h>\n' > "$copy/$planted"
expect fail "a public header that includes a room above it" "$planted:2 includes brindlex/plugin_host/nested_clap/nested_clap_abi.h"
rm "$copy/$planted"

planted=libs/plugin_host/nested_clap/src/planted.cpp
echo '#include "brindlex/test_support/temporary_folder.hpp"' > "$copy/$planted"
expect fail "a library's own code that includes a test-only library" "$planted:1 includes brindlex/test_support"
rm "$copy/$planted"

sed -i 's|^libs/c_abi:.*|libs/c_abi: libs/plugin_host/nested_clap|' "$copy/scripts/layering"
expect fail "a cycle in the table" "has a cycle"
cp "$source/scripts/layering" "$copy/scripts/layering"

mkdir -p "$copy/libs/plugin_host/undeclared/src"
expect fail "a room the table does not name" "libs/plugin_host/undeclared has sources but no line"
rm -r "$copy/libs/plugin_host/undeclared"

expect pass "the copy once everything planted is gone"
[ $failures = 0 ]
