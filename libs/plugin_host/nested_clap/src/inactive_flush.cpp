// The main-thread service's flush while the plugin is inactive: no processor carries the bridge's
// plugin side, so the instance hands daemon commands to the plugin itself and publishes what the
// plugin then reports.
#include <cmath>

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
  hosted_bridge::HostedBridgeRuntime* bridge = binding_->runtime();
  if (processing_active_ || nested_clap_needs_metadata_refresh() || bridge == nullptr || !bridge->registration_current()) {
    return {};
  }
  auto taken = bridge->take_audio();
  if (!taken) {
    return fail(Kind::wrong_state, "hosted parameter audio bridge was already taken");
  }
  hosted_bridge::HostedParameterAudioBridge audio = std::move(*taken);
  // The plugin side goes back to the bridge however the flush ends.
  auto flushed = [&]() -> base::Result<void, NestedClapError> {
    audio.clear_pending();
    if (!inactive_events_) {
      inactive_events_ = std::make_unique<InputEventList>();
    }
    InputEventList& events = *inactive_events_;
    events.clear();
    for (std::size_t count = 0; count < hosted_bridge::kHostedQueueCapacity; ++count) {
      const std::optional<hosted_bridge::HostedParameterCommand> command = audio.pop_command();
      if (!command) {
        break;
      }
      const ParameterLookupEntry* entry = parameter_lookup(model_.lookup_index, command->native_id);
      if (entry == nullptr) {
        return fail(Kind::bridge, "nested hosted-parameter bridge sent an unknown CLAP parameter");
      }
      audio.accept_command(*command);
      if (!append_bridge_command(events, *entry, *command, bridge_command_kind(*command))) {
        return fail(Kind::capacity, "nested CLAP input event list is full");
      }
    }
    if (audio.failed()) {
      return fail(Kind::bridge, "nested hosted-parameter bridge failed before inactive flush");
    }
    if (!mailbox_ || !processor_reader_) {
      return fail(Kind::wrong_state, "nested proxy audio endpoint is unavailable during inactive flush");
    }
    if (events.size() > 0) {
      parameter_changes_->fetch_add(1, std::memory_order_relaxed);
      events.sort_by_time();
      processor_reader_->begin_block();
      if (params_for_flush_ == nullptr || params_for_flush_->flush == nullptr) {
        return fail(Kind::plugin, "nested CLAP inactive parameter flush failed: params extension has no flush callback");
      }
      FlushOutput output{{&audio, *mailbox_, *processor_reader_, model_.lookup_index, *parameter_changes_, false}};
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
      if (!audio.set_native(entry.id, value)) {
        return fail(Kind::bridge, "nested hosted-parameter bridge rejected inactive readback");
      }
      if (*normalized == entry.normalized) {
        continue;
      }
      if (!mailbox_->param_mailbox_set_native(*processor_reader_, entry.id, value, 2)) {
        return fail(Kind::bridge, "nested automation proxy rejected inactive readback");
      }
      entry.normalized = *normalized;
    }
    audio.flush_commands();
    if (audio.failed()) {
      return fail(Kind::bridge, "nested hosted-parameter bridge failed after inactive flush");
    }
    return {};
  }();
  if (auto returned = bridge->return_audio(std::move(audio)); !returned && flushed) {
    return fail(Kind::wrong_state, "hosted parameter audio bridge was returned twice");
  }
  return flushed;
}

}  // namespace brindlex::plugin_host::nested_clap
