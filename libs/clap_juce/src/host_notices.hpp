#pragma once
// What the plugin still has to tell its host. A host must not be called back from inside one of
// its own calls into the plugin: it may be half way through opening a session, and a host that
// acts at once (deactivates inside request_restart, reads the list inside rescan) would find the
// plugin changed under it. So every notice raised inside a host call is queued here, and the queue
// is told from on_main_thread once the host's call is over. Main thread only.

#include <clap/clap.h>

#include <cstdint>
#include <vector>

namespace brindlex::clap_juce {

class HostNotices {
 public:
  // What a notice goes to; any extension may be missing.
  struct Host {
    const clap_host_t* host = nullptr;
    const clap_host_params_t* params = nullptr;
    const clap_host_latency_t* latency = nullptr;
    const clap_host_state_t* state = nullptr;
  };

  void restart() { restart_ = true; }
  void rescan(clap_param_rescan_flags flags) { rescan_ |= flags; }
  // A parameter that went: the host forgets its automation and modulation (CLAP_PARAM_CLEAR_ALL).
  void clear(clap_id id);
  void latency_changed() { latency_changed_ = true; }
  void mark_dirty() { mark_dirty_ = true; }

  bool empty() const;
  // Tells the host everything queued, in a fixed order (cleared ids, rescan, latency, dirty,
  // restart: a restart last, as the host may answer it at once), and empties the queue first, so
  // that a notice raised by the host's answer is queued again rather than lost.
  void tell(const Host& to);

 private:
  bool restart_ = false;
  clap_param_rescan_flags rescan_ = 0;
  std::vector<clap_id> cleared_;
  bool latency_changed_ = false;
  bool mark_dirty_ = false;
};

}  // namespace brindlex::clap_juce
