#pragma once
// What a hosted bridge context holds, for the library's sources that implement its entries.

#include <memory>
#include <string>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/c_abi/entry_thread.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_binding.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_context.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_attachment.hpp"

struct BrindlexHostedBridge {
  brindlex::plugin_host::hosted_bridge::HostedBridgeServices services;
  std::string plugin_name;
  std::string instance_key;
  std::string instance_identifier;  // 32 lower-case hexadecimal digits
  // The identities, the runtime and the DAW binding record, as every hosted kind holds them.
  brindlex::plugin_host::hosted_bridge::HostedBridgeBinding binding;
  std::shared_ptr<const brindlex::plugin_host::hosted_bridge::StepTable> steps;
  // The instance's preset channel, when its owner gave one to start (the presets room's entries:
  // the project's favourites, the preview capture and the preset service).
  std::unique_ptr<brindlex::plugin_host::hosted_bridge::BridgeAttachment> preset_channel;
  std::string last_error;  // of the context's last failed entry; empty after a success
  // The clock recovery's back-off is read on: the C caller keeps no time of its own.
  std::shared_ptr<const brindlex::base::MonotonicClock> clock = brindlex::base::steady_clock();
  // The thread that opened the context, the message thread: the context's entries run there.
  brindlex::c_abi::OwnerThread owner_thread;
  // The private editor's mirror, when one is open (the mirror room's entries), ended before
  // anything else.
  std::unique_ptr<brindlex::plugin_host::hosted_bridge::BridgeAttachment> editor;

  BrindlexHostedBridge(brindlex::plugin_host::hosted_bridge::HostedBridgeServices services_in,
                       brindlex::plugin_host::hosted_bridge::HostedBridgeBinding binding_in)
      : services(std::move(services_in)), binding(std::move(binding_in)) {}
  BrindlexHostedBridge(const BrindlexHostedBridge&) = delete;
  BrindlexHostedBridge& operator=(const BrindlexHostedBridge&) = delete;
  ~BrindlexHostedBridge() {
    editor.reset();
    binding.stop();
    steps.reset();
  }
  [[nodiscard]] brindlex::plugin_host::hosted_bridge::HostedBridgeRuntime& runtime() { return *binding.runtime(); }
  [[nodiscard]] const brindlex::plugin_host::hosted_bridge::ResolvedHostedInstance& identities() const {
    return binding.identities();
  }
};

namespace brindlex::plugin_host::hosted_bridge {

// Starts the context's preset channel when its owner gave one (bridge_attachment.cpp).
void attach_preset_channel(BrindlexHostedBridge& bridge, const PresetAttachmentStart& start,
                           const std::filesystem::path& runtime_directory, std::string_view native_plugin_id);

// A context entry runs on the thread that opened the context (checked in debug builds).
inline void check_context_thread(const BrindlexHostedBridge* bridge, const char* entry) noexcept {
  if (bridge != nullptr) bridge->owner_thread.check(entry, "hosted bridge context");
}

}  // namespace brindlex::plugin_host::hosted_bridge
