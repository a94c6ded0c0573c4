#pragma once
// One CLAP plugin instance around one JUCE processor. Every function the host calls is a noexcept
// static trampoline that finds its wrapper and forwards; nothing throws across the C boundary.

#include "brindlex/clap_juce/clap_properties.hpp"
#include "brindlex/clap_juce/plugin_entry.hpp"
#include "message_loop.hpp"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
// JUCE's hand-over of its file descriptors to a host's run loop, as its own plugin wrappers use it.
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <clap/clap.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brindlex::clap_juce {

class PluginWrapper final : private juce::AudioProcessorListener,
                            private juce::ComponentListener,
                            private juce::LinuxEventLoopInternal::Listener,
                            private juce::Timer {
 public:
  static const clap_plugin_t* create(const clap_host_t* host);

 private:
  explicit PluginWrapper(const clap_host_t* host);
  ~PluginWrapper() override;
  static PluginWrapper& of(const clap_plugin_t* plugin) { return *static_cast<PluginWrapper*>(plugin->plugin_data); }

  // ---- thread checks -----------------------------------------------------------------------
  bool on_main_thread() const;
  bool on_audio_thread() const;
  void report_host(const char* what) const;
  void log(clap_log_severity severity, const char* message) const;

  // ---- plugin --------------------------------------------------------------------------------
  bool init();
  bool activate(double sample_rate, uint32_t min_frames, uint32_t max_frames);
  void deactivate();
  bool start_processing();
  void stop_processing();
  void reset();
  clap_process_status process(const clap_process_t& process);
  const void* extension(const char* id) const;
  void on_main_thread_callback();

  // ---- parameters ---------------------------------------------------------------------------
  void rebuild_parameter_map();
  juce::AudioProcessorParameter* parameter_for(clap_id id) const;
  void apply_host_event(const clap_event_header_t& event, juce::MidiBuffer* midi);
  void drain_outgoing(const clap_output_events_t* out, bool may_wait);
  void push_outgoing(clap_id id, double value, uint16_t type);
  void run_parameter_refresh();
  void poll_parameter_refresh();
  void handle_parameter_info_changed();
  bool param_info(uint32_t index, clap_param_info_t& info) const;
  bool param_text(clap_id id, double value, char* text, uint32_t capacity) const;
  bool param_value_for_text(clap_id id, const char* text, double& value) const;
  void params_flush(const clap_input_events_t* in, const clap_output_events_t* out);

  // ---- ports ---------------------------------------------------------------------------------
  void choose_bus_layout();
  bool audio_port(uint32_t index, bool is_input, clap_audio_port_info_t& info) const;
  bool note_port(uint32_t index, bool is_input, clap_note_port_info_t& info) const;

  // ---- state ---------------------------------------------------------------------------------
  bool save_state(const clap_ostream_t& stream);
  bool load_state(const clap_istream_t& stream);

  // ---- gui -----------------------------------------------------------------------------------
  bool gui_create();
  void gui_destroy();
  bool gui_set_parent(const clap_window_t& window);
  bool gui_size(uint32_t& width, uint32_t& height) const;
  bool gui_set_size(uint32_t width, uint32_t height);
  bool gui_adjust_size(uint32_t& width, uint32_t& height) const;
  bool gui_set_visible(bool visible);
  bool gui_can_resize() const;
  bool gui_set_scale(double scale);
  uint32_t to_host_pixels(int editor_units) const;
  int to_editor_units(uint32_t host_pixels) const;
  void constrain_editor_size(int& width, int& height) const;

  // ---- message loop --------------------------------------------------------------------------
  void on_timer(clap_id id);
  void on_fd(int fd);
  void sync_descriptors();
  void fdCallbacksChanged() override;
  void timerCallback() override;

  // ---- JUCE listeners ------------------------------------------------------------------------
  void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override;
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;
  void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override;
  void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override;
  void componentMovedOrResized(juce::Component&, bool moved, bool resized) override;

  static const clap_plugin_params_t kParams;
  static const clap_plugin_state_t kState;
  static const clap_plugin_audio_ports_t kAudioPorts;
  static const clap_plugin_note_ports_t kNotePorts;
  static const clap_plugin_latency_t kLatency;
  static const clap_plugin_tail_t kTail;
  static const clap_plugin_render_t kRender;
  static const clap_plugin_gui_t kGui;
  static const clap_plugin_timer_support_t kTimerSupport;
  static const clap_plugin_posix_fd_support_t kFdSupport;

  struct Outgoing {
    clap_id id;
    uint16_t type;
    double value;
    uint64_t order;  // when it was made, across both queues
  };

  clap_plugin_t plugin_{};
  const clap_host_t* host_;
  const clap_host_params_t* host_params_ = nullptr;
  const clap_host_latency_t* host_latency_ = nullptr;
  const clap_host_tail_t* host_tail_ = nullptr;
  const clap_host_state_t* host_state_ = nullptr;
  const clap_host_gui_t* host_gui_ = nullptr;
  const clap_host_log_t* host_log_ = nullptr;
  const clap_host_thread_check_t* host_thread_check_ = nullptr;
  const clap_host_timer_support_t* host_timers_ = nullptr;
  const clap_host_posix_fd_support_t* host_fds_ = nullptr;

  std::shared_ptr<MessageLoop> loop_;
  std::unique_ptr<juce::AudioProcessor> processor_;
  ClapProperties* properties_ = nullptr;
  std::unique_ptr<juce::AudioProcessorEditor> editor_;
  double gui_scale_ = 1.0;  // the host's, set by set_scale

  std::vector<std::pair<clap_id, juce::AudioProcessorParameter*>> parameters_by_id_;
  std::vector<clap_id> id_by_index_;
  std::vector<uint32_t> input_channels_;
  std::vector<uint32_t> output_channels_;

  juce::AudioBuffer<float> buffer_;
  juce::MidiBuffer midi_;
  double sample_rate_ = 0;
  uint32_t max_frames_ = 0;
  bool active_ = false;
  bool restart_requested_ = false;
  std::atomic<bool> destroying_{false};
  std::atomic<bool> processing_{false};

  // Plugin-side parameter changes on their way to the host. Changes made inside process go into a
  // ring of their own that only the one thread in process fills, without a lock; other threads
  // lock. A drain holds the lock (the audio thread only tries, so it never waits; what it cannot
  // take now goes with the next block or flush) and merges both queues in the order of making.
  std::atomic<uint64_t> outgoing_order_{0};
  std::mutex outgoing_mutex_;
  std::array<Outgoing, 4096> outgoing_{};
  size_t outgoing_head_ = 0;
  size_t outgoing_count_ = 0;
  std::array<Outgoing, 4096> audio_outgoing_{};
  std::atomic<size_t> audio_outgoing_read_{0};  // counts, never wrapped; index = count % size
  std::atomic<size_t> audio_outgoing_written_{0};

  std::atomic<bool> parameter_info_changed_{false};
  std::atomic<bool> latency_changed_{false};
  int reported_latency_ = 0;  // what the host was last told, in samples
  std::atomic<bool> state_dirty_{false};

  clap_id timer_id_ = CLAP_INVALID_ID;
  std::thread::id main_thread_;  // init's thread, for hosts that offer no thread check
  std::set<int> registered_fds_;
};

}  // namespace brindlex::clap_juce
