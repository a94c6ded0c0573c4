/*
 * Builds registrations and the display names that go with them. The registration functions pass
 * their arguments on to plugin_bridge, while the naming functions share the kind tag, the
 * separator and UTF-8 aware cutting.
 */
#include "brindlex/plugin_core/registration.hpp"

#include "brindlex/base/text.hpp"
#include "brindlex/platform/process.hpp"

namespace brindlex::plugin_core {
namespace {

constexpr std::size_t kMaxDisplayNameBytes = 256;
constexpr std::size_t kInstanceKeyCharacters = 8;
constexpr std::string_view kSeparator = " \u00b7 ";

// Raises ASCII letters only and leaves digits alone: "vst3" becomes "VST3".
std::string kind_in_capitals(HostedPluginKind kind) {
  std::string text(hosted_plugin_kind_tag(kind));
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The first `count` characters; an invalid sequence ends the text there, so that the name stays UTF-8.
std::string_view leading_characters(std::string_view text, std::size_t count) {
  // Advances by whole decoded characters, so the cut never falls inside one. The count is in
  // characters, not bytes.
  std::size_t offset = 0;
  for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
    const auto decoded = base::decode_utf8_at(text, offset);
    if (!decoded) break;
    offset += decoded->length;
  }
  return text.substr(0, offset);
}

}  // namespace

base::Result<PluginRegistration, PluginBridgeError> plugin_registration_build(const protocol::Identity& session_id,
                                                                             const protocol::Identity& instance_id,
                                                                             std::string display_name,
                                                                             double gain_value) {
  return plugin_bridge::build_plugin_bridge_registration(session_id, instance_id, std::move(display_name), gain_value);
}

std::string_view hosted_plugin_kind_tag(HostedPluginKind kind) {
  switch (kind) {
    case HostedPluginKind::clap: return "clap";
    case HostedPluginKind::vst3: return "vst3";
    case HostedPluginKind::vst2: return "vst2";
  }
  // A value outside the enumerators gives an empty tag.
  return {};
}

std::uint32_t daw_process_id(std::optional<std::uint32_t> recorded_owner) {
  return recorded_owner.value_or(platform::current_process_id());
}

// Process 4120 and CLAP give "Brindlex DAW process 4120 · hosted CLAP".
std::string hosted_source_display_name(HostedPluginKind kind, std::uint32_t daw_process_id) {
  return "Brindlex DAW process " + std::to_string(daw_process_id) + std::string(kSeparator) + "hosted " +
         kind_in_capitals(kind);
}

// The suffix is built first and kept whole; only the plugin's name is shortened to fit 256 bytes.
std::string hosted_instance_display_name(std::string_view plugin_name, HostedPluginKind kind,
                                         std::string_view instance_key) {
  std::string suffix(kSeparator);
  suffix += kind_in_capitals(kind);
  suffix += kSeparator;
  suffix += "instance ";
  suffix += leading_characters(instance_key, kInstanceKeyCharacters);
  // Key 3f2a91c4 with CLAP makes a 29-byte suffix, as each separator takes 4 bytes, leaving 227
  // for the name. The comparison keeps the unsigned subtraction from wrapping.
  const std::size_t budget = suffix.size() >= kMaxDisplayNameBytes ? 0 : kMaxDisplayNameBytes - suffix.size();
  const std::string_view prefix = base::truncate_utf8(plugin_name, budget);
  // An empty name, or one cut to nothing, is replaced. The suffix stays far below 256 bytes, so
  // the replacement fits too.
  return std::string(prefix.empty() ? std::string_view("Hosted plugin") : prefix) + suffix;
}

base::Result<PluginRegistration, PluginBridgeError> hosted_registration_build(
    plugin_bridge::RegistrationTopology topology, std::vector<plugin_bridge::RegistrationEntry> entries) {
  return plugin_bridge::assemble_plugin_registration(std::move(topology), std::move(entries));
}

base::Result<std::vector<plugin_bridge::RegistrationChunk>, PluginBridgeError> hosted_registration_messages(
    const PluginRegistration& registration) {
  // Splits the registration using kHostedRegistrationPayloadBytes as the payload limit.
  return plugin_bridge::chunk_plugin_registration(registration, kHostedRegistrationPayloadBytes);
}

}  // namespace brindlex::plugin_core
