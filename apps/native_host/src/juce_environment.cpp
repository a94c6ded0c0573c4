/*
 * Hosts a VST3 or CLAP plugin through JUCE and offers it as a HostedInstrument. The environment
 * starts the GUI, creates the adapter for the state's format, wraps it and pumps JUCE's messages.
 * The wrapper forwards calls to the adapter and its roles; a role may be absent, and such a call
 * then falls back to a neutral answer. Audio has a path of its own: activate makes the room, then
 * process points a JUCE buffer at the slot's channels, or copies wide blocks, and adds MIDI and
 * transport. The two share the wide buffer without a lock.
 */
#include "juce_environment.hpp"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "brindlex/platform/x11_error_policy.hpp"
#include "brindlex/plugin_kinds/clap_adapter.hpp"
#include "brindlex/plugin_kinds/native_process_adapter.hpp"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/plugin_kinds/vst3_adapter.hpp"

namespace juce {
// JUCE's Linux message pump (juce_linux_Messaging.cpp); not in its public headers.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace brindlex::native_host {
namespace {

using plugin_kinds::NestedPluginAdapter;
using plugin_kinds::NestedPluginSavedState;

NestedPluginSavedState to_record(const native_process::NativeInstrumentState& state) {
  return plugin_kinds::savedStateOf(state);
}
native_process::NativeInstrumentState to_state(const NestedPluginSavedState& record) {
  return plugin_kinds::nativeInstrumentStateOf(record);
}

// The transport of the block being processed, as the plugin asks for it.
class WorkerPlayHead final : public juce::AudioPlayHead {
 public:
  // A fresh PositionInfo is filled for each block, so nothing of the previous one carries over;
  // what is not set here, such as the bar count, stays empty for the plugin.
  void take(const native_process::NativeAudioSlot& slot) {
    juce::AudioPlayHead::PositionInfo info;
    info.setIsPlaying(slot.playing != 0);
    info.setIsRecording(slot.recording != 0);
    info.setIsLooping(slot.looping != 0);
    info.setTimeInSamples(slot.time_samples);
    info.setTimeInSeconds(slot.time_seconds);
    info.setPpqPosition(slot.ppq_position);
    info.setBpm(slot.tempo);
    info.setTimeSignature(juce::AudioPlayHead::TimeSignature{slot.time_signature_numerator, slot.time_signature_denominator});
    info.setLoopPoints(juce::AudioPlayHead::LoopPoints{slot.loop_start, slot.loop_end});
    info_ = info;
  }
  juce::Optional<PositionInfo> getPosition() const override { return info_; }

 private:
  PositionInfo info_;
};

class AdapterInstrument final : public HostedInstrument {
 public:
  explicit AdapterInstrument(std::unique_ptr<NestedPluginAdapter> adapter) : adapter_(std::move(adapter)) {
    // Reserves room for MIDI events up front; clearing keeps the storage, so events that fit
    // within it are added in process without allocating.
    midi_.ensureSize(8192);
    // One buffer per narrow channel count, so that pointing one at the slot's channels allocates
    // nothing: JUCE keeps the channel table of fewer than kWideChannels channels inside the buffer.
    static float silence[1] = {0.0f};
    std::array<float*, native_process::kMaxChannels> pointers{};
    pointers.fill(silence);
    for (int channels = 1; channels < kWideChannels; ++channels) {
      // The buffer for n channels sits at index n - 1, so stereo uses index 1. Each channel points
      // at the same silent sample until process supplies real ones; the sample is static because
      // the buffers do not own it.
      buffers_[static_cast<std::size_t>(channels - 1)].setDataToReferTo(pointers.data(), channels, 1);
    }
  }

  // Changes wide_ and wide_frames_, which process uses without a lock, so no block may be in
  // progress. Inputs and outputs share one buffer, so the larger count decides: 2 in and 40 out
  // need the wide one.
  bool activate(double rate, int maximum_block, int inputs, int outputs, bool offline) override {
    auto* audio = adapter_->audio();
    if (audio == nullptr) return false;
    // A wider block's table would be allocated again at every block: it is a buffer of its own,
    // made here for the widest block, and the block's channels are copied through it.
    if (std::max(inputs, outputs) >= kWideChannels && maximum_block > 0) {
      wide_.setSize(static_cast<int>(native_process::kMaxChannels), maximum_block, false, true, false);
    } else {
      wide_.setSize(0, 0);
    }
    // Without a wide buffer this is 0, and process then refuses any wide block, since a block that
    // gets that far has at least one frame.
    wide_frames_ = wide_.getNumChannels() > 0 ? maximum_block : 0;
    return audio->activate(rate, maximum_block, inputs, outputs, offline);
  }
  void deactivate() override {
    if (auto* audio = adapter_->audio()) audio->deactivate();
  }
  std::string last_error() const override { return adapter_->lastError().toStdString(); }
  int latency_samples() const override {
    const auto* audio = const_cast<NestedPluginAdapter&>(*adapter_).audio();
    return audio != nullptr ? audio->latencySamples() : 0;
  }
  int tail_samples() const override {
    const auto* audio = const_cast<NestedPluginAdapter&>(*adapter_).audio();
    // The unsigned tail is capped before the cast: 0xFFFFFFFF becomes the largest int and not -1.
    return audio != nullptr ? static_cast<int>(std::min<std::uint32_t>(audio->tailSamples(), 0x7FFF'FFFF)) : 0;
  }

  // real-time
  bool process(const native_process::TakenBlock& block, int inputs, int outputs) override {
    auto* audio = adapter_->audio();
    // Input and output use the same channels in place, so the larger count is taken, cut to what
    // the slot holds: 2 in and 6 out give 6 channels with 8 in the slot, but 4 with 4.
    const int channels = std::min<int>(std::max(inputs, outputs), static_cast<int>(block.channel_count));
    if (audio == nullptr || channels < 1 || block.frames == 0) return false;
    const int frames = static_cast<int>(block.frames);
    const bool wide = channels >= kWideChannels;
    // A block longer than activation allowed would make setSize allocate on the audio thread, so
    // it is turned away before any sample is touched: with 512 at activation, 513 frames fail.
    if (wide && frames > wide_frames_) return false;
    juce::AudioBuffer<float>* chosen = &wide_;
    if (wide) {
      // Within the room made at activation: the table is laid out again in place.
      wide_.setSize(channels, frames, false, false, true);
      for (int channel = 0; channel < channels; ++channel) {
        wide_.copyFrom(channel, 0, block.channels[channel].data(), frames);
      }
    } else {
      std::array<float*, native_process::kMaxChannels> pointers{};
      for (int channel = 0; channel < channels; ++channel) pointers[static_cast<std::size_t>(channel)] = block.channels[channel].data();
      // Narrow blocks are not copied: the buffer refers straight to the slot's memory, so what the
      // plugin writes lands there directly.
      chosen = &buffers_[static_cast<std::size_t>(channels - 1)];
      chosen->setDataToReferTo(pointers.data(), channels, frames);
    }
    auto& buffer = *chosen;
    midi_.clear();
    for (const auto& event : block.midi) {
      // Only messages of one to three bytes that fall inside the block are kept; with 256 frames,
      // offset 255 is the last accepted and 256 is skipped. A bad event is dropped without failing
      // the block.
      if (event.size == 0 || event.size > 3 || event.sample_offset < 0 ||
          event.sample_offset >= static_cast<std::int32_t>(block.frames)) {
        continue;
      }
      midi_.addEvent(event.data, static_cast<int>(event.size), event.sample_offset);
    }
    play_head_.take(*block.record);
    const bool processed = audio->process(buffer, midi_, &play_head_);
    // The plugin worked on the copy, so the samples go back to the slot, even when the call
    // reported failure; on the narrow path they are there already.
    if (wide) {
      for (int channel = 0; channel < channels; ++channel) {
        std::memcpy(block.channels[channel].data(), wide_.getReadPointer(channel),
                    static_cast<std::size_t>(frames) * sizeof(float));
      }
    }
    audio->publishOutput(buffer, outputs);
    return processed;
  }
  void reset() override {
    if (auto* audio = adapter_->audio()) audio->reset();
  }
  // real-time
  bool flush_parameters() override {
    auto* audio = adapter_->audio();
    return audio == nullptr || audio->flushParameters();
  }
  bool has_parameters_waiting() const override {
    const auto* audio = const_cast<NestedPluginAdapter&>(*adapter_).audio();
    return audio != nullptr && audio->hasParametersWaiting();
  }

  native_process::NativeInstrumentState capture_saved_state() override {
    NestedPluginSavedState record;
    return to_state(adapter_->captureSavedState(record));
  }
  native_process::NativeInstrumentState saved_bindings() override {
    NestedPluginSavedState record;
    return to_state(adapter_->refreshSavedBindings(record));
  }
  std::vector<native_process::ParameterInfo> parameters() const override {
    std::vector<native_process::ParameterInfo> list;
    const auto* role = const_cast<NestedPluginAdapter&>(*adapter_).parameterRole();
    if (role == nullptr) return list;
    for (const auto& descriptor : role->parameters()) {
      list.push_back({descriptor.id, descriptor.defaultValue, descriptor.value, descriptor.stepCount,
                      descriptor.name.toStdString(), descriptor.label.toStdString()});
    }
    return list;
  }
  std::string parameter_text(std::uint32_t id, double normalized) const override {
    const auto* role = const_cast<NestedPluginAdapter&>(*adapter_).parameterRole();
    const int position = parameter_position(role, id);
    juce::String text;
    // The position test comes first because it also covers a missing role, for which
    // parameter_position gives -1; only after it may role be used. NaN is refused since clamp
    // would let it through, while 1.2 is read as 1.0.
    if (position < 0 || !std::isfinite(normalized) ||
        !role->parameterText(position, static_cast<float>(std::clamp(normalized, 0.0, 1.0)), text)) {
      return {};
    }
    return text.toStdString();
  }
  std::optional<double> parameter_value(std::uint32_t id, std::string_view text) const override {
    const auto* role = const_cast<NestedPluginAdapter&>(*adapter_).parameterRole();
    const int position = parameter_position(role, id);
    float normalized = 0.0f;
    if (position < 0 ||
        !role->parameterValueForText(position, juce::String::fromUTF8(text.data(), static_cast<int>(text.size())),
                                     normalized) ||
        !std::isfinite(normalized)) {
      return std::nullopt;
    }
    return std::clamp(static_cast<double>(normalized), 0.0, 1.0);
  }
  // The position of parameter `id` in the role's list, -1 when it has none.
  static int parameter_position(const plugin_kinds::NestedParameterRole* role, std::uint32_t id) {
    if (role == nullptr) return -1;
    const auto& descriptors = role->parameters();
    // Searches in list order, so the first match wins should two share an id. The position belongs
    // to the list as it is now, which is why callers look it up anew each time.
    const auto found = std::find_if(descriptors.begin(), descriptors.end(),
                                    [id](const plugin_kinds::NestedParameterDescriptor& descriptor) {
                                      return descriptor.id == id;
                                    });
    return found == descriptors.end() ? -1 : static_cast<int>(found - descriptors.begin());
  }
  std::string plugin_identity() const override { return adapter_->pluginIdentity().toStdString(); }
  std::string instance_identity() const override { return adapter_->instanceIdentity().toStdString(); }
  std::string diagnostics_text() const override { return adapter_->diagnosticsText().toStdString(); }
  bool needs_metadata_refresh() override {
    auto* role = adapter_->parameterRole();
    return role != nullptr && role->needsMetadataRefresh();
  }
  bool refresh_metadata() override {
    auto* role = adapter_->parameterRole();
    // With no parameter role there is nothing to refresh, so this reports success while
    // needs_metadata_refresh reports false; the preset calls pair up the same way.
    return role == nullptr || role->refreshMetadata();
  }
  bool has_pending_preset() override {
    auto* role = adapter_->presets();
    return role != nullptr && role->hasPendingPreset();
  }
  bool preset_needs_deactivation() override {
    auto* role = adapter_->presets();
    return role != nullptr && role->presetNeedsDeactivation();
  }
  bool apply_pending_preset() override {
    auto* role = adapter_->presets();
    return role == nullptr || role->applyPendingPreset();
  }
  void poll_host_requests() override {
    plugin_kinds::HostRequests requests;
    (void)adapter_->pollHostRequests(requests);
  }
  bool take_project_dirty() override {
    auto* role = adapter_->stateRole();
    return role != nullptr && role->takeProjectDirty();
  }
  void push_parameter_change(const HostedParameterEvent& event) override {
    // The event names its parameter by position in the list, not by the id that parameter_text and
    // parameter_value take.
    if (auto* role = adapter_->parameterRole()) {
      (void)role->pushParameterChange(static_cast<int>(event.position), event.value, event.kind);
    }
  }
  bool pop_parameter_event(HostedParameterEvent& event) override {
    auto* role = adapter_->parameterRole();
    return role != nullptr && role->popParameterEvent(event);
  }

  bool supports_private_editor() const override {
    const auto* role = const_cast<NestedPluginAdapter&>(*adapter_).editor();
    return role != nullptr && role->supportsPrivateEditor();
  }
  bool set_private_editor_mode(bool private_mode) override {
    auto* role = adapter_->editor();
    return role != nullptr && role->setPrivateEditorMode(private_mode);
  }
  bool create_editor() override {
    auto* role = adapter_->editor();
    plugin_kinds::EditorSize size;
    return role != nullptr && role->createEditor(nullptr, 1.0, size);
  }
  void set_editor_visible(bool visible) override {
    if (auto* role = adapter_->editor()) role->setEditorVisible(visible);
  }
  void set_editor_option(int focused) override {
    if (auto* role = adapter_->editor()) role->setEditorOption(focused);
  }
  bool send_editor_pointer(int phase, double x, double y, int button) override {
    auto* role = adapter_->editor();
    return role != nullptr && role->sendEditorPointer(phase, x, y, button);
  }
  bool send_editor_input(const std::string& event) override {
    auto* role = adapter_->editor();
    // The text is read up to its first null character, so anything after an embedded one is not
    // sent.
    return role != nullptr && role->sendEditorInput(juce::String::fromUTF8(event.c_str()));
  }
  std::size_t copy_editor_image(std::span<std::uint8_t> pixels, std::uint32_t& width, std::uint32_t& height) override {
    auto* role = adapter_->editor();
    // Without an editor role, width and height keep the caller's values, so the returned byte
    // count has to be looked at first.
    if (role == nullptr) return 0;
    int w = 0;
    int h = 0;
    const std::uint64_t bytes = role->copyEditorImage(pixels.data(), pixels.size(), w, h);
    width = static_cast<std::uint32_t>(std::max(w, 0));
    height = static_cast<std::uint32_t>(std::max(h, 0));
    // The count is capped at the span's size, so a caller that reads this many bytes stays inside
    // its own buffer.
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, pixels.size()));
  }
  std::uintptr_t editor_identity() const override {
    const auto* role = const_cast<NestedPluginAdapter&>(*adapter_).editor();
    return role != nullptr ? reinterpret_cast<std::uintptr_t>(role->mirrorHandle()) : 0;
  }

 private:
  std::unique_ptr<NestedPluginAdapter> adapter_;
  // JUCE's AudioBuffer holds the table of fewer channels than this inside itself.
  static constexpr int kWideChannels = 32;
  std::array<juce::AudioBuffer<float>, native_process::kMaxChannels> buffers_;
  juce::AudioBuffer<float> wide_;  // for kWideChannels or more, made at activation
  // The longest wide block allowed, in frames. It is kept apart from wide_ because process resizes
  // that buffer to the current block, so its own length no longer tells the room made at
  // activation.
  int wide_frames_ = 0;
  juce::MidiBuffer midi_;
  WorkerPlayHead play_head_;
};

}  // namespace

JuceHostEnvironment::JuceHostEnvironment() = default;
JuceHostEnvironment::~JuceHostEnvironment() = default;

void JuceHostEnvironment::start_gui() {
  gui_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
  // The calling thread becomes JUCE's message thread, so dispatch_events has to be called from the
  // same one.
  juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
  // JUCE leaves X errors to the program when it is not its own application: a refused request of a
  // hosted editor must not end the host.
  platform::x11_tolerate_protocol_errors();
}

void JuceHostEnvironment::stop_gui() { gui_.reset(); }

std::unique_ptr<HostedInstrument> JuceHostEnvironment::create(const native_process::NativeInstrumentState& state,
                                                              const std::string& outer, bool fork, std::string& error,
                                                              const StageReporter& stage) {
  const NestedPluginSavedState record = to_record(state);
  const juce::String outer_identity = juce::String::fromUTF8(outer.c_str());
  // Every format other than VST3 goes to the CLAP adapter. Only the VST3 one reports stages,
  // through a lambda that holds its own copy of stage and so does not depend on the caller's.
  plugin_kinds::ProcessorResult<std::unique_ptr<NestedPluginAdapter>> adapter =
      state.format == plugin_kinds::kNestedFormatVst3
          ? plugin_kinds::ProcessorResult<std::unique_ptr<NestedPluginAdapter>>(plugin_kinds::JuceVst3NestedAdapter::create(
                record, outer_identity, fork, [stage](const juce::String& name) { stage(name.toStdString()); }, false))
          : plugin_kinds::CoreClapNestedAdapter::create(record, outer_identity, fork, false);
  if (!adapter) {
    error = adapter.error().text();
    return nullptr;
  }
  return std::make_unique<AdapterInstrument>(std::move(*adapter));
}

void JuceHostEnvironment::dispatch_events(int limit) {
  // The limit keeps a steady stream of messages from holding the caller back from its other work.
  // Passing true makes the call return at once when nothing is waiting, which ends the pass early;
  // a limit of 0 handles none.
  for (int handled = 0; handled < limit; ++handled) {
    if (!juce::dispatchNextMessageOnSystemQueue(true)) break;
  }
}

}  // namespace brindlex::native_host
