#pragma once
// The binding between the nested host and one plugin: the loaded entry, deinitialised and unloaded
// only after the last plugin created from it is destroyed, and the plugin with the marks that keep
// activation and processing calls in their order.

#include <clap/clap.h>

#include <cstdint>
#include <memory>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/nested_clap/host.hpp"

namespace brindlex::plugin_host::nested_clap {

// Every failure of the nested host: what kind of failure it is, for callers that act on it, and
// its exact text, for the people who read it. The texts are many and carry the lower rooms' own
// words, so the kind classes them and the text is kept whole.
struct NestedClapError {
  enum class Kind : std::uint8_t {
    invalid_argument,  // the caller's input: an instance key, a bundle path, activation bounds
    wrong_state,       // the call does not fit the instance: already or not active, reclaimed, taken twice
    load,              // the bundle, its library, its entry, its factory, the plugin choice or its ports
    plugin,            // the plugin lacks or refused a call, or answered outside the rules
    bridge,            // the hosted parameter bridge, its manifest or the automation proxy refused or failed
    capacity,          // one of the host's bounds was reached: an event list, a service's calls
    preset,            // a preset job failed
    system,            // the operating system refused
  };
  Kind kind;
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

// An initialised CLAP entry. The library (any owner object, or none for an entry linked into the
// process) is released after deinit, so it is unloaded last.
class LoadedClapEntry {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<LoadedClapEntry>, NestedClapError> initialise(
      const clap_plugin_entry_t& entry, const std::string& bundle_path, std::shared_ptr<void> library = {});
  LoadedClapEntry(const LoadedClapEntry&) = delete;
  LoadedClapEntry& operator=(const LoadedClapEntry&) = delete;
  ~LoadedClapEntry();

  [[nodiscard]] const clap_plugin_entry_t& entry() const { return *entry_; }

  struct Construction {
   private:
    friend class LoadedClapEntry;
    Construction() = default;
  };
  LoadedClapEntry(Construction, const clap_plugin_entry_t& entry, std::shared_ptr<void> library);

 private:
  std::shared_ptr<void> library_;  // declared first: released last
  const clap_plugin_entry_t* entry_;
};

// One created plugin. Shared by the instance and the processor built at activation; destroyed
// with the last of them, then its host, then its hold on the entry.
class NestedPlugin {
 public:
  [[nodiscard]] static base::Result<std::shared_ptr<NestedPlugin>, NestedClapError> create(
      std::shared_ptr<LoadedClapEntry> entry, const clap_plugin_factory_t& factory, const std::string& plugin_id,
      std::shared_ptr<NestedHostShared> shared);
  NestedPlugin(const NestedPlugin&) = delete;
  NestedPlugin& operator=(const NestedPlugin&) = delete;
  ~NestedPlugin();

  [[nodiscard]] const clap_plugin_t& plugin() const { return *plugin_; }
  [[nodiscard]] const NestedClapHost& host() const { return *host_; }

  // The binding's marks: an active plugin is not activated twice, a started one is stopped before
  // it is deactivated.
  [[nodiscard]] base::Result<void, NestedClapError> activate(double sample_rate, std::uint32_t minimum_frames,
                                                             std::uint32_t maximum_frames);
  void deactivate();
  [[nodiscard]] bool start_processing() noexcept;  // real-time
  void stop_processing() noexcept;                 // real-time
  [[nodiscard]] bool active() const noexcept { return active_; }
  [[nodiscard]] bool started() const noexcept { return started_; }

  struct Construction {
   private:
    friend class NestedPlugin;
    Construction() = default;
  };
  NestedPlugin(Construction, std::shared_ptr<LoadedClapEntry> entry, std::unique_ptr<NestedClapHost> host);

 private:
  std::shared_ptr<LoadedClapEntry> entry_;  // released last
  std::unique_ptr<NestedClapHost> host_;    // outlives the plugin that holds its address
  const clap_plugin_t* plugin_ = nullptr;
  bool active_ = false;
  bool started_ = false;
};

}  // namespace brindlex::plugin_host::nested_clap
