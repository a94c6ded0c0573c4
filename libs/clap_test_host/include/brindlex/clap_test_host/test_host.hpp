#pragma once
// A headless CLAP host for tests: loads bundles, creates instances with a host of our own, and
// drives them through their life on a main thread (the caller's) and an audio thread of its own.
// It records what the plugin asks of the host so that tests can check it.

#include "brindlex/clap_thread_check/thread_check.hpp"

#include <clap/clap.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"

namespace brindlex::clap_test_host {

struct HostError {
  enum class Kind {
    kLoadFailed,
    kNoEntry,
    kIncompatibleVersion,
    kInitFailed,
    kNoPluginFactory,
    kCreateFailed,
    kPluginInitFailed,
    kStateFailed,
  };
  Kind kind;
  std::string detail;
  std::string text() const;
};

// The folders a CLAP host searches on Linux: each entry of CLAP_PATH, then ~/.clap, then the
// system folder /usr/lib/clap.
std::vector<std::filesystem::path> standard_clap_folders();
// Only the system-wide folders of that search (what packages install), without the user's.
std::vector<std::filesystem::path> system_clap_folders();
// Every *.clap file directly inside the given folders, sorted.
std::vector<std::filesystem::path> find_bundles(const std::vector<std::filesystem::path>& folders);

class Bundle {
 public:
  static base::Result<std::unique_ptr<Bundle>, HostError> open(const std::filesystem::path& path);
  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const clap_plugin_entry_t& entry() const { return *entry_; }
  const clap_plugin_factory_t& factory() const { return *factory_; }
  std::vector<const clap_plugin_descriptor_t*> descriptors() const;
  // A symbol the bundle exports, or null.
  const void* exported(const char* name) const;

 private:
  Bundle() = default;
  std::filesystem::path path_;
  void* library_ = nullptr;
  const clap_plugin_entry_t* entry_ = nullptr;
  const clap_plugin_factory_t* factory_ = nullptr;
};

struct HostOptions {
  bool timer_support = true;
  bool posix_fd_support = true;
  bool thread_check = true;
  // Called on the audio thread right before the plugin's process and right after it returns
  // (entering true, then false), for tests that watch what a plugin does inside process.
  void (*process_probe)(bool entering) = nullptr;
  // The thread the host calls its main thread; by default the one that creates the instance. A
  // test that names another thread sees every call the caller makes as a misplaced one.
  std::thread::id claimed_main_thread{};
  // Acts on the plugin's questions at once, from inside the call, as some DAWs do: a restart
  // request deactivates and activates it again (while a renderer processes it, with its
  // processing stopped meanwhile), and a rescan of the whole parameter list loads the last state
  // it loaded again.
  bool restart_at_once = false;
  // Acts at once as restart_at_once does, reads the parameter list inside a rescan and the latency
  // inside latency changed, and checks what a host that acts at once relies on: a plugin tells its
  // host nothing (request_restart, params rescan and clear, latency changed, state mark_dirty)
  // from inside a call the host is making into it, its idle calls (on_main_thread and on_timer,
  // when not nested in another call) excepted; it rescans its whole parameter list only while
  // inactive; it activates again when restarted; and it marks its state dirty only while it renders
  // in real time (set_render_offline). Each fault is recorded (HostRequests::reentered, reentries()).
  bool strict = false;
  // The name the host gives itself in its clap_host.
  std::string name = "brindlex test host";
  // Off: the host never calls on_main_thread, whatever the plugin asks (a DAW that serves only its
  // timers, as qtractor 0.9.31 does).
  bool serves_callback_requests = true;
  // The audio-thread calls (start and stop processing, process) run on the calling thread, not on a
  // fresh thread each: for a test that prepared the thread it calls from (a system call probe's,
  // which cannot start threads).
  bool audio_on_calling_thread = false;
  // Host extensions of a test's own (id, table), offered after the host's; each table must outlive
  // the instance.
  std::vector<std::pair<std::string, const void*>> extensions{};
};

struct ParamInfo {
  clap_id id;
  uint32_t flags;
  std::string name;
  std::string module;
  double min_value;
  double max_value;
  double default_value;
};

struct ParamChange {
  clap_id id;
  double value;
  uint32_t time = 0;
  // Sent as a value change, or as CLAP_EVENT_PARAM_GESTURE_BEGIN or _END (value unused).
  uint16_t type = CLAP_EVENT_PARAM_VALUE;
};

// A note on or off on note port 0, channel 0.
struct NoteEvent {
  int16_t key;
  double velocity;  // 0..1
  bool on = true;
  uint32_t time = 0;
};

// Audio of one block: ports, each a list of channels of frames.
using PortAudio = std::vector<std::vector<float>>;
using BlockAudio = std::vector<PortAudio>;

struct PortLayout {
  std::vector<uint32_t> input_channels;
  std::vector<uint32_t> output_channels;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
};

struct BlockResult {
  clap_process_status status = CLAP_PROCESS_ERROR;
  BlockAudio outputs;
  std::vector<ParamChange> output_param_values;
};

// What the plugin asked of its host, as counts.
struct HostRequests {
  int restart = 0;
  int process = 0;
  int callback = 0;  // asked for and not yet served
  int params_rescan = 0;
  uint32_t params_rescan_flags = 0;
  int params_clear = 0;
  int params_flush = 0;
  int state_dirty = 0;
  int latency_changed = 0;
  int tail_changed = 0;
  int gui_resize = 0;
  int log_messages = 0;
  // Log messages in which the plugin says the host misbehaved (a call on the wrong thread).
  int host_misbehaving = 0;
  int timer_callbacks = 0;
  int fd_callbacks = 0;
  // With restart_at_once: how deep the host's answers nested at most (1 for an answer that asked
  // nothing more), and the answers refused because they nested too deep (a plugin that asks
  // again from inside every answer).
  int deepest_answer = 0;
  int refused_answers = 0;
  // Calls of host functions that belong on the main thread (params rescan and clear, state
  // mark_dirty, latency changed; timer and descriptor registrations, which are refused) made from
  // another thread.
  int off_main_thread = 0;
  // With strict: notices the plugin gave from inside one of the host's calls into it (and asks for a
  // flush made from the audio thread).
  int reentered = 0;
};

class RealtimeRenderer;

class Instance {
 public:
  static base::Result<std::unique_ptr<Instance>, HostError> create(const Bundle& bundle,
                                                                    std::string_view plugin_id,
                                                                    HostOptions options = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const clap_plugin_t& plugin() const { return *plugin_; }
  template <typename Extension>
  const Extension* extension(const char* id) const {
    return static_cast<const Extension*>(plugin_->get_extension(plugin_, id));
  }

  PortLayout ports() const;
  bool activate(double sample_rate, uint32_t min_frames, uint32_t max_frames);
  void deactivate();
  bool start_processing();
  void stop_processing();
  // One block on the audio thread. inputs must match ports(); outputs are sized from it.
  BlockResult process(const BlockAudio& inputs, uint32_t frames, const std::vector<ParamChange>& changes = {});
  // The same with notes.
  BlockResult process(const BlockAudio& inputs, uint32_t frames, const std::vector<ParamChange>& changes,
                      const std::vector<NoteEvent>& notes);

  std::vector<ParamInfo> params() const;
  base::Result<double, HostError> param_value(clap_id id) const;
  base::Result<std::string, HostError> param_text(clap_id id, double value) const;
  // The params flush outside processing; returns the values the plugin reported.
  std::vector<ParamChange> flush_params(const std::vector<ParamChange>& changes);

  base::Result<std::vector<uint8_t>, HostError> save_state() const;
  bool load_state(const std::vector<uint8_t>& bytes) const;

  // Main-thread service for a while: due timers, ready descriptors, requested callbacks.
  void pump(std::chrono::milliseconds duration);
  // The same in pieces, for a host that waits on several instances and descriptors of its own at
  // once: one turn of requested callbacks and due timers, returning when the next timer is due (or
  // `latest`, whichever comes first); the descriptors the plugin watches; and one that became ready.
  std::chrono::steady_clock::time_point serve_main_thread(std::chrono::steady_clock::time_point latest);
  struct WatchedDescriptor {
    int fd;
    short poll_events;
  };
  std::vector<WatchedDescriptor> watched_descriptors() const;
  void on_descriptor_ready(int fd, short poll_revents);
  HostRequests requests() const;
  // With strict: each notice given from inside a host call, as "<notice> inside <entry>", in order.
  std::vector<std::string> reentries() const;
  // Marks a call of the host into the plugin on the main thread for the strict check, for a
  // caller that reaches the plugin's tables itself (an editor's gui calls).
  class PluginCall {
   public:
    PluginCall(const Instance& instance, const char* entry);
    ~PluginCall();
    PluginCall(const PluginCall&) = delete;
    PluginCall& operator=(const PluginCall&) = delete;

   private:
    const Instance& instance_;
    bool counted_;
  };
  std::vector<clap_id> cleared_param_ids() const;
  // The texts of the plugin's host-misbehaving reports, in order.
  std::vector<std::string> misbehaving_reports() const;
  // Runs work on a thread that is neither the main nor the audio thread, pumping the main thread
  // meanwhile (a misplaced call may wait for it).
  void run_on_stray_thread(const std::function<void()>& work);
  // Destroys the plugin now, keeping what the host recorded.
  void destroy_plugin();
  // Runs work on the audio thread, as start_processing and process do.
  void run_on_audio_thread(const std::function<void()>& work);
  bool is_active() const { return active_; }
  // The render mode, told through the plugin's clap.render: offline (a bounce) or real time again;
  // false when the plugin has no clap.render or refuses the mode. With strict, a plugin that marks
  // its state dirty while rendering offline is a fault (recorded as reentries are): a bounce is no
  // edit of the project.
  bool set_render_offline(bool offline);
  bool renders_offline() const { return offline_.load(); }

  // Host extension answers, reached from the C trampolines.
  struct Timer {
    clap_id id;
    uint32_t period_ms;
    std::chrono::steady_clock::time_point due;
  };
  struct Descriptor {
    int fd;
    clap_posix_fd_flags_t flags;
  };
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  bool on_audio_thread() const;
  const void* host_extension(std::string_view id) const;
  void note(int HostRequests::*counter);
  // The plugin asked for a parameter flush (params.request_flush); a renderer whose transport is
  // stopped answers it.
  void note_flush_request();
  // Thread-safe and lock-free, as a real host's is: plugins ask for it from the audio thread.
  void note_callback_request() {
    callback_requests_.fetch_add(1);
    if (on_callback_request_) on_callback_request_();
  }
  // Called on whichever thread the plugin asks for a main-thread callback, for a host that sleeps
  // until something is due (it must not block). Set it before processing starts.
  void set_callback_request_hook(std::function<void()> hook) { on_callback_request_ = std::move(hook); }
  void note_log(clap_log_severity severity, const char* message);
  void answer_restart();
  void answer_latency_changed();
  // Every message the plugin logged, in order, with its severity.
  std::vector<std::pair<clap_log_severity, std::string>> log_messages() const;
  // The same for a host function that only the main thread may call.
  void note_main_thread_call(int HostRequests::*counter);
  void note_rescan(uint32_t flags);
  void note_clear(clap_id id);
  // With strict: records a notice given from inside a host call (not on_main_thread).
  void check_notice(const char* notice);
  // With strict: records a notice that an offline render must not give.
  void check_offline_notice(const char* notice);
  bool add_timer(uint32_t period_ms, clap_id* id);
  bool remove_timer(clap_id id);
  bool set_fd(int fd, clap_posix_fd_flags_t flags, bool must_exist);
  bool remove_fd(int fd);

 private:
  // The renderer runs the processing calls on an audio thread of its own.
  friend class RealtimeRenderer;
  explicit Instance(HostOptions options);

  HostOptions options_;
  clap_host_t host_{};
  const clap_plugin_t* plugin_ = nullptr;
  std::thread::id main_thread_;
  // The plugin's calls of the host, checked as the nested host checks its plugins: those that are
  // only counted, and registrations, which are refused off the main thread.
  clap_thread_check::ThreadChecker<clap_thread_check::Strictness::report> main_thread_calls_;
  clap_thread_check::ThreadChecker<clap_thread_check::Strictness::refuse> registrations_;
  std::atomic<std::thread::id> audio_thread_{};
  bool active_ = false;
  bool processing_ = false;
  std::atomic<bool> offline_{false};
  uint32_t max_frames_ = 0;
  double sample_rate_ = 0;
  uint32_t min_frames_ = 0;
  // The renderer that processes this instance on its audio thread, while one does.
  RealtimeRenderer* renderer_ = nullptr;
  int answer_depth_ = 0;
  bool acts_at_once() const { return options_.restart_at_once || options_.strict; }
  // The host's calls into the plugin in progress on the main thread, innermost last.
  mutable std::vector<const char*> plugin_calls_;
  std::vector<std::string> reentries_;
  void note_fault(std::string what);
  mutable std::vector<uint8_t> last_loaded_state_;
  // An answer runs fn at one level deeper; false (counted) when that is too deep.
  bool answer(const std::function<void()>& fn);
  int64_t steady_time_ = 0;

  std::atomic<int> callback_requests_{0};
  // A flush the plugin asked for and no stopped renderer has made yet.
  std::atomic<bool> flush_asked_{false};
  std::function<void()> on_callback_request_;
  mutable std::mutex mutex_;
  HostRequests requests_;
  std::vector<clap_id> cleared_;
  std::vector<std::string> misbehaving_;
  std::vector<std::pair<clap_log_severity, std::string>> logged_;
  std::vector<Timer> timers_;
  std::vector<Descriptor> descriptors_;
  clap_id next_timer_id_ = 1;
};

}  // namespace brindlex::clap_test_host
