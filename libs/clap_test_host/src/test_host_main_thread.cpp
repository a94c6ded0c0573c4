// The instance's main-thread services: the timers and descriptors its plugin registers, served as a
// DAW's main loop serves them.
#include "brindlex/clap_test_host/test_host.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace brindlex::clap_test_host {

// A registration off the main thread is refused and also counted in off_main_thread.
bool Instance::add_timer(uint32_t period_ms, clap_id* id) {
  if (id == nullptr || !registrations_.check(clap_thread_check::Thread::main, "timer_support.register_timer")) return false;
  std::lock_guard lock(mutex_);
  // A period of 0 would be due again at once and keep pump spinning, so it is raised to 1 ms.
  const uint32_t period = std::max<uint32_t>(period_ms, 1);
  *id = next_timer_id_++;
  timers_.push_back({*id, period, std::chrono::steady_clock::now() + std::chrono::milliseconds(period)});
  return true;
}
bool Instance::remove_timer(clap_id id) {
  std::lock_guard lock(mutex_);
  const auto before = timers_.size();
  std::erase_if(timers_, [id](const Timer& timer) { return timer.id == id; });
  return timers_.size() != before;
}
// Serves both registering and modifying: the first refuses a descriptor already listed, the second
// one that is not.
bool Instance::set_fd(int fd, clap_posix_fd_flags_t flags, bool must_exist) {
  if (!registrations_.check(clap_thread_check::Thread::main, "posix_fd_support.register_fd")) return false;
  std::lock_guard lock(mutex_);
  auto found = std::find_if(descriptors_.begin(), descriptors_.end(), [fd](const Descriptor& d) { return d.fd == fd; });
  if (must_exist) {
    if (found == descriptors_.end()) return false;
    found->flags = flags;
    return true;
  }
  if (found != descriptors_.end()) return false;
  descriptors_.push_back({fd, flags});
  return true;
}
bool Instance::remove_fd(int fd) {
  std::lock_guard lock(mutex_);
  const auto before = descriptors_.size();
  std::erase_if(descriptors_, [fd](const Descriptor& d) { return d.fd == fd; });
  return descriptors_.size() != before;
}

// Makes one round of callbacks and returns when the next timer is due, or latest if that comes
// sooner. Due ids are collected under the lock but called after its release, since on_timer may
// add or remove timers.
std::chrono::steady_clock::time_point Instance::serve_main_thread(std::chrono::steady_clock::time_point latest) {
  // One call answers all pending requests. They are zeroed before it, so a request made from
  // inside on_main_thread is kept for the next round.
  if (options_.serves_callback_requests && callback_requests_.exchange(0) > 0) {
    const PluginCall call(*this, "plugin.on_main_thread");
    plugin_->on_main_thread(plugin_);
  }
  const auto* timer_support = extension<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
  const auto now = std::chrono::steady_clock::now();
  std::vector<clap_id> due;
  auto next = latest;
  {
    std::lock_guard lock(mutex_);
    for (auto& timer : timers_) {
      if (timer.due <= now) {
        due.push_back(timer.id);
        // Counted from now, not from the missed time. A 10 ms timer due at 100 and served at 135
        // fires once and is next due at 145.
        timer.due = now + std::chrono::milliseconds(timer.period_ms);
      }
      next = std::min(next, timer.due);
    }
  }
  for (const clap_id id : due) {
    if (timer_support != nullptr) {
      note(&HostRequests::timer_callbacks);
      const PluginCall call(*this, "timer_support.on_timer");
      timer_support->on_timer(plugin_, id);
    }
  }
  return next;
}

// Returns a copy, so polling and callbacks run without the lock.
std::vector<Instance::WatchedDescriptor> Instance::watched_descriptors() const {
  std::vector<WatchedDescriptor> watched;
  std::lock_guard lock(mutex_);
  for (const auto& descriptor : descriptors_) {
    short events = 0;
    if ((descriptor.flags & CLAP_POSIX_FD_READ) != 0) events |= POLLIN;
    if ((descriptor.flags & CLAP_POSIX_FD_WRITE) != 0) events |= POLLOUT;
    watched.push_back({descriptor.fd, events});
  }
  return watched;
}

// Zero revents means that nothing happened, so pump can pass each polled entry here. Errors and
// hang-ups arrive even though they were never asked for, because poll reports them regardless.
void Instance::on_descriptor_ready(int fd, short poll_revents) {
  const auto* fd_support = extension<clap_plugin_posix_fd_support_t>(CLAP_EXT_POSIX_FD_SUPPORT);
  if (fd_support == nullptr || poll_revents == 0) return;
  clap_posix_fd_flags_t flags = 0;
  if ((poll_revents & POLLIN) != 0) flags |= CLAP_POSIX_FD_READ;
  if ((poll_revents & POLLOUT) != 0) flags |= CLAP_POSIX_FD_WRITE;
  if ((poll_revents & (POLLERR | POLLHUP)) != 0) flags |= CLAP_POSIX_FD_ERROR;
  note(&HostRequests::fd_callbacks);
  const PluginCall call(*this, "posix_fd_support.on_fd");
  fd_support->on_fd(plugin_, fd, flags);
}

// Serves at least one round, even for a duration of zero.
void Instance::pump(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto next = serve_main_thread(end);
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    std::vector<pollfd> watched;
    // Rebuilt in each round, because the callbacks just served may have changed the list.
    for (const auto& item : watched_descriptors()) watched.push_back({item.fd, item.poll_events, 0});
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // With no descriptors this is a plain sleep. A timer 120 ms away gives a wait of 50, so
    // requests from other threads are picked up within about that time; one already overdue gives
    // 0.
    const int ready = poll(watched.data(), watched.size(), static_cast<int>(std::clamp<long>(wait, 0, 50)));
    if (ready > 0) {
      for (const auto& item : watched) on_descriptor_ready(item.fd, item.revents);
    }
  }
}

}  // namespace brindlex::clap_test_host
