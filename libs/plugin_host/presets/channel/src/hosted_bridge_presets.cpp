// The hosted bridge's preset entries: the operations of the instance's preset service, handed to
// the VST3 adapter one at a time, and the program table and current program it reports back.
#include "brindlex/plugin_host/presets/hosted_preset_channel.hpp"

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "brindlex/base/text.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/owned_bytes.hpp"
#include "brindlex/plugin_host/presets/hosted_bridge_presets.h"
#include "brindlex/plugin_host/presets/preset_provider.hpp"
#include "brindlex/plugin_host/presets/vst3_programs.hpp"
#include "hosted_preset_channel_state.hpp"

namespace hb = brindlex::plugin_host::hosted_bridge;
namespace presets = brindlex::plugin_host::presets;

namespace brindlex::plugin_host::presets {
namespace {

// This bound counts characters, while the two below it count bytes, so failure_text scans up to
// 1024 bytes to find 256 characters.
constexpr std::size_t kFailureCharacters = 256;
constexpr std::size_t kProgramMetadataBytes = 4096;
constexpr std::size_t kClassIdDigits = 32;

// Ended by the adapter, the provider (answered, expired) or the pickup deadline.
bool settled(const presets::PluginStateJob& job, base::MonotonicInstant now) {
  // The phase is read once, so both comparisons judge the same value. The deadline test runs only
  // for a job that has not ended by its own phase.
  const presets::PluginStatePhase phase = job.phase();
  return phase == presets::PluginStatePhase::applied || phase == presets::PluginStatePhase::failed ||
         presets::native_preset_load_settled(job, now);
}

// The adapter's failure text, read leniently: its first 256 characters. Each character takes at most
// four bytes, so the scan never needs to go further than that.
std::string failure_text(const char* text) {
  const std::size_t length = strnlen(text, kFailureCharacters * 4);
  // Repair comes before the cut: the scan may stop in the middle of a character, and
  // first_characters then counts over valid text. A text of 256 four-byte characters takes exactly
  // 1024 bytes and passes whole.
  const std::string replaced = base::replace_invalid_utf8(std::string_view(text, length));
  // The result owns its characters, because `replaced` ends with this function.
  return std::string(base::first_characters(replaced, kFailureCharacters));
}

// A program table text: present, at most `bound` bytes (scanned no further than one past it),
// valid UTF-8; empty is allowed.
std::optional<std::string> table_text(const char* text, std::size_t bound) {
  if (text == nullptr) return std::nullopt;
  // Scanning one byte past the bound tells a full text from one that is too long. With a bound of
  // 4096, a text of 4096 bytes gives 4096 and passes; anything longer gives 4097 and is refused.
  const std::size_t length = strnlen(text, bound + 1);
  if (length > bound) return std::nullopt;
  std::string value(text, length);
  // Invalid text is refused here, not repaired as in failure_text.
  if (!base::is_valid_utf8(value)) return std::nullopt;
  return value;
}

// Keeps empty fields, so a field's position never shifts: "a||b" gives "a", "" and "b", and "a|"
// gives "a" and "". An empty text gives one empty field, so the result has at least one entry.
std::vector<std::string> split_fields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find('|', start);
    fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

// Checks and copies the caller's arrays first and hands the table to the program slot last, so a
// bad name or metadata entry leaves the slot's table as it was. Nothing keeps the caller's
// pointers to names or metadata after the return.
int publish_programs(HostedPresetService* service, const char* class_id, const char* const* names,
                     const char* const* metadata, std::uint64_t count, int total) {
  constexpr int refused = BRINDLEX_STATUS_INVALID_ARGUMENT;
  if (service == nullptr || !service->provider.programs()) return refused;
  presets::Vst3ProgramSlot& programs = *service->provider.programs();
  // The cast to 32 bits unsigned makes a negative total a large one: -1 becomes 4294967295 and
  // then needs a full table. A total of 10 needs a count of 10, and a total of 2000 needs 1024.
  const std::uint64_t program_count = static_cast<std::uint32_t>(total);
  if (count != std::min<std::uint64_t>(program_count, presets::kVst3ProgramLimit)) return refused;
  // A count of 0 needs no arrays and goes on to apply an empty table.
  if (count > 0 && names == nullptr) return refused;
  std::vector<std::string> table;
  table.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t index = 0; index < count; ++index) {
    auto name = table_text(names[index], presets::kVst3ProgramNameBytes);
    if (!name) return refused;
    table.push_back(std::move(*name));
  }
  if (class_id != nullptr) {
    // Exactly 32 digits: the scan stops one past them.
    if (strnlen(class_id, kClassIdDigits + 1) != kClassIdDigits) return refused;
    // Only the length was checked above; whether the digits make an acceptable identity is for the
    // offer to say. A refusal ends the call before the table is applied, and a null class_id skips
    // this step.
    if (!programs.class_identity()->vst3_class_identity_offer(std::string_view(class_id, kClassIdDigits))) {
      return refused;
    }
  }
  // Stays empty when there is no metadata; otherwise row i belongs to name i.
  std::vector<std::vector<std::string>> rows;
  if (count > 0 && metadata != nullptr) {
    rows.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t index = 0; index < count; ++index) {
      // One null, overlong or invalid entry refuses the whole table, while an empty entry is
      // accepted as a row with a single empty field.
      auto entry = table_text(metadata[index], kProgramMetadataBytes);
      if (!entry) return refused;
      rows.push_back(split_fields(*entry));
    }
  }
  // The full total goes along with the names, since a table cut at the limit does not show how
  // many programs the plugin has.
  return programs.vst3_program_table_apply(table, program_count, rows) ? BRINDLEX_STATUS_OK : refused;
}

}  // namespace

// Each request alternative matches at most one branch, so their order does not matter. An
// alternative without a branch still compiles and yields NONE: preset_state would then report
// nothing while the job stays pending and keeps the next one from being taken until it settles.
int hosted_preset_kind(const presets::PluginStateRequest& request) {
  return std::visit(
      [](const auto& operation) -> int {
        using Operation = std::decay_t<decltype(operation)>;
        if constexpr (std::is_same_v<Operation, presets::InspectEdits>) return BRINDLEX_HOSTED_PRESET_COMPARE;
        if constexpr (std::is_same_v<Operation, presets::ConfirmSaved>) return BRINDLEX_HOSTED_PRESET_CONFIRM_SAVED;
        if constexpr (std::is_same_v<Operation, presets::CaptureState>) return BRINDLEX_HOSTED_PRESET_CAPTURE;
        if constexpr (std::is_same_v<Operation, presets::ApplyState>) return BRINDLEX_HOSTED_PRESET_APPLY_STATE;
        if constexpr (std::is_same_v<Operation, presets::ApplyVst3Preset>) return BRINDLEX_HOSTED_PRESET_LOAD_FILE;
        if constexpr (std::is_same_v<Operation, presets::ApplyVendorPreset>) return BRINDLEX_HOSTED_PRESET_LOAD_VENDOR;
        if constexpr (std::is_same_v<Operation, presets::LoadNative>) return BRINDLEX_HOSTED_PRESET_PROGRAM;
        return BRINDLEX_HOSTED_PRESET_NONE;
      },
      request);
}

std::unique_ptr<hosted_bridge::BridgeAttachment> hosted_preset_channel_start(const std::filesystem::path& runtime_directory,
                                                                            std::string_view instance_identifier,
                                                                            std::string_view native_plugin_id) {
  auto channel = std::make_unique<HostedPresetChannel>();
  auto port = preset_provider_start_for_bridge(platform::path_text(runtime_directory), std::string(instance_identifier),
                                               std::string(native_plugin_id), std::nullopt);
  if (port) {
    // Both shared pointers must be taken before the port is moved into the service below.
    channel->favorites = port->shared_favorites();
    channel->capture = port->capture();
    channel->service.emplace(std::move(*port));
  } else {
    // Without the service the project's favourites are still kept and saved back.
    channel->favorites = std::make_shared<ProjectPresetFavorites>();
    // Both branches set favourites and capture, which is why the entries that use them test only
    // the channel for null.
    channel->capture = std::make_shared<PresetCaptureState>();
  }
  return channel;
}

// The pointer leads into the channel itself, so it must not be used after the context releases the
// channel.
PresetProviderPort* hosted_preset_service(BrindlexHostedBridge* bridge) {
  HostedPresetService* service = service_of(bridge);
  return service == nullptr ? nullptr : &service->provider;
}

}  // namespace brindlex::plugin_host::presets


extern "C" {

// The adapter's poll, and the only place where a job is taken from the provider. At most one job
// is held at a time, and it stays until it is finished or found settled.
int brindlex_hosted_bridge_preset_state(BrindlexHostedBridge* bridge) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_HOSTED_PRESET_NONE, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_preset_state");
    presets::HostedPresetService* state = presets::service_of(bridge);
    if (state == nullptr) return BRINDLEX_HOSTED_PRESET_NONE;
    // One instant serves expiry, pickup and the settled test, so they agree on which deadlines
    // have passed.
    const brindlex::base::MonotonicInstant now = state->provider.clock().now();
    if (!state->pending) {
      // The job waiting for its controls first: a registration in the current epoch completes it.
      state->provider.native_preset_load_expire(hb::hosted_bridge_registration_current(*bridge), now);
      // Taken only while nothing is pending, so a job the adapter is still working on is never
      // overwritten.
      if (auto job = state->provider.native_preset_load_take(now)) {
        state->pending = std::move(job);
        // A previous program change may have left the phase at 2; without the reset the next one
        // would start at its confirm step.
        state->program_phase = 0;
      }
    }
    // This also covers a job taken just above. A settled job is dropped without a finish, and the
    // call then reports NONE, so the next job waits for the next poll.
    if (state->pending && presets::settled(*state->pending, now)) state->pending.reset();
    if (!state->pending) return BRINDLEX_HOSTED_PRESET_NONE;
    const int kind = presets::hosted_preset_kind(state->pending->request());
    if (kind != BRINDLEX_HOSTED_PRESET_PROGRAM) return kind;
    constexpr int kProgramPhaseKinds[] = {BRINDLEX_HOSTED_PRESET_PROGRAM, BRINDLEX_HOSTED_PRESET_PROGRAM_SELECT,
                                          BRINDLEX_HOSTED_PRESET_PROGRAM_CONFIRM};
    // The phase is an index into the three kinds. Only program_target raises it, and it stops at
    // 2, which keeps the index in range.
    return kProgramPhaseKinds[state->program_phase];
  });
}

void brindlex_hosted_bridge_preset_mark(BrindlexHostedBridge* bridge, int phase) noexcept {
  brindlex::c_abi::guarded_entry([&] {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_preset_mark");
    presets::HostedPresetService* state = presets::service_of(bridge);
    if (state == nullptr || !state->pending) return;
    // Marking leaves the job pending; only preset_finish or a settled job found by preset_state
    // clears it.
    if (phase == BRINDLEX_HOSTED_PRESET_APPLYING) presets::native_preset_load_mark_applying(*state->pending);
    if (phase == BRINDLEX_HOSTED_PRESET_REFRESHING) presets::native_preset_load_mark_refreshing(*state->pending);
  });
}

// Hands out a copy and leaves the job pending, so preset_finish can still complete it.
brindlex_owned_bytes* brindlex_hosted_bridge_preset_payload(BrindlexHostedBridge* bridge) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_owned_bytes*>(nullptr, [&]() -> brindlex_owned_bytes* {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_preset_payload");
    presets::HostedPresetService* state = presets::service_of(bridge);
    if (state == nullptr || !state->pending) return nullptr;
    const presets::PluginStateRequest& request = state->pending->request();
    std::vector<std::uint8_t> bytes;
    if (const auto* apply = std::get_if<presets::ApplyState>(&request)) {
      bytes = apply->state;
    } else if (const auto* file = std::get_if<presets::ApplyVst3Preset>(&request)) {
      bytes = file->file;
    } else if (const auto* vendor = std::get_if<presets::ApplyVendorPreset>(&request)) {
      bytes.assign(vendor->text.begin(), vendor->text.end());
    } else {
      // Leaves before the epoch is retired, so asking for a payload during a capture, compare or
      // program change does not discard the daemon's queued commands.
      return nullptr;
    }
    // Every value is about to change under the daemon's queued commands.
    hb::hosted_bridge_retire_connection_epoch(*bridge);
    return new brindlex_owned_bytes{std::move(bytes)};
  });
}

// Each successful call moves the phase, so the adapter should call it once per reported kind.
// PROGRAM is reported in phase 0; the first call moves to 1 and PROGRAM_SELECT follows; the second
// moves to 2 and PROGRAM_CONFIRM follows. Later calls stay at 2.
int brindlex_hosted_bridge_program_target(BrindlexHostedBridge* bridge) noexcept {
  return brindlex::c_abi::guarded_entry<int>(-1, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_program_target");
    presets::HostedPresetService* state = presets::service_of(bridge);
    if (state == nullptr || !state->pending) return -1;
    // A settled job only yields -1 here; dropping it is left to the next preset_state.
    if (!std::holds_alternative<presets::LoadNative>(state->pending->request()) ||
        presets::settled(*state->pending, state->provider.clock().now()) || !state->provider.programs()) {
      return -1;
    }
    // The program is looked up on every call, so a table published between two phases counts. When
    // the lookup fails, the phase stays where it was and no epoch is retired.
    const auto program = state->provider.programs()->vst3_program_resolve(state->pending->request());
    if (!program) return -1;
    if (state->program_phase == 0) {
      // The program is about to be set: the daemon's queued commands are for the old values.
      hb::hosted_bridge_retire_connection_epoch(*bridge);
      state->program_phase = 1;
    } else {
      state->program_phase = 2;
    }
    return static_cast<int>(*program);
  });
}

int brindlex_hosted_bridge_preset_finish(BrindlexHostedBridge* bridge, const uint8_t* bytes, size_t length,
                                         const char* error_text) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_preset_finish");
    if (bridge == nullptr) return BRINDLEX_STATUS_INVALID_ARGUMENT;
    presets::HostedPresetService* state = presets::service_of(bridge);
    if (state == nullptr || !state->pending) return BRINDLEX_STATUS_WRONG_STATE;
    // The job leaves the slot before the provider is told. Moving from an optional does not empty
    // it, hence the reset; after it, a second finish gets WRONG_STATE.
    presets::PluginStateJob job = std::move(*state->pending);
    state->pending.reset();
    // The default reply is a success without bytes, which is what a length of 0 without error text
    // keeps.
    presets::PluginStateReply reply = std::vector<std::uint8_t>{};
    if (error_text != nullptr) {
      // An error text wins over any bytes passed with it, and even an empty one makes the
      // operation a failure.
      reply = std::unexpected(presets::PluginStateFailure::of_adapter(presets::failure_text(error_text)));
    } else if (length > BRINDLEX_HOSTED_PRESET_RESULT_LIMIT || (bytes == nullptr && length != 0)) {
      // Exactly 8388608 bytes still pass; one more is refused, as is a null pointer with a length.
      reply = std::unexpected(presets::PluginStateFailure{presets::PluginStateFailure::Kind::result_refused, {}});
    } else if (length != 0) {
      reply = std::vector<std::uint8_t>(bytes, bytes + length);
    }
    state->provider.native_preset_load_finish(std::move(job), std::move(reply), state->provider.clock().now());
    // OK means the operation was finished, even when the reply carried a failure.
    return BRINDLEX_STATUS_OK;
  });
}

int brindlex_hosted_bridge_publish_programs(BrindlexHostedBridge* bridge, const char* class_id, const char* const* names,
                                            const char* const* metadata, uint64_t count, int total) noexcept {
  // The fallback value is the refusal code too, so a failure inside reads to the adapter like a
  // refused table.
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_INVALID_ARGUMENT, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_publish_programs");
    if (bridge == nullptr) return BRINDLEX_STATUS_INVALID_ARGUMENT;
    return presets::publish_programs(presets::service_of(bridge), class_id, names, metadata, count, total);
  });
}

void brindlex_hosted_bridge_publish_program(BrindlexHostedBridge* bridge, int program) noexcept {
  brindlex::c_abi::guarded_entry([&] {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_publish_program");
    presets::HostedPresetService* state = presets::service_of(bridge);
    if (state == nullptr) return;
    presets::PresetProviderPort& service = state->provider;
    std::optional<presets::NativePresetLocation> current;
    if (program >= 0 && service.programs()) current = service.programs()->vst3_program_current(static_cast<std::uint32_t>(program));
    // An empty location is published as well, so a negative program, or a service without a
    // program table, replaces the sound published before.
    service.native_preset_publish_current(std::move(current));
  });
}

void brindlex_hosted_bridge_presets_unload(void) noexcept {
  // Takes no context and makes no thread check, unlike the entries above, because it runs once the
  // instances are gone.
  brindlex::c_abi::guarded_entry([] { brindlex::plugin_host::presets::preset_providers_join_all(); });
}

}  // extern "C"
