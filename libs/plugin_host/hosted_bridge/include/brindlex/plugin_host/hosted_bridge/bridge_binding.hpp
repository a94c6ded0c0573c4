#pragma once
// One hosted instance's binding to the daemon side, whichever kind hosts it (the nested CLAP host or
// the VST3 kind through the C context): the identity document that keeps its identifiers stable, the
// identities resolved from it, the runtime that publishes its manifest, and the DAW binding record
// for the kinds that leave one. Each kind builds its own manifest from its own parameter list;
// starting, republishing and stopping are this one object's.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_runtime.hpp"
#include "brindlex/plugin_host/hosted_bridge/daw_binding.hpp"
#include "brindlex/plugin_host/hosted_bridge/identity_document.hpp"

namespace brindlex::plugin_host::hosted_bridge {

class HostedBridgeBinding {
 public:
  // The instance's identities from the saved document (a fresh document without one).
  [[nodiscard]] static base::Result<HostedBridgeBinding, IdentityDocumentError> resolve(
      std::optional<std::string_view> saved_document, AdapterKind adapter, std::string_view native_plugin_identity,
      std::string_view instance_key);

  HostedBridgeBinding(HostedBridgeBinding&&) noexcept = default;
  HostedBridgeBinding& operator=(HostedBridgeBinding&&) noexcept = default;
  HostedBridgeBinding(const HostedBridgeBinding&) = delete;
  HostedBridgeBinding& operator=(const HostedBridgeBinding&) = delete;
  ~HostedBridgeBinding() { stop(); }

  [[nodiscard]] const ResolvedHostedInstance& identities() const { return identities_; }
  [[nodiscard]] const HostedBridgeIdentityDocument& document() const { return document_; }
  // A first manifest binds new parameter identities into the document in place.
  [[nodiscard]] HostedBridgeIdentityDocument& document() { return document_; }
  // The running bridge, or null before a start and after a stop.
  [[nodiscard]] HostedBridgeRuntime* runtime() { return runtime_ ? &*runtime_ : nullptr; }
  [[nodiscard]] const HostedBridgeRuntime* runtime() const { return runtime_ ? &*runtime_ : nullptr; }
  // The runtime directory of the last start.
  [[nodiscard]] const std::filesystem::path& runtime_directory() const { return runtime_directory_; }

  // Starts the bridge in `runtime_directory` (absolute) with `manifest`; a running one is replaced.
  [[nodiscard]] base::Result<void, BridgeRuntimeError> start(const std::filesystem::path& runtime_directory,
                                                             HostedBridgeManifest manifest,
                                                             std::chrono::nanoseconds wait,
                                                             const HostedConnectorBody& connector);
  // Publishes a manifest built against `draft` (a copy of the document); the draft becomes the
  // document only when the bridge took the manifest, so a refusal leaves every identity as it was.
  [[nodiscard]] base::Result<void, BridgeRuntimeError> republish(HostedBridgeIdentityDocument draft,
                                                                 HostedBridgeManifest manifest);
  // Leaves a DAW binding record naming `container_instance` as the instance's container, for as
  // long as the bridge runs; without one the bridge still works, so a failure is only reported.
  [[nodiscard]] base::Result<void, DawBindingError> announce(const Identity& container_instance, std::uint32_t process_id);
  // The record goes first, so that no reader finds it naming a bridge that is being stopped.
  void stop();

 private:
  HostedBridgeBinding(HostedBridgeIdentityDocument document, ResolvedHostedInstance identities)
      : document_(std::move(document)), identities_(std::move(identities)) {}

  HostedBridgeIdentityDocument document_;
  ResolvedHostedInstance identities_;
  std::filesystem::path runtime_directory_;
  std::optional<HostedBridgeRuntime> runtime_;
  std::optional<DawBindingRecord> record_;
};

}  // namespace brindlex::plugin_host::hosted_bridge
