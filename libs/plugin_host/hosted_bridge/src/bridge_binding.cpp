/*
 * Ties one instance's identity document and resolved identities to the runtime and the
 * announcement record that depend on them. Resolving yields a binding that is not running yet;
 * starting gives it a runtime and remembers the directory, which republishing and announcing use
 * later. Starting therefore comes before both. Failures come back as error values, and stopping
 * drops the runtime and the record but keeps the document and the identities.
 */
#include "brindlex/plugin_host/hosted_bridge/bridge_binding.hpp"

namespace brindlex::plugin_host::hosted_bridge {

base::Result<HostedBridgeBinding, IdentityDocumentError> HostedBridgeBinding::resolve(
    std::optional<std::string_view> saved_document, AdapterKind adapter, std::string_view native_plugin_identity,
    std::string_view instance_key) {
  // Only an absent document creates a new one; a saved one that does not parse is an error and is
  // not silently replaced by fresh identities.
  auto document = saved_document ? hosted_bridge_identity_parse(*saved_document) : hosted_bridge_identity_new();
  if (!document) return std::unexpected(document.error());
  auto identities = hosted_bridge_identity_resolve_instance(*document, adapter, native_plugin_identity, instance_key);
  if (!identities) return std::unexpected(identities.error());
  return HostedBridgeBinding(std::move(*document), std::move(*identities));
}

base::Result<void, BridgeRuntimeError> HostedBridgeBinding::start(const std::filesystem::path& runtime_directory,
                                                                  HostedBridgeManifest manifest,
                                                                  std::chrono::nanoseconds wait,
                                                                  const HostedConnectorBody& connector) {
  // The old record and runtime go first, so a failed start leaves the binding stopped instead of
  // on its earlier runtime.
  stop();
  auto started = HostedBridgeRuntime::start_in_runtime_dir(runtime_directory, std::move(manifest), wait, connector);
  if (!started) return std::unexpected(started.error());
  runtime_.emplace(std::move(*started));
  runtime_directory_ = runtime_directory;
  return {};
}

base::Result<void, BridgeRuntimeError> HostedBridgeBinding::republish(HostedBridgeIdentityDocument draft,
                                                                      HostedBridgeManifest manifest) {
  if (!runtime_) {
    return std::unexpected(BridgeRuntimeError{BridgeRuntimeError::Kind::not_running, {}});
  }
  // The runtime must take the new manifest before the draft replaces the document. On a refusal
  // the document still matches what was published before.
  if (auto refreshed = runtime_->refresh_metadata(runtime_directory_, std::move(manifest)); !refreshed) {
    return std::unexpected(refreshed.error());
  }
  document_ = std::move(draft);
  return {};
}

base::Result<void, DawBindingError> HostedBridgeBinding::announce(const Identity& container_instance,
                                                                  std::uint32_t process_id) {
  auto record = daw_binding_write(runtime_directory_, identities_.source_id, identities_.instance_id, container_instance,
                                  process_id);
  if (!record) return std::unexpected(record.error());
  record_.emplace(std::move(*record));
  return {};
}

void HostedBridgeBinding::stop() {
  // Undone in the reverse order of start and announce: the record goes while the runtime it was
  // written for still exists.
  record_.reset();
  runtime_.reset();
}

}  // namespace brindlex::plugin_host::hosted_bridge
