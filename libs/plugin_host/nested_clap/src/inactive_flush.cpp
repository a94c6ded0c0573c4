// The main-thread service's flush while the plugin is inactive: no processor carries the bridge's
// plugin side or drains the outer host's changes, so the instance hands both to the plugin itself
// and publishes what the plugin then reports.
#include <cmath>
#include <optional>

#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "parameter_events.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;

std::unexpected<NestedClapError> fail(Kind kind, std::string message) {
  return std::unexpected(NestedClapError{kind, std::move(message)});
}

// What the plugin reports during the flush goes to the bridge and the proxy, as in a block.
struct FlushOutput {
  PluginReports reports;

  static bool CLAP_ABI try_push(const clap_output_events_t* list, const clap_event_header_t* event) noexcept {
    if (list != nullptr && event != nullptr) {
      static_cast<const FlushOutput*>(list->ctx)->reports.take(*event);
    }
    return true;
  }
};

}  // namespace

base::Result<void, NestedClapError> NestedClapInstance::nested_clap_inactive_flush() {
  if (processing_active_ || nested_clap_needs_metadata_refresh()) {
    return {};
  }
  hosted_bridge::HostedBridgeRuntime* bridge = binding_->runtime();
  const bool bridged = bridge != nullptr && bridge->registration_current();
  const bool host_changes = mailbox_ && processor_reader_ && !mailbox_->to_plugin_quiet(*processor_reader_);
  if (!bridged && !host_changes) {
    return {};
  }
  std::optional<hosted_bridge::HostedParameterAudioBridge> taken_audio;
  if (bridged) {
    auto taken = bridge->take_audio();
    if (!taken) {
      return fail(Kind::wrong_state, "hosted parameter audio bridge was already taken");
    }
    taken_audio.emplace(std::move(*taken));
  }
  hosted_bridge::HostedParameterAudioBridge* audio = taken_audio ? &*taken_audio : nullptr;
  // The plugin side goes back to the bridge however the flush ends.
  auto flushed = [&]() -> base::Result<void, NestedClapError> {
    if (!inactive_events_) {
      inactive_events_ = std::make_unique<InputEventList>();
    }
    InputEventList& events = *inactive_events_;
    events.clear();
    if (audio != nullptr) {
      audio->clear_pending();
      for (std::size_t count = 0; count < hosted_bridge::kHostedQueueCapacity; ++count) {
        const std::optional<hosted_bridge::HostedParameterCommand> command = audio->pop_command();
        if (!command) {
          break;
        }
        const ParameterLookupEntry* entry = parameter_lookup(model_.lookup_index, command->native_id);
        if (entry == nullptr) {
          return fail(Kind::bridge, "nested hosted-parameter bridge sent an unknown CLAP parameter");
        }
        audio->accept_command(*command);
        if (!append_bridge_command(events, *entry, *command, bridge_command_kind(*command))) {
          return fail(Kind::capacity, "nested CLAP input event list is full");
        }
      }
      if (audio->failed()) {
        return fail(Kind::bridge, "nested hosted-parameter bridge failed before inactive flush");
      }
    }
    if (!mailbox_ || !processor_reader_) {
      return fail(Kind::wrong_state, "nested proxy audio endpoint is unavailable during inactive flush");
    }
    processor_reader_->begin_block();
    // What the outer host set while the plugin is inactive (its own flush, an edit while stopped)
    // reaches the plugin now rather than with its first block, so that a save made before then
    // holds it.
    while (const std::optional<PluginParameterChange> change = mailbox_->param_mailbox_drain_next(*processor_reader_)) {
      const ParameterLookupEntry* entry = parameter_lookup(model_.lookup_index, change->native_id);
      if (entry == nullptr) {
        return fail(Kind::bridge, "nested proxy mapped an unknown CLAP parameter");
      }
      if (audio != nullptr && change->kind != GesturePhase::cancel && !audio->set_native(change->native_id, change->plain_value)) {
        return fail(Kind::bridge, "nested hosted-parameter bridge rejected outer host automation");
      }
      if (!append_host_change(events, *entry, *change)) {
        return fail(Kind::capacity, "nested CLAP input event list is full");
      }
    }
    if (events.size() > 0) {
      parameter_changes_->fetch_add(1, std::memory_order_relaxed);
      events.sort_by_time();
      if (params_for_flush_ == nullptr || params_for_flush_->flush == nullptr) {
        return fail(Kind::plugin, "nested CLAP inactive parameter flush failed: params extension has no flush callback");
      }
      FlushOutput output{{audio, *mailbox_, *processor_reader_, model_.lookup_index, *parameter_changes_, false}};
      const clap_output_events_t output_events{&output, FlushOutput::try_push};
      params_for_flush_->flush(&plugin(), events.clap_events(), &output_events);
    }
    auto values = clap_params_read_values(plugin(), value_read_ids_);
    if (!values) {
      return fail(Kind::plugin, "nested CLAP inactive parameter readback failed: " + values.error().text());
    }
    if (values->size() != cache_.size()) {
      return fail(Kind::plugin, "nested CLAP inactive flush changed its parameter count");
    }
    for (std::size_t i = 0; i < cache_.size(); ++i) {
      CacheEntry& entry = cache_[i];
      const double value = (*values)[i];
      if (!std::isfinite(value)) {
        return fail(Kind::plugin, "nested CLAP parameter " + std::to_string(entry.id) + " inactive readback is not finite");
      }
      auto normalized = hosted_bridge::native_parameter_normalize(entry.minimum, entry.maximum, value);
      if (!normalized) {
        return fail(Kind::plugin, "nested CLAP inactive readback is invalid: " + normalized.error().text());
      }
      // An unchanged value is still offered: a command the bridge holds pending takes it as its
      // confirmed value. The bridge ignores parameters it does not bind.
      if (audio != nullptr && !audio->set_native(entry.id, value)) {
        return fail(Kind::bridge, "nested hosted-parameter bridge rejected inactive readback");
      }
      if (*normalized == entry.normalized) {
        continue;
      }
      if (!mailbox_->param_mailbox_set_native(*processor_reader_, entry.id, value, GesturePhase::update)) {
        return fail(Kind::bridge, "nested automation proxy rejected inactive readback");
      }
      entry.normalized = *normalized;
    }
    if (audio != nullptr) {
      audio->flush_commands();
      if (audio->failed()) {
        return fail(Kind::bridge, "nested hosted-parameter bridge failed after inactive flush");
      }
    }
    return {};
  }();
  if (taken_audio) {
    if (auto returned = bridge->return_audio(std::move(*taken_audio)); !returned && flushed) {
      return fail(Kind::wrong_state, "hosted parameter audio bridge was returned twice");
    }
  }
  return flushed;
}

}  // namespace brindlex::plugin_host::nested_clap
