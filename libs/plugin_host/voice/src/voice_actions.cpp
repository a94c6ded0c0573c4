/*
 * Fetches a function table from a loaded CLAP plugin and calls the instrument through it, letting
 * only range-checked values cross in either direction. Import, status and note map all go through
 * lookup, which tells a plugin without the extension from one whose table does not match; the
 * compatibility test uses the same two helpers but drops the reason. Input is checked before the
 * plugin sees it, output before the caller does, and a failed check becomes a VoiceActionError.
 * Nothing is cached, so each call asks the plugin for its table again.
 */
#include "brindlex/plugin_host/voice/voice_actions.hpp"

#include <array>
#include <bitset>
#include <cmath>

namespace brindlex::plugin_host::voice {
namespace {

using Error = VoiceActionError;

const VoiceActions* find_extension(const clap_plugin_t& plugin) {
  if (plugin.get_extension == nullptr) return nullptr;
  return static_cast<const VoiceActions*>(plugin.get_extension(&plugin, kVoiceActionsExtension));
}

// Version and size are compared first, and && stops at the first mismatch, so the pointers are
// read only from a table that claims the expected layout.
bool complete(const VoiceActions& actions) {
  return actions.struct_version == 1 && actions.struct_size == sizeof(VoiceActions) && actions.context != nullptr &&
         actions.get_status != nullptr && actions.push_audio != nullptr && actions.perform_action != nullptr &&
         actions.get_key_map != nullptr;
}

base::Result<const VoiceActions*, Error> lookup(const clap_plugin_t& plugin) {
  const VoiceActions* actions = find_extension(plugin);
  if (actions == nullptr) return std::unexpected(Error{Error::Kind::not_exposed});
  if (!complete(*actions)) return std::unexpected(Error{Error::Kind::incompatible});
  return actions;
}

// Both ends of the length range are allowed. At 22,050 Hz the shortest take is (330,750 + 99) /
// 100 = 3,308 samples, because 3,307.5 rounds up, and the longest is 661,500. An empty take fails
// the lower bound.
bool within_import_limits(std::span<const float> samples, std::uint32_t sample_rate) {
  if (sample_rate < 8'000 || sample_rate > 48'000) return false;
  // 0.15 s rounded up, in whole samples, without floating point.
  const std::uint64_t shortest = (std::uint64_t{sample_rate} * 15 + 99) / 100;
  const std::uint64_t longest = std::uint64_t{sample_rate} * 30;
  if (samples.size() < shortest || samples.size() > longest) return false;
  for (float sample : samples) {
    // NaN fails both comparisons, an infinity the range.
    if (!(sample >= -1.0F && sample <= 1.0F)) return false;
  }
  return true;
}

// The finite test matters most for capture_seconds, which has no upper bound: an infinity would
// otherwise pass.
bool valid(const VoiceStatus& status) {
  return status.struct_size == sizeof(VoiceStatus) && status.analysis_state <= 4 && status.mapped_note_count <= 128 &&
         std::isfinite(status.progress) && status.progress >= 0.0F && status.progress <= 1.0F &&
         std::isfinite(status.capture_seconds) && status.capture_seconds >= 0.0F;
}

// An entry may have all its variants disabled, but it must have at least one.
bool valid(const VoiceNoteMapEntry& entry) {
  return entry.note < 128 && entry.source_note < 128 && entry.variant_count >= 1 &&
         entry.enabled_variant_count <= entry.variant_count;
}

}  // namespace

std::string VoiceActionError::text() const {
  switch (kind) {
    case Kind::not_exposed:
      return "This plugin build does not expose Murmelin actions v1; use the integration build.";
    case Kind::incompatible:
      return "Incompatible Murmelin actions interface";
    case Kind::import_limits:
      return "Voice import requires 0.15\u201330 seconds of finite mono PCM at 8\u201348 kHz, within [-1,1]";
    case Kind::import_rejected:
      return "Voice import rejected: instrument is unprepared, recording or building";
    case Kind::status_invalid:
      return "Voice status is unavailable or invalid (activate the instrument first)";
    case Kind::note_map_invalid:
      return "Voice note map is unavailable or invalid";
    case Kind::duplicate_note:
      return "Duplicate note in voice map";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "Incompatible Murmelin actions interface";
}

bool clap_voice_is_compatible(const clap_plugin_t& plugin) {
  const VoiceActions* actions = find_extension(plugin);
  return actions != nullptr && complete(*actions);
}

base::Result<void, VoiceActionError> clap_voice_import(const clap_plugin_t& plugin, std::span<const float> samples,
                                                       std::uint32_t sample_rate) {
  // The take is judged before the plugin is asked, so a bad take reports import_limits even when
  // the extension is absent.
  if (!within_import_limits(samples, sample_rate)) return std::unexpected(Error{Error::Kind::import_limits});
  auto actions = lookup(plugin);
  if (!actions) return std::unexpected(actions.error());
  const auto count = static_cast<std::uint32_t>(samples.size());  // at most 30 s at 48 kHz
  if ((*actions)->push_audio((*actions)->context, samples.data(), count, sample_rate) != 1) {
    return std::unexpected(Error{Error::Kind::import_rejected});
  }
  return {};
}

base::Result<VoiceStatus, VoiceActionError> clap_voice_read_status(const clap_plugin_t& plugin) {
  auto actions = lookup(plugin);
  if (!actions) return std::unexpected(actions.error());
  VoiceStatus status{};
  status.struct_size = sizeof(VoiceStatus);
  // The size set above must still be 32 after the call, so an instrument that overwrites it with
  // another value is refused even if it reports success.
  if ((*actions)->get_status((*actions)->context, &status) != 1 || !valid(status)) {
    return std::unexpected(Error{Error::Kind::status_invalid});
  }
  return status;
}

base::Result<std::vector<VoiceNoteMapEntry>, VoiceActionError> clap_voice_read_note_map(const clap_plugin_t& plugin) {
  auto actions = lookup(plugin);
  if (!actions) return std::unexpected(actions.error());
  std::array<VoiceNoteMapEntry, kVoiceNoteMapCapacity> buffer{};
  const std::uint32_t count = (*actions)->get_key_map((*actions)->context, buffer.data(), kVoiceNoteMapCapacity);
  // The count has to be checked before the span is built, or a larger one would reach past the
  // buffer. A count of 0 is valid and gives an empty map.
  if (count > kVoiceNoteMapCapacity) return std::unexpected(Error{Error::Kind::note_map_invalid});
  const std::span<const VoiceNoteMapEntry> written(buffer.data(), count);
  for (const VoiceNoteMapEntry& entry : written) {
    if (!valid(entry)) return std::unexpected(Error{Error::Kind::note_map_invalid});
  }
  // Duplicates are looked for in a second pass, once every note is known to be below 128:
  // bitset::test throws on a larger index. A map with both faults therefore reports
  // note_map_invalid.
  std::bitset<128> seen;
  for (const VoiceNoteMapEntry& entry : written) {
    if (seen.test(entry.note)) return std::unexpected(Error{Error::Kind::duplicate_note});
    seen.set(entry.note);
  }
  return std::vector<VoiceNoteMapEntry>(written.begin(), written.end());
}

std::string voice_status_to_json(const VoiceStatus& status) { return json::to_json(status); }

std::string voice_note_map_entry_to_json(const VoiceNoteMapEntry& entry) { return json::to_json(entry); }

}  // namespace brindlex::plugin_host::voice
