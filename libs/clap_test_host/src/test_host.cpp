/*
 * Plays the host side of CLAP: static tables of C callbacks find their Instance through host_data
 * and pass each plugin request to it, to be counted, checked or answered on the spot. In the other
 * direction the Instance drives the plugin through creation, activation, processing and state
 * calls, and unwinds them on destruction. Many of its main-thread calls leave their entry name on
 * a stack, from which strict mode tells whether a notice came from inside a call. The mutex guards
 * counters and recorded messages, and is released before plugin code runs, because the plugin may
 * call straight back.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/clap_test_host/test_host.hpp"

#include "brindlex/clap_test_host/realtime_renderer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "plugin_call_buffers.hpp"

namespace brindlex::clap_test_host {
namespace {

using call_buffers::ByteSink;
using call_buffers::ByteSource;
using call_buffers::InputEvents;
using call_buffers::OutputEvents;

// The cast holds because the constructor stores this in host_data. An Instance must therefore stay
// at one address for as long as its plugin holds the host pointer.
Instance& instance_of(const clap_host_t* host) { return *static_cast<Instance*>(host->host_data); }

// ---- host core -------------------------------------------------------------------------------
const void* host_get_extension(const clap_host_t* host, const char* id) noexcept {
  // A null id is answered here because host_extension takes a string_view, which cannot be built
  // from a null pointer.
  return id == nullptr ? nullptr : instance_of(host).host_extension(id);
}
void host_request_restart(const clap_host_t* host) noexcept { instance_of(host).answer_restart(); }
void host_request_process(const clap_host_t* host) noexcept { instance_of(host).note(&HostRequests::process); }
void host_request_callback(const clap_host_t* host) noexcept { instance_of(host).note_callback_request(); }

// ---- thread check ----------------------------------------------------------------------------
bool host_is_main_thread(const clap_host_t* host) noexcept { return instance_of(host).on_main_thread(); }
bool host_is_audio_thread(const clap_host_t* host) noexcept { return instance_of(host).on_audio_thread(); }
const clap_host_thread_check_t kThreadCheck{host_is_main_thread, host_is_audio_thread};

// ---- log -------------------------------------------------------------------------------------
void host_log(const clap_host_t* host, clap_log_severity severity, const char* message) noexcept {
  instance_of(host).note_log(severity, message);
}
const clap_host_log_t kLog{host_log};

// ---- params ----------------------------------------------------------------------------------
void host_params_rescan(const clap_host_t* host, clap_param_rescan_flags flags) noexcept {
  instance_of(host).note_rescan(flags);
}
void host_params_clear(const clap_host_t* host, clap_id id, clap_param_clear_flags) noexcept {
  instance_of(host).note_clear(id);
}
void host_params_request_flush(const clap_host_t* host) noexcept { instance_of(host).note_flush_request(); }
const clap_host_params_t kParams{host_params_rescan, host_params_clear, host_params_request_flush};

// ---- state, latency, tail --------------------------------------------------------------------
void host_state_mark_dirty(const clap_host_t* host) noexcept {
  // Strict mode faults a dirty mark made from inside another host call or during an offline
  // render. The mark is counted whether or not it is a fault.
  instance_of(host).check_notice("state.mark_dirty");
  instance_of(host).check_offline_notice("state.mark_dirty");
  instance_of(host).note_main_thread_call(&HostRequests::state_dirty);
}
const clap_host_state_t kState{host_state_mark_dirty};
void host_latency_changed(const clap_host_t* host) noexcept {
  Instance& instance = instance_of(host);
  instance.check_notice("latency.changed");
  instance.note_main_thread_call(&HostRequests::latency_changed);
  // Comes last, so the notice is already checked and counted when strict mode calls back into the
  // plugin.
  instance.answer_latency_changed();
}
const clap_host_latency_t kLatency{host_latency_changed};
void host_tail_changed(const clap_host_t* host) noexcept { instance_of(host).note(&HostRequests::tail_changed); }
const clap_host_tail_t kTail{host_tail_changed};

// ---- ports -----------------------------------------------------------------------------------
bool host_audio_ports_flag_supported(const clap_host_t*, uint32_t) noexcept { return true; }
void host_audio_ports_rescan(const clap_host_t*, uint32_t) noexcept {}
const clap_host_audio_ports_t kAudioPorts{host_audio_ports_flag_supported, host_audio_ports_rescan};
uint32_t host_note_dialects(const clap_host_t*) noexcept { return CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI; }
void host_note_ports_rescan(const clap_host_t*, uint32_t) noexcept {}
const clap_host_note_ports_t kNotePorts{host_note_dialects, host_note_ports_rescan};

// ---- gui -------------------------------------------------------------------------------------
void host_gui_hints_changed(const clap_host_t*) noexcept {}
bool host_gui_request_resize(const clap_host_t* host, uint32_t, uint32_t) noexcept {
  // The request is counted and accepted whatever the size; the size itself is not kept and no
  // resize call follows from here.
  instance_of(host).note(&HostRequests::gui_resize);
  return true;
}
bool host_gui_request_show(const clap_host_t*) noexcept { return true; }
bool host_gui_request_hide(const clap_host_t*) noexcept { return true; }
void host_gui_closed(const clap_host_t*, bool) noexcept {}
const clap_host_gui_t kGui{host_gui_hints_changed, host_gui_request_resize, host_gui_request_show,
                           host_gui_request_hide, host_gui_closed};

// ---- timer and descriptor support ------------------------------------------------------------
bool host_register_timer(const clap_host_t* host, uint32_t period_ms, clap_id* id) noexcept {
  return instance_of(host).add_timer(period_ms, id);
}
bool host_unregister_timer(const clap_host_t* host, clap_id id) noexcept { return instance_of(host).remove_timer(id); }
const clap_host_timer_support_t kTimerSupport{host_register_timer, host_unregister_timer};
bool host_register_fd(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags) noexcept {
  return instance_of(host).set_fd(fd, flags, false);
}
bool host_modify_fd(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags) noexcept {
  return instance_of(host).set_fd(fd, flags, true);
}
bool host_unregister_fd(const clap_host_t* host, int fd) noexcept { return instance_of(host).remove_fd(fd); }
const clap_host_posix_fd_support_t kFdSupport{host_register_fd, host_modify_fd, host_unregister_fd};

// Stops at the first zero or at capacity, whichever comes first, so an array the plugin filled to
// the brim is not read past its end. With capacity 4 and the bytes a, b, c, d the result is
// "abcd".
std::string bounded(const char* text, size_t capacity) {
  return std::string(text, strnlen(text, capacity));
}

}  // namespace

// ---- Instance --------------------------------------------------------------------------------
Instance::Instance(HostOptions options)
    : options_(options),
      main_thread_(options.claimed_main_thread != std::thread::id{} ? options.claimed_main_thread : std::this_thread::get_id()),
      main_thread_calls_(clap_thread_check::ThreadIdentity::with_main_thread(main_thread_), {}),
      registrations_(clap_thread_check::ThreadIdentity::with_main_thread(main_thread_), {}) {
  // By now main_thread_ is settled: a default thread id in the options makes the constructing
  // thread the main one. Both thread checkers are built from main_thread_, so it must be declared
  // before them in the class. The whole table must be filled before create hands it to the
  // factory.
  host_.clap_version = CLAP_VERSION_INIT;
  host_.host_data = this;
  // Points into the member copy of the options, since the constructor's argument is gone after it
  // returns. The name must not change while the plugin can read it.
  host_.name = options_.name.c_str();
  host_.vendor = "brindlex";
  host_.url = "";
  host_.version = "1";
  host_.get_extension = host_get_extension;
  host_.request_restart = host_request_restart;
  host_.request_process = host_request_process;
  host_.request_callback = host_request_callback;
}

// Creation has two steps, the factory call and the plugin's init, and each has its own error kind.
// The bundle must outlive the returned instance, because the plugin's code lives in the bundle's
// library.
base::Result<std::unique_ptr<Instance>, HostError> Instance::create(const Bundle& bundle,
                                                                     std::string_view plugin_id,
                                                                     HostOptions options) {
  std::unique_ptr<Instance> instance(new Instance(options));
  const std::string id(plugin_id);
  // The plugin may use the host table from this call on. Neither this call nor init is wrapped in
  // a PluginCall, so check_notice finds an empty stack and lets notices made from them pass.
  instance->plugin_ = bundle.factory().create_plugin(&bundle.factory(), &instance->host_, id.c_str());
  if (instance->plugin_ == nullptr) return std::unexpected(HostError{HostError::Kind::kCreateFailed, id});
  if (!instance->plugin_->init(instance->plugin_)) {
    instance->plugin_->destroy(instance->plugin_);
    // Cleared because returning the error destroys the instance, and its destructor would
    // otherwise destroy the plugin a second time.
    instance->plugin_ = nullptr;
    return std::unexpected(HostError{HostError::Kind::kPluginInitFailed, id});
  }
  return instance;
}

Instance::~Instance() { destroy_plugin(); }

// Unwinds in the order CLAP demands: stop processing, deactivate, destroy. Clearing plugin_ at the
// end makes a second call harmless, so a test may call this early and still let the destructor
// run.
void Instance::destroy_plugin() {
  if (plugin_ == nullptr) return;
  if (processing_) stop_processing();
  if (active_) deactivate();
  {
    const PluginCall call(*this, "plugin.destroy");
    plugin_->destroy(plugin_);
  }
  plugin_ = nullptr;
}

// True only while the stored id is the caller's. run_on_audio_thread puts back a default id after
// its work, and that matches no running thread.
bool Instance::on_audio_thread() const { return audio_thread_.load() == std::this_thread::get_id(); }

const void* Instance::host_extension(std::string_view id) const {
  if (id == CLAP_EXT_THREAD_CHECK && options_.thread_check) return &kThreadCheck;
  if (id == CLAP_EXT_LOG) return &kLog;
  if (id == CLAP_EXT_PARAMS) return &kParams;
  if (id == CLAP_EXT_STATE) return &kState;
  if (id == CLAP_EXT_LATENCY) return &kLatency;
  if (id == CLAP_EXT_TAIL) return &kTail;
  if (id == CLAP_EXT_AUDIO_PORTS) return &kAudioPorts;
  if (id == CLAP_EXT_NOTE_PORTS) return &kNotePorts;
  if (id == CLAP_EXT_GUI) return &kGui;
  if (id == CLAP_EXT_TIMER_SUPPORT && options_.timer_support) return &kTimerSupport;
  if (id == CLAP_EXT_POSIX_FD_SUPPORT && options_.posix_fd_support) return &kFdSupport;
  for (const auto& [offered, table] : options_.extensions) {
    if (id == offered) return table;
  }
  return nullptr;
}

void Instance::note_flush_request() {
  // The plugin is inside process or a flush there: it would be asking for what it already has.
  if (options_.strict && on_audio_thread()) note_fault("params.request_flush on the audio thread");
  note(&HostRequests::params_flush);
  flush_asked_.store(true);
}

// The pointer to member lets one locked function serve many counters: note(&HostRequests::restart)
// adds one to requests_.restart. It takes the mutex itself, so callers use it outside their own
// locked scopes.
void Instance::note(int HostRequests::*counter) {
  std::lock_guard lock(mutex_);
  ++(requests_.*counter);
}
// A message of severity CLAP_LOG_HOST_MISBEHAVING is stored twice, in the full log and in the list
// behind misbehaving_reports. A null message becomes an empty string, as std::string cannot be
// built from null.
void Instance::note_log(clap_log_severity severity, const char* message) {
  std::lock_guard lock(mutex_);
  ++requests_.log_messages;
  logged_.emplace_back(severity, message != nullptr ? message : "");
  if (severity == CLAP_LOG_HOST_MISBEHAVING) {
    ++requests_.host_misbehaving;
    misbehaving_.emplace_back(message != nullptr ? message : "");
  }
}
// Returns a copy made under the lock, so the caller can read it while plugin threads go on
// logging.
std::vector<std::pair<clap_log_severity, std::string>> Instance::log_messages() const {
  std::lock_guard lock(mutex_);
  return logged_;
}

// Deep enough for any plugin that asks once from inside an answer; a plugin that asks from inside
// every answer is stopped here instead of overflowing the stack.
constexpr int kDeepestAnswer = 8;

// Runs a reply that the host makes from inside the plugin's own request. If every reply provokes
// another, the first eight run nested, the ninth finds a depth of 8, is counted in refused_answers
// and returns false. The depth is read without a lock, so callers must first make sure they are on
// the main thread.
bool Instance::answer(const std::function<void()>& fn) {
  if (answer_depth_ >= kDeepestAnswer) {
    std::lock_guard lock(mutex_);
    ++requests_.refused_answers;
    return false;
  }
  ++answer_depth_;
  {
    // Locked only for the maximum and released before fn, which calls the plugin and may come back
    // through methods that take the same mutex.
    std::lock_guard lock(mutex_);
    requests_.deepest_answer = std::max(requests_.deepest_answer, answer_depth_);
  }
  fn();
  --answer_depth_;
  return true;
}

// Keeps the entry's name on the stack for as long as this object lives. The stack has no lock, so
// calls made off the main thread are left out. The decision is stored in counted_ so that the
// destructor pops exactly when the constructor pushed.
Instance::PluginCall::PluginCall(const Instance& instance, const char* entry)
    : instance_(instance), counted_(instance.on_main_thread()) {
  if (counted_) instance_.plugin_calls_.push_back(entry);
}
Instance::PluginCall::~PluginCall() {
  if (counted_) instance_.plugin_calls_.pop_back();
}

// Faults a notice that the plugin gives while the host is in the middle of calling it. An empty
// stack means no recorded call is running, and a notice from another thread says nothing about
// this stack, so both pass.
void Instance::check_notice(const char* notice) {
  if (!options_.strict || !on_main_thread() || plugin_calls_.empty()) return;
  // The host's idle calls, made from its own loop, are where a plugin tells it things.
  const std::string_view inside = plugin_calls_.back();
  // The size matters as well as the name. With only plugin.on_main_thread on the stack the notice
  // passes; with params.get_info called on top of it, the same notice is a fault inside
  // params.get_info.
  if (plugin_calls_.size() == 1 && (inside == "plugin.on_main_thread" || inside == "timer_support.on_timer")) return;
  note_fault(std::string(notice) + " inside " + std::string(inside));
}

void Instance::check_offline_notice(const char* notice) {
  if (options_.strict && offline_.load()) note_fault(std::string(notice) + " during an offline render");
}

// False means that the plugin has no render extension or refused the mode.
bool Instance::set_render_offline(bool offline) {
  const auto* render = extension<clap_plugin_render_t>(CLAP_EXT_RENDER);
  if (render == nullptr || render->set == nullptr) return false;
  bool taken = false;
  {
    const PluginCall call(*this, "render.set");
    taken = render->set(plugin_, offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME);
  }
  // Changed only once the plugin has accepted, so check_offline_notice goes by the mode really in
  // force. A notice sent from inside render.set is still judged by the previous mode.
  if (taken) offline_.store(offline);
  return taken;
}

// Count and text change under one lock, so they stay in step. Despite the names, faults other than
// re-entry land here too, such as an activation refused after a restart.
void Instance::note_fault(std::string what) {
  std::lock_guard lock(mutex_);
  ++requests_.reentered;
  reentries_.push_back(std::move(what));
}

std::vector<std::string> Instance::reentries() const {
  std::lock_guard lock(mutex_);
  return reentries_;
}

// Reads the latency back from inside the plugin's own latency.changed call, so a plugin must be
// ready for latency.get before it sends the notice. The value is dropped and not compared with
// anything.
void Instance::answer_latency_changed() {
  if (!options_.strict || !on_main_thread()) return;
  static_cast<void>(answer([this] {
    if (const auto* latency = extension<clap_plugin_latency_t>(CLAP_EXT_LATENCY); latency != nullptr) {
      const PluginCall call(*this, "latency.get");
      static_cast<void>(latency->get(plugin_));
    }
  }));
}

// The request is counted in every case, but carried out only by a host that acts at once, on the
// main thread, with an active plugin. Otherwise the count is all that happens, and restarting is
// left to the caller.
void Instance::answer_restart() {
  check_notice("request_restart");
  note(&HostRequests::restart);
  if (!acts_at_once() || !on_main_thread() || !active_) return;
  static_cast<void>(answer([this] {
    // Copies keep the running configuration through nested restarts, since activate overwrites
    // these fields and sets max_frames_ to 0 when the plugin refuses.
    const double rate = sample_rate_;
    const uint32_t min_frames = min_frames_;
    const uint32_t max_frames = max_frames_;
    const auto restart = [&] {
      deactivate();
      if (!activate(rate, min_frames, max_frames) && options_.strict) note_fault("plugin.activate refused after request_restart");
    };
    if (renderer_ != nullptr) {
      // The engine stops processing the plugin while it restarts it, as a DAW's does.
      renderer_->with_processing_stopped(restart);
    } else if (processing_) {
      // CLAP forbids deactivating a plugin that is still processing, so it is stopped first. This
      // also clears processing_, which stays false if the activation is then refused.
      stop_processing();
      restart();
      // A refused activation leaves the plugin inactive, and start_processing is allowed only on
      // an active one.
      if (active_) static_cast<void>(start_processing());
    } else {
      restart();
    }
  }));
}

std::vector<std::string> Instance::misbehaving_reports() const {
  std::lock_guard lock(mutex_);
  return misbehaving_;
}
// The result of the thread check is dropped on purpose: a call from the wrong thread still counts
// as a request, and requests() reports it through off_main_thread as well.
void Instance::note_main_thread_call(int HostRequests::*counter) {
  static_cast<void>(main_thread_calls_.check(clap_thread_check::Thread::main, "host main-thread call"));
  std::lock_guard lock(mutex_);
  ++(requests_.*counter);
}
// Checks and counts first, then answers, so the request is already on record if the answer makes
// the plugin ask again.
void Instance::note_rescan(uint32_t flags) {
  check_notice("params.rescan");
  // The host may forget everything it knows of the list only while the plugin does not run.
  if (options_.strict && on_main_thread() && active_ && (flags & CLAP_PARAM_RESCAN_ALL) != 0) {
    note_fault("params.rescan(CLAP_PARAM_RESCAN_ALL) while active");
  }
  static_cast<void>(main_thread_calls_.check(clap_thread_check::Thread::main, "params.rescan"));
  {
    std::lock_guard lock(mutex_);
    ++requests_.params_rescan;
    // Flags from separate calls are merged, so this shows which kinds were ever asked for, not
    // which call asked for them.
    requests_.params_rescan_flags |= flags;
  }
  if (!acts_at_once() || !on_main_thread()) return;
  // A host that acts at once reads the new list before the rescan returns, and where the whole list
  // changed it loads the session's state again, as a DAW opening a session may.
  if (options_.strict) static_cast<void>(answer([&] { static_cast<void>(params()); }));
  // A reload needs both a rescan of the whole list and a state to load; values-only rescans stop
  // here. During a load the state is already set, so a rescan from inside it does get this far.
  if ((flags & CLAP_PARAM_RESCAN_ALL) == 0 || last_loaded_state_.empty()) return;
  // The copy is needed because load_state takes its argument by reference and moves the old
  // last_loaded_state_ out before assigning the new one. Given that member itself, it would assign
  // from an emptied vector.
  const std::vector<uint8_t> state = last_loaded_state_;
  static_cast<void>(answer([&] { static_cast<void>(load_state(state)); }));
}
void Instance::note_clear(clap_id id) {
  check_notice("params.clear");
  static_cast<void>(main_thread_calls_.check(clap_thread_check::Thread::main, "params.clear"));
  std::lock_guard lock(mutex_);
  ++requests_.params_clear;
  // Ids are kept in the order of the calls, repeats included.
  cleared_.push_back(id);
}
// Two fields are filled in on the copy, not kept in requests_. The callback count falls back to 0
// when serve_main_thread takes the pending requests, so it is not a running total. Two misplaced
// notices and one misplaced timer registration give an off_main_thread of 3.
HostRequests Instance::requests() const {
  std::lock_guard lock(mutex_);
  HostRequests requests = requests_;
  requests.callback = callback_requests_.load();
  requests.off_main_thread = static_cast<int>(main_thread_calls_.misplaced_calls() + registrations_.misplaced_calls());
  return requests;
}
std::vector<clap_id> Instance::cleared_param_ids() const {
  std::lock_guard lock(mutex_);
  return cleared_;
}

// Returns only when the work is done, so the work may capture locals by reference and its results
// can be read without a lock. Unless the caller's own thread plays the audio thread, each call
// starts a new one, and the plugin sees a different thread from call to call.
void Instance::run_on_audio_thread(const std::function<void()>& work) {
  if (options_.audio_on_calling_thread) {
    // The calling thread counts as the audio thread only while the work runs; the default id
    // stored afterwards ends that.
    audio_thread_.store(std::this_thread::get_id());
    work();
    audio_thread_.store(std::thread::id{});
    return;
  }
  std::thread audio([&] {
    audio_thread_.store(std::this_thread::get_id());
    work();
    audio_thread_.store(std::thread::id{});
  });
  audio.join();
}

// Runs the work on a thread not marked as the audio thread while the caller goes on serving the
// main loop, so work that waits for a timer or callback can finish. Call it from the main thread,
// because pump makes main-thread calls into the plugin. The end is noticed after the current pump
// slice of about 5 ms.
void Instance::run_on_stray_thread(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread stray([&] {
    work();
    done.store(true);
  });
  while (!done.load()) pump(std::chrono::milliseconds(5));
  stray.join();
}

// Without the audio ports extension the layout is empty, and process then hands the plugin no
// buffers at all.
PortLayout Instance::ports() const {
  PortLayout layout;
  const auto* audio_ports = extension<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS);
  if (audio_ports == nullptr) return layout;
  for (const bool is_input : {true, false}) {
    const uint32_t count = audio_ports->count(plugin_, is_input);
    for (uint32_t index = 0; index < count; ++index) {
      clap_audio_port_info_t info{};
      // A port whose info cannot be read keeps its place with 0 channels and an empty name, so
      // positions in the layout still match the plugin's port indexes.
      const uint32_t channels = audio_ports->get(plugin_, index, is_input, &info) ? info.channel_count : 0;
      (is_input ? layout.input_channels : layout.output_channels).push_back(channels);
      (is_input ? layout.input_names : layout.output_names).push_back(channels != 0 ? bounded(info.name, sizeof info.name) : "");
    }
  }
  return layout;
}

// Call only while inactive. The arguments are kept so that answer_restart can repeat them. active_
// changes after the plugin returns, so a restart requested from inside a first activation is only
// counted.
bool Instance::activate(double sample_rate, uint32_t min_frames, uint32_t max_frames) {
  sample_rate_ = sample_rate;
  min_frames_ = min_frames;
  {
    const PluginCall call(*this, "plugin.activate");
    active_ = plugin_->activate(plugin_, sample_rate, min_frames, max_frames);
  }
  // Zero marks a refused activation. The steady time starts again with each attempt.
  max_frames_ = active_ ? max_frames : 0;
  steady_time_ = 0;
  return active_;
}

// Does not stop processing by itself; callers must have done that first.
void Instance::deactivate() {
  if (!active_) return;
  {
    const PluginCall call(*this, "plugin.deactivate");
    plugin_->deactivate(plugin_);
  }
  active_ = false;
}

// Needs a successful activate before it, which is not checked here. The plugin is called on the
// audio thread, as CLAP requires, and its answer is read after that work has ended.
bool Instance::start_processing() {
  bool started = false;
  run_on_audio_thread([&] { started = plugin_->start_processing(plugin_); });
  processing_ = started;
  return started;
}

void Instance::stop_processing() {
  if (!processing_) return;
  run_on_audio_thread([&] { plugin_->stop_processing(plugin_); });
  processing_ = false;
}

BlockResult Instance::process(const BlockAudio& inputs, uint32_t frames, const std::vector<ParamChange>& changes) {
  return process(inputs, frames, changes, {});
}

// Prepares one block on the calling thread and enters the plugin's process on the audio thread.
// Ports are read again for each block, and the inputs are fitted to them: a stereo port given one
// channel gets a silent second one, and surplus channels are dropped. The caller must have started
// processing and must keep frames within the range given to activate.
BlockResult Instance::process(const BlockAudio& inputs, uint32_t frames, const std::vector<ParamChange>& changes,
                              const std::vector<NoteEvent>& notes) {
  const PortLayout layout = ports();
  BlockResult result;
  // Inputs are copied: a plugin may process in place even when given separate buffers.
  BlockAudio input_copy = inputs;
  input_copy.resize(layout.input_channels.size());
  std::vector<std::vector<float*>> input_pointers(layout.input_channels.size());
  std::vector<clap_audio_buffer_t> input_buffers(layout.input_channels.size());
  for (size_t port = 0; port < layout.input_channels.size(); ++port) {
    input_copy[port].resize(layout.input_channels[port]);
    for (auto& channel : input_copy[port]) {
      // With 64 frames, a channel of 32 samples gains 32 zeros and one of 128 is cut to 64. The
      // pointer is taken after this, because resizing can move the samples.
      channel.resize(frames, 0.0f);
      input_pointers[port].push_back(channel.data());
    }
    // The null is the 64-bit sample pointer, so only 32-bit audio is offered. The two zeros
    // declare no latency and no constant channels.
    input_buffers[port] = {input_pointers[port].data(), nullptr, layout.input_channels[port], 0, 0};
  }
  result.outputs.resize(layout.output_channels.size());
  std::vector<std::vector<float*>> output_pointers(layout.output_channels.size());
  std::vector<clap_audio_buffer_t> output_buffers(layout.output_channels.size());
  for (size_t port = 0; port < layout.output_channels.size(); ++port) {
    // Zeros make a plugin that writes nothing come out as silence. The plugin writes straight into
    // the result that is returned.
    result.outputs[port].assign(layout.output_channels[port], std::vector<float>(frames, 0.0f));
    for (auto& channel : result.outputs[port]) output_pointers[port].push_back(channel.data());
    output_buffers[port] = {output_pointers[port].data(), nullptr, layout.output_channels[port], 0, 0};
  }
  InputEvents in_events(changes, notes);
  OutputEvents out_events;
  clap_event_transport_t transport{};
  transport.header = {sizeof(transport), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
  // The transport is rebuilt for each block with a fixed tempo and time signature. Its song
  // positions stay at zero although it is marked as playing; only steady_time moves on.
  transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                    CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                    CLAP_TRANSPORT_IS_PLAYING;
  transport.tempo = 120.0;
  transport.tsig_num = 4;
  transport.tsig_denom = 4;

  clap_process_t process{};
  process.steady_time = steady_time_;
  process.frames_count = frames;
  process.transport = &transport;
  process.audio_inputs = input_buffers.data();
  process.audio_outputs = output_buffers.data();
  process.audio_inputs_count = static_cast<uint32_t>(input_buffers.size());
  process.audio_outputs_count = static_cast<uint32_t>(output_buffers.size());
  process.in_events = &in_events.list;
  process.out_events = &out_events.list;
  run_on_audio_thread([&] {
    // The probe brackets the plugin's process call alone, so the host's own allocations above fall
    // outside it.
    if (options_.process_probe != nullptr) options_.process_probe(true);
    result.status = plugin_->process(plugin_, &process);
    if (options_.process_probe != nullptr) options_.process_probe(false);
  });
  // After blocks of 64 and 32 frames the next one starts at 96. It advances whatever status the
  // plugin returned.
  steady_time_ += frames;
  result.output_param_values = std::move(out_events.values);
  return result;
}

// Parameters whose info the plugin refuses are skipped, so the list can be shorter than the
// plugin's count and a position in it is not always the plugin's index.
std::vector<ParamInfo> Instance::params() const {
  std::vector<ParamInfo> result;
  const auto* params = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  if (params == nullptr) return result;
  const PluginCall call(*this, "params.get_info");
  const uint32_t count = params->count(plugin_);
  for (uint32_t index = 0; index < count; ++index) {
    clap_param_info_t info{};
    if (!params->get_info(plugin_, index, &info)) continue;
    result.push_back({info.id, info.flags, bounded(info.name, sizeof info.name), bounded(info.module, sizeof info.module),
                      info.min_value, info.max_value, info.default_value});
  }
  return result;
}

// A missing extension and a refusal give the same error. For id 7 its text reads "the plugin
// refused: get_value of 7".
base::Result<double, HostError> Instance::param_value(clap_id id) const {
  const auto* params = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  double value = 0;
  const PluginCall call(*this, "params.get_value");
  if (params == nullptr || !params->get_value(plugin_, id, &value)) {
    return std::unexpected(HostError{HostError::Kind::kStateFailed, "get_value of " + std::to_string(id)});
  }
  return value;
}

// Formats any given value, not the current one, and changes nothing through the host. The buffer
// starts as zeros and is read with a bound, so a missing terminator does no harm.
base::Result<std::string, HostError> Instance::param_text(clap_id id, double value) const {
  const auto* params = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  char text[256] = {};
  const PluginCall call(*this, "params.value_to_text");
  if (params == nullptr || !params->value_to_text(plugin_, id, value, text, sizeof text)) {
    return std::unexpected(HostError{HostError::Kind::kStateFailed, "value_to_text of " + std::to_string(id)});
  }
  return bounded(text, sizeof text);
}

// Calls flush on the caller's own thread. CLAP wants it on the audio thread once the plugin is
// active, so use this while it is inactive. The result holds the values the plugin sent back, and
// is also empty when it has no params extension.
std::vector<ParamChange> Instance::flush_params(const std::vector<ParamChange>& changes) {
  const auto* params = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  if (params == nullptr) return {};
  InputEvents in_events(changes, {});
  OutputEvents out_events;
  const PluginCall call(*this, "params.flush");
  params->flush(plugin_, &in_events.list, &out_events.list);
  return std::move(out_events.values);
}

// Bytes written before a failed save are dropped with the sink; the caller gets a complete state
// or an error.
base::Result<std::vector<uint8_t>, HostError> Instance::save_state() const {
  const auto* state = extension<clap_plugin_state_t>(CLAP_EXT_STATE);
  ByteSink sink;
  const PluginCall call(*this, "state.save");
  if (state == nullptr || !state->save(plugin_, &sink.stream)) {
    return std::unexpected(HostError{HostError::Kind::kStateFailed, "state save"});
  }
  return std::move(sink.bytes);
}

// A missing state extension counts as a refused load.
bool Instance::load_state(const std::vector<uint8_t>& bytes) const {
  const auto* state = extension<clap_plugin_state_t>(CLAP_EXT_STATE);
  ByteSource source{bytes};
  // Known from the start, as a DAW knows the session it is opening: a rescan asked from inside
  // this load is answered with it.
  std::vector<uint8_t> previous = std::exchange(last_loaded_state_, bytes);
  bool loaded = false;
  {
    const PluginCall call(*this, "state.load");
    loaded = state != nullptr && state->load(plugin_, &source.stream);
  }
  // Brings back the earlier state, so a later rescan of the whole list does not load the refused
  // bytes again.
  if (!loaded) last_loaded_state_ = std::move(previous);
  return loaded;
}

}  // namespace brindlex::clap_test_host
