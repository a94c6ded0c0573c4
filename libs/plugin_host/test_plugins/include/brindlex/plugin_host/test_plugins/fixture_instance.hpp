#pragma once
// One fixture plugin created in-process and destroyed with its owner, for tests that exercise the
// host's reading of a plugin without loading the bundle.

#include <clap/clap.h>

#include "brindlex/plugin_host/test_plugins/fixture_script.hpp"

namespace brindlex::plugin_host::test_plugins {

// A host that answers no extension, for plugins whose callbacks a test does not look at.
inline const clap_host_t kSilentHost = {
    CLAP_VERSION_INIT, nullptr, "fixture test host", "Brindlex Tests", "", "0",
    [](const clap_host_t*, const char*) -> const void* { return nullptr; },
    [](const clap_host_t*) {}, [](const clap_host_t*) {}, [](const clap_host_t*) {},
};

class FixtureInstance {
 public:
  explicit FixtureInstance(const char* plugin_id, const clap_host_t* host = &kSilentHost) {
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(fixture_entry().get_factory(CLAP_PLUGIN_FACTORY_ID));
    plugin_ = factory->create_plugin(factory, host, plugin_id);
    plugin_->init(plugin_);
  }
  ~FixtureInstance() { plugin_->destroy(plugin_); }
  FixtureInstance(const FixtureInstance&) = delete;
  FixtureInstance& operator=(const FixtureInstance&) = delete;

  const clap_plugin_t& plugin() const { return *plugin_; }
  FixtureScript& script() const { return *fixture_script(plugin_); }

 private:
  const clap_plugin_t* plugin_ = nullptr;
};

}  // namespace brindlex::plugin_host::test_plugins
