// The exported entry of the fixtures' bundle.
#include <clap/clap.h>

#include "brindlex/plugin_host/test_plugins/fixture_script.hpp"

namespace {
// Destroyed when the library is unloaded.
struct UnloadLog {
  UnloadLog() = default;
  UnloadLog(const UnloadLog&) = delete;
  UnloadLog& operator=(const UnloadLog&) = delete;
  // Static destruction also runs at process exit, so the line can appear without an explicit
  // unload.
  ~UnloadLog() { brindlex::plugin_host::test_plugins::fixture_log("library unloaded"); }
} unload_log;
}  // namespace

// Hosts look this symbol up by name, so it needs C linkage and export. Its functions forward to
// the entry that in-process tests use, which keeps both routes alike.
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT,
    [](const char* path) { return brindlex::plugin_host::test_plugins::fixture_entry().init(path); },
    [] { brindlex::plugin_host::test_plugins::fixture_entry().deinit(); },
    [](const char* id) { return brindlex::plugin_host::test_plugins::fixture_entry().get_factory(id); },
};
