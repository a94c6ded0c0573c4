#include "plugin_wrapper.hpp"

#include "descriptor.hpp"

#include "brindlex/base/text.hpp"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace brindlex::clap_juce {
namespace {

// A misbehaving host is reported through its log; refusing the call instead would break hosts
// that are merely sloppy, so the choice is made once here.
constexpr bool kRefuseWrongThread = false;
constexpr uint32_t kMessageTimerMs = 10;
constexpr int kRefreshPollMs = 20;
constexpr uint64_t kStateLimit = uint64_t{256} * 1024 * 1024;

void copy_text(char* destination, size_t capacity, const juce::String& text) {
  if (capacity == 0) return;
  // Cut on a character boundary so that the host never sees half a UTF-8 sequence.
  const std::string_view cut = brindlex::base::truncate_utf8(text.toRawUTF8(), capacity - 1);
  std::memcpy(destination, cut.data(), cut.size());
  destination[cut.size()] = '\0';
}

// The CLAP transport as JUCE's play head, valid for one block.
class TransportPlayHead final : public juce::AudioPlayHead {
 public:
  void set(const clap_event_transport_t* transport) noexcept { transport_ = transport; }
  juce::Optional<PositionInfo> getPosition() const override {
    if (transport_ == nullptr) return {};
    const auto& t = *transport_;
    PositionInfo info;
    if ((t.flags & CLAP_TRANSPORT_HAS_TEMPO) != 0) info.setBpm(t.tempo);
    if ((t.flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE) != 0) {
      info.setTimeSignature(TimeSignature{t.tsig_num, t.tsig_denom});
    }
    if ((t.flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE) != 0) {
      const auto beats = [](clap_beattime value) { return static_cast<double>(value) / CLAP_BEATTIME_FACTOR; };
      info.setPpqPosition(beats(t.song_pos_beats));
      info.setPpqPositionOfLastBarStart(beats(t.bar_start));
      info.setBarCount(t.bar_number);
      info.setLoopPoints(LoopPoints{beats(t.loop_start_beats), beats(t.loop_end_beats)});
    }
    if ((t.flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) != 0) {
      info.setTimeInSeconds(static_cast<double>(t.song_pos_seconds) / CLAP_SECTIME_FACTOR);
    }
    info.setIsPlaying((t.flags & CLAP_TRANSPORT_IS_PLAYING) != 0);
    info.setIsRecording((t.flags & CLAP_TRANSPORT_IS_RECORDING) != 0);
    info.setIsLooping((t.flags & CLAP_TRANSPORT_IS_LOOP_ACTIVE) != 0);
    return info;
  }

 private:
  const clap_event_transport_t* transport_ = nullptr;
};

thread_local TransportPlayHead t_play_head;

// The parameter whose value this thread is taking from the host: JUCE tells every listener of a
// change, the wrapper's own too, and the host must not get its own change back as the plugin's.
struct HostChange {
  const void* wrapper = nullptr;
  int index = -1;
};
thread_local HostChange t_host_change;

class HostChangeScope {
 public:
  HostChangeScope(const void* wrapper, int index) noexcept : previous_(t_host_change) { t_host_change = {wrapper, index}; }
  ~HostChangeScope() { t_host_change = previous_; }
  HostChangeScope(const HostChangeScope&) = delete;
  HostChangeScope& operator=(const HostChangeScope&) = delete;

 private:
  HostChange previous_;
};

// The wrapper whose process this thread is in: its plugin-side changes take the lock-free queue.
thread_local const void* t_processing_wrapper = nullptr;

class ProcessScope {
 public:
  explicit ProcessScope(const void* wrapper) noexcept : previous_(t_processing_wrapper) { t_processing_wrapper = wrapper; }
  ~ProcessScope() { t_processing_wrapper = previous_; }
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  const void* previous_;
};

template <typename Function>
auto guarded(Function&& function, decltype(function()) fallback) noexcept -> decltype(function()) {
  try {
    return function();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// =============================================================================================
// trampolines
// =============================================================================================

const clap_plugin_params_t PluginWrapper::kParams{
    [](const clap_plugin_t* p) noexcept { return static_cast<uint32_t>(of(p).id_by_index_.size()); },
    [](const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) noexcept {
      return info != nullptr && guarded([&] { return of(p).param_info(index, *info); }, false);
    },
    [](const clap_plugin_t* p, clap_id id, double* value) noexcept {
      if (value == nullptr) return false;
      const auto* parameter = of(p).parameter_for(id);
      if (parameter == nullptr) return false;
      *value = parameter->getValue();
      return true;
    },
    [](const clap_plugin_t* p, clap_id id, double value, char* text, uint32_t capacity) noexcept {
      return text != nullptr && capacity > 0 && guarded([&] { return of(p).param_text(id, value, text, capacity); }, false);
    },
    [](const clap_plugin_t* p, clap_id id, const char* text, double* value) noexcept {
      return text != nullptr && value != nullptr &&
             guarded([&] { return of(p).param_value_for_text(id, text, *value); }, false);
    },
    [](const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) noexcept {
      guarded([&] { of(p).params_flush(in, out); return 0; }, 0);
    },
};

const clap_plugin_state_t PluginWrapper::kState{
    [](const clap_plugin_t* p, const clap_ostream_t* stream) noexcept {
      return stream != nullptr && guarded([&] { return of(p).save_state(*stream); }, false);
    },
    [](const clap_plugin_t* p, const clap_istream_t* stream) noexcept {
      return stream != nullptr && guarded([&] { return of(p).load_state(*stream); }, false);
    },
};

const clap_plugin_audio_ports_t PluginWrapper::kAudioPorts{
    [](const clap_plugin_t* p, bool is_input) noexcept {
      return static_cast<uint32_t>((is_input ? of(p).input_channels_ : of(p).output_channels_).size());
    },
    [](const clap_plugin_t* p, uint32_t index, bool is_input, clap_audio_port_info_t* info) noexcept {
      return info != nullptr && guarded([&] { return of(p).audio_port(index, is_input, *info); }, false);
    },
};

const clap_plugin_note_ports_t PluginWrapper::kNotePorts{
    [](const clap_plugin_t* p, bool is_input) noexcept -> uint32_t {
      const auto& processor = *of(p).processor_;
      return (is_input ? processor.acceptsMidi() : processor.producesMidi()) ? 1u : 0u;
    },
    [](const clap_plugin_t* p, uint32_t index, bool is_input, clap_note_port_info_t* info) noexcept {
      return info != nullptr && of(p).note_port(index, is_input, *info);
    },
};

const clap_plugin_latency_t PluginWrapper::kLatency{[](const clap_plugin_t* p) noexcept {
  return static_cast<uint32_t>(std::max(0, of(p).processor_->getLatencySamples()));
}};

const clap_plugin_tail_t PluginWrapper::kTail{[](const clap_plugin_t* p) noexcept -> uint32_t {
  const auto& self = of(p);
  const double seconds = self.processor_->getTailLengthSeconds();
  if (!(seconds > 0) || self.sample_rate_ <= 0) return 0;
  const double frames = std::ceil(seconds * self.sample_rate_);
  return frames >= double(std::numeric_limits<int32_t>::max()) ? uint32_t(std::numeric_limits<int32_t>::max())
                                                              : static_cast<uint32_t>(frames);
}};

const clap_plugin_render_t PluginWrapper::kRender{
    [](const clap_plugin_t* p) noexcept {
      return of(p).properties_ != nullptr && of(p).properties_->hasHardRealtimeRequirement();
    },
    [](const clap_plugin_t* p, clap_plugin_render_mode mode) noexcept {
      if (mode != CLAP_RENDER_REALTIME && mode != CLAP_RENDER_OFFLINE) return false;
      auto& self = of(p);
      return guarded([&] {
        self.loop_->run_on_message_thread([&] { self.processor_->setNonRealtime(mode == CLAP_RENDER_OFFLINE); });
        return true;
      }, false);
    },
};

const clap_plugin_gui_t PluginWrapper::kGui{
    [](const clap_plugin_t*, const char* api, bool floating) noexcept {
      return api != nullptr && !floating && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
    },
    [](const clap_plugin_t*, const char** api, bool* floating) noexcept {
      if (api == nullptr || floating == nullptr) return false;
      *api = CLAP_WINDOW_API_X11;
      *floating = false;
      return true;
    },
    [](const clap_plugin_t* p, const char* api, bool floating) noexcept {
      if (api == nullptr || floating || std::strcmp(api, CLAP_WINDOW_API_X11) != 0) return false;
      return guarded([&] { return of(p).gui_create(); }, false);
    },
    [](const clap_plugin_t* p) noexcept { guarded([&] { of(p).gui_destroy(); return 0; }, 0); },
    [](const clap_plugin_t* p, double scale) noexcept { return guarded([&] { return of(p).gui_set_scale(scale); }, false); },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) noexcept {
      return width != nullptr && height != nullptr && guarded([&] { return of(p).gui_size(*width, *height); }, false);
    },
    [](const clap_plugin_t* p) noexcept { return guarded([&] { return of(p).gui_can_resize(); }, false); },
    [](const clap_plugin_t* p, clap_gui_resize_hints_t* hints) noexcept {
      if (hints == nullptr) return false;
      const bool resizable = guarded([&] { return of(p).gui_can_resize(); }, false);
      *hints = clap_gui_resize_hints_t{resizable, resizable, false, 0, 0};
      return true;
    },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) noexcept {
      return width != nullptr && height != nullptr &&
             guarded([&] { return of(p).gui_adjust_size(*width, *height); }, false);
    },
    [](const clap_plugin_t* p, uint32_t width, uint32_t height) noexcept {
      return guarded([&] { return of(p).gui_set_size(width, height); }, false);
    },
    [](const clap_plugin_t* p, const clap_window_t* window) noexcept {
      return window != nullptr && guarded([&] { return of(p).gui_set_parent(*window); }, false);
    },
    [](const clap_plugin_t*, const clap_window_t*) noexcept { return false; },
    [](const clap_plugin_t*, const char*) noexcept {},
    [](const clap_plugin_t* p) noexcept { return guarded([&] { return of(p).gui_set_visible(true); }, false); },
    [](const clap_plugin_t* p) noexcept { return guarded([&] { return of(p).gui_set_visible(false); }, false); },
};

const clap_plugin_timer_support_t PluginWrapper::kTimerSupport{[](const clap_plugin_t* p, clap_id id) noexcept {
  guarded([&] { of(p).on_timer(id); return 0; }, 0);
}};

const clap_plugin_posix_fd_support_t PluginWrapper::kFdSupport{
    [](const clap_plugin_t* p, int fd, clap_posix_fd_flags_t) noexcept { guarded([&] { of(p).on_fd(fd); return 0; }, 0); }};

// =============================================================================================
// life
// =============================================================================================

const clap_plugin_t* PluginWrapper::create(const clap_host_t* host) {
  try {
    auto* wrapper = new PluginWrapper(host);
    return &wrapper->plugin_;
  } catch (...) {
    return nullptr;
  }
}

PluginWrapper::PluginWrapper(const clap_host_t* host) : host_(host) {
  plugin_.desc = &plugin_descriptor();
  plugin_.plugin_data = this;
  plugin_.init = [](const clap_plugin_t* p) noexcept { return guarded([&] { return of(p).init(); }, false); };
  plugin_.destroy = [](const clap_plugin_t* p) noexcept {
    try {
      delete &of(p);
    } catch (...) {
    }
  };
  plugin_.activate = [](const clap_plugin_t* p, double rate, uint32_t min_frames, uint32_t max_frames) noexcept {
    return guarded([&] { return of(p).activate(rate, min_frames, max_frames); }, false);
  };
  plugin_.deactivate = [](const clap_plugin_t* p) noexcept { guarded([&] { of(p).deactivate(); return 0; }, 0); };
  plugin_.start_processing = [](const clap_plugin_t* p) noexcept { return of(p).start_processing(); };
  plugin_.stop_processing = [](const clap_plugin_t* p) noexcept { of(p).stop_processing(); };
  plugin_.reset = [](const clap_plugin_t* p) noexcept { guarded([&] { of(p).reset(); return 0; }, 0); };
  plugin_.process = [](const clap_plugin_t* p, const clap_process_t* process) noexcept -> clap_process_status {
    if (process == nullptr) return CLAP_PROCESS_ERROR;
    return guarded([&] { return of(p).process(*process); }, CLAP_PROCESS_ERROR);
  };
  plugin_.get_extension = [](const clap_plugin_t* p, const char* id) noexcept {
    return id == nullptr ? nullptr : of(p).extension(id);
  };
  plugin_.on_main_thread = [](const clap_plugin_t* p) noexcept {
    guarded([&] { of(p).on_main_thread_callback(); return 0; }, 0);
  };
}

PluginWrapper::~PluginWrapper() {
  destroying_ = true;
  if (processor_ != nullptr) {
    if (active_) deactivate();
    loop_->run_on_message_thread([&] {
      stopTimer();
      gui_destroy();
      processor_->removeListener(this);
      juce::LinuxEventLoopInternal::deregisterLinuxEventLoopListener(*this);
      processor_.reset();
    });
  }
  if (host_timers_ != nullptr && timer_id_ != CLAP_INVALID_ID) host_timers_->unregister_timer(host_, timer_id_);
  if (host_fds_ != nullptr) {
    for (const int fd : registered_fds_) host_fds_->unregister_fd(host_, fd);
  }
}

// Without the host's thread check, init's thread is the main thread and any other the audio thread.
bool PluginWrapper::on_main_thread() const {
  if (host_thread_check_ == nullptr) return std::this_thread::get_id() == main_thread_;
  return host_thread_check_->is_main_thread(host_);
}
bool PluginWrapper::on_audio_thread() const {
  if (host_thread_check_ == nullptr) return std::this_thread::get_id() != main_thread_;
  return host_thread_check_->is_audio_thread(host_);
}
void PluginWrapper::log(clap_log_severity severity, const char* message) const {
  if (host_log_ != nullptr) host_log_->log(host_, severity, message);
}
void PluginWrapper::report_host(const char* what) const {
  log(CLAP_LOG_HOST_MISBEHAVING, what);
}

bool PluginWrapper::init() {
  main_thread_ = std::this_thread::get_id();
  const auto host_extension = [this](const char* id) { return host_->get_extension(host_, id); };
  host_params_ = static_cast<const clap_host_params_t*>(host_extension(CLAP_EXT_PARAMS));
  host_latency_ = static_cast<const clap_host_latency_t*>(host_extension(CLAP_EXT_LATENCY));
  host_tail_ = static_cast<const clap_host_tail_t*>(host_extension(CLAP_EXT_TAIL));
  host_state_ = static_cast<const clap_host_state_t*>(host_extension(CLAP_EXT_STATE));
  host_gui_ = static_cast<const clap_host_gui_t*>(host_extension(CLAP_EXT_GUI));
  host_log_ = static_cast<const clap_host_log_t*>(host_extension(CLAP_EXT_LOG));
  host_thread_check_ = static_cast<const clap_host_thread_check_t*>(host_extension(CLAP_EXT_THREAD_CHECK));
  host_timers_ = static_cast<const clap_host_timer_support_t*>(host_extension(CLAP_EXT_TIMER_SUPPORT));
  host_fds_ = static_cast<const clap_host_posix_fd_support_t*>(host_extension(CLAP_EXT_POSIX_FD_SUPPORT));
  if (!on_main_thread()) {
    report_host("init called outside the main thread");
    if (kRefuseWrongThread) return false;
  }

  loop_ = MessageLoop::acquire(host_timers_ != nullptr || host_fds_ != nullptr);
  if (loop_->mode() == MessageLoop::Mode::kHostDriven) {
    if (host_timers_ != nullptr && !host_timers_->register_timer(host_, kMessageTimerMs, &timer_id_)) {
      timer_id_ = CLAP_INVALID_ID;
    }
  }
  bool created = false;
  loop_->run_on_message_thread([&] {
    processor_.reset(createPluginFilter());
    if (processor_ == nullptr) return;
    properties_ = dynamic_cast<ClapProperties*>(processor_.get());
    if (properties_ != nullptr) {
      properties_->host = host_;
      properties_->runningAsClap.store(true, std::memory_order_release);
    }
    choose_bus_layout();
    rebuild_parameter_map();
    processor_->addListener(this);
    if (loop_->mode() == MessageLoop::Mode::kHostDriven) {
      juce::LinuxEventLoopInternal::registerLinuxEventLoopListener(*this);
    }
    if (timer_id_ == CLAP_INVALID_ID) startTimer(kRefreshPollMs);
    created = true;
  });
  if (created) sync_descriptors();
  return created;
}

void PluginWrapper::choose_bus_layout() {
  input_channels_.clear();
  output_channels_.clear();
  for (int bus = 0; bus < processor_->getBusCount(true); ++bus) {
    if (auto* b = processor_->getBus(true, bus); b != nullptr && b->isEnabled()) {
      input_channels_.push_back(static_cast<uint32_t>(b->getNumberOfChannels()));
    }
  }
  for (int bus = 0; bus < processor_->getBusCount(false); ++bus) {
    if (auto* b = processor_->getBus(false, bus); b != nullptr && b->isEnabled()) {
      output_channels_.push_back(static_cast<uint32_t>(b->getNumberOfChannels()));
    }
  }
}

bool PluginWrapper::activate(double sample_rate, uint32_t min_frames, uint32_t max_frames) {
  if (!on_main_thread()) report_host("activate called outside the main thread");
  if (active_ || !(sample_rate > 0) || max_frames == 0 || min_frames > max_frames) return false;
  const int block = static_cast<int>(std::min<uint32_t>(max_frames, 1u << 20));
  loop_->run_on_message_thread([&] {
    processor_->setRateAndBufferSizeDetails(sample_rate, block);
    const int channels = std::max(processor_->getTotalNumInputChannels(), processor_->getTotalNumOutputChannels());
    buffer_.setSize(std::max(1, channels), block, false, true, false);
    midi_.ensureSize(16384);
    sample_rate_ = sample_rate;
    max_frames_ = static_cast<uint32_t>(block);
    if (properties_ != nullptr) properties_->clapActivated.store(true, std::memory_order_release);
    processor_->prepareToPlay(sample_rate, block);
  });
  active_ = true;
  const int latency = std::max(0, processor_->getLatencySamples());
  if (latency != reported_latency_ && host_latency_ != nullptr) host_latency_->changed(host_);
  reported_latency_ = latency;
  return true;
}

void PluginWrapper::deactivate() {
  if (!active_) return;
  if (!on_main_thread()) report_host("deactivate called outside the main thread");
  loop_->run_on_message_thread([&] {
    if (properties_ != nullptr) properties_->clapActivated.store(false, std::memory_order_release);
    processor_->releaseResources();
  });
  active_ = false;
  restart_requested_ = false;
  if (!destroying_) run_parameter_refresh();
}

bool PluginWrapper::start_processing() {
  if (!on_audio_thread()) report_host("start_processing called outside the audio thread");
  if (!active_) return false;
  processing_.store(true);
  if (properties_ != nullptr) properties_->clapProcessing.store(true, std::memory_order_release);
  return true;
}

void PluginWrapper::stop_processing() {
  if (!on_audio_thread()) report_host("stop_processing called outside the audio thread");
  processing_.store(false);
  if (properties_ != nullptr) properties_->clapProcessing.store(false, std::memory_order_release);
}

void PluginWrapper::reset() { processor_->reset(); }

const void* PluginWrapper::extension(const char* id) const {
  const std::string_view name(id);
  if (name == CLAP_EXT_PARAMS) return &kParams;
  if (name == CLAP_EXT_STATE) return &kState;
  if (name == CLAP_EXT_AUDIO_PORTS) return &kAudioPorts;
  if (name == CLAP_EXT_NOTE_PORTS) return &kNotePorts;
  if (name == CLAP_EXT_LATENCY) return &kLatency;
  if (name == CLAP_EXT_TAIL) return &kTail;
  if (name == CLAP_EXT_RENDER) return &kRender;
  if (name == CLAP_EXT_GUI && processor_ != nullptr && processor_->hasEditor()) return &kGui;
  if (name == CLAP_EXT_TIMER_SUPPORT) return &kTimerSupport;
  if (name == CLAP_EXT_POSIX_FD_SUPPORT) return &kFdSupport;
  return nullptr;
}

void PluginWrapper::on_main_thread_callback() {
  if (destroying_) return;
  if (parameter_info_changed_.exchange(false)) handle_parameter_info_changed();
  // The host takes a new latency only while the plugin activates: an active plugin asks for a
  // restart, an inactive one tells it during its next activate.
  if (latency_changed_.exchange(false) && active_) {
    if (!restart_requested_) host_->request_restart(host_);
    restart_requested_ = true;
  }
  if (state_dirty_.exchange(false) && host_state_ != nullptr) host_state_->mark_dirty(host_);
  poll_parameter_refresh();
}

// =============================================================================================
// process
// =============================================================================================

// real-time
clap_process_status PluginWrapper::process(const clap_process_t& process) {
  const uint32_t frames = process.frames_count;
  if (!active_ || frames > max_frames_) return CLAP_PROCESS_ERROR;
  const ProcessScope scope(this);
  midi_.clear();
  if (process.in_events != nullptr) {
    const uint32_t count = process.in_events->size(process.in_events);
    for (uint32_t index = 0; index < count; ++index) {
      if (const auto* event = process.in_events->get(process.in_events, index); event != nullptr) {
        apply_host_event(*event, &midi_);
      }
    }
  }
  if (frames == 0) {
    drain_outgoing(process.out_events, false);
    return CLAP_PROCESS_CONTINUE;
  }

  const int channels = buffer_.getNumChannels();
  for (int channel = 0; channel < channels; ++channel) buffer_.clear(channel, 0, static_cast<int>(frames));
  for (size_t bus = 0; bus < input_channels_.size() && bus < process.audio_inputs_count; ++bus) {
    const clap_audio_buffer_t& port = process.audio_inputs[bus];
    if (port.data32 == nullptr) continue;
    const uint32_t count = std::min(port.channel_count, input_channels_[bus]);
    for (uint32_t channel = 0; channel < count; ++channel) {
      const int target = processor_->getChannelIndexInProcessBlockBuffer(true, static_cast<int>(bus), static_cast<int>(channel));
      if (target < 0 || target >= channels || port.data32[channel] == nullptr) continue;
      juce::FloatVectorOperations::copy(buffer_.getWritePointer(target), port.data32[channel], static_cast<int>(frames));
    }
  }

  juce::AudioBuffer<float> block(buffer_.getArrayOfWritePointers(), channels, static_cast<int>(frames));
  t_play_head.set(process.transport);
  processor_->setPlayHead(&t_play_head);
  if (processor_->isSuspended()) {
    block.clear();
  } else {
    processor_->processBlock(block, midi_);
  }
  processor_->setPlayHead(nullptr);
  t_play_head.set(nullptr);

  for (size_t bus = 0; bus < output_channels_.size() && bus < process.audio_outputs_count; ++bus) {
    const clap_audio_buffer_t& port = process.audio_outputs[bus];
    if (port.data32 == nullptr) continue;
    for (uint32_t channel = 0; channel < port.channel_count; ++channel) {
      if (port.data32[channel] == nullptr) continue;
      const int source = channel < output_channels_[bus]
                             ? processor_->getChannelIndexInProcessBlockBuffer(false, static_cast<int>(bus), static_cast<int>(channel))
                             : -1;
      if (source >= 0 && source < channels) {
        juce::FloatVectorOperations::copy(port.data32[channel], block.getReadPointer(source), static_cast<int>(frames));
      } else {
        juce::FloatVectorOperations::clear(port.data32[channel], static_cast<int>(frames));
      }
    }
    process.audio_outputs[bus].constant_mask = 0;
  }

  if (process.out_events != nullptr && processor_->producesMidi()) {
    for (const auto metadata : midi_) {
      if (metadata.numBytes < 1 || metadata.numBytes > 3) continue;
      clap_event_midi_t event{};
      event.header = {sizeof(event), static_cast<uint32_t>(std::clamp(metadata.samplePosition, 0, int(frames) - 1)),
                      CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
      std::memcpy(event.data, metadata.data, static_cast<size_t>(metadata.numBytes));
      process.out_events->try_push(process.out_events, &event.header);
    }
  }
  drain_outgoing(process.out_events, false);
  return CLAP_PROCESS_CONTINUE;
}

void PluginWrapper::apply_host_event(const clap_event_header_t& event, juce::MidiBuffer* midi) {
  if (event.space_id != CLAP_CORE_EVENT_SPACE_ID) return;
  const int time = static_cast<int>(event.time);
  switch (event.type) {
    case CLAP_EVENT_PARAM_VALUE: {
      if (event.size < sizeof(clap_event_param_value_t)) return;
      const auto& change = reinterpret_cast<const clap_event_param_value_t&>(event);
      if (auto* parameter = parameter_for(change.param_id); parameter != nullptr) {
        const float value = static_cast<float>(std::clamp(change.value, 0.0, 1.0));
        // Set without notifying the host: the change came from it.
        const HostChangeScope scope(this, parameter->getParameterIndex());
        parameter->setValue(value);
        parameter->sendValueChangedMessageToListeners(value);
      }
      return;
    }
    case CLAP_EVENT_NOTE_ON:
    case CLAP_EVENT_NOTE_OFF: {
      if (midi == nullptr || event.size < sizeof(clap_event_note_t)) return;
      const auto& note = reinterpret_cast<const clap_event_note_t&>(event);
      if (note.key < 0 || note.key > 127) return;
      const int channel = note.channel >= 0 && note.channel < 16 ? note.channel + 1 : 1;
      const auto velocity = static_cast<juce::uint8>(std::clamp(std::lround(note.velocity * 127.0), 0L, 127L));
      midi->addEvent(event.type == CLAP_EVENT_NOTE_ON ? juce::MidiMessage::noteOn(channel, note.key, velocity)
                                                      : juce::MidiMessage::noteOff(channel, note.key, velocity),
                     time);
      return;
    }
    case CLAP_EVENT_MIDI: {
      if (midi == nullptr || event.size < sizeof(clap_event_midi_t)) return;
      const auto& message = reinterpret_cast<const clap_event_midi_t&>(event);
      const int length = juce::MidiMessage::getMessageLengthFromFirstByte(message.data[0]);
      if (length >= 1 && length <= 3) midi->addEvent(message.data, length, time);
      return;
    }
    case CLAP_EVENT_MIDI_SYSEX: {
      if (midi == nullptr || event.size < sizeof(clap_event_midi_sysex_t)) return;
      const auto& sysex = reinterpret_cast<const clap_event_midi_sysex_t&>(event);
      if (sysex.buffer != nullptr && sysex.size > 0) midi->addEvent(sysex.buffer, static_cast<int>(sysex.size), time);
      return;
    }
    default:
      return;
  }
}

void PluginWrapper::push_outgoing(clap_id id, double value, uint16_t type) {
  if (t_processing_wrapper == this) {
    const size_t written = audio_outgoing_written_.load(std::memory_order_relaxed);
    if (written - audio_outgoing_read_.load(std::memory_order_acquire) == audio_outgoing_.size()) return;  // full: drop
    audio_outgoing_[written % audio_outgoing_.size()] = {id, type, value, outgoing_order_.fetch_add(1)};
    audio_outgoing_written_.store(written + 1, std::memory_order_release);
  } else {
    std::lock_guard lock(outgoing_mutex_);
    if (outgoing_count_ == outgoing_.size()) return;  // the host stopped taking events: drop
    outgoing_[(outgoing_head_ + outgoing_count_) % outgoing_.size()] = {id, type, value, outgoing_order_.fetch_add(1)};
    ++outgoing_count_;
  }
  if (!processing_.load() && host_params_ != nullptr) host_params_->request_flush(host_);
}

void PluginWrapper::drain_outgoing(const clap_output_events_t* out, bool may_wait) {
  if (out == nullptr) return;
  std::unique_lock lock(outgoing_mutex_, std::defer_lock);
  if (may_wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return;
  }
  // Only a lock holder reads the audio ring, so it has one reader at a time.
  size_t audio_read = audio_outgoing_read_.load(std::memory_order_relaxed);
  for (;;) {
    const bool audio_waiting = audio_read != audio_outgoing_written_.load(std::memory_order_acquire);
    const Outgoing* audio_item = audio_waiting ? &audio_outgoing_[audio_read % audio_outgoing_.size()] : nullptr;
    const Outgoing* locked_item = outgoing_count_ > 0 ? &outgoing_[outgoing_head_] : nullptr;
    const bool from_audio = audio_item != nullptr && (locked_item == nullptr || audio_item->order < locked_item->order);
    const Outgoing* item = from_audio ? audio_item : locked_item;
    if (item == nullptr) break;
    bool pushed = false;
    if (item->type == CLAP_EVENT_PARAM_VALUE) {
      clap_event_param_value_t event{};
      event.header = {sizeof(event), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
      event.param_id = item->id;
      event.note_id = -1;
      event.port_index = -1;
      event.channel = -1;
      event.key = -1;
      event.value = item->value;
      pushed = out->try_push(out, &event.header);
    } else {
      clap_event_param_gesture_t event{};
      event.header = {sizeof(event), 0, CLAP_CORE_EVENT_SPACE_ID, item->type, 0};
      event.param_id = item->id;
      pushed = out->try_push(out, &event.header);
    }
    if (!pushed) break;
    if (from_audio) {
      audio_outgoing_read_.store(++audio_read, std::memory_order_release);
    } else {
      outgoing_head_ = (outgoing_head_ + 1) % outgoing_.size();
      --outgoing_count_;
    }
  }
}

// =============================================================================================
// parameters
// =============================================================================================

void PluginWrapper::rebuild_parameter_map() {
  parameters_by_id_.clear();
  id_by_index_.clear();
  for (auto* parameter : processor_->getParameters()) {
    const clap_id id = clap_param_id(*parameter);
    // A hash collision or the reserved id would make two parameters one; the later one is hidden.
    const bool taken = id == CLAP_INVALID_ID ||
                       std::any_of(parameters_by_id_.begin(), parameters_by_id_.end(),
                                   [id](const auto& entry) { return entry.first == id; });
    if (taken) continue;
    parameters_by_id_.emplace_back(id, parameter);
    id_by_index_.push_back(id);
  }
  std::sort(parameters_by_id_.begin(), parameters_by_id_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

juce::AudioProcessorParameter* PluginWrapper::parameter_for(clap_id id) const {
  const auto found = std::lower_bound(parameters_by_id_.begin(), parameters_by_id_.end(), id,
                                      [](const auto& entry, clap_id wanted) { return entry.first < wanted; });
  return found != parameters_by_id_.end() && found->first == id ? found->second : nullptr;
}

bool PluginWrapper::param_info(uint32_t index, clap_param_info_t& info) const {
  if (index >= id_by_index_.size()) return false;
  const clap_id id = id_by_index_[index];
  const auto* parameter = parameter_for(id);
  if (parameter == nullptr) return false;
  info = clap_param_info_t{};
  info.id = id;
  info.flags = 0;
  if (parameter->isAutomatable()) info.flags |= CLAP_PARAM_IS_AUTOMATABLE;
  const int steps = parameter->getNumSteps();
  if (parameter->isDiscrete() && steps > 1 && steps < 0x7fffffff) info.flags |= CLAP_PARAM_IS_STEPPED;
  if (parameter->isBoolean()) info.flags |= CLAP_PARAM_IS_STEPPED;
  info.cookie = nullptr;
  copy_text(info.name, sizeof info.name, parameter->getName(CLAP_NAME_SIZE - 1));
  info.module[0] = '\0';
  info.min_value = 0.0;
  info.max_value = 1.0;
  info.default_value = parameter->getDefaultValue();
  return true;
}

bool PluginWrapper::param_text(clap_id id, double value, char* text, uint32_t capacity) const {
  const auto* parameter = parameter_for(id);
  if (parameter == nullptr) return false;
  juce::String shown = parameter->getText(static_cast<float>(std::clamp(value, 0.0, 1.0)), 256);
  if (const auto label = parameter->getLabel(); label.isNotEmpty()) shown << " " << label;
  copy_text(text, capacity, shown);
  return true;
}

bool PluginWrapper::param_value_for_text(clap_id id, const char* text, double& value) const {
  const auto* parameter = parameter_for(id);
  if (parameter == nullptr) return false;
  juce::String entered = juce::String::fromUTF8(text).trim();
  if (const auto label = parameter->getLabel(); label.isNotEmpty() && entered.endsWith(label)) {
    entered = entered.dropLastCharacters(label.length()).trim();
  }
  value = std::clamp(static_cast<double>(parameter->getValueForText(entered)), 0.0, 1.0);
  return true;
}

void PluginWrapper::params_flush(const clap_input_events_t* in, const clap_output_events_t* out) {
  if (in != nullptr) {
    const uint32_t count = in->size(in);
    for (uint32_t index = 0; index < count; ++index) {
      if (const auto* event = in->get(in, index); event != nullptr) apply_host_event(*event, nullptr);
    }
  }
  if (properties_ != nullptr) properties_->flushParameters(in, out);
  drain_outgoing(out, !processing_.load());
}

// Main thread. The processor rebuilds on JUCE's message thread; the host hears of it here.
void PluginWrapper::run_parameter_refresh() {
  if (properties_ == nullptr || !properties_->hasPendingParameterRefresh()) return;
  std::vector<clap_id> before = id_by_index_;
  loop_->run_on_message_thread([&] {
    processor_->refreshParameterList();
    rebuild_parameter_map();
  });
  if (host_params_ == nullptr) return;
  std::sort(before.begin(), before.end());
  for (const clap_id id : before) {
    if (parameter_for(id) == nullptr) host_params_->clear(host_, id, CLAP_PARAM_CLEAR_ALL);
  }
  host_params_->rescan(host_, CLAP_PARAM_RESCAN_ALL);
}

void PluginWrapper::poll_parameter_refresh() {
  if (destroying_ || properties_ == nullptr || !properties_->hasPendingParameterRefresh()) return;
  if (!active_) {
    run_parameter_refresh();
  } else if (!restart_requested_) {
    restart_requested_ = true;
    host_->request_restart(host_);
  }
}

void PluginWrapper::handle_parameter_info_changed() {
  if (destroying_) return;
  if (properties_ != nullptr && properties_->hasPendingParameterRefresh()) {
    poll_parameter_refresh();
    return;
  }
  if (host_params_ != nullptr) {
    host_params_->rescan(host_, CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO);
  }
}

void PluginWrapper::audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) {
  if (t_host_change.wrapper == this && t_host_change.index == index) return;
  const auto& parameters = processor_->getParameters();
  if (index < 0 || index >= parameters.size()) return;
  push_outgoing(clap_param_id(*parameters[index]), value, CLAP_EVENT_PARAM_VALUE);
}

void PluginWrapper::audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) {
  const auto& parameters = processor_->getParameters();
  if (index < 0 || index >= parameters.size()) return;
  push_outgoing(clap_param_id(*parameters[index]), 0, CLAP_EVENT_PARAM_GESTURE_BEGIN);
}

void PluginWrapper::audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) {
  const auto& parameters = processor_->getParameters();
  if (index < 0 || index >= parameters.size()) return;
  push_outgoing(clap_param_id(*parameters[index]), 0, CLAP_EVENT_PARAM_GESTURE_END);
}

void PluginWrapper::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) {
  if (details.parameterInfoChanged) parameter_info_changed_.store(true);
  if (details.latencyChanged) latency_changed_.store(true);
  if (details.nonParameterStateChanged) state_dirty_.store(true);
  // Host notifications belong on the main thread; from elsewhere the host calls us back there.
  if (on_main_thread() && loop_->mode() == MessageLoop::Mode::kHostDriven) {
    on_main_thread_callback();
  } else {
    host_->request_callback(host_);
  }
}

// =============================================================================================
// ports
// =============================================================================================

bool PluginWrapper::audio_port(uint32_t index, bool is_input, clap_audio_port_info_t& info) const {
  const auto& list = is_input ? input_channels_ : output_channels_;
  if (index >= list.size()) return false;
  // Ports are the processor's enabled buses in order; list index = bus index among enabled ones.
  int seen = -1;
  const juce::AudioProcessor::Bus* bus = nullptr;
  for (int candidate = 0; candidate < processor_->getBusCount(is_input); ++candidate) {
    const auto* b = processor_->getBus(is_input, candidate);
    if (b != nullptr && b->isEnabled() && ++seen == static_cast<int>(index)) {
      bus = b;
      break;
    }
  }
  if (bus == nullptr) return false;
  info = clap_audio_port_info_t{};
  info.id = index;
  copy_text(info.name, sizeof info.name, bus->getName());
  info.flags = index == 0 ? CLAP_AUDIO_PORT_IS_MAIN : 0;
  info.channel_count = list[index];
  info.port_type = list[index] == 1 ? CLAP_PORT_MONO : list[index] == 2 ? CLAP_PORT_STEREO : nullptr;
  const auto& other = is_input ? output_channels_ : input_channels_;
  info.in_place_pair = index == 0 && !other.empty() && other[0] == list[0] ? 0 : CLAP_INVALID_ID;
  return true;
}

bool PluginWrapper::note_port(uint32_t index, bool is_input, clap_note_port_info_t& info) const {
  if (index != 0 || !(is_input ? processor_->acceptsMidi() : processor_->producesMidi())) return false;
  info = clap_note_port_info_t{};
  info.id = 0;
  info.supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
  info.preferred_dialect = CLAP_NOTE_DIALECT_MIDI;
  copy_text(info.name, sizeof info.name, is_input ? "MIDI In" : "MIDI Out");
  return true;
}

// =============================================================================================
// state
// =============================================================================================

bool PluginWrapper::save_state(const clap_ostream_t& stream) {
  if (!on_main_thread()) report_host("state save called outside the main thread");
  juce::MemoryBlock block;
  loop_->run_on_message_thread([&] { processor_->getStateInformation(block); });
  const auto* bytes = static_cast<const uint8_t*>(block.getData());
  uint64_t written = 0;
  while (written < block.getSize()) {
    const int64_t result = stream.write(&stream, bytes + written, block.getSize() - written);
    if (result <= 0) return false;
    written += static_cast<uint64_t>(result);
  }
  return true;
}

bool PluginWrapper::load_state(const clap_istream_t& stream) {
  if (!on_main_thread()) report_host("state load called outside the main thread");
  juce::MemoryBlock block;
  std::array<uint8_t, 65536> chunk{};
  for (;;) {
    const int64_t result = stream.read(&stream, chunk.data(), chunk.size());
    if (result < 0) return false;
    if (result == 0) break;
    if (block.getSize() + static_cast<uint64_t>(result) > kStateLimit) return false;
    block.append(chunk.data(), static_cast<size_t>(result));
  }
  loop_->run_on_message_thread(
      [&] { processor_->setStateInformation(block.getData(), static_cast<int>(block.getSize())); });
  poll_parameter_refresh();
  return true;
}

// =============================================================================================
// gui
// =============================================================================================

bool PluginWrapper::gui_create() {
  if (!on_main_thread()) report_host("gui create called outside the main thread");
  bool created = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) {
      editor_.reset(processor_->createEditorIfNeeded());
      gui_scale_ = 1.0;
      if (editor_ != nullptr) editor_->addComponentListener(this);
    }
    created = editor_ != nullptr;
  });
  return created;
}

void PluginWrapper::gui_destroy() {
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    editor_->removeComponentListener(this);
    processor_->editorBeingDeleted(editor_.get());
    editor_.reset();
  });
}

bool PluginWrapper::gui_set_parent(const clap_window_t& window) {
  if (window.api == nullptr || std::strcmp(window.api, CLAP_WINDOW_API_X11) != 0 || window.x11 == 0) return false;
  bool attached = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    editor_->setOpaque(true);
    editor_->setVisible(true);
    editor_->addToDesktop(0, reinterpret_cast<void*>(static_cast<uintptr_t>(window.x11)));
    attached = editor_->isOnDesktop();
  });
  return attached;
}

// X11 sizes are in the host's pixels; the editor's are before its scale factor.
uint32_t PluginWrapper::to_host_pixels(int editor_units) const {
  return static_cast<uint32_t>(std::lround(std::max(0, editor_units) * gui_scale_));
}
int PluginWrapper::to_editor_units(uint32_t host_pixels) const {
  return static_cast<int>(std::lround(std::min<uint32_t>(host_pixels, 1u << 15) / gui_scale_));
}

bool PluginWrapper::gui_size(uint32_t& width, uint32_t& height) const {
  bool known = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    width = to_host_pixels(editor_->getWidth());
    height = to_host_pixels(editor_->getHeight());
    known = true;
  });
  return known;
}

bool PluginWrapper::gui_can_resize() const {
  bool resizable = false;
  loop_->run_on_message_thread([&] { resizable = editor_ != nullptr && editor_->isResizable(); });
  return resizable;
}

// Message thread: the editor's constrainer applied to a size in editor units.
void PluginWrapper::constrain_editor_size(int& width, int& height) const {
  if (auto* constrainer = editor_->getConstrainer(); constrainer != nullptr) {
    width = std::clamp(width, constrainer->getMinimumWidth(), std::max(constrainer->getMinimumWidth(), constrainer->getMaximumWidth()));
    height = std::clamp(height, constrainer->getMinimumHeight(), std::max(constrainer->getMinimumHeight(), constrainer->getMaximumHeight()));
  }
}

bool PluginWrapper::gui_adjust_size(uint32_t& width, uint32_t& height) const {
  bool adjusted = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr || !editor_->isResizable()) return;
    int w = to_editor_units(width);
    int h = to_editor_units(height);
    constrain_editor_size(w, h);
    width = to_host_pixels(w);
    height = to_host_pixels(h);
    adjusted = true;
  });
  return adjusted;
}

bool PluginWrapper::gui_set_size(uint32_t width, uint32_t height) {
  bool done = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    int w = to_editor_units(width);
    int h = to_editor_units(height);
    if (editor_->isResizable()) constrain_editor_size(w, h);
    editor_->setSize(w, h);
    done = true;
  });
  return done;
}

bool PluginWrapper::gui_set_visible(bool visible) {
  bool done = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    editor_->setVisible(visible);
    done = true;
  });
  return done;
}

bool PluginWrapper::gui_set_scale(double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) return false;
  bool done = false;
  loop_->run_on_message_thread([&] {
    if (editor_ == nullptr) return;
    editor_->setScaleFactor(static_cast<float>(scale));
    gui_scale_ = scale;
    done = true;
  });
  return done;
}

void PluginWrapper::componentMovedOrResized(juce::Component& component, bool, bool resized) {
  if (!resized || host_gui_ == nullptr || &component != editor_.get()) return;
  host_gui_->request_resize(host_, to_host_pixels(component.getWidth()), to_host_pixels(component.getHeight()));
}

// =============================================================================================
// message loop
// =============================================================================================

void PluginWrapper::on_timer(clap_id id) {
  if (id != timer_id_) return;
  loop_->dispatch_pending();
  sync_descriptors();
  // A processor may mark its list dirty without announcing it; the poll catches that too.
  poll_parameter_refresh();
}

// JUCE's message thread, when the host gives no timer to poll with: the poll then happens in the
// main-thread callback that this asks for.
void PluginWrapper::timerCallback() {
  if (!destroying_ && properties_ != nullptr && properties_->hasPendingParameterRefresh()) {
    host_->request_callback(host_);
  }
}

void PluginWrapper::on_fd(int fd) {
  if (loop_->mode() != MessageLoop::Mode::kHostDriven) return;
  juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(fd);
}

void PluginWrapper::sync_descriptors() {
  if (host_fds_ == nullptr || loop_->mode() != MessageLoop::Mode::kHostDriven || !on_main_thread()) return;
  const auto current = juce::LinuxEventLoopInternal::getRegisteredFds();
  const std::set<int> wanted(current.begin(), current.end());
  for (auto it = registered_fds_.begin(); it != registered_fds_.end();) {
    if (wanted.count(*it) == 0) {
      host_fds_->unregister_fd(host_, *it);
      it = registered_fds_.erase(it);
    } else {
      ++it;
    }
  }
  for (const int fd : wanted) {
    if (registered_fds_.count(fd) == 0 && host_fds_->register_fd(host_, fd, CLAP_POSIX_FD_READ)) {
      registered_fds_.insert(fd);
    }
  }
}

void PluginWrapper::fdCallbacksChanged() { sync_descriptors(); }

}  // namespace brindlex::clap_juce
