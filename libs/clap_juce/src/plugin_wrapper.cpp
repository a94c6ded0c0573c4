// The plugin itself: its life from create to destroy, activation, processing state, the
// extensions it offers and the main-thread callback.
#include "plugin_wrapper.hpp"

#include "descriptor.hpp"
#include "trampoline.hpp"

#include <algorithm>
#include <string>
#include <thread>

namespace brindlex::clap_juce {
namespace {

constexpr uint32_t kMessageTimerMs = 10;
constexpr int kRefreshPollMs = 20;

// qtractor 0.9.31 answers request_restart at once, deactivating and activating the plugin inside
// it (and hiding and destroying its editor meanwhile), and never processes the plugin again: the
// session plays it as if switched off.
bool restart_switches_plugin_off(const clap_host_t& host) {
  return host.name != nullptr && std::string_view(host.name).starts_with("qtractor");
}

}  // namespace

const clap_plugin_t* PluginWrapper::create(const clap_host_t* host) {
  return c_abi::guarded_entry<const clap_plugin_t*>(nullptr, [&] { return &(new PluginWrapper(host))->plugin_; });
}

PluginWrapper::PluginWrapper(const clap_host_t* host) : host_(host) {
  plugin_.desc = &plugin_descriptor();
  plugin_.plugin_data = this;
  plugin_.init = [](const clap_plugin_t* p) noexcept {
    // Checked inside: only init learns which thread is main.
    return call(p, Thread::any, "plugin.init", false, [](PluginWrapper& self) { return self.init(); });
  };
  plugin_.destroy = [](const clap_plugin_t* p) noexcept {
    if (p == nullptr || p->plugin_data == nullptr) return;
    // Reported but never refused: a plugin that is not destroyed would leak for good.
    static_cast<void>(of(p).allowed(Thread::main, "plugin.destroy"));
    c_abi::guarded_entry([&] { delete &of(p); });
  };
  plugin_.activate = [](const clap_plugin_t* p, double rate, uint32_t min_frames, uint32_t max_frames) noexcept {
    return call(p, Thread::main, "plugin.activate", false,
                [&](PluginWrapper& self) { return self.activate(rate, min_frames, max_frames); });
  };
  plugin_.deactivate = [](const clap_plugin_t* p) noexcept {
    call(p, Thread::main, "plugin.deactivate", [](PluginWrapper& self) { self.deactivate(); });
  };
  plugin_.start_processing = [](const clap_plugin_t* p) noexcept {
    return call(p, Thread::audio, "plugin.start_processing", false, [](PluginWrapper& self) { return self.start_processing(); });
  };
  plugin_.stop_processing = [](const clap_plugin_t* p) noexcept {
    call(p, Thread::audio, "plugin.stop_processing", [](PluginWrapper& self) { self.stop_processing(); });
  };
  plugin_.reset = [](const clap_plugin_t* p) noexcept {
    call(p, Thread::audio, "plugin.reset", [](PluginWrapper& self) { self.reset(); });
  };
  plugin_.process = [](const clap_plugin_t* p, const clap_process_t* process) noexcept {
    return call(p, Thread::audio, "plugin.process", clap_process_status{CLAP_PROCESS_ERROR}, [&](PluginWrapper& self) {
      return process != nullptr ? self.process(*process) : clap_process_status{CLAP_PROCESS_ERROR};
    });
  };
  plugin_.get_extension = [](const clap_plugin_t* p, const char* id) noexcept {
    return call(p, Thread::any, "plugin.get_extension", static_cast<const void*>(nullptr),
                [&](PluginWrapper& self) { return id != nullptr ? self.extension(id) : nullptr; });
  };
  plugin_.on_main_thread = [](const clap_plugin_t* p) noexcept {
    call(p, Thread::main, "plugin.on_main_thread", [](PluginWrapper& self) { self.on_main_thread_callback(); });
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
  unregister_from_host_loop();
}

// =============================================================================================
// threads
// =============================================================================================

bool PluginWrapper::allowed(Thread thread, std::string_view entry) noexcept {
  // Before init nothing says which thread is main; the calls allowed then are not checked.
  return !threads_.has_value() || threads_->check(thread, entry);
}

PluginWrapper::HostCall::HostCall(PluginWrapper& self)
    : self_(self), counted_(std::this_thread::get_id() == self.main_thread_.load(std::memory_order_relaxed)) {
  if (counted_) ++self_.host_calls_;
}
PluginWrapper::HostCall::~HostCall() {
  if (counted_) --self_.host_calls_;
}

bool PluginWrapper::on_main_thread() const { return threads_.has_value() && threads_->identity().is_main_thread(); }

// =============================================================================================
// life
// =============================================================================================

bool PluginWrapper::init() {
  main_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  const auto host_extension = [this](const char* id) { return host_->get_extension(host_, id); };
  host_params_ = static_cast<const clap_host_params_t*>(host_extension(CLAP_EXT_PARAMS));
  host_latency_ = static_cast<const clap_host_latency_t*>(host_extension(CLAP_EXT_LATENCY));
  host_state_ = static_cast<const clap_host_state_t*>(host_extension(CLAP_EXT_STATE));
  host_gui_ = static_cast<const clap_host_gui_t*>(host_extension(CLAP_EXT_GUI));
  host_log_ = static_cast<const clap_host_log_t*>(host_extension(CLAP_EXT_LOG));
  host_timers_ = static_cast<const clap_host_timer_support_t*>(host_extension(CLAP_EXT_TIMER_SUPPORT));
  host_fds_ = static_cast<const clap_host_posix_fd_support_t*>(host_extension(CLAP_EXT_POSIX_FD_SUPPORT));
  const auto* thread_check = static_cast<const clap_host_thread_check_t*>(host_extension(CLAP_EXT_THREAD_CHECK));
  // Without the host's thread check, init's thread is the main thread and any other the audio thread.
  misbehaving_log_.emplace(host_, host_log_, CLAP_LOG_HOST_MISBEHAVING);
  threads_.emplace(clap_thread_check::ThreadIdentity::of_host(host_, thread_check), misbehaving_log_->reporter());
  if (!allowed(Thread::main, "plugin.init")) return false;
  restart_withheld_ = restart_switches_plugin_off(*host_);

  loop_ = MessageLoop::acquire(host_timers_ != nullptr || host_fds_ != nullptr);
  if (loop_->mode() == MessageLoop::Mode::kHostDriven) start_message_timer();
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

void PluginWrapper::start_message_timer() {
  if (host_timers_ != nullptr && !host_timers_->register_timer(host_, kMessageTimerMs, &timer_id_)) {
    timer_id_ = CLAP_INVALID_ID;
  }
}

bool PluginWrapper::activate(double sample_rate, uint32_t min_frames, uint32_t max_frames) {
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
  // The host reads the latency now; a change raised before needs no restart any more, only the
  // notice, once activate is over.
  latency_changed_.store(false);
  const int latency = std::max(0, processor_->getLatencySamples());
  if (latency != reported_latency_ && host_latency_ != nullptr) {
    notices_.latency_changed();
    ask_for_callback();
  }
  reported_latency_ = latency;
  return true;
}

void PluginWrapper::deactivate() {
  if (!active_) return;
  loop_->run_on_message_thread([&] {
    if (properties_ != nullptr) properties_->clapActivated.store(false, std::memory_order_release);
    processor_->releaseResources();
  });
  active_ = false;
  restart_requested_ = false;
  if (destroying_) return;
  run_parameter_refresh();
  // A rescan of the whole list that waited for an inactive plugin is told from the next idle call,
  // if the host leaves the plugin inactive until then.
  if (notices_.holds_full_rescan()) ask_for_callback();
}

bool PluginWrapper::start_processing() {
  if (!active_) return false;
  processing_.store(true);
  if (properties_ != nullptr) properties_->clapProcessing.store(true, std::memory_order_release);
  return true;
}

void PluginWrapper::stop_processing() {
  processing_.store(false);
  if (properties_ != nullptr) properties_->clapProcessing.store(false, std::memory_order_release);
}

void PluginWrapper::reset() { processor_->reset(); }

// An extension is offered only where the processor has what it describes.
const void* PluginWrapper::extension(std::string_view id) const {
  if (processor_ == nullptr) return nullptr;
  if (id == CLAP_EXT_PARAMS) return offers_params() ? &kParams : nullptr;
  if (id == CLAP_EXT_STATE) return &kState;
  if (id == CLAP_EXT_AUDIO_PORTS) return input_channels_.empty() && output_channels_.empty() ? nullptr : &kAudioPorts;
  if (id == CLAP_EXT_NOTE_PORTS) return offers_note_ports() ? &kNotePorts : nullptr;
  if (id == CLAP_EXT_LATENCY) return &kLatency;
  if (id == CLAP_EXT_TAIL) return &kTail;
  // Only a processor with the CLAP side can answer the render question.
  if (id == CLAP_EXT_RENDER) return properties_ != nullptr ? &kRender : nullptr;
  if (id == CLAP_EXT_GUI) return processor_->hasEditor() ? &kGui : nullptr;
  // The host's loop drives JUCE's only where the wrapper asked it to.
  if (id == CLAP_EXT_TIMER_SUPPORT) return timer_id_ != CLAP_INVALID_ID ? &kTimerSupport : nullptr;
  if (id == CLAP_EXT_POSIX_FD_SUPPORT) {
    return host_fds_ != nullptr && loop_->mode() == MessageLoop::Mode::kHostDriven ? &kFdSupport : nullptr;
  }
  return properties_ != nullptr ? properties_->getExtension(std::string(id).c_str()) : nullptr;
}

// The host is told anything only from its own idle calls (on_main_thread, and the timer that
// drives JUCE's loop, for a host that never answers request_callback), and only when such a call
// is not nested inside another of its calls into us (a host may call us back from inside what we
// tell it). What the host's answers raise is told in the next round; a host that keeps answering
// with more is asked for another callback instead of being held here.
void PluginWrapper::on_main_thread_callback() {
  if (destroying_) return;
  if (host_calls_ > 1) {
    ask_for_callback();
    return;
  }
  tell_notices();
}

void PluginWrapper::tell_notices() {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    if (juce::MessageManager::existsAndIsCurrentThread()) deliver_host_changes();
    raise_notices();
    if (!notices_.has_news(active_)) return;
    if (notices_.tell(notice_target(), active_)) host_knows_the_list();
    if (destroying_) return;
  }
  raise_notices();
  if (notices_.has_news(active_)) ask_for_callback();
}

void PluginWrapper::raise_notices() {
  if (destroying_) return;
  if (parameter_info_changed_.exchange(false)) raise_parameter_info_changed();
  // The host takes a new latency only while the plugin activates: an active plugin asks for a
  // restart, an inactive one (or one whose host is not asked) tells it after its next activate.
  if (latency_changed_.exchange(false) && active_ && !restart_requested_ && !restart_withheld_) {
    restart_requested_ = true;
    notices_.restart();
  }
  if (state_dirty_.exchange(false)) notices_.mark_dirty();
  poll_parameter_refresh();
}

void PluginWrapper::raise_notices_later() {
  raise_notices();
  if (notices_.has_news(active_)) ask_for_callback();
}

}  // namespace brindlex::clap_juce
