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
  void rescan(clap_param_rescan_flags flags);
  // A parameter that went: the host forgets its automation and modulation (CLAP_PARAM_CLEAR_ALL).
  void clear(clap_id id);
  void latency_changed() { latency_changed_ = true; }
  void mark_dirty() { mark_dirty_ = true; }

  // Whether tell has anything to say to a plugin in that activation state.
  bool has_news(bool active) const;
  // A rescan of the whole list waits to be told (the plugin was active when it was to be told).
  bool holds_full_rescan() const { return full_rescan_; }
  // Tells the host what it may hear now, in a fixed order (cleared ids, rescan, latency, dirty,
  // restart: a restart last, as the host may answer it at once), and takes it off the queue first,
  // so that a notice raised by the host's answer is queued again rather than lost. A host may
  // rescan the whole list only while the plugin is inactive: while active, such a rescan stays
  // queued, and the host is told at once what it may hear of it while active (the texts and info
  // of the parameters it knows). True when it told the whole list's rescan.
  bool tell(const Host& to, bool active);

 private:
  bool restart_ = false;
  clap_param_rescan_flags rescan_ = 0;  // without CLAP_PARAM_RESCAN_ALL
  bool full_rescan_ = false;
  bool full_rescan_previewed_ = false;  // told what an active plugin may tell of it
  std::vector<clap_id> cleared_;
  bool latency_changed_ = false;
  bool mark_dirty_ = false;
};

}  // namespace brindlex::clap_juce
