#pragma once
// One CLAP plugin instance around one JUCE processor. Every function the host calls is a noexcept
// static trampoline (see trampoline.hpp) that finds its wrapper, checks the calling thread and
// forwards; nothing throws across the C boundary. The methods are grouped by CLAP extension, and
// each extension lives in a file of its own (ext_*.cpp).

#include "brindlex/clap_juce/clap_properties.hpp"
#include "brindlex/clap_juce/plugin_entry.hpp"
#include "brindlex/clap_thread_check/thread_check.hpp"
#include "editor_display.hpp"
#include "host_notices.hpp"
#include "map_gate.hpp"
#include "message_loop.hpp"
#include "outgoing_events.hpp"
#include "transport_play_head.hpp"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
// JUCE's hand-over of its file descriptors to a host's run loop, as its own plugin wrappers use it.
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <clap/clap.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace brindlex::clap_juce {

using clap_thread_check::Thread;
// A misbehaving host is reported through its log; refusing its calls instead would break hosts
// that are merely sloppy, so the choice is made once here.
using HostThreadChecker = clap_thread_check::ThreadChecker<clap_thread_check::Strictness::report>;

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

  // ---- trampolines (trampoline.hpp) ------------------------------------------------------------
  template <typename Result, typename Body>
  static Result call(const clap_plugin_t* plugin, Thread thread, std::string_view entry, Result refused, Body&& body) noexcept;
  template <typename Body>
  static void call(const clap_plugin_t* plugin, Thread thread, std::string_view entry, Body&& body) noexcept;
  // real-time: whether a call on this thread may go on; a misplaced one is reported to the host.
  bool allowed(Thread thread, std::string_view entry) noexcept;
  bool on_main_thread() const;
  // Counts the host's calls into this plugin in progress on the main thread: a notice raised while
  // one is (other than on_main_thread itself) waits in notices_.
  class HostCall {
   public:
    explicit HostCall(PluginWrapper& self);
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

   private:
    PluginWrapper& self_;
    bool counted_;
  };

  // ---- plugin (plugin_wrapper.cpp) ------------------------------------------------------------
  bool init();
  bool activate(double sample_rate, uint32_t min_frames, uint32_t max_frames);
  void deactivate();
  bool start_processing();
  void stop_processing();
  void reset();
  const void* extension(std::string_view id) const;
  void on_main_thread_callback();
  // From an idle call of the host's that is not nested in another: tells notices_ until done.
  void tell_notices();
  // Main thread, anywhere: what the flags below say the host must hear goes into notices_; the
  // later form also asks the host for the main-thread callback that tells it.
  void raise_notices();
  void raise_notices_later();
  void ask_for_callback() { host_->request_callback(host_); }
  HostNotices::Host notice_target() const { return {host_, host_params_, host_latency_, host_state_}; }

  // ---- process (process.cpp) ------------------------------------------------------------------
  // real-time
  clap_process_status process(const clap_process_t& process);
  // real-time
  // real-time unless tell_listeners_now, which only JUCE's message thread may ask for.
  void apply_host_events(const clap_input_events_t* events, juce::MidiBuffer* midi, bool tell_listeners_now);
  void apply_host_event(const clap_event_header_t& event, juce::MidiBuffer* midi, bool tell_listeners_now);
  void set_value_from_host(clap_id id, double value, bool tell_listeners_now);
  // real-time
  void copy_inputs(const clap_process_t& process, uint32_t frames);
  // real-time
  void run_processor(const clap_process_t& process, juce::AudioBuffer<float>& block);
  // real-time
  void copy_outputs(const clap_process_t& process, const juce::AudioBuffer<float>& block, uint32_t frames);
  // real-time
  void send_midi_out(const clap_output_events_t* out, uint32_t frames);

  // ---- params (ext_params.cpp) ----------------------------------------------------------------
  static const clap_plugin_params_t kParams;
  bool offers_params() const;
  void rebuild_parameter_map();
  // Main thread: the host has read the whole list now.
  void host_knows_the_list();
  juce::AudioProcessorParameter* parameter_for(clap_id id) const;
  int map_index_of(clap_id id) const;
  bool param_info(uint32_t index, clap_param_info_t& info) const;
  bool param_text(clap_id id, double value, char* text, uint32_t capacity) const;
  bool param_value_for_text(clap_id id, const char* text, double& value) const;
  void params_flush(const clap_input_events_t* in, const clap_output_events_t* out);
  // Listeners of values the host set away from JUCE's message thread hear of them here.
  void deliver_host_changes();
  void push_outgoing(clap_id id, double value, uint16_t type);
  // Rebuilds the list and queues what the host must hear of it; while active (only for a host whose
  // restart is withheld) with the audio thread kept off the map meanwhile.
  void run_parameter_refresh();
  // A pending list: rebuilt at once while inactive or where the restart is withheld, else a restart
  // is queued (once).
  void poll_parameter_refresh();
  void raise_parameter_info_changed();
  void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override;
  void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;
  void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override;
  void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override;

  // ---- audio and note ports (ext_ports.cpp) ----------------------------------------------------
  static const clap_plugin_audio_ports_t kAudioPorts;
  static const clap_plugin_note_ports_t kNotePorts;
  void choose_bus_layout();
  bool offers_note_ports() const;
  bool audio_port(uint32_t index, bool is_input, clap_audio_port_info_t& info) const;
  bool note_port(uint32_t index, bool is_input, clap_note_port_info_t& info) const;

  // ---- state (ext_state.cpp) ------------------------------------------------------------------
  static const clap_plugin_state_t kState;
  bool save_state(const clap_ostream_t& stream);
  bool load_state(const clap_istream_t& stream);

  // ---- latency and tail (ext_latency_tail.cpp) ----------------------------------------------------
  static const clap_plugin_latency_t kLatency;
  static const clap_plugin_tail_t kTail;
  uint32_t latency() const;
  uint32_t tail() const;

  // ---- render (ext_render.cpp) ----------------------------------------------------------------
  static const clap_plugin_render_t kRender;
  bool set_render_mode(clap_plugin_render_mode mode);

  // ---- gui (ext_gui.cpp) ----------------------------------------------------------------------
  static const clap_plugin_gui_t kGui;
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
  void componentMovedOrResized(juce::Component&, bool moved, bool resized) override;

  // ---- timers and descriptors (ext_timers.cpp) -----------------------------------------------
  static const clap_plugin_timer_support_t kTimerSupport;
  static const clap_plugin_posix_fd_support_t kFdSupport;
  void start_message_timer();
  void on_timer(clap_id id);
  void on_fd(int fd);
  void sync_descriptors();
  void unregister_from_host_loop();
  void fdCallbacksChanged() override;
  void timerCallback() override;

  // ---- what the host offers ---------------------------------------------------------------------
  clap_plugin_t plugin_{};
  const clap_host_t* host_;
  const clap_host_params_t* host_params_ = nullptr;
  const clap_host_latency_t* host_latency_ = nullptr;
  const clap_host_state_t* host_state_ = nullptr;
  const clap_host_gui_t* host_gui_ = nullptr;
  const clap_host_log_t* host_log_ = nullptr;
  const clap_host_timer_support_t* host_timers_ = nullptr;
  const clap_host_posix_fd_support_t* host_fds_ = nullptr;
  std::optional<clap_thread_check::HostLogReporter> misbehaving_log_;
  std::optional<HostThreadChecker> threads_;  // from init on

  // ---- the processor ------------------------------------------------------------------------------
  std::shared_ptr<MessageLoop> loop_;
  std::unique_ptr<juce::AudioProcessor> processor_;
  ClapProperties* properties_ = nullptr;
  std::unique_ptr<juce::AudioProcessorEditor> editor_;
  EditorDisplay editor_display_;     // message thread
  double gui_scale_ = 1.0;           // the host's, set by set_scale
  bool applying_host_size_ = false;  // set_size in progress: the resize is the host's, not ours

  // ---- parameters -----------------------------------------------------------------------------------
  std::vector<std::pair<clap_id, juce::AudioProcessorParameter*>> parameters_by_id_;
  std::vector<clap_id> id_by_index_;
  // One flag per entry of parameters_by_id_: the host set the value where its listeners could not
  // be told (the audio thread); JUCE's message thread tells them.
  std::unique_ptr<std::atomic<bool>[]> listeners_pending_;
  // The audio thread holds it while it uses the map; a rebuild while active closes it.
  MapGate map_gate_;
  // The ids the host read with the whole list last (main thread), and one flag per entry of
  // parameters_by_id_: the host knows that id. A value the host has not heard of the parameter of
  // (its list not yet rescanned) is not sent to it.
  std::vector<clap_id> host_known_ids_;
  std::unique_ptr<std::atomic<bool>[]> known_to_host_;
  std::atomic<bool> any_listener_pending_{false};
  OutgoingEvents outgoing_;
  std::atomic<std::thread::id> drainer_thread_{};  // see DrainerScope
  // The parameter whose listeners are being told of the host's change, and on which thread: JUCE
  // tells the wrapper too, and the host must not get its own change back as the plugin's.
  std::atomic<std::thread::id> echo_thread_{};
  std::atomic<int> echo_index_{-1};
  // Values that come from a loaded state are not the user's edits.
  std::atomic<bool> loading_state_{false};
  // ---- what the host has to hear -----------------------------------------------------------------
  HostNotices notices_;                          // main thread
  int host_calls_ = 0;                           // main thread; see HostCall
  std::atomic<std::thread::id> main_thread_{};   // init's thread

  // ---- ports and processing ------------------------------------------------------------------------
  std::vector<uint32_t> input_channels_;
  std::vector<uint32_t> output_channels_;
  juce::AudioBuffer<float> buffer_;
  juce::MidiBuffer midi_;
  TransportPlayHead play_head_;
  double sample_rate_ = 0;
  uint32_t max_frames_ = 0;
  bool active_ = false;
  bool restart_requested_ = false;
  // The host is never asked for a restart (it would leave the plugin switched off): a list that
  // changes while active is rebuilt at once, and the host is told of it what it may hear while
  // active; the whole list only once the plugin is inactive.
  bool restart_withheld_ = false;
  std::atomic<bool> destroying_{false};
  std::atomic<bool> processing_{false};
  // The host was asked for a flush for outgoing changes, and has not processed or flushed since.
  std::atomic<bool> outgoing_flush_asked_{false};

  // ---- raised anywhere, turned into notices on the main thread ----------------------------------------
  std::atomic<bool> parameter_info_changed_{false};
  std::atomic<bool> latency_changed_{false};
  int reported_latency_ = 0;  // what the host was last told, in samples
  std::atomic<bool> state_dirty_{false};

  // ---- the host's run loop ----------------------------------------------------------------------------
  clap_id timer_id_ = CLAP_INVALID_ID;
  std::set<int> registered_fds_;
};

}  // namespace brindlex::clap_juce
