/*
 * Loads a CLAP plugin out of its bundle, builds one hosted instance around it, and takes that
 * instance down again. A load runs from the request through the binary, the library and its entry
 * to a descriptor and a plugin; parameters, ports and queues are read from that plugin before the
 * instance object exists, and the bridge, baselines, presets and mirror session follow once it
 * does. A step that fails returns an error, and what was made up to then is released by its
 * owners. The shared host record is the state that the plugin's callbacks and the instance both
 * work on, so it is created before the plugin. Teardown has its own fixed order in the destructor.
 */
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
#include "instance_steps.hpp"
#include "parameter_events.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;
using instance_steps::fail;

bool is_stereo_main(const NestedAudioPort& port) { return !port.not_main && port.channel_count == 2; }

// An insert needs exactly one main input and one main output, both stereo.
bool has_stereo_main_pair(const std::vector<NestedAudioPort>& ports) {
  // Ports that are not main are passed over, so a mono side input does no harm: main input 2, main
  // output 2 and a side input 1 give counts 1 and 1 with stereo still true. One mono main port
  // clears stereo for good, and an empty list fails because both counts stay 0.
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

}  // namespace

// Used both for the first load and for a metadata refresh, so the two read the plugin in the same
// way. The flush pointer stays null for a plugin without parameters, and code that uses it has to
// test for that. A plugin that lists parameters but yields no usable params extension is an error
// here.
base::Result<instance_steps::BuiltParameters, NestedClapError> instance_steps::build_parameters(const clap_plugin_t& clap) {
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

// Members are initialised in the order the class declares them, not in the order written here.
// shared_ therefore has to be declared ahead of callbacks_, timers_, fds_, gui_requests_ and
// voice_, which are all built from it. The instance keeps both ends of the refresh queue, but of
// the voice queue it wraps the producer in voice_ and holds the consumer apart.
NestedClapInstance::NestedClapInstance(Construction /*unused*/, std::shared_ptr<NestedPlugin> plugin, std::shared_ptr<NestedHostShared> shared,
                                       audio_engine::RealtimeQueueEnds<ValueRefresh> refresh,
                                       voice::VoiceNoteQueue::Ends voice)
    : plugin_(std::move(plugin)),
      shared_(std::move(shared)),
      callbacks_(shared_),
      timers_(shared_),
      fds_(shared_),
      gui_requests_(shared_),
      voice_(std::move(voice.producer), shared_->clock),
      refresh_producer_(std::move(refresh.producer)),
      refresh_consumer_(std::move(refresh.consumer)),
      voice_consumer_(std::move(voice.consumer)) {}

base::Result<std::unique_ptr<NestedClapInstance>, NestedClapError> NestedClapInstance::nested_clap_instance_create(
    const NestedClapLoadRequest& request, bool insert, const NestedBridgeStart* bridge) {
  // The key is measured in bytes, not characters, and is refused before any file is touched.
  if (request.instance_key.empty() || request.instance_key.size() > kMaximumInstanceKeyBytes) {
    return fail(Kind::invalid_argument, "nested CLAP instance key must contain 1..=512 bytes");
  }
  auto binary = clap_bundle_resolve_binary(request.bundle_path);
  if (!binary) {
    return fail(Kind::load, binary.error().text());
  }
  // Two paths come out of the resolved binary: this one is what the system loader opens, while the
  // bundle path further down is what the plugin's entry is initialised with.
  std::string loadable = clap_loadable_path(binary->binary_path);
  // Stays null for an ordinary load. It is declared ahead of the library so that on a failed
  // return the library is released before the copy it was loaded from.
  std::shared_ptr<const platform::StagedModule> staged;
  if (native_mirror::mirror_desktop_active_flag() && native_mirror::native_owner_is_recorded()) {
    // A private editor's plugin runs from its own copy, a module apart from any other load of it.
    if (!request.has_runtime_directory) {
      return fail(Kind::load, "Private editor hosting requires a runtime directory");
    }
    // The paths are built from char8_t text so that the bytes are taken as UTF-8; built from plain
    // char they would be read in the platform's narrow encoding, which can differ.
    auto copy = private_editor_module_stage(std::filesystem::path(std::u8string(loadable.begin(), loadable.end())),
                                            std::filesystem::path(std::u8string(request.runtime_directory.begin(),
                                                                                request.runtime_directory.end())));
    if (!copy) {
      return fail(Kind::load, copy.error());
    }
    staged = std::move(*copy);
    // From here on the load goes on as usual, but with the path of the copy.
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
  // The entry structure lies inside the loaded library, so ownership of the library is passed
  // along with it and the two stay together.
  const auto& entry = *static_cast<const clap_plugin_entry_t*>(*symbol);
  std::string bundle_path = clap_loadable_path(binary->bundle_path);
  auto loaded = LoadedClapEntry::initialise(entry, bundle_path, std::make_shared<platform::SharedLibrary>(std::move(*library)));
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  auto instance = create_with_entry(std::move(*loaded), request, insert, std::move(bundle_path), bridge);
  // The copy is handed over on success and from then on lives as long as the instance. When
  // creation failed, the local pointer lets go of it on return.
  if (instance) {
    (*instance)->staged_module_ = std::move(staged);
  }
  return instance;
}

// The copy goes into a subdirectory of the runtime directory, and the size limit is passed along
// to the staging call. The result is shared ownership of the staged module, and its path() is what
// the caller loads.
base::Result<std::shared_ptr<const platform::StagedModule>, std::string> private_editor_module_stage(
    const std::filesystem::path& library, const std::filesystem::path& runtime_directory) {
  auto staged = platform::stage_module_copy(library, runtime_directory / "private-editor-modules", kMaximumPrivateModuleBytes);
  if (!staged) {
    return std::unexpected("Could not stage private editor module: " + staged.error().text());
  }
  return std::move(*staged);
}

// Does everything that follows once an entry is at hand. The key check is made again because a
// call may come here without passing through nested_clap_instance_create. The instance object is
// made late, after the checks that need nothing but the plugin, and the steps after that fill it
// in an order where each reads what the one before has stored.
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
  // Copied out of the descriptor, since it is needed after the entry has been moved away. The id
  // is kept byte for byte because it goes back to the factory; the name and version are for
  // display and have invalid UTF-8 replaced.
  std::string plugin_id(descriptor->id);
  const bool instrument = chosen->instrument;
  // A null or empty name falls back to the id, so the plugin has something to be shown as. An
  // empty version is treated as none.
  std::string plugin_name = descriptor->name != nullptr && descriptor->name[0] != '\0'
                                ? base::replace_invalid_utf8(descriptor->name)
                                : plugin_id;
  std::optional<std::string> plugin_version;
  if (descriptor->version != nullptr && descriptor->version[0] != '\0') {
    plugin_version = base::replace_invalid_utf8(descriptor->version);
  }

  // The record takes the id of the calling thread, so it matters which thread creates the
  // instance. It exists before the plugin because the plugin is created with it and may call the
  // host from then on.
  auto shared = std::make_shared<NestedHostShared>(std::this_thread::get_id(), request.clock);
  auto plugin = NestedPlugin::create(std::move(entry), *factory, plugin_id, shared);
  if (!plugin) {
    return std::unexpected(plugin.error());
  }
  // Moving the pointer into the instance below changes the owner and leaves the plugin where it
  // is, so this reference is used right through to the end of the method.
  const clap_plugin_t& clap = (*plugin)->plugin();

  // A missing identity document is passed as nullopt, which keeps it distinct from a document that
  // is present but empty.
  auto binding = hosted_bridge::HostedBridgeBinding::resolve(
      request.identity_document ? std::optional<std::string_view>(*request.identity_document) : std::nullopt,
      hosted_bridge::AdapterKind::clap, plugin_id, request.instance_key);
  if (!binding) {
    return fail(Kind::invalid_argument, binding.error().text());
  }

  auto built = instance_steps::build_parameters(clap);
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
  // The port rule is for inserts; an instrument load accepts whatever layout was read. The check
  // comes before the instance is made, so a refusal has no bridge or session to undo.
  if (insert && !has_stereo_main_pair(*ports)) {
    return fail(Kind::load, "The insert needs a stereo main input and stereo main output.");
  }
  // A failure here does not stop the load: adopt_model leaves the note input empty in that case.
  auto note_input = nested_note_input_choose(clap);

  auto voice = plugin_host::voice::voice_note_queue_new();
  if (!voice) {
    return fail(Kind::capacity, voice.error().text());
  }
  auto instance = std::make_unique<NestedClapInstance>(Construction{}, std::move(*plugin), std::move(shared),
                                                       std::move(*refresh), std::move(*voice));
  instance->binding_.emplace(std::move(*binding));
  // Has to come before the bridge steps, which read the parameters from the instance and not from
  // the local model, moved from at this point.
  instance->adopt_model(std::move(*model), params_for_flush, std::move(*ports), note_input);
  // The start data is kept, not just used once, because a later metadata refresh may start the
  // bridge when the plugin gains its first parameters.
  if (bridge != nullptr) {
    instance->bridge_start_ = *bridge;
    instance->instance_display_name_ = bridge->services.instance_display_name
                                           ? bridge->services.instance_display_name(plugin_name, request.instance_key)
                                           : plugin_name;
  }
  // No parameters means no bridge, whatever was asked for. With parameters and start data the
  // bridge is tried. Without start data a reason is noted just for a non-insert that also has no
  // runtime directory; the remaining cases stay silent.
  if (instance->model_.parameters.empty()) {
    instance->bridge_unavailable_reason_ = "nested plugin exposes no bridgeable parameters";
  } else if (bridge != nullptr) {
    // Set early, and copied instead of moved, because bridge_manifest reads the member and the
    // local name is still needed below.
    instance->plugin_name_ = plugin_name;
    auto manifest = instance->bridge_manifest(instance->binding_->document(), instance->model_.parameters);
    // A manifest that cannot be built fails the load, whereas a bridge that cannot be started is
    // merely noted by start_bridge.
    if (!manifest) {
      return std::unexpected(manifest.error());
    }
    instance->start_bridge(std::move(*manifest));
  } else if (!request.has_runtime_directory && !insert) {
    instance->bridge_unavailable_reason_ = "daemon runtime was not available at nested load";
  }
  const auto* state = static_cast<const clap_plugin_state_t*>(plugin_extension(clap, CLAP_EXT_STATE));
  // Both directions are required: a plugin that can save but not load counts as having no usable
  // state.
  instance->clap_state_usable_ = state != nullptr && state->save != nullptr && state->load != nullptr;
  // These values are what a later edit inspection compares against, so the sound as loaded counts
  // as unmodified.
  if (!instance->value_read_ids_.empty()) {
    auto values = clap_params_read_values(clap, instance->value_read_ids_);
    if (!values) {
      return fail(Kind::plugin, values.error().text());
    }
    instance->value_baseline_ = std::move(*values);
  }
  // The counters are taken after the values, so notifications the plugin raised while it was being
  // set up do not show as edits or as a new preset load.
  instance->baseline_state_changes_ = instance->shared_->state_changed_notifications.load();
  instance->last_seen_preset_loads_ = instance->shared_->preset_loaded_notifications.load();
  instance->bundle_path_ = std::move(bundle_path);
  instance->plugin_id_ = std::move(plugin_id);
  instance->plugin_name_ = std::move(plugin_name);
  instance->plugin_version_ = std::move(plugin_version);
  instance->instrument_ = instrument;
  // Presets and the mirror session both need the runtime directory. They come last because they
  // work on the instance itself and read the names and bundle data stored just above.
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

// value_read_ids_ and cache_ are filled in step, so index i means the same parameter in both;
// nested_clap_refresh_values depends on that pairing. The readers are taken from the mailbox after
// it has reached its member, and must be made anew whenever the mailbox is replaced.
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
  // The display name is set just for a load with bridge data, so a load without it is labelled
  // with the plugin's own name.
  const std::string& label = instance_display_name_.empty() ? plugin_name_ : instance_display_name_;
  const hosted_bridge::ResolvedHostedInstance& ids = identities();
  // Without a session the editor is only not mirrored: the instance loads all the same.
  if (native_mirror::mirror_desktop_active_flag()) {
    if (auto session = native_mirror::mirror_start_daw_mirror_session(runtime, label, ids.source_id.uuid(), ids.instance_id.uuid(),
                                                                      request.instance_key, {shared_->clock, {}})) {
      mirror_.attach_desktop(std::move(*session));
    }
  } else if (auto session = native_mirror::mirror_start_container_session(runtime, label, ids.source_id.uuid(),
                                                                           ids.instance_id.uuid(), request.instance_key,
                                                                           {shared_->clock, {}})) {
    mirror_.attach(std::make_unique<native_mirror::NestedMirrorSessionAdapter>(std::move(*session)));
  }
}

// Members not touched here, such as the staged module copy, are destroyed after this body and so
// after plugin_ has been given up. Moving the plugin's release into the ordinary member order
// would tie it to the layout of the class.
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

// Gives the instance id without dashes, so that ab-cd becomes abcd. It reads the binding, which is
// filled during creation.
std::string NestedClapInstance::nested_clap_instance_identity_text() const {
  std::string text = binding_->identities().instance_id.text();
  std::erase(text, '-');
  return text;
}

// Writes the document as it stands at the moment of the call.
base::Result<std::string, NestedClapError> NestedClapInstance::nested_clap_identity_document() const {
  auto written = hosted_bridge::hosted_bridge_identity_write(binding_->document());
  if (!written) {
    return fail(Kind::system, written.error().text());
  }
  return std::move(*written);
}

// Joins whatever notices exist with single spaces and returns nullopt when there are none. A
// compatibility notice N and a bridge reason R give "N Bridge: R"; the reason alone gives "Bridge:
// R".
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
