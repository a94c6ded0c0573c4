// The context's side of its preset channel and its editor mirror: the slots it holds, and the
// context operations their entries use; with them the two context entries the VST3 adapter's
// preset polling calls.
#include "brindlex/plugin_host/hosted_bridge/bridge_attachment.hpp"

#include "bridge_context_state.hpp"
#include "brindlex/c_abi/entry.hpp"
#include "brindlex/protocol/identity.hpp"

namespace hb = brindlex::plugin_host::hosted_bridge;

namespace brindlex::plugin_host::hosted_bridge {

void attach_preset_channel(BrindlexHostedBridge& bridge, const PresetAttachmentStart& start,
                           const std::filesystem::path& runtime_directory, std::string_view native_plugin_id) {
  // An empty starter leaves `preset_channel` as it was, and the preset lookup below hands out
  // whatever is stored there.
  if (!start) return;
  // The bridge works without; only presets are not served.
  bridge.preset_channel = start(runtime_directory, bridge.instance_identifier, native_plugin_id);
}

// The pointer is borrowed: the context keeps ownership. A null answer stands both for a null
// bridge and for a context without a preset channel.
BridgeAttachment* hosted_bridge_preset_attachment(BrindlexHostedBridge* bridge) {
  return bridge == nullptr ? nullptr : bridge->preset_channel.get();
}

const BridgeAttachment* hosted_bridge_preset_attachment(const BrindlexHostedBridge* bridge) {
  return bridge == nullptr ? nullptr : bridge->preset_channel.get();
}

// Follows the same borrowing rule as the preset lookup. Fetch the pointer again after
// hosted_bridge_attach_editor, which replaces what it points to.
BridgeAttachment* hosted_bridge_editor_attachment(BrindlexHostedBridge* bridge) {
  return bridge == nullptr ? nullptr : bridge->editor.get();
}

// Takes ownership and lets go of the editor attached before; passing null detaches without a
// replacement.
void hosted_bridge_attach_editor(BrindlexHostedBridge& bridge, std::unique_ptr<BridgeAttachment> editor) {
  bridge.editor = std::move(editor);
}

// Parses the stored identifier back into an identity, so nothing comes back when that text does
// not parse. The values are gathered from the binding and the context at the time of the call.
std::optional<BridgeMirrorIdentity> hosted_bridge_mirror_identity(const BrindlexHostedBridge& bridge) {
  auto instance = protocol::protocol_parse_identity(bridge.instance_identifier);
  if (!instance) return std::nullopt;
  return BridgeMirrorIdentity{bridge.binding.runtime_directory(), bridge.instance_key,
                              bridge.identities().source_id.uuid(), instance->uuid()};
}

void hosted_bridge_check_thread(const BrindlexHostedBridge* bridge, const char* entry) noexcept {
  check_context_thread(bridge, entry);
}

// A context whose runtime is not running counts as not registered.
bool hosted_bridge_registration_current(const BrindlexHostedBridge& bridge) {
  const HostedBridgeRuntime* runtime = bridge.binding.runtime();
  return runtime != nullptr && runtime->registration_current();
}

// The runtime's answer is dropped because callers here only need the epoch ended; without a
// runtime there is none to end.
void hosted_bridge_retire_connection_epoch(BrindlexHostedBridge& bridge) {
  if (HostedBridgeRuntime* runtime = bridge.binding.runtime()) static_cast<void>(runtime->retire_connection_epoch());
}

}  // namespace brindlex::plugin_host::hosted_bridge

extern "C" {

int brindlex_hosted_bridge_registration_current(const BrindlexHostedBridge* bridge) noexcept {
  return brindlex::c_abi::guarded_entry<int>(0, [&]() -> int {
    hb::check_context_thread(bridge, "brindlex_hosted_bridge_registration_current");
    // Zero covers a null bridge as well as a registration that is not current.
    return bridge != nullptr && hb::hosted_bridge_registration_current(*bridge) ? 1 : 0;
  });
}

int brindlex_hosted_bridge_readback_parameter(BrindlexHostedBridge* bridge, uint32_t native_id, float value) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    hb::check_context_thread(bridge, "brindlex_hosted_bridge_readback_parameter");
    if (bridge == nullptr) return BRINDLEX_STATUS_INVALID_ARGUMENT;
    hb::HostedBridgeRuntime* runtime = bridge->binding.runtime();
    if (runtime == nullptr) return BRINDLEX_STATUS_FAILED;
    // Without a step table the count is 0, which turns snapping off. With 4 declared values, a
    // single-precision 0.33333334 becomes the double 1/3 before it reaches the runtime.
    const double snapped = hb::snap_to_steps(bridge->steps ? bridge->steps->step_count(native_id) : 0, value);
    return runtime->refresh_value(native_id, snapped) ? BRINDLEX_STATUS_OK : BRINDLEX_STATUS_FAILED;
  });
}

}  // extern "C"
