#include "brindlex/plugin_host/nested_clap/instance.hpp"

#include <thread>

#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

std::unexpected<NestedClapError> fail(std::string message) { return std::unexpected(NestedClapError{std::move(message)}); }

bool is_stereo_main(const NestedAudioPort& port) { return !port.not_main && port.channel_count == 2; }

}  // namespace

NestedClapInstance::NestedClapInstance(Construction /*unused*/, std::shared_ptr<NestedPlugin> plugin, std::shared_ptr<NestedHostShared> shared,
                                       audio_engine::RealtimeQueueEnds<ValueRefresh> refresh, VoiceNoteQueue voice)
    : plugin_(std::move(plugin)),
      shared_(std::move(shared)),
      refresh_producer_(std::move(refresh.producer)),
      refresh_consumer_(std::move(refresh.consumer)),
      voice_producer_(std::move(voice.producer)),
      voice_consumer_(std::move(voice.consumer)),
      release_held_keys_(std::move(voice.release_held_keys)) {}

base::Result<std::unique_ptr<NestedClapInstance>, NestedClapError> NestedClapInstance::create_with_entry(
    std::shared_ptr<LoadedClapEntry> entry, const NestedClapLoadRequest& request, bool insert, std::string bundle_path) {
  if (request.instance_key.empty() || request.instance_key.size() > kMaximumInstanceKeyBytes) {
    return fail("nested CLAP instance key must contain 1..=512 bytes");
  }
  const auto* factory =
      static_cast<const clap_plugin_factory_t*>(entry->entry().get_factory == nullptr
                                                    ? nullptr
                                                    : entry->entry().get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (factory == nullptr) {
    return fail(PluginChoiceError{PluginChoiceError::Kind::no_factory}.text());
  }
  const std::optional<std::string_view> requested =
      request.plugin_id ? std::optional<std::string_view>(*request.plugin_id) : std::nullopt;
  DescriptorCursor cursor = descriptor_cursor(*factory);
  const clap_plugin_descriptor_t* descriptor = nested_clap_next_descriptor(cursor, *factory, insert, requested);
  if (descriptor == nullptr) {
    return fail(plugin_choice_error(insert, request.plugin_id.has_value()).text());
  }
  if (insert && nested_clap_next_descriptor(cursor, *factory, insert, requested) != nullptr) {
    return fail("Ambiguous CLAP effect bundle; select a single-effect bundle.");
  }
  std::string plugin_id(descriptor->id);
  const bool instrument = !insert && clap_descriptor_is_instrument(descriptor->features);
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

  auto model = nested_clap_parameter_model_build(clap);
  if (!model) {
    return fail(model.error().text());
  }
  const clap_plugin_params_t* params_for_flush = nullptr;
  if (!model->parameters.empty()) {
    auto kept = clap_params_for_flush(clap);
    if (!kept) {
      return fail(kept.error().text());
    }
    params_for_flush = *kept;
  }
  auto refresh = audio_engine::make_realtime_queue<ValueRefresh>(kValueRefreshCapacity);
  if (!refresh) {
    return fail(refresh.error().text());
  }
  auto ports = clap_audio_ports_read(clap);
  if (!ports) {
    return fail(ports.error().text());
  }
  if (insert) {
    int main_inputs = 0;
    int main_outputs = 0;
    bool stereo = true;
    for (const NestedAudioPort& port : *ports) {
      if (port.not_main) {
        continue;
      }
      (port.direction == PortDirection::input ? main_inputs : main_outputs) += 1;
      stereo = stereo && is_stereo_main(port);
    }
    if (main_inputs != 1 || main_outputs != 1 || !stereo) {
      return fail("The insert needs a stereo main input and stereo main output.");
    }
  }
  auto note_input = nested_note_input_choose(clap);

  auto instance = std::make_unique<NestedClapInstance>(Construction{}, std::move(*plugin), std::move(shared),
                                                       std::move(*refresh), voice_note_queue_new());
  instance->model_ = std::move(*model);
  instance->params_for_flush_ = params_for_flush;
  for (const NestedClapParameter& parameter : instance->model_.parameters) {
    instance->value_read_ids_.push_back(parameter.native_id);
  }
  instance->audio_ports_ = std::move(*ports);
  if (note_input) {
    instance->note_input_ = *note_input;
  }
  NestedAutomationProxy proxy = nested_automation_proxy_build(instance->model_.parameters);
  instance->exposed_ = std::move(proxy.exposed);
  instance->mailbox_ = std::move(proxy.mailbox);
  instance->processor_reader_.emplace(instance->mailbox_->make_processor_reader());
  // The hosted bridge is started by its own part; until then only its absence is recorded.
  if (instance->model_.parameters.empty()) {
    instance->bridge_unavailable_reason_ = "nested plugin exposes no bridgeable parameters";
  } else if (!request.has_runtime_directory && !insert) {
    instance->bridge_unavailable_reason_ = "daemon runtime was not available at nested load";
  }
  const auto* state = static_cast<const clap_plugin_state_t*>(plugin_extension(clap, CLAP_EXT_STATE));
  instance->clap_state_usable_ = state != nullptr && state->save != nullptr && state->load != nullptr;
  if (!instance->value_read_ids_.empty()) {
    auto values = clap_params_read_values(clap, instance->value_read_ids_);
    if (!values) {
      return fail(values.error().text());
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
  return instance;
}

NestedClapInstance::~NestedClapInstance() {
  // Later callbacks are only counted as ignored.
  shared_->active.store(0, std::memory_order_release);
  // The plugin goes with its last holder (a processor still alive keeps it), then the entry is
  // deinitialised and its library unloaded; the queue ends close with the record.
  plugin_.reset();
}

std::optional<std::string> NestedClapInstance::nested_clap_diagnostics_text() const {
  std::optional<std::string> text = clap_param_compatibility_notice(model_);
  if (bridge_unavailable_reason_) {
    text = text ? *text + " Bridge: " + *bridge_unavailable_reason_ : "Bridge: " + *bridge_unavailable_reason_;
  }
  if (const std::uint64_t overruns = block_overruns(); overruns > 0) {
    const std::string line = "Processing: " + std::to_string(overruns) + " nested CLAP block(s) took longer than their real time.";
    text = text ? *text + " " + line : line;
  }
  return text;
}

}  // namespace brindlex::plugin_host::nested_clap
