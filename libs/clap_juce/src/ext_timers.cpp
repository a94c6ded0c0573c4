// The timer-support and posix-fd-support extensions: the host's main loop drives JUCE's.
#include "plugin_wrapper.hpp"
#include "trampoline.hpp"

namespace brindlex::clap_juce {

const clap_plugin_timer_support_t PluginWrapper::kTimerSupport{[](const clap_plugin_t* p, clap_id id) noexcept {
  call(p, Thread::main, "timer_support.on_timer", [&](PluginWrapper& self) { self.on_timer(id); });
}};

const clap_plugin_posix_fd_support_t PluginWrapper::kFdSupport{[](const clap_plugin_t* p, int fd, clap_posix_fd_flags_t) noexcept {
  call(p, Thread::main, "posix_fd_support.on_fd", [&](PluginWrapper& self) { self.on_fd(fd); });
}};

void PluginWrapper::on_timer(clap_id id) {
  if (id != timer_id_) return;
  loop_->dispatch_pending();
  deliver_host_changes();
  sync_descriptors();
  // A processor may mark its list dirty without announcing it; the poll catches that too.
  poll_parameter_refresh();
  // The host's own timer, outside its other calls, is an idle call like on_main_thread: what is
  // queued is told here too, for the hosts that never answer request_callback.
  if (!destroying_ && host_calls_ == 1) tell_notices();
}

// JUCE's message thread, when the host gives no timer to poll with: listeners hear of the host's
// changes here, and the poll happens in the main-thread callback that this asks for.
void PluginWrapper::timerCallback() {
  if (destroying_) return;
  deliver_host_changes();
  if (properties_ != nullptr && properties_->hasPendingParameterRefresh()) ask_for_callback();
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

void PluginWrapper::unregister_from_host_loop() {
  if (host_timers_ != nullptr && timer_id_ != CLAP_INVALID_ID) host_timers_->unregister_timer(host_, timer_id_);
  if (host_fds_ != nullptr) {
    for (const int fd : registered_fds_) host_fds_->unregister_fd(host_, fd);
  }
}

void PluginWrapper::fdCallbacksChanged() { sync_descriptors(); }

}  // namespace brindlex::clap_juce
