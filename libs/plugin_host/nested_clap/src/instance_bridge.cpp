// The instance and its automation bridge: starting it, serving it on the main thread, and sending it
// the plugin's parameter list and values again when they change.
#include "brindlex/plugin_host/nested_clap/instance.hpp"

#include <algorithm>
#include <chrono>

#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "instance_steps.hpp"
#include "parameter_events.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;
using instance_steps::fail;

}  // namespace

// Needs bridge_start_ to be set, as it reads the directory, wait time and connector from it.
// Creation passes a finished manifest, so an error in building it can fail the load; a metadata
// refresh passes none, and then the same error becomes the reason reported for the missing bridge.
void NestedClapInstance::start_bridge(std::optional<hosted_bridge::HostedBridgeManifest> manifest) {
  if (!manifest) {
    auto built = bridge_manifest(binding_->document(), model_.parameters);
    if (!built) {
      bridge_unavailable_reason_ = built.error().text();
      return;
    }
    manifest.emplace(std::move(*built));
  }
  // Without the daemon the plugin still loads: the bridge's absence is only reported.
  auto started = binding_->start(bridge_start_->runtime_directory, std::move(*manifest),
                                 bridge_start_->services.start_wait, bridge_start_->services.connector);
  // A start that succeeds also clears the reason left by an earlier attempt, which the diagnostics
  // text would otherwise go on showing.
  if (started) {
    bridge_unavailable_reason_.reset();
  } else {
    bridge_unavailable_reason_ = started.error().text();
  }
}

// One pass of bridge upkeep: answer waiting text requests, then try recovery in the way the audio
// state allows. The result tells whether the registration is current, and is false when there is
// no runtime.
bool NestedClapInstance::nested_clap_bridge_service(base::MonotonicInstant now) {
  hosted_bridge::HostedBridgeRuntime* bridge = binding_->runtime();
  if (bridge == nullptr) {
    return false;
  }
  // The daemon's requests for the plugin's own texts, formatted here on the main thread, where
  // CLAP lets a host ask; a few each pass, the rest at the next.
  constexpr int kTextAnswersPerService = 16;
  // The limit keeps a burst of requests from holding up the main thread. With 40 waiting, three
  // passes answer 16, 16 and 8.
  for (int answered = 0; answered < kTextAnswersPerService; ++answered) {
    const auto request = bridge->text_requests().next_request();
    if (!request) break;
    // Stays empty when the id is not in the model, when there is no params extension, or when the
    // plugin cannot format the value. The request is answered even so, so that its token does not
    // stay open.
    std::optional<std::string> text;
    const auto parameter = std::ranges::find(model_.parameters, static_cast<clap_id>(request->native_id),
                                             &NestedClapParameter::native_id);
    if (parameter != model_.parameters.end() && params_for_flush_ != nullptr) {
      // The request carries a normalized value, but the plugin formats values in its own range,
      // hence the conversion with this parameter's limits.
      const double value = hosted_bridge::native_parameter_denormalize(parameter->minimum, parameter->maximum,
                                                                       request->normalized_value);
      auto formatted = clap_param_value_text(plugin(), *params_for_flush_, parameter->native_id, value);
      if (formatted) text = std::move(*formatted);
    }
    bridge->text_requests().answer(request->token, std::move(text));
  }
  // With processing stopped the bridge can be recovered directly. While it runs, the audio end is
  // out with the processor, so a restarted bridge yields a new end that is passed across through
  // the hand-off. Without a hand-off no recovery is tried until processing stops.
  if (!processing_active_) {
    (void)bridge->recover_if_failed(now);
  } else if (bridge_hand_off_) {
    // Collected first, ahead of a possible new offer in the same pass.
    bridge_hand_off_->collect();
    if (bridge->recover_while_audio_out(now) == hosted_bridge::RecoveryOutcome::restarted) {
      if (auto fresh = bridge->take_audio()) {
        bridge_hand_off_->offer(std::make_unique<hosted_bridge::HostedParameterAudioBridge>(std::move(*fresh)));
      }
    }
  }
  return bridge->registration_current();
}

// The document is a mutable argument on purpose, so the caller decides what may change: creation
// passes the binding's own, a refresh passes a copy it can throw away. plugin_name_ and
// instance_display_name_ have to be set beforehand. Without start data the source name is empty.
base::Result<hosted_bridge::HostedBridgeManifest, NestedClapError> NestedClapInstance::bridge_manifest(
    hosted_bridge::HostedBridgeIdentityDocument& document, std::span<const NestedClapParameter> parameters) const {
  return nested_hosted_manifest_build(document, binding_->identities(), parameters,
                                      bridge_start_ ? bridge_start_->services.source_display_name : std::string(),
                                      plugin_name_, instance_display_name_);
}

namespace {

// The position and the cookie take part in the comparison along with the visible properties, so a
// plugin that hands out new cookies for the same parameters gets a full rebuild. Limits and
// defaults are compared exactly, without a tolerance.
bool same_parameter(const NestedClapParameter& a, const NestedClapParameter& b) {
  auto choices_equal = [](const std::vector<ParameterChoice>& x, const std::vector<ParameterChoice>& y) {
    return std::ranges::equal(x, y, [](const ParameterChoice& l, const ParameterChoice& r) {
      return l.label == r.label && l.normalized_value == r.normalized_value;
    });
  };
  // The current value and its text are not metadata: a list whose values moved is the same list,
  // and its values travel through the value refresh.
  return a.index == b.index && a.native_id == b.native_id && a.cookie == b.cookie && a.name == b.name &&
         a.module_path == b.module_path && a.minimum == b.minimum && a.maximum == b.maximum &&
         a.native_default == b.native_default && a.normalized_default == b.normalized_default &&
         a.value_kind == b.value_kind && a.step_count == b.step_count && choices_equal(a.choices, b.choices) &&
         a.control_hint == b.control_hint && a.semantic_tags == b.semantic_tags && a.writable == b.writable &&
         a.automatable == b.automatable && a.hidden == b.hidden && a.default_text == b.default_text;
}

}  // namespace

// Order counts: the same two parameters swapped make a different list, as does a differing length.
bool parameter_lists_equal(std::span<const NestedClapParameter> a, std::span<const NestedClapParameter> b) {
  return std::ranges::equal(a, b, same_parameter);
}

// Reads the plugin's description again and takes one of two ways. An equal list keeps the cache,
// mailbox and queue and just passes on values; a different list replaces all of them together.
// Audio must be inactive because the queue ends, mailbox and readers that the audio side works
// with are exchanged here. resend_all matters for the first way, since a new list starts from new
// values anyway.
base::Result<void, NestedClapError> NestedClapInstance::nested_clap_refresh_metadata(bool resend_all) {
  if (processing_active_ || !processor_reader_) {
    return fail(Kind::wrong_state, "nested CLAP metadata refresh requires inactive audio");
  }
  // Cleared before the plugin is read, not after. A rescan requested during the reading sets the
  // flag again and leads to another refresh, instead of being wiped out.
  shared_->parameter_rescan_requested.store(0, std::memory_order_release);
  const clap_plugin_t& clap = plugin();
  // Everything is built aside first and committed only when all of it succeeded.
  auto built = instance_steps::build_parameters(clap);
  if (!built) {
    return std::unexpected(built.error());
  }
  NestedClapParameterModel* model = &built->model;
  const clap_plugin_params_t* params_for_flush = built->params_for_flush;
  auto ports = clap_audio_ports_read(clap);
  if (!ports) {
    return fail(Kind::plugin, ports.error().text());
  }
  auto note_input = nested_note_input_choose(clap);
  const bool changed = !parameter_lists_equal(model->parameters, model_.parameters);
  // model_.parameters is not replaced here, so its current values remain those of the earlier
  // build; the fresh values go to cache_ and from there to exposed_.
  if (!changed) {
    // The rebuilt description replaces the old one; the caches and proxy stay.
    model_.notice_message = std::move(model->notice_message);
    model_.discrete_fallbacks = model->discrete_fallbacks;
    model_.projected_values = model->projected_values;
    model_.lookup_index = std::move(model->lookup_index);
    params_for_flush_ = params_for_flush;
    audio_ports_ = std::move(*ports);
    note_input_ = note_input ? std::optional<ChosenNoteInput>(*note_input) : std::nullopt;
    if (auto refreshed = nested_clap_refresh_values(resend_all); !refreshed) {
      return refreshed;
    }
    // Must follow the value refresh, because it copies from the cache which that call has just
    // updated.
    return nested_clap_sync_exposed_values();
  }
  // A new queue leaves behind any value refreshes still waiting for parameters of the old list.
  auto refresh = audio_engine::make_realtime_queue<ValueRefresh>(kValueRefreshCapacity);
  if (!refresh) {
    return fail(Kind::capacity, refresh.error().text());
  }
  NestedAutomationProxy proxy = nested_automation_proxy_build(model->parameters);
  std::vector<clap_id> ids;
  std::vector<CacheEntry> cache;
  for (const NestedClapParameter& parameter : model->parameters) {
    ids.push_back(parameter.native_id);
    cache.push_back(CacheEntry{parameter.minimum, parameter.maximum, parameter.normalized_current, parameter.native_id});
  }
  // A running bridge is told about the new list before anything is committed, so its refusal
  // leaves the instance on the old one. An empty list is not published; the bridge is stopped
  // further down instead.
  if (binding_->runtime() != nullptr && !model->parameters.empty()) {
    // Built against a copy, so that a refusal leaves every identity as it was.
    auto document = binding_->document();
    auto manifest = bridge_manifest(document, model->parameters);
    if (!manifest) {
      return std::unexpected(manifest.error());
    }
    if (auto republished = binding_->republish(std::move(document), std::move(*manifest)); !republished) {
      return fail(Kind::bridge, republished.error().text());
    }
  }
  // From here on nothing fails.
  model_ = std::move(*model);
  params_for_flush_ = params_for_flush;
  audio_ports_ = std::move(*ports);
  note_input_ = note_input ? std::optional<ChosenNoteInput>(*note_input) : std::nullopt;
  // Replaced as a pair, to keep equal indexes pointing at the same parameter.
  value_read_ids_ = std::move(ids);
  cache_ = std::move(cache);
  refresh_producer_ = std::move(refresh->producer);
  refresh_consumer_.emplace(std::move(refresh->consumer));
  exposed_ = std::move(proxy.exposed);
  mailbox_ = std::move(proxy.mailbox);
  processor_reader_.emplace(mailbox_->make_processor_reader());
  proxy_reader_.emplace(mailbox_->make_reader());
  // Three cases: no parameters left stops the bridge; parameters with no bridge running starts one
  // if start data was kept; a bridge already running has been republished above. A failed start is
  // noted as a reason and does not fail the refresh.
  if (model_.parameters.empty()) {
    binding_->stop();
    bridge_unavailable_reason_ = "nested plugin exposes no bridgeable parameters";
  } else if (binding_->runtime() == nullptr && bridge_start_) {
    start_bridge();
  }
  metadata_changed_ = true;
  return {};
}

// Reads all values in one go and passes on those that differ from the cache, or every one of them
// with resend_all. A cache record is updated after its value has been delivered, so a value that
// did not get through still differs at the next call.
base::Result<void, NestedClapError> NestedClapInstance::nested_clap_refresh_values(bool resend_all) {
  auto values = clap_params_read_values(plugin(), value_read_ids_);
  if (!values) {
    return fail(Kind::plugin, values.error().text());
  }
  // Values and cache records are matched by index, so a differing count would assign values to the
  // wrong parameters.
  if (values->size() != cache_.size()) {
    return fail(Kind::plugin, "nested CLAP value refresh changed its parameter count");
  }
  for (std::size_t i = 0; i < values->size(); ++i) {
    CacheEntry& entry = cache_[i];
    const double value = (*values)[i];
    // Checked before the clamp, because NaN passes through std::clamp unchanged and would reach
    // the cache and the bridge.
    if (!std::isfinite(value)) {
      return fail(Kind::plugin, "nested CLAP parameter " + std::to_string(entry.id) + " readback is not finite");
    }
    // A plugin may report slightly outside its own limits: with a range of 0 to 1, a reading of
    // 1.2 is taken as 1.
    const double plain = std::clamp(value, entry.minimum, entry.maximum);
    auto normalized = hosted_bridge::native_parameter_normalize(entry.minimum, entry.maximum, plain);
    if (!normalized) {
      return fail(Kind::plugin, "nested CLAP value refresh is invalid: " + normalized.error().text());
    }
    if (!resend_all && *normalized == entry.normalized) {
      continue;
    }
    // While audio runs, values go through the realtime queue to the audio side; otherwise this
    // thread writes to the bridge and mailbox itself.
    if (processing_active_) {
      // A returned value means the push was not accepted. If the second of three changed values
      // does not fit, the first is already cached, while the second and third keep their old cache
      // records and are found again later. The call still counts as a success.
      if (refresh_producer_.push(ValueRefresh{plain, entry.id}).has_value()) {
        // The audio side is gone or busy: ask for the next service call to start over.
        if (shared_->active.load(std::memory_order_acquire) != 0) {
          shared_->parameter_flush_requested.store(1, std::memory_order_release);
        } else {
          shared_->ignored_callbacks.fetch_add(1, std::memory_order_relaxed);
        }
        return {};
      }
    } else {
      if (!processor_reader_) {
        return fail(Kind::wrong_state, "nested proxy audio endpoint is unavailable during value refresh");
      }
      // The bridge comes first, so that when it refuses a value the mailbox and cache still hold
      // the previous one.
      if (hosted_bridge::HostedBridgeRuntime* bridge = binding_->runtime()) {
        if (auto published = bridge->refresh_value(entry.id, plain); !published) {
          return fail(Kind::bridge, published.error().text());
        }
      }
      if (!mailbox_->param_mailbox_set_native(*processor_reader_, entry.id, plain, GesturePhase::update)) {
        return fail(Kind::bridge, "nested automation proxy rejected a value refresh");
      }
    }
    entry.normalized = *normalized;
  }
  return {};
}

// Copies the cached values into the list shown to the host. It reads nothing from the plugin, so
// the cache has to be current. It stops at the first id without a cache record, with the entries
// before it already updated.
base::Result<void, NestedClapError> NestedClapInstance::nested_clap_sync_exposed_values() {
  for (NestedParameterEntry& exposed : exposed_) {
    // The later cache record wins when two carry the same id.
    const auto found = std::ranges::find(cache_.rbegin(), cache_.rend(), exposed.native_id, &CacheEntry::id);
    if (found == cache_.rend()) {
      return fail(Kind::invalid_argument, "Restored parameter identity is missing");
    }
    // The trip through float gives the value the precision of a 32-bit parameter: 0.1 becomes
    // about 0.1000000015, which is the same number a float reader would see.
    exposed.normalized_current = static_cast<double>(static_cast<float>(found->normalized));
  }
  return {};
}

// True for either of two causes: the list was replaced by a refresh, or the plugin has asked for a
// rescan that has not been taken up yet.
bool NestedClapInstance::nested_clap_needs_metadata_refresh() const {
  return metadata_changed_ || shared_->parameter_rescan_requested.load(std::memory_order_acquire) != 0;
}

}  // namespace brindlex::plugin_host::nested_clap
