/*
 * Gives a nested CLAP plugin the host it calls back into, and keeps what those calls ask for until
 * other code collects it. A callback recovers its NestedClapHost from host_data; those that record
 * something mostly test that the shared record is active, then set an atomic flag, raise a counter
 * or edit a mutex-guarded table in NestedHostShared. Little is acted on inside the call itself, so
 * a plugin's request takes effect when a reader takes it from the record. Paths that would lock
 * while the realtime guard is active mostly note the blocked lock and give up instead of waiting.
 */
#include "brindlex/plugin_host/nested_clap/host.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "brindlex/audio_engine/realtime_guard.hpp"
#include "brindlex/base/text.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

// Longest location or load key a plugin may report, without its NUL.
constexpr std::size_t kMaximumReportedText = 4096;

// One mark per thread, so a scope opened on one thread does not change what is_audio_thread
// answers on another.
thread_local bool audio_thread_mark = false;

// The host offers no clap.log of its own to report through, so host errors go to standard error.
void report_host_error(const char* text) noexcept {
  std::fputs("[CLAP_HOST_ERROR] ", stderr);
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
}

void report_misplaced_call(void* /*context*/, const char* message) noexcept {
  std::fputs("nested CLAP plugin: ", stderr);
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
}

// A reported C string: up to its NUL within kMaximumReportedText + 1 bytes, and UTF-8; anything
// else counts as invalid.
struct ReportedText {
  bool valid = true;
  std::optional<std::string> text;
};
// A null pointer is valid and yields no text, while an empty string is valid and yields an empty
// text; callers can tell the two apart.
ReportedText read_reported_text(const char* text) {
  if (text == nullptr) {
    return {};
  }
  // The scan stops after 4097 bytes, so a string without a NUL is not followed further. With 4096
  // bytes before the NUL the length is 4096 and passes; a longer string gives 4097 and is refused
  // without being copied.
  const std::size_t length = strnlen(text, kMaximumReportedText + 1);
  if (length > kMaximumReportedText) {
    return {false, std::nullopt};
  }
  const std::string_view view(text, length);
  if (!base::is_valid_utf8(view)) {
    return {false, std::nullopt};
  }
  return {true, std::string(view)};
}

}  // namespace

// ---- audio-thread mark -------------------------------------------------------------------------

AudioThreadScope::AudioThreadScope() noexcept : saved_(audio_thread_mark) { audio_thread_mark = true; }
// Puts back the earlier mark rather than false, so scopes can nest: when an inner scope ends
// inside an outer one, the thread still counts as an audio thread until the outer one ends too.
AudioThreadScope::~AudioThreadScope() { audio_thread_mark = saved_; }
bool on_marked_audio_thread() noexcept { return audio_thread_mark; }

// ---- shared record ----------------------------------------------------------------------------

std::vector<clap_id> NestedHostShared::nested_host_due_timers(base::MonotonicInstant now) {
  std::vector<clap_id> due;
  // Under the realtime guard the mutex is left alone and the list comes back empty. No timer is
  // rescheduled on this path, so those that are due stay due for the next call.
  if (audio_engine::realtime_guard_active()) {
    audio_engine::realtime_guard_note_blocked_lock();
    return due;
  }
  const std::lock_guard lock(timers_mutex_);
  for (auto& [id, timer] : timers_) {
    if (timer.next_due <= now) {
      due.push_back(id);
      // Counted from now, not from the missed due time, so a late poll reports a timer once
      // instead of in a burst. With a period of 10 ms, a timer due at 100 ms and polled at 137 ms
      // is reported once and is next due at 147 ms.
      timer.next_due = now + timer.period;
    }
  }
  return due;
}

std::vector<std::pair<int, std::uint32_t>> NestedHostShared::nested_host_registered_fds() {
  std::vector<std::pair<int, std::uint32_t>> registered;
  if (audio_engine::realtime_guard_active()) {
    audio_engine::realtime_guard_note_blocked_lock();
    return registered;
  }
  const std::lock_guard lock(fds_mutex_);
  // Copies the table under the lock, so the caller can wait on the descriptors without holding the
  // mutex. The copy may be outdated as soon as it is returned, if the plugin changes its
  // registrations.
  registered.assign(fds_.begin(), fds_.end());
  return registered;
}

std::optional<presets::NativePresetLocation> NestedHostShared::nested_host_take_loaded_preset() {
  if (audio_engine::realtime_guard_active()) {
    audio_engine::realtime_guard_note_blocked_lock();
    return std::nullopt;
  }
  const std::lock_guard lock(loaded_preset_mutex_);
  // Taking empties the slot, so each accepted report is delivered at most once. The slot holds a
  // single preset: a newer report replaces one that was not yet taken.
  return std::exchange(loaded_preset_, std::nullopt);
}

std::size_t NestedHostShared::timer_count() {
  const std::lock_guard lock(timers_mutex_);
  return timers_.size();
}

// ---- callbacks --------------------------------------------------------------------------------

struct HostCallbacks {
  // The host behind a callback, or null after reporting why there is none.
  static NestedClapHost* from(const clap_host_t* host) noexcept {
    if (host == nullptr) {
      report_host_error("nested CLAP callback received a null host pointer");
      return nullptr;
    }
    if (host->host_data == nullptr) {
      report_host_error("nested CLAP callback received a host without its host data");
      return nullptr;
    }
    // Relies on the constructor having put the NestedClapHost's own address into host_data; the
    // cast has no way to check the type.
    return static_cast<NestedClapHost*>(host->host_data);
  }

  // True when the shared record is active; otherwise counts an ignored callback.
  static bool recording(NestedHostShared& shared) noexcept {
    if (shared.active.load(std::memory_order_acquire) != 0) {
      return true;
    }
    shared.ignored_callbacks.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  static bool on_main_thread(NestedClapHost& self, std::string_view entry) noexcept {
    return self.thread_checker_.check(clap_thread_check::Thread::main, entry);
  }

  // ---- core ----
  static const void* CLAP_ABI get_extension(const clap_host_t* host, const char* id) noexcept {
    // The host pointer is checked before the id, so a bad host is reported even when the id is
    // null. The tables handed out below are static constants, so the pointers do not depend on the
    // lifetime of one host object.
    if (from(host) == nullptr || id == nullptr) {
      return nullptr;
    }
    // Compared with their NUL, byte for byte: a prefix or a case variant is another id.
    if (std::strcmp(id, CLAP_EXT_GUI) == 0) {
      return &kGui;
    }
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) {
      return &kParams;
    }
    if (std::strcmp(id, CLAP_EXT_NOTE_PORTS) == 0) {
      return &kNotePorts;
    }
    if (std::strcmp(id, CLAP_EXT_THREAD_CHECK) == 0) {
      return &kThreadCheck;
    }
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) {
      return &kTimerSupport;
    }
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) {
      return &kState;
    }
    // Both the current and the compatibility id of preset-load lead to the same table.
    if (std::strcmp(id, CLAP_EXT_PRESET_LOAD) == 0 || std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT) == 0) {
      return &kPresetLoad;
    }
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) {
      return &kLatency;
    }
    if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) {
      return &kPosixFdSupport;
    }
    return nullptr;
  }

  // A restart is recorded as a wish for a parameter rescan. params_clear and note_ports_rescan
  // forward here too, and so share the null check, the active check and the flag.
  static void CLAP_ABI request_restart(const clap_host_t* host) noexcept {
    if (auto* self = from(host); self != nullptr && recording(*self->shared_)) {
      self->shared_->parameter_rescan_requested.store(1, std::memory_order_release);
    }
  }

  // Nothing is recorded; the call just has its host pointer checked.
  static void CLAP_ABI request_process(const clap_host_t* host) noexcept { (void)from(host); }

  static void CLAP_ABI request_callback(const clap_host_t* host) noexcept {
    if (auto* self = from(host); self != nullptr && recording(*self->shared_)) {
      // A flag and not a count: several requests made before the flag is cleared merge into one.
      self->shared_->callback_requested.store(1, std::memory_order_release);
    }
  }

  // ---- clap.gui ----
  static void gui_request(const clap_host_t* host, std::uint32_t bit) noexcept {
    if (auto* self = from(host); self != nullptr && recording(*self->shared_)) {
      self->shared_->gui_requests.fetch_or(bit, std::memory_order_acq_rel);
    }
  }

  static void CLAP_ABI resize_hints_changed(const clap_host_t* host) noexcept {
    gui_request(host, kGuiResizeHintsChanged);
  }

  // True means that the request was recorded, not that the window has its new size;
  // NestedGuiRequestService::tick applies it later. Zero sides and sizes over the side or pixel
  // limits are refused here, so the plugin learns of it at once.
  static bool CLAP_ABI request_resize(const clap_host_t* host, std::uint32_t width, std::uint32_t height) noexcept {
    auto* self = from(host);
    if (self == nullptr || !recording(*self->shared_)) {
      return false;
    }
    if (width < 1 || width > kMaximumEditorSide || height < 1 || height > kMaximumEditorSide ||
        std::uint64_t{width} * height > kMaximumEditorPixels) {
      return false;
    }
    // Width and height share one atomic word, width in the upper 32 bits, so a reader can't pair
    // the width of one request with the height of another. For 800 by 600 the word is 800 * 2^32 +
    // 600. It is stored before the bit is raised, since tick looks at the bit first.
    self->shared_->requested_editor_size.store(std::uint64_t{width} << 32 | height, std::memory_order_release);
    self->shared_->gui_requests.fetch_or(kGuiResizeRequested, std::memory_order_acq_rel);
    return true;
  }

  static bool CLAP_ABI request_show(const clap_host_t* host) noexcept {
    auto* self = from(host);
    if (self == nullptr || !recording(*self->shared_)) {
      return false;
    }
    self->shared_->gui_requests.fetch_or(kGuiShowRequested, std::memory_order_acq_rel);
    return true;
  }

  static bool CLAP_ABI request_hide(const clap_host_t* host) noexcept {
    auto* self = from(host);
    if (self == nullptr || !recording(*self->shared_)) {
      return false;
    }
    self->shared_->gui_requests.fetch_or(kGuiHideRequested, std::memory_order_acq_rel);
    return true;
  }

  static void CLAP_ABI closed(const clap_host_t* host, bool was_destroyed) noexcept {
    auto* self = from(host);
    if (self == nullptr || !recording(*self->shared_)) {
      return;
    }
    // Stored ahead of the closed bit, so that a reader who sees the bit can also see that the GUI
    // was destroyed.
    if (was_destroyed) {
      self->shared_->closed_and_destroyed.store(1, std::memory_order_release);
    }
    self->shared_->gui_requests.fetch_or(kGuiClosed, std::memory_order_acq_rel);
  }

  // ---- clap.params ----
  static void CLAP_ABI params_rescan(const clap_host_t* host, clap_param_rescan_flags flags) noexcept {
    auto* self = from(host);
    if (self == nullptr || !recording(*self->shared_)) {
      return;
    }
    // The two tests are independent, and one call may set both flags. VALUES alone (1) asks for a
    // flush, TEXT alone (2) for a rescan, and ALL (8) for both.
    if ((flags & (CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_ALL)) != 0) {
      self->shared_->parameter_flush_requested.store(1, std::memory_order_release);
    }
    // Compares the number instead of testing single bits: TEXT is the second-lowest flag, so any
    // set bit other than VALUES makes the value at least 2 and leads to a rescan.
    if (flags >= CLAP_PARAM_RESCAN_TEXT) {
      self->shared_->parameter_rescan_requested.store(1, std::memory_order_release);
    }
  }

  // Neither the parameter nor the kind of clearing is kept; a general rescan stands in for both.
  static void CLAP_ABI params_clear(const clap_host_t* host, clap_id /*param_id*/,
                                    clap_param_clear_flags /*flags*/) noexcept {
    request_restart(host);
  }

  // Values are flushed by the host on its own schedule.
  static void CLAP_ABI params_request_flush(const clap_host_t* host) noexcept { (void)from(host); }

  // ---- clap.note-ports ----
  static std::uint32_t CLAP_ABI supported_dialects(const clap_host_t* host) noexcept {
    return from(host) == nullptr ? 0 : kHostNoteDialects;
  }

  static void CLAP_ABI note_ports_rescan(const clap_host_t* host, std::uint32_t /*flags*/) noexcept {
    request_restart(host);
  }

  // ---- clap.thread-check ----
  static bool CLAP_ABI is_main_thread(const clap_host_t* host) noexcept {
    // Compares thread ids directly, without the thread checker: asking from another thread is
    // legitimate and gets false, with no misplaced call reported. The answer does not depend on
    // the record being active.
    auto* self = from(host);
    return self != nullptr && std::this_thread::get_id() == self->shared_->main_thread;
  }

  static bool CLAP_ABI is_audio_thread(const clap_host_t* host) noexcept {
    return from(host) != nullptr && on_marked_audio_thread();
  }

  // ---- clap.timer-support ----
  static bool CLAP_ABI register_timer(const clap_host_t* host, std::uint32_t period_ms, clap_id* timer_id) noexcept {
    if (timer_id == nullptr) {
      return false;
    }
    auto* self = from(host);
    if (self == nullptr || !recording(*self->shared_)) {
      return false;
    }
    NestedHostShared& shared = *self->shared_;
    // A call from the wrong thread is counted as ignored, like one made while the record is
    // inactive. The range and capacity refusals further down tell the plugin false without raising
    // that counter.
    if (!on_main_thread(*self, "timer-support.register_timer")) {
      shared.ignored_callbacks.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (period_ms < 1 || period_ms > kMaximumTimerPeriodMs) {
      return false;
    }
    if (audio_engine::realtime_guard_active()) {
      audio_engine::realtime_guard_note_blocked_lock();
      return false;
    }
    const std::lock_guard lock(shared.timers_mutex_);
    if (shared.timers_.size() >= kMaximumTimers) {
      return false;
    }
    // Fewer than kMaximumTimers ids are in use at this point and the lock keeps it so. Each
    // attempt tries a different id, so one of these attempts finds a free one; the return after
    // the loop is a formal end.
    for (int attempt = 0; attempt < static_cast<int>(kMaximumTimers) + 1; ++attempt) {
      // CLAP_INVALID_ID is never given out: the id after 0xFFFFFFFE is 0.
      const clap_id next = shared.last_timer_id_ >= CLAP_INVALID_ID - 1 ? 0 : shared.last_timer_id_ + 1;
      shared.last_timer_id_ = next;
      if (shared.timers_.contains(next)) {
        continue;
      }
      const auto period = std::chrono::milliseconds(period_ms);
      // The first tick is due one full period after registration, not at once.
      shared.timers_.emplace(next, NestedHostShared::Timer{period, shared.clock->now() + period});
      *timer_id = next;
      return true;
    }
    return false;
  }

  static bool CLAP_ABI unregister_timer(const clap_host_t* host, clap_id timer_id) noexcept {
    auto* self = from(host);
    // The active flag is not consulted, so a plugin can still withdraw its timers after the record
    // has gone inactive. Unknown ids give false.
    if (self == nullptr || !on_main_thread(*self, "timer-support.unregister_timer")) {
      return false;
    }
    if (audio_engine::realtime_guard_active()) {
      audio_engine::realtime_guard_note_blocked_lock();
      return false;
    }
    NestedHostShared& shared = *self->shared_;
    const std::lock_guard lock(shared.timers_mutex_);
    return shared.timers_.erase(timer_id) == 1;
  }

  // ---- clap.posix-fd-support ----
  static constexpr std::uint32_t kKnownFdFlags = CLAP_POSIX_FD_READ | CLAP_POSIX_FD_WRITE | CLAP_POSIX_FD_ERROR;

  // `add`: register (the descriptor must be new) or modify (it must be known).
  static bool set_fd(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags, bool add, std::string_view entry) noexcept {
    auto* self = from(host);
    if (self == nullptr || !recording(*self->shared_)) {
      return false;
    }
    NestedHostShared& shared = *self->shared_;
    if (!on_main_thread(*self, entry)) {
      shared.ignored_callbacks.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // A single bit outside the three known flags refuses the whole call. A mask of 0 passes, which
    // leaves the descriptor registered with no event selected.
    if (fd < 0 || (flags & ~kKnownFdFlags) != 0) {
      return false;
    }
    if (audio_engine::realtime_guard_active()) {
      audio_engine::realtime_guard_note_blocked_lock();
      return false;
    }
    try {
      const std::lock_guard lock(shared.fds_mutex_);
      const bool known = shared.fds_.contains(fd);
      // When known equals add, the call doesn't fit the table: registering a descriptor that is
      // there, or modifying one that is not. The size limit applies to new descriptors alone, so a
      // full table can still be modified.
      if (known == add || (add && shared.fds_.size() >= kMaximumPosixFds)) {
        return false;
      }
      shared.fds_[fd] = flags;
      return true;
    } catch (...) {
      return false;
    }
  }

  static bool CLAP_ABI register_fd(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags) noexcept {
    return set_fd(host, fd, flags, true, "posix-fd-support.register_fd");
  }

  static bool CLAP_ABI modify_fd(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags) noexcept {
    return set_fd(host, fd, flags, false, "posix-fd-support.modify_fd");
  }

  static bool CLAP_ABI unregister_fd(const clap_host_t* host, int fd) noexcept {
    auto* self = from(host);
    if (self == nullptr || !on_main_thread(*self, "posix-fd-support.unregister_fd")) {
      return false;
    }
    if (audio_engine::realtime_guard_active()) {
      audio_engine::realtime_guard_note_blocked_lock();
      return false;
    }
    NestedHostShared& shared = *self->shared_;
    const std::lock_guard lock(shared.fds_mutex_);
    return shared.fds_.erase(fd) == 1;
  }

  // ---- clap.state ----
  static void CLAP_ABI mark_dirty(const clap_host_t* host) noexcept {
    auto* self = from(host);
    if (self == nullptr || !recording(*self->shared_)) {
      return;
    }
    if (on_main_thread(*self, "state.mark_dirty")) {
      self->shared_->state_changed_notifications.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // ---- clap.preset-load ----
  static void CLAP_ABI preset_on_error(const clap_host_t* host, std::uint32_t /*location_kind*/,
                                       const char* /*location*/, const char* /*load_key*/, std::int32_t /*os_error*/,
                                       const char* /*message*/) noexcept {
    // A failed load is treated as a possible state change; the location, error code and message
    // are dropped. The active and main-thread checks are those of mark_dirty.
    mark_dirty(host);
  }

  static void CLAP_ABI preset_loaded(const clap_host_t* host, std::uint32_t location_kind, const char* location,
                                     const char* load_key) noexcept {
    auto* self = from(host);
    if (self == nullptr) {
      return;
    }
    NestedHostShared& shared = *self->shared_;
    // Tests the active flag itself instead of calling recording, which would count the ignored
    // call here and again at the end. The order matters too: an inactive record skips the thread
    // check, so no misplaced call is reported for it.
    const bool accepted = shared.active.load(std::memory_order_acquire) != 0 &&
                          on_main_thread(*self, "preset-load.loaded") && !audio_engine::realtime_guard_active();
    if (accepted) {
      // The strings are copied and checked before the lock is taken, so the mutex is held just for
      // the swap.
      const ReportedText where = read_reported_text(location);
      const ReportedText key = read_reported_text(load_key);
      presets::NativePresetLocation report{location_kind, where.text, key.text};
      const bool valid = where.valid && key.valid && presets::native_preset_location_check(report).has_value();
      const std::lock_guard lock(shared.loaded_preset_mutex_);
      if (valid) {
        shared.loaded_preset_ = std::move(report);
      } else {
        // A malformed report also clears the slot, so a reader does not mistake an older preset
        // for the one now loaded. It still counts as a loaded notification, because the plugin did
        // load something.
        shared.loaded_preset_.reset();
      }
    }
    (accepted ? shared.preset_loaded_notifications : shared.ignored_callbacks).fetch_add(1, std::memory_order_relaxed);
  }

  // ---- clap.latency ----
  static void CLAP_ABI latency_changed(const clap_host_t* host) noexcept {
    if (auto* self = from(host); self != nullptr && recording(*self->shared_)) {
      self->shared_->latency_changed.store(1, std::memory_order_release);
    }
  }

  static constexpr clap_host_latency_t kLatency{latency_changed};
  static constexpr clap_host_gui_t kGui{resize_hints_changed, request_resize, request_show, request_hide, closed};
  static constexpr clap_host_params_t kParams{params_rescan, params_clear, params_request_flush};
  static constexpr clap_host_note_ports_t kNotePorts{supported_dialects, note_ports_rescan};
  static constexpr clap_host_thread_check_t kThreadCheck{is_main_thread, is_audio_thread};
  static constexpr clap_host_timer_support_t kTimerSupport{register_timer, unregister_timer};
  static constexpr clap_host_state_t kState{mark_dirty};
  static constexpr clap_host_posix_fd_support_t kPosixFdSupport{register_fd, modify_fd, unregister_fd};
  static constexpr clap_host_preset_load_t kPresetLoad{preset_on_error, preset_loaded};
};

// The clap_host_t holds this object's address, so the object has to stay where it was built for as
// long as the plugin may call back. The thread checker takes its main thread from shared_, not
// from the moved-from argument, so shared must be non-null and shared_ has to be initialized
// before thread_checker_.
NestedClapHost::NestedClapHost(std::shared_ptr<NestedHostShared> shared)
    : host_{CLAP_VERSION_INIT,
            this,
            kHostName,
            kHostVendor,
            kHostUrl,
            kHostVersion,
            HostCallbacks::get_extension,
            HostCallbacks::request_restart,
            HostCallbacks::request_process,
            HostCallbacks::request_callback},
      shared_(std::move(shared)),
      thread_checker_(clap_thread_check::ThreadIdentity::with_main_thread(shared_->main_thread),
                      clap_thread_check::Reporter{nullptr, report_misplaced_call}) {}

}  // namespace brindlex::plugin_host::nested_clap
