#include "host_notices.hpp"

#include <algorithm>
#include <utility>

namespace brindlex::clap_juce {

void HostNotices::clear(clap_id id) {
  if (std::find(cleared_.begin(), cleared_.end(), id) == cleared_.end()) cleared_.push_back(id);
}

namespace {

// What a host is told while the plugin is active of a list that changed: the names and texts of
// what it knows may have changed. Not the values: a rebuilt list leaves those as they were, and
// qtractor 0.9.31 takes a rescan of values for an edit of the session.
constexpr clap_param_rescan_flags kWhileActive = CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO;

}  // namespace

void HostNotices::rescan(clap_param_rescan_flags flags) {
  if ((flags & CLAP_PARAM_RESCAN_ALL) != 0) {
    full_rescan_ = true;
    full_rescan_previewed_ = false;
  }
  rescan_ |= flags & ~clap_param_rescan_flags{CLAP_PARAM_RESCAN_ALL};
}

bool HostNotices::has_news(bool active) const {
  const bool full_rescan_news = full_rescan_ && !(active && full_rescan_previewed_);
  return restart_ || rescan_ != 0 || full_rescan_news || !cleared_.empty() || latency_changed_ || mark_dirty_;
}

bool HostNotices::tell(const Host& to, bool active) {
  const bool restart = std::exchange(restart_, false);
  clap_param_rescan_flags rescan = std::exchange(rescan_, 0);
  if (full_rescan_ && !active) {
    rescan |= CLAP_PARAM_RESCAN_ALL;
    full_rescan_ = false;
  } else if (full_rescan_ && !full_rescan_previewed_) {
    rescan |= kWhileActive;
    full_rescan_previewed_ = true;
  }
  std::vector<clap_id> cleared = std::exchange(cleared_, {});
  const bool latency_changed = std::exchange(latency_changed_, false);
  const bool mark_dirty = std::exchange(mark_dirty_, false);
  if (to.host == nullptr) return false;
  if (to.params != nullptr) {
    std::sort(cleared.begin(), cleared.end());
    for (const clap_id id : cleared) to.params->clear(to.host, id, CLAP_PARAM_CLEAR_ALL);
    if (rescan != 0) to.params->rescan(to.host, rescan);
  }
  const bool told_whole_list = to.params != nullptr && (rescan & CLAP_PARAM_RESCAN_ALL) != 0;
  if (latency_changed && to.latency != nullptr) to.latency->changed(to.host);
  if (mark_dirty && to.state != nullptr) to.state->mark_dirty(to.host);
  if (restart) to.host->request_restart(to.host);
  return told_whole_list;
}

}  // namespace brindlex::clap_juce
