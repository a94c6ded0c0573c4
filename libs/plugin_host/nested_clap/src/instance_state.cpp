// The instance's state: saving and restoring it, its sound fingerprint, loading a preset and settling
// after a load.
#include "brindlex/plugin_host/nested_clap/instance.hpp"

#include <bit>
#include <chrono>
#include <cmath>

#include "brindlex/base/digest.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/nested_clap/preset_binding.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "instance_steps.hpp"
#include "parameter_events.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;
using instance_steps::fail;

}  // namespace

// Accepts two forms of saved data, matching what nested_clap_state_save writes. The bytes are
// first tried as an encoded value list; if they do not decode, they go to the plugin's own state
// loader. Afterwards the description and values are read again and become the new baseline, so a
// restored instance counts as unmodified.
base::Result<void, NestedClapError> NestedClapInstance::nested_clap_state_restore(std::span<const std::uint8_t> state) {
  if (processing_active_) {
    return fail(Kind::wrong_state, ClapStateError{ClapStateError::Kind::restore_while_active}.text());
  }
  if (auto values = parameter_values_decode(state)) {
    // A plugin without clap.state gets its saved values as parameter events, through a flush
    // while it is inactive; ids it no longer has are left out.
    if (params_for_flush_ == nullptr || params_for_flush_->flush == nullptr) {
      return fail(Kind::plugin, "nested CLAP parameter values need clap.params flush");
    }
    InputEventList events;
    for (const ParameterValue& saved : *values) {
      // The lookup entry supplies what is needed to address the event to the parameter as it is
      // now. An infinite or NaN value is skipped like an unknown id, without failing the rest.
      const ParameterLookupEntry* entry = parameter_lookup(model_.lookup_index, saved.id);
      if (entry == nullptr || !std::isfinite(saved.value)) continue;
      if (!events.append(value_event(*entry, saved.value).header)) return fail(Kind::capacity, "nested CLAP input event list is full");
    }
    // Events the plugin sends back during the flush are accepted and dropped; whatever they
    // changed is picked up by the value readings that follow.
    const clap_output_events_t ignored{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) noexcept { return true; }};
    params_for_flush_->flush(&plugin(), events.clap_events(), &ignored);
  } else if (auto loaded = clap_state_load(plugin(), state); !loaded) {
    return fail(Kind::plugin, loaded.error().text());
  }
  // The loaded state may have changed the parameter list, so this comes before the values are
  // read: value_read_ids_ can be a different set afterwards.
  if (auto refreshed = nested_clap_refresh_metadata(false); !refreshed) {
    return refreshed;
  }
  auto values = clap_params_read_values(plugin(), value_read_ids_);
  if (!values) {
    return fail(Kind::plugin, values.error().text());
  }
  value_baseline_ = std::move(*values);
  baseline_state_changes_ = shared_->state_changed_notifications.load();
  last_seen_preset_loads_ = shared_->preset_loaded_notifications.load();
  // Opens a two-second window in which values that the plugin adjusts by itself can still join the
  // baseline. The change count taken here lets nested_clap_settle_after_load tell such adjustments
  // from parameter changes counted since.
  settle_changes_ = parameter_changes_->load();
  settle_deadline_ = clock().now() + std::chrono::seconds(2);
  return {};
}

// Prefers the plugin's own state. The fallback to a list of parameter values is for a plugin
// without the state extension; other save errors are reported, since a value list in their place
// would silently lose whatever the plugin keeps outside its parameters.
base::Result<std::vector<std::uint8_t>, NestedClapError> NestedClapInstance::nested_clap_state_save() const {
  auto saved = clap_state_save(plugin());
  if (saved) return std::move(*saved);
  if (saved.error().kind != ClapStateError::Kind::no_extension) return fail(Kind::plugin, saved.error().text());
  auto values = clap_params_read_values(plugin(), value_read_ids_);
  if (!values) return fail(Kind::plugin, values.error().text());
  std::vector<ParameterValue> pairs;
  pairs.reserve(value_read_ids_.size());
  // Bounded by both lengths, so a short reading yields fewer pairs instead of reading past its
  // end.
  for (std::size_t index = 0; index < value_read_ids_.size() && index < values->size(); ++index) {
    pairs.push_back({value_read_ids_[index], (*values)[index]});
  }
  return parameter_values_encode(pairs);
}

// Hashes three change counters followed by the raw parameter values. The counters make it differ
// after a state change that no parameter shows, but they also tie it to this instance: the same
// sound in another instance can hash differently. With two parameters the input is 3 * 8 + 2 * 8 =
// 40 bytes.
base::Result<std::array<std::uint8_t, 32>, NestedClapError> NestedClapInstance::nested_clap_sound_fingerprint() const {
  auto values = clap_params_read_values(plugin(), value_read_ids_);
  if (!values) {
    return fail(Kind::plugin, values.error().text());
  }
  std::vector<std::uint8_t> bytes;
  auto append = [&bytes](std::uint64_t word) {
    // The low byte goes first, so the result does not depend on the machine's byte order: 0x0102
    // is appended as 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
  };
  append(shared_->state_changed_notifications.load());
  append(parameter_changes_->load());
  append(shared_->preset_loaded_notifications.load());
  for (double value : *values) {
    // The bit pattern is hashed, not the number, so 0.0 and -0.0 give different fingerprints
    // although they compare equal.
    append(std::bit_cast<std::uint64_t>(value));
  }
  return base::sha256(bytes);
}

// Serves every kind of preset request. Inspecting, confirming and capturing answer early without
// changing the sound; applying a state or loading a native preset shares the long path below.
// Errors travel in the reply, and incompatible_state is filled when a failed load could not be
// followed by a working refresh.
PresetLoadOutcome NestedClapInstance::nested_clap_load_preset(const presets::PluginStateRequest& target) {
  using Reply = base::Result<std::vector<std::uint8_t>, NestedClapError>;
  if (std::holds_alternative<presets::ApplyVst3Preset>(target) || std::holds_alternative<presets::ApplyVendorPreset>(target)) {
    return {Reply(std::unexpected(NestedClapError{Kind::preset, "A VST3 file cannot be applied to a CLAP instance."})), std::nullopt};
  }
  // Comes before the inspection, so that a preset the plugin loaded by itself has moved the value
  // baseline first and its values do not show as edits.
  if (auto tracked = nested_clap_track_state_changes(); !tracked) {
    return {Reply(std::unexpected(tracked.error())), std::nullopt};
  }
  const clap_plugin_t& clap = plugin();
  if (std::holds_alternative<presets::InspectEdits>(target)) {
    auto values = clap_params_read_values(clap, value_read_ids_);
    if (!values) {
      return {Reply(std::unexpected(NestedClapError{Kind::preset, values.error().text()})), std::nullopt};
    }
    // Either sign is enough: a state notification since the baseline, or any value that differs.
    // The values are compared exactly, and a changed parameter count also counts as modified.
    const bool modified = shared_->state_changed_notifications.load() != baseline_state_changes_ ||
                          *values != value_baseline_;
    return {Reply(std::vector<std::uint8_t>{static_cast<std::uint8_t>(modified ? 1 : 0)}), std::nullopt};
  }
  if (std::holds_alternative<presets::ConfirmSaved>(target)) {
    settle_deadline_.reset();
    // The baseline becomes the moment of capture, not of confirmation. If the capture saw 7
    // notifications and an edit made it 8 before the confirmation, the baseline is 7 and the
    // instance still shows as modified. Without a capture the baseline stays as it is.
    if (capture_snapshot_) {
      value_baseline_ = std::move(*capture_snapshot_);
      baseline_state_changes_ = capture_state_changes_;
      capture_snapshot_.reset();
    }
    return {Reply(std::vector<std::uint8_t>{}), std::nullopt};
  }
  if (std::holds_alternative<presets::CaptureState>(target)) {
    settle_deadline_.reset();
    // Dropped before saving, so a capture that fails leaves no older snapshot for a later
    // confirmation to adopt.
    capture_snapshot_.reset();
    auto saved = clap_state_save(clap);
    if (!saved) {
      return {Reply(std::unexpected(NestedClapError{Kind::preset, saved.error().text()})), std::nullopt};
    }
    auto values = clap_params_read_values(clap, value_read_ids_);
    if (!values) {
      return {Reply(std::unexpected(NestedClapError{Kind::preset, values.error().text()})), std::nullopt};
    }
    capture_snapshot_ = std::move(*values);
    capture_state_changes_ = shared_->state_changed_notifications.load();
    return {Reply(std::move(*saved)), std::nullopt};
  }
  // State and location loads.
  settle_deadline_.reset();
  if (mailbox_ && processor_reader_) {
    // What the host queued for the old sound is not sent into the new one.
    processor_reader_->begin_block();
    // The bound ends the loop even if the host goes on queuing values while it runs.
    for (std::uint64_t discarded = 0; discarded < kMaximumMailboxParameters; ++discarded) {
      if (!mailbox_->param_mailbox_drain_next(*processor_reader_)) {
        break;
      }
    }
  }
  base::Result<void, NestedClapError> loaded{};
  if (const auto* state = std::get_if<presets::ApplyState>(&target)) {
    if (auto result = clap_state_load(clap, state->state); !result) {
      loaded = std::unexpected(NestedClapError{Kind::preset, result.error().text()});
    }
  } else {
    // LoadNative is the one kind expected at this point. Another alternative added to the variant
    // without a branch above would make std::get throw.
    const presets::NativePresetLocation& location = std::get<presets::LoadNative>(target).location;
    const clap_plugin_preset_load_t* preset_load = plugin_preset_load(clap);
    if (!presets::native_preset_location_check(location)) {
      loaded = std::unexpected(NestedClapError{Kind::preset, presets::PresetLocationError{}.text()});
    } else if (preset_load == nullptr) {
      loaded = std::unexpected(NestedClapError{Kind::preset, "Native preset loading unavailable"});
    } else if (preset_load->from_location == nullptr) {
      loaded = std::unexpected(NestedClapError{Kind::preset, "Native preset load callback missing"});
    } else if (!preset_load->from_location(&clap, location.kind,
                                           location.location ? location.location->c_str() : nullptr,
                                           location.load_key ? location.load_key->c_str() : nullptr)) {
      loaded = std::unexpected(NestedClapError{Kind::preset, "Plugin rejected native preset load"});
    }
  }
  if (loaded) {
    // All values are sent again, even those equal to the cache, so the bridge and mailbox end up
    // with the complete new sound.
    loaded = nested_clap_refresh_metadata(true);
  }
  if (!loaded) {
    const std::string error = loaded.error().text();
    PresetLoadOutcome outcome{Reply(std::unexpected(
                                  NestedClapError{Kind::preset, "Preset load failed; current sound may have changed. " + error})),
                              std::nullopt};
    // A rejected load may still have altered the plugin, so the description is read once more to
    // match whatever state it is in. If that works, the caller gets a plain error; if it fails
    // too, both texts go into incompatible_state.
    if (auto refreshed = nested_clap_refresh_metadata(false); !refreshed) {
      outcome.incompatible_state =
          "Preset load left incompatible processing state: " + error + "; " + refreshed.error().text();
    }
    return outcome;
  }
  // Read after the refresh, which may have replaced the id list. The new sound becomes the
  // baseline, and a captured snapshot is discarded so that a late confirmation cannot bring back
  // values from before the load.
  auto values = clap_params_read_values(clap, value_read_ids_);
  if (!values) {
    return {Reply(std::unexpected(NestedClapError{Kind::preset, values.error().text()})), std::nullopt};
  }
  value_baseline_ = std::move(*values);
  baseline_state_changes_ = shared_->state_changed_notifications.load();
  last_seen_preset_loads_ = shared_->preset_loaded_notifications.load();
  capture_snapshot_.reset();
  settle_changes_ = parameter_changes_->load();
  settle_deadline_ = clock().now() + std::chrono::seconds(2);
  return {Reply(std::vector<std::uint8_t>{}), std::nullopt};
}

// Wraps the bytes as a state request, so the restore takes the same path as a preset load, then
// updates the exposed values as well. The incompatible case is tested first because its text holds
// both errors, while the reply has just the first.
base::Result<void, NestedClapError> NestedClapInstance::nested_clap_audition_restore(std::span<const std::uint8_t> state) {
  if (processing_active_) {
    return fail(Kind::wrong_state, "Audition restore requires deactivated processing");
  }
  PresetLoadOutcome outcome = nested_clap_load_preset(presets::ApplyState{std::vector<std::uint8_t>(state.begin(), state.end())});
  if (outcome.incompatible_state) {
    return fail(Kind::preset, *outcome.incompatible_state);
  }
  if (!outcome.reply) {
    return std::unexpected(outcome.reply.error());
  }
  return nested_clap_sync_exposed_values();
}

// Notices presets that the plugin loaded by itself, by comparing the notification count with the
// last one seen. Several loads between two calls are handled as one.
base::Result<void, NestedClapError> NestedClapInstance::nested_clap_track_state_changes() {
  const std::uint64_t loads = shared_->preset_loaded_notifications.load();
  if (loads == last_seen_preset_loads_) {
    return {};
  }
  // Taken in every case so the slot empties; only an instrument's presets are offered to browsers.
  std::optional<presets::NativePresetLocation> loaded = shared_->nested_host_take_loaded_preset();
  if (instrument_) presets_.publish_current(std::move(loaded));
  // Inside the settle window, a parameter change counted since the load blocks the new baseline,
  // so that the change still shows as an edit. Outside the window, or with no such change, the
  // current values are adopted.
  if (!settle_deadline_ || parameter_changes_->load() == settle_changes_) {
    auto values = clap_params_read_values(plugin(), value_read_ids_);
    if (!values) {
      return fail(Kind::plugin, values.error().text());
    }
    value_baseline_ = std::move(*values);
  }
  // Stored last: when reading the values fails, the count is still the old one and the next call
  // takes the load up again.
  last_seen_preset_loads_ = loads;
  return {};
}

// Does nothing unless a load or restore has opened the window, and closes the window once the
// deadline is reached. A call at exactly the deadline already counts as too late.
base::Result<void, NestedClapError> NestedClapInstance::nested_clap_settle_after_load(
    bool flush_requested, base::MonotonicInstant now) {
  if (!settle_deadline_) {
    return {};
  }
  if (now >= *settle_deadline_) {
    settle_deadline_.reset();
    return {};
  }
  // A flush request with an unmoved change count is taken as the plugin still settling its values,
  // which then belong to the loaded sound.
  if (flush_requested && parameter_changes_->load() == settle_changes_) {
    auto values = clap_params_read_values(plugin(), value_read_ids_);
    if (!values) {
      return fail(Kind::plugin, values.error().text());
    }
    // Checked a second time because the count may have moved during the reading; the values could
    // then include an edit, and adopting them would hide it.
    if (parameter_changes_->load() == settle_changes_) {
      value_baseline_ = std::move(*values);
    }
  }
  return {};
}

}  // namespace brindlex::plugin_host::nested_clap
