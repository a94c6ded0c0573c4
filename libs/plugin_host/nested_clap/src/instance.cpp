#include "brindlex/plugin_host/nested_clap/instance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <thread>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/shared_library.hpp"
#include "brindlex/platform/staged_module.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/nested_clap/preset_binding.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "parameter_events.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;

std::unexpected<NestedClapError> fail(Kind kind, std::string message) {
  return std::unexpected(NestedClapError{kind, std::move(message)});
}

bool is_stereo_main(const NestedAudioPort& port) { return !port.not_main && port.channel_count == 2; }

// An insert needs exactly one main input and one main output, both stereo.
bool has_stereo_main_pair(const std::vector<NestedAudioPort>& ports) {
  int main_inputs = 0;
  int main_outputs = 0;
  bool stereo = true;
  for (const NestedAudioPort& port : ports) {
    if (port.not_main) {
      continue;
    }
    (port.direction == PortDirection::input ? main_inputs : main_outputs) += 1;
    stereo = stereo && is_stereo_main(port);
  }
  return main_inputs == 1 && main_outputs == 1 && stereo;
}

// A plugin's parameter model, and the params extension its flush calls when it has parameters.
struct BuiltParameters {
  NestedClapParameterModel model;
  const clap_plugin_params_t* params_for_flush = nullptr;
};

base::Result<BuiltParameters, NestedClapError> build_parameters(const clap_plugin_t& clap) {
  auto model = nested_clap_parameter_model_build(clap);
  if (!model) {
    return fail(Kind::plugin, model.error().text());
  }
  BuiltParameters built{std::move(*model), nullptr};
  if (!built.model.parameters.empty()) {
    auto kept = clap_params_for_flush(clap);
    if (!kept) {
      return fail(Kind::plugin, kept.error().text());
    }
    built.params_for_flush = *kept;
  }
  return built;
}

}  // namespace

NestedClapInstance::NestedClapInstance(Construction /*unused*/, std::shared_ptr<NestedPlugin> plugin, std::shared_ptr<NestedHostShared> shared,
                                       audio_engine::RealtimeQueueEnds<ValueRefresh> refresh,
                                       voice::VoiceNoteQueue::Ends voice)
    : plugin_(std::move(plugin)),
      shared_(std::move(shared)),
      callbacks_(shared_),
      timers_(shared_),
      fds_(shared_),
      gui_requests_(shared_),
      voice_(std::move(voice.producer)),
      refresh_producer_(std::move(refresh.producer)),
      refresh_consumer_(std::move(refresh.consumer)),
      voice_consumer_(std::move(voice.consumer)) {}

base::Result<std::unique_ptr<NestedClapInstance>, NestedClapError> NestedClapInstance::nested_clap_instance_create(
    const NestedClapLoadRequest& request, bool insert, const NestedBridgeStart* bridge) {
  if (request.instance_key.empty() || request.instance_key.size() > kMaximumInstanceKeyBytes) {
    return fail(Kind::invalid_argument, "nested CLAP instance key must contain 1..=512 bytes");
  }
  auto binary = clap_bundle_resolve_binary(request.bundle_path);
  if (!binary) {
    return fail(Kind::load, binary.error().text());
  }
  std::string loadable = clap_loadable_path(binary->binary_path);
  std::shared_ptr<const platform::StagedModule> staged;
  if (native_mirror::mirror_desktop_active_flag() && native_mirror::native_owner_is_recorded()) {
    // A private editor's plugin runs from its own copy, a module apart from any other load of it.
    if (!request.has_runtime_directory) {
      return fail(Kind::load, "Private editor hosting requires a runtime directory");
    }
    auto copy = private_editor_module_stage(std::filesystem::path(std::u8string(loadable.begin(), loadable.end())),
                                            std::filesystem::path(std::u8string(request.runtime_directory.begin(),
                                                                                request.runtime_directory.end())));
    if (!copy) {
      return fail(Kind::load, copy.error());
    }
    staged = std::move(*copy);
    loadable = platform::path_text(staged->path());
  }
  auto library = platform::SharedLibrary::open(std::filesystem::path(std::u8string(loadable.begin(), loadable.end())));
  if (!library) {
    return fail(Kind::load, "could not load nested CLAP library: " + library.error().text());
  }
  auto symbol = library->symbol("clap_entry");
  if (!symbol) {
    return fail(Kind::load, "could not load nested CLAP library: " + symbol.error().text());
  }
  const auto& entry = *static_cast<const clap_plugin_entry_t*>(*symbol);
  std::string bundle_path = clap_loadable_path(binary->bundle_path);
  auto loaded = LoadedClapEntry::initialise(entry, bundle_path, std::make_shared<platform::SharedLibrary>(std::move(*library)));
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  auto instance = create_with_entry(std::move(*loaded), request, insert, std::move(bundle_path), bridge);
  if (instance) {
    (*instance)->staged_module_ = std::move(staged);
  }
  return instance;
}

base::Result<std::shared_ptr<const platform::StagedModule>, std::string> private_editor_module_stage(
    const std::filesystem::path& library, const std::filesystem::path& runtime_directory) {
  auto staged = platform::stage_module_copy(library, runtime_directory / "private-editor-modules", kMaximumPrivateModuleBytes);
  if (!staged) {
    return std::unexpected("Could not stage private editor module: " + staged.error().text());
  }
  return std::move(*staged);
}

base::Result<std::unique_ptr<NestedClapInstance>, NestedClapError> NestedClapInstance::create_with_entry(
    std::shared_ptr<LoadedClapEntry> entry, const NestedClapLoadRequest& request, bool insert, std::string bundle_path,
    const NestedBridgeStart* bridge) {
  if (request.instance_key.empty() || request.instance_key.size() > kMaximumInstanceKeyBytes) {
    return fail(Kind::invalid_argument, "nested CLAP instance key must contain 1..=512 bytes");
  }
  const auto* factory = static_cast<const clap_plugin_factory_t*>(
      entry->entry().get_factory == nullptr ? nullptr : entry->entry().get_factory(CLAP_PLUGIN_FACTORY_ID));
  auto chosen = nested_clap_choose_descriptor(entry->entry(), insert, request.plugin_id);
  if (!chosen) {
    return fail(Kind::load, chosen.error().text());
  }
  const clap_plugin_descriptor_t* descriptor = chosen->descriptor;
  std::string plugin_id(descriptor->id);
  const bool instrument = chosen->instrument;
  std::string plugin_name = descriptor->name != nullptr && descriptor->name[0] != '\0'
                                ? base::replace_invalid_utf8(descriptor->name)
                                : plugin_id;
  std::optional<std::string> plugin_version;
  if (descriptor->version != nullptr && descriptor->version[0] != '\0') {
    plugin_version = base::replace_invalid_utf8(descriptor->version);
  }

  auto shared = std::make_shared<NestedHostShared>(std::this_thread::get_id());
  auto plugin = NestedPlugin::create(std::move(entry), *factory, plugin_id, shared);
  if (!plugin) {
    return std::unexpected(plugin.error());
  }
  const clap_plugin_t& clap = (*plugin)->plugin();

  auto binding = hosted_bridge::HostedBridgeBinding::resolve(
      request.identity_document ? std::optional<std::string_view>(*request.identity_document) : std::nullopt,
      hosted_bridge::AdapterKind::clap, plugin_id, request.instance_key);
  if (!binding) {
    return fail(Kind::invalid_argument, binding.error().text());
  }

  auto built = build_parameters(clap);
  if (!built) {
    return std::unexpected(built.error());
  }
  NestedClapParameterModel* model = &built->model;
  const clap_plugin_params_t* params_for_flush = built->params_for_flush;
  auto refresh = audio_engine::make_realtime_queue<ValueRefresh>(kValueRefreshCapacity);
  if (!refresh) {
    return fail(Kind::capacity, refresh.error().text());
  }
  auto ports = clap_audio_ports_read(clap);
  if (!ports) {
    return fail(Kind::plugin, ports.error().text());
  }
  if (insert && !has_stereo_main_pair(*ports)) {
    return fail(Kind::load, "The insert needs a stereo main input and stereo main output.");
  }
  auto note_input = nested_note_input_choose(clap);

  auto voice = plugin_host::voice::voice_note_queue_new();
  if (!voice) {
    return fail(Kind::capacity, voice.error().text());
  }
  auto instance = std::make_unique<NestedClapInstance>(Construction{}, std::move(*plugin), std::move(shared),
                                                       std::move(*refresh), std::move(*voice));
  instance->binding_.emplace(std::move(*binding));
  instance->adopt_model(std::move(*model), params_for_flush, std::move(*ports), note_input);
  if (bridge != nullptr) {
    instance->bridge_start_ = *bridge;
    instance->instance_display_name_ = bridge->services.instance_display_name
                                           ? bridge->services.instance_display_name(plugin_name, request.instance_key)
                                           : plugin_name;
  }
  if (instance->model_.parameters.empty()) {
    instance->bridge_unavailable_reason_ = "nested plugin exposes no bridgeable parameters";
  } else if (bridge != nullptr) {
    instance->plugin_name_ = plugin_name;
    auto manifest = instance->bridge_manifest(instance->binding_->document(), instance->model_.parameters);
    if (!manifest) {
      return std::unexpected(manifest.error());
    }
    instance->start_bridge(std::move(*manifest));
  } else if (!request.has_runtime_directory && !insert) {
    instance->bridge_unavailable_reason_ = "daemon runtime was not available at nested load";
  }
  const auto* state = static_cast<const clap_plugin_state_t*>(plugin_extension(clap, CLAP_EXT_STATE));
  instance->clap_state_usable_ = state != nullptr && state->save != nullptr && state->load != nullptr;
  if (!instance->value_read_ids_.empty()) {
    auto values = clap_params_read_values(clap, instance->value_read_ids_);
    if (!values) {
      return fail(Kind::plugin, values.error().text());
    }
    instance->value_baseline_ = std::move(*values);
  }
  instance->baseline_state_changes_ = instance->shared_->state_changed_notifications.load();
  instance->last_seen_preset_loads_ = instance->shared_->preset_loaded_notifications.load();
  instance->bundle_path_ = std::move(bundle_path);
  instance->plugin_id_ = std::move(plugin_id);
  instance->plugin_name_ = std::move(plugin_name);
  instance->plugin_version_ = std::move(plugin_version);
  instance->instrument_ = instrument;
  if (request.has_runtime_directory) {
    instance->runtime_directory_ = request.runtime_directory;
    instance->voice_.set_runtime_directory(request.runtime_directory);
    std::string preset_notice;
    instance->presets_.attach(nested_clap_preset_service_start(
        *instance, presets::preset_service_setting_of_process(request.runtime_directory), &preset_notice));
    if (!preset_notice.empty()) instance->preset_notice_ = std::move(preset_notice);
    instance->start_mirror_session(request);
  }
  return instance;
}

void NestedClapInstance::adopt_model(NestedClapParameterModel model, const clap_plugin_params_t* params_for_flush,
                                     std::vector<NestedAudioPort> ports,
                                     const base::Result<ChosenNoteInput, PortError>& note_input) {
  model_ = std::move(model);
  params_for_flush_ = params_for_flush;
  for (const NestedClapParameter& parameter : model_.parameters) {
    value_read_ids_.push_back(parameter.native_id);
    cache_.push_back(CacheEntry{parameter.minimum, parameter.maximum, parameter.normalized_current, parameter.native_id});
  }
  audio_ports_ = std::move(ports);
  if (note_input) {
    note_input_ = *note_input;
  }
  NestedAutomationProxy proxy = nested_automation_proxy_build(model_.parameters);
  exposed_ = std::move(proxy.exposed);
  mailbox_ = std::move(proxy.mailbox);
  processor_reader_.emplace(mailbox_->make_processor_reader());
  proxy_reader_.emplace(mailbox_->make_reader());
}

void NestedClapInstance::start_mirror_session(const NestedClapLoadRequest& request) {
  const std::filesystem::path runtime(std::u8string(request.runtime_directory.begin(), request.runtime_directory.end()));
  const std::string& label = instance_display_name_.empty() ? plugin_name_ : instance_display_name_;
  const hosted_bridge::ResolvedHostedInstance& ids = identities();
  // Without a session the editor is only not mirrored: the instance loads all the same.
  if (native_mirror::mirror_desktop_active_flag()) {
    if (auto session = native_mirror::mirror_start_daw_mirror_session(runtime, label, ids.source_id.uuid(), ids.instance_id.uuid(),
                                                                      request.instance_key)) {
      mirror_.attach_desktop(std::move(*session));
    }
  } else if (auto session = native_mirror::mirror_start_container_session(runtime, label, ids.source_id.uuid(),
                                                                           ids.instance_id.uuid(), request.instance_key)) {
    mirror_.attach(std::make_unique<native_mirror::NestedMirrorSessionAdapter>(std::move(*session)));
  }
}

NestedClapInstance::~NestedClapInstance() {
  // The session goes first, so that no viewer waits on an editor being torn down.
  mirror_.close();
  // The editor goes while its plugin is still there to destroy its GUI; a plugin without
  // clap.gui destroy only loses its windows.
  (void)editor::nested_clap_editor_destroy(editor_);
  // Later callbacks are only counted as ignored.
  shared_->active.store(0, std::memory_order_release);
  // The connector ends before the plugin whose values it publishes.
  if (binding_) binding_->stop();
  // The plugin goes with its last holder (a processor still alive keeps it), then the entry is
  // deinitialised and its library unloaded; the queue ends close with the record.
  plugin_.reset();
}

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
  if (started) {
    bridge_unavailable_reason_.reset();
  } else {
    bridge_unavailable_reason_ = started.error().text();
  }
}

bool NestedClapInstance::nested_clap_bridge_service(std::chrono::steady_clock::time_point now) {
  hosted_bridge::HostedBridgeRuntime* bridge = binding_->runtime();
  if (bridge == nullptr) {
    return false;
  }
  // The daemon's requests for the plugin's own texts, formatted here on the main thread, where
  // CLAP lets a host ask; a few each pass, the rest at the next.
  constexpr int kTextAnswersPerService = 16;
  for (int answered = 0; answered < kTextAnswersPerService; ++answered) {
    const auto request = bridge->text_requests().next_request();
    if (!request) break;
    std::optional<std::string> text;
    const auto parameter = std::ranges::find(model_.parameters, static_cast<clap_id>(request->native_id),
                                             &NestedClapParameter::native_id);
    if (parameter != model_.parameters.end() && params_for_flush_ != nullptr) {
      const double value = hosted_bridge::native_parameter_denormalize(parameter->minimum, parameter->maximum,
                                                                       request->normalized_value);
      auto formatted = clap_param_value_text(plugin(), *params_for_flush_, parameter->native_id, value);
      if (formatted) text = std::move(*formatted);
    }
    bridge->text_requests().answer(request->token, std::move(text));
  }
  if (!processing_active_) {
    (void)bridge->recover_if_failed(now);
  } else if (bridge_hand_off_) {
    bridge_hand_off_->collect();
    if (bridge->recover_while_audio_out(now) == hosted_bridge::RecoveryOutcome::restarted) {
      if (auto fresh = bridge->take_audio()) {
        bridge_hand_off_->offer(std::make_unique<hosted_bridge::HostedParameterAudioBridge>(std::move(*fresh)));
      }
    }
  }
  return bridge->registration_current();
}

base::Result<hosted_bridge::HostedBridgeManifest, NestedClapError> NestedClapInstance::bridge_manifest(
    hosted_bridge::HostedBridgeIdentityDocument& document, std::span<const NestedClapParameter> parameters) const {
  return nested_hosted_manifest_build(document, binding_->identities(), parameters,
                                      bridge_start_ ? bridge_start_->services.source_display_name : std::string(),
                                      plugin_name_, instance_display_name_);
}

namespace {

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

bool parameter_lists_equal(std::span<const NestedClapParameter> a, std::span<const NestedClapParameter> b) {
  return std::ranges::equal(a, b, same_parameter);
}

base::Result<void, NestedClapError> NestedClapInstance::nested_clap_refresh_metadata(bool resend_all) {
  if (processing_active_ || !processor_reader_) {
    return fail(Kind::wrong_state, "nested CLAP metadata refresh requires inactive audio");
  }
  shared_->parameter_rescan_requested.store(0, std::memory_order_release);
  const clap_plugin_t& clap = plugin();
  // Everything is built aside first and committed only when all of it succeeded.
  auto built = build_parameters(clap);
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
    return nested_clap_sync_exposed_values();
  }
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
  value_read_ids_ = std::move(ids);
  cache_ = std::move(cache);
  refresh_producer_ = std::move(refresh->producer);
  refresh_consumer_.emplace(std::move(refresh->consumer));
  exposed_ = std::move(proxy.exposed);
  mailbox_ = std::move(proxy.mailbox);
  processor_reader_.emplace(mailbox_->make_processor_reader());
  proxy_reader_.emplace(mailbox_->make_reader());
  if (model_.parameters.empty()) {
    binding_->stop();
    bridge_unavailable_reason_ = "nested plugin exposes no bridgeable parameters";
  } else if (binding_->runtime() == nullptr && bridge_start_) {
    start_bridge();
  }
  metadata_changed_ = true;
  return {};
}

base::Result<void, NestedClapError> NestedClapInstance::nested_clap_refresh_values(bool resend_all) {
  auto values = clap_params_read_values(plugin(), value_read_ids_);
  if (!values) {
    return fail(Kind::plugin, values.error().text());
  }
  if (values->size() != cache_.size()) {
    return fail(Kind::plugin, "nested CLAP value refresh changed its parameter count");
  }
  for (std::size_t i = 0; i < values->size(); ++i) {
    CacheEntry& entry = cache_[i];
    const double value = (*values)[i];
    if (!std::isfinite(value)) {
      return fail(Kind::plugin, "nested CLAP parameter " + std::to_string(entry.id) + " readback is not finite");
    }
    const double plain = std::clamp(value, entry.minimum, entry.maximum);
    auto normalized = hosted_bridge::native_parameter_normalize(entry.minimum, entry.maximum, plain);
    if (!normalized) {
      return fail(Kind::plugin, "nested CLAP value refresh is invalid: " + normalized.error().text());
    }
    if (!resend_all && *normalized == entry.normalized) {
      continue;
    }
    if (processing_active_) {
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
      if (hosted_bridge::HostedBridgeRuntime* bridge = binding_->runtime()) {
        if (auto published = bridge->refresh_value(entry.id, plain); !published) {
          return fail(Kind::bridge, published.error().text());
        }
      }
      if (!mailbox_->param_mailbox_set_native(*processor_reader_, entry.id, plain, 2)) {
        return fail(Kind::bridge, "nested automation proxy rejected a value refresh");
      }
    }
    entry.normalized = *normalized;
  }
  return {};
}

base::Result<void, NestedClapError> NestedClapInstance::nested_clap_sync_exposed_values() {
  for (NestedParameterEntry& exposed : exposed_) {
    // The later cache record wins when two carry the same id.
    const auto found = std::ranges::find(cache_.rbegin(), cache_.rend(), exposed.native_id, &CacheEntry::id);
    if (found == cache_.rend()) {
      return fail(Kind::invalid_argument, "Restored parameter identity is missing");
    }
    exposed.normalized_current = static_cast<double>(static_cast<float>(found->normalized));
  }
  return {};
}

bool NestedClapInstance::nested_clap_needs_metadata_refresh() const {
  return metadata_changed_ || shared_->parameter_rescan_requested.load(std::memory_order_acquire) != 0;
}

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
      const ParameterLookupEntry* entry = parameter_lookup(model_.lookup_index, saved.id);
      if (entry == nullptr || !std::isfinite(saved.value)) continue;
      if (!events.append(value_event(*entry, saved.value).header)) return fail(Kind::capacity, "nested CLAP input event list is full");
    }
    const clap_output_events_t ignored{nullptr, [](const clap_output_events_t*, const clap_event_header_t*) noexcept { return true; }};
    params_for_flush_->flush(&plugin(), events.clap_events(), &ignored);
  } else if (auto loaded = clap_state_load(plugin(), state); !loaded) {
    return fail(Kind::plugin, loaded.error().text());
  }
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
  settle_changes_ = parameter_changes_->load();
  settle_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  return {};
}

base::Result<std::vector<std::uint8_t>, NestedClapError> NestedClapInstance::nested_clap_state_save() const {
  auto saved = clap_state_save(plugin());
  if (saved) return std::move(*saved);
  if (saved.error().kind != ClapStateError::Kind::no_extension) return fail(Kind::plugin, saved.error().text());
  auto values = clap_params_read_values(plugin(), value_read_ids_);
  if (!values) return fail(Kind::plugin, values.error().text());
  std::vector<ParameterValue> pairs;
  pairs.reserve(value_read_ids_.size());
  for (std::size_t index = 0; index < value_read_ids_.size() && index < values->size(); ++index) {
    pairs.push_back({value_read_ids_[index], (*values)[index]});
  }
  return parameter_values_encode(pairs);
}

base::Result<std::array<std::uint8_t, 32>, NestedClapError> NestedClapInstance::nested_clap_sound_fingerprint() const {
  auto values = clap_params_read_values(plugin(), value_read_ids_);
  if (!values) {
    return fail(Kind::plugin, values.error().text());
  }
  std::vector<std::uint8_t> bytes;
  auto append = [&bytes](std::uint64_t word) {
    for (int i = 0; i < 8; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
  };
  append(shared_->state_changed_notifications.load());
  append(parameter_changes_->load());
  append(shared_->preset_loaded_notifications.load());
  for (double value : *values) {
    append(std::bit_cast<std::uint64_t>(value));
  }
  return base::sha256(bytes);
}

PresetLoadOutcome NestedClapInstance::nested_clap_load_preset(const presets::PluginStateRequest& target) {
  using Reply = base::Result<std::vector<std::uint8_t>, NestedClapError>;
  if (std::holds_alternative<presets::ApplyVst3Preset>(target) || std::holds_alternative<presets::ApplyVendorPreset>(target)) {
    return {Reply(std::unexpected(NestedClapError{Kind::preset, "A VST3 file cannot be applied to a CLAP instance."})), std::nullopt};
  }
  if (auto tracked = nested_clap_track_state_changes(); !tracked) {
    return {Reply(std::unexpected(tracked.error())), std::nullopt};
  }
  const clap_plugin_t& clap = plugin();
  if (std::holds_alternative<presets::InspectEdits>(target)) {
    auto values = clap_params_read_values(clap, value_read_ids_);
    if (!values) {
      return {Reply(std::unexpected(NestedClapError{Kind::preset, values.error().text()})), std::nullopt};
    }
    const bool modified = shared_->state_changed_notifications.load() != baseline_state_changes_ ||
                          *values != value_baseline_;
    return {Reply(std::vector<std::uint8_t>{static_cast<std::uint8_t>(modified ? 1 : 0)}), std::nullopt};
  }
  if (std::holds_alternative<presets::ConfirmSaved>(target)) {
    settle_deadline_.reset();
    if (capture_snapshot_) {
      value_baseline_ = std::move(*capture_snapshot_);
      baseline_state_changes_ = capture_state_changes_;
      capture_snapshot_.reset();
    }
    return {Reply(std::vector<std::uint8_t>{}), std::nullopt};
  }
  if (std::holds_alternative<presets::CaptureState>(target)) {
    settle_deadline_.reset();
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
    loaded = nested_clap_refresh_metadata(true);
  }
  if (!loaded) {
    const std::string error = loaded.error().text();
    PresetLoadOutcome outcome{Reply(std::unexpected(
                                  NestedClapError{Kind::preset, "Preset load failed; current sound may have changed. " + error})),
                              std::nullopt};
    if (auto refreshed = nested_clap_refresh_metadata(false); !refreshed) {
      outcome.incompatible_state =
          "Preset load left incompatible processing state: " + error + "; " + refreshed.error().text();
    }
    return outcome;
  }
  auto values = clap_params_read_values(clap, value_read_ids_);
  if (!values) {
    return {Reply(std::unexpected(NestedClapError{Kind::preset, values.error().text()})), std::nullopt};
  }
  value_baseline_ = std::move(*values);
  baseline_state_changes_ = shared_->state_changed_notifications.load();
  last_seen_preset_loads_ = shared_->preset_loaded_notifications.load();
  capture_snapshot_.reset();
  settle_changes_ = parameter_changes_->load();
  settle_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  return {Reply(std::vector<std::uint8_t>{}), std::nullopt};
}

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

base::Result<void, NestedClapError> NestedClapInstance::nested_clap_track_state_changes() {
  const std::uint64_t loads = shared_->preset_loaded_notifications.load();
  if (loads == last_seen_preset_loads_) {
    return {};
  }
  // Taken in every case so the slot empties; only an instrument's presets are offered to browsers.
  std::optional<presets::NativePresetLocation> loaded = shared_->nested_host_take_loaded_preset();
  if (instrument_) presets_.publish_current(std::move(loaded));
  if (!settle_deadline_ || parameter_changes_->load() == settle_changes_) {
    auto values = clap_params_read_values(plugin(), value_read_ids_);
    if (!values) {
      return fail(Kind::plugin, values.error().text());
    }
    value_baseline_ = std::move(*values);
  }
  last_seen_preset_loads_ = loads;
  return {};
}

base::Result<void, NestedClapError> NestedClapInstance::nested_clap_settle_after_load(
    bool flush_requested, std::chrono::steady_clock::time_point now) {
  if (!settle_deadline_) {
    return {};
  }
  if (now >= *settle_deadline_) {
    settle_deadline_.reset();
    return {};
  }
  if (flush_requested && parameter_changes_->load() == settle_changes_) {
    auto values = clap_params_read_values(plugin(), value_read_ids_);
    if (!values) {
      return fail(Kind::plugin, values.error().text());
    }
    if (parameter_changes_->load() == settle_changes_) {
      value_baseline_ = std::move(*values);
    }
  }
  return {};
}

std::string NestedClapInstance::nested_clap_instance_identity_text() const {
  std::string text = binding_->identities().instance_id.text();
  std::erase(text, '-');
  return text;
}

base::Result<std::string, NestedClapError> NestedClapInstance::nested_clap_identity_document() const {
  auto written = hosted_bridge::hosted_bridge_identity_write(binding_->document());
  if (!written) {
    return fail(Kind::system, written.error().text());
  }
  return std::move(*written);
}

std::optional<std::string> NestedClapInstance::nested_clap_diagnostics_text() const {
  std::optional<std::string> text = clap_param_compatibility_notice(model_);
  if (bridge_unavailable_reason_) {
    text = text ? *text + " Bridge: " + *bridge_unavailable_reason_ : "Bridge: " + *bridge_unavailable_reason_;
  }
  if (preset_notice_) {
    text = text ? *text + " Presets: " + *preset_notice_ : "Presets: " + *preset_notice_;
  }
  if (const std::uint64_t overruns = block_overruns(); overruns > 0) {
    const std::string line = "Processing: " + std::to_string(overruns) + " nested CLAP block(s) took longer than their real time.";
    text = text ? *text + " " + line : line;
  }
  return text;
}

}  // namespace brindlex::plugin_host::nested_clap
