// Activating a nested plugin into a processor, and deactivating it: the processor takes the instance's
// audio-side endpoints and gives them back.
#include "brindlex/plugin_host/nested_clap/processor.hpp"

#include <cmath>

#include "brindlex/platform/tick_clock.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "parameter_events.hpp"
#include "processor_failure.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;

}  // namespace

base::Result<void, NestedClapError> nested_validate_bounds(const NestedActivation& activation) {
  if (!std::isfinite(activation.sample_rate) || activation.sample_rate <= 0.0) {
    return fail(Kind::invalid_argument, "nested sample rate must be finite and positive");
  }
  if (activation.minimum_frames < 1 || activation.minimum_frames > activation.maximum_frames ||
      activation.maximum_frames > audio_engine::kMaximumBlockFrames) {
    return fail(Kind::invalid_argument, "nested frame bounds must fit 1..=8192");
  }
  if (activation.input_channels > 64 || activation.output_channels < 1 || activation.output_channels > 64) {
    return fail(Kind::invalid_argument, "nested channel counts must fit 0..=64 inputs and 1..=64 outputs");
  }
  return {};
}

NestedAudioProcessor::NestedAudioProcessor(Construction /*unused*/, std::shared_ptr<NestedPlugin> plugin,
                                           NestedAudioPortLayout layout, const NestedActivation& activation)
    : plugin_(std::move(plugin)),
      clap_(&plugin_->plugin()),
      ticks_per_frame_(platform::TickRate::measure().ticks_per_nanosecond() * 1e9 / activation.sample_rate),
      activation_(activation),
      layout_(std::move(layout)) {
  if (!layout_.clap_outputs().empty()) {
    first_output_channels_ = layout_.clap_outputs()[0].data32;
  }
  // The layout and the channel counts are fixed from activation on. When the plugin has one output
  // port as wide as the DAW's output, it writes straight into the DAW's (zeroed) channels: the same
  // samples as writing into its own buffer and copying them out.
  auto& input_ports = layout_.input_buffers();
  auto& output_ports = layout_.output_buffers();
  direct_output_ = output_ports.size() == 1 && output_ports[0].channel_count() == activation.output_channels;
  // Several input ports, or one main port as wide as the DAW's input: channel by channel, in port
  // order, through pointers kept here rather than a walk through the port buffers every block.
  if (input_ports.size() > 1 ||
      (input_ports.size() == 1 && layout_.main_input() && input_ports[0].channel_count() == activation.input_channels)) {
    for (audio_engine::PlanarAudioBuffer& port : input_ports) {
      for (std::uint64_t channel = 0; channel < port.channel_count(); ++channel) {
        flat_input_channels_.push_back(port.channel_data(channel));
      }
    }
  }
}

NestedAudioProcessor::~NestedAudioProcessor() { reclaim(); }

void NestedAudioProcessor::reclaim() noexcept {
  if (start_state_ == StartState::started) {
    AudioThreadScope mark;
    plugin_->stop_processing();
  }
  start_state_ = StartState::reclaimed;
}

base::Result<std::unique_ptr<NestedAudioProcessor>, NestedClapError> nested_clap_activate(
    NestedClapInstance& instance, const NestedActivation& activation) {
  if (auto bounds = nested_validate_bounds(activation); !bounds) {
    return std::unexpected(bounds.error());
  }
  if (instance.processing_active_) {
    return fail(Kind::wrong_state, "nested CLAP instance is already active");
  }
  if (!instance.processor_reader_) {
    return fail(Kind::wrong_state, "nested proxy audio endpoint is unavailable");
  }
  if (!instance.refresh_consumer_) {
    return fail(Kind::wrong_state, "nested parameter refresh endpoint is unavailable");
  }
  // The layout comes first: a plugin whose ports cannot be laid out is never activated.
  auto layout = nested_audio_port_layout(instance.audio_ports_, activation.maximum_frames);
  if (!layout) {
    return std::unexpected(NestedClapError{Kind::load, layout.error().text()});
  }
  // The bridge's plugin side is taken before the plugin is activated, and given back on a refusal.
  std::optional<hosted_bridge::HostedParameterAudioBridge> bridge;
  hosted_bridge::HostedBridgeRuntime* runtime = instance.binding_->runtime();
  if (runtime != nullptr) {
    auto taken = runtime->take_audio();
    if (!taken) {
      return std::unexpected(NestedClapError{Kind::bridge, taken.error().text()});
    }
    bridge.emplace(std::move(*taken));
  }
  auto give_back = [runtime, &bridge] {
    if (bridge) {
      (void)runtime->return_audio(std::move(*bridge));
    }
  };
  NestedPlugin& plugin = *instance.plugin_;
  const clap_plugin_t& clap = plugin.plugin();
  if (const auto* render = static_cast<const clap_plugin_render_t*>(plugin_extension(clap, CLAP_EXT_RENDER));
      render != nullptr && render->set != nullptr) {
    if (!render->set(&clap, activation.offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME)) {
      give_back();
      return fail(Kind::plugin, "nested CLAP plugin rejected the DAW render mode");
    }
  }
  if (auto activated = plugin.activate(activation.sample_rate, activation.minimum_frames, activation.maximum_frames);
      !activated) {
    give_back();
    return std::unexpected(NestedClapError{Kind::plugin, "could not activate nested CLAP instance: " + activated.error().text()});
  }
  auto processor = std::make_unique<NestedAudioProcessor>(NestedAudioProcessor::Construction{}, instance.plugin_,
                                                          std::move(*layout), activation);
  if (bridge) {
    processor->bridge_ = std::make_unique<hosted_bridge::HostedParameterAudioBridge>(std::move(*bridge));
    instance.bridge_hand_off_ = std::make_shared<hosted_bridge::HostedAudioHandOff>();
    processor->bridge_hand_off_ = instance.bridge_hand_off_;
  }
  processor->mailbox_ = instance.mailbox_;
  processor->reader_ = std::move(instance.processor_reader_);
  instance.processor_reader_.reset();
  instance.metadata_changed_ = false;
  processor->refresh_consumer_ = std::move(instance.refresh_consumer_);
  instance.refresh_consumer_.reset();
  processor->shared_ = instance.shared_;
  processor->parameter_changes_ = instance.parameter_changes_;
  processor->overruns_ = instance.overruns_;
  if (instance.presets().running()) {
    processor->capture_ = instance.presets().capture();
    processor->noted_parameter_changes_ = instance.parameter_changes_->load(std::memory_order_relaxed);
    processor->noted_state_changes_ = instance.shared_->state_changed_notifications.load(std::memory_order_relaxed);
    processor->noted_preset_loads_ = instance.shared_->preset_loaded_notifications.load(std::memory_order_relaxed);
  }
  processor->lookup_index_ = instance.model_.lookup_index;
  processor->params_ = instance.params_for_flush_;
  processor->note_input_ = instance.note_input_;
  processor->voice_consumer_ = std::move(instance.voice_consumer_);
  instance.voice_consumer_.reset();
  instance.processing_active_ = true;
  return processor;
}

base::Result<void, NestedClapError> nested_clap_deactivate(NestedClapInstance& instance,
                                                           std::unique_ptr<NestedAudioProcessor> processor) {
  if (processor == nullptr) {
    return fail(Kind::wrong_state, "nested CLAP processor was already reclaimed");
  }
  if (!instance.processing_active_) {
    return fail(Kind::wrong_state, "nested CLAP instance is not active");
  }
  if (processor->start_state_ == NestedAudioProcessor::StartState::reclaimed) {
    return fail(Kind::wrong_state, "nested CLAP processor was already reclaimed");
  }
  processor->reclaim();
  if (!processor->reader_) {
    return fail(Kind::wrong_state, "nested proxy audio endpoint was already reclaimed");
  }
  if (!processor->refresh_consumer_) {
    return fail(Kind::wrong_state, "nested parameter refresh endpoint was already reclaimed");
  }
  instance.processor_reader_ = std::move(processor->reader_);
  instance.refresh_consumer_ = std::move(processor->refresh_consumer_);
  // The keys this processor held go with it: the next one starts with none held.
  instance.voice_consumer_ = std::move(processor->voice_consumer_);
  // A bridge restarted while active gave its plugin side to the hand-off; one the audio thread did
  // not take yet replaces the processor's stale one.
  std::unique_ptr<hosted_bridge::HostedParameterAudioBridge> side = std::move(processor->bridge_);
  if (instance.bridge_hand_off_) side = instance.bridge_hand_off_->settle(std::move(side));
  instance.bridge_hand_off_.reset();
  std::optional<hosted_bridge::HostedParameterAudioBridge> bridge;
  if (side) {
    bridge.emplace(std::move(*side));
  }
  processor.reset();
  instance.plugin_->deactivate();
  instance.processing_active_ = false;
  if (bridge) {
    hosted_bridge::HostedBridgeRuntime* runtime = instance.binding_->runtime();
    if (runtime == nullptr) {
      return fail(Kind::wrong_state, "nested bridge connection disappeared while active");
    }
    if (auto returned = runtime->return_audio(std::move(*bridge)); !returned) {
      return std::unexpected(NestedClapError{Kind::bridge, returned.error().text()});
    }
  }
  return {};
}

}  // namespace brindlex::plugin_host::nested_clap
