#include "brindlex/plugin_core/daemon_link.h"

#include "brindlex/plugin_core/c_text.hpp"

#include <atomic>
#include <cmath>
#include <new>
#include <string>
#include <string_view>

// The link keeps what the processor tells it. Connecting to the daemon is not part of this build
// yet: the link stays disconnected and publishes nothing.
struct BrindlexDaemonLink {
  std::string identity;
  std::atomic<float> gain{0.0f};
  std::atomic<uint32_t> cause{BRINDLEX_GAIN_CAUSE_OTHER};
  std::atomic<uint64_t> gain_changes{0};
};

namespace {
// The longest text form of a UUID (hyphenated).
constexpr std::size_t kMaxInstanceIdBytes = 36;

bool is_normalized(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }
}  // namespace

extern "C" {

BrindlexDaemonLink* brindlex_daemon_link_new(const char* identity, float gain) {
  const auto text = brindlex::plugin_core::read_c_text(identity, kMaxInstanceIdBytes, "instance id");
  if (!text || !is_normalized(gain)) return nullptr;
  try {
    auto* link = new BrindlexDaemonLink();
    link->identity = std::string(*text);
    link->gain.store(gain);
    return link;
  } catch (...) {
    return nullptr;
  }
}

void brindlex_daemon_link_free(BrindlexDaemonLink* link) { delete link; }

bool brindlex_daemon_link_set_gain(BrindlexDaemonLink* link, float value, uint32_t cause) {
  if (link == nullptr || !is_normalized(value) || cause < BRINDLEX_GAIN_CAUSE_PLUGIN_EDITOR ||
      cause > BRINDLEX_GAIN_CAUSE_OTHER) {
    return false;
  }
  link->gain.store(value);
  link->cause.store(cause);
  link->gain_changes.fetch_add(1);
  return true;
}

uint32_t brindlex_daemon_link_status(const BrindlexDaemonLink* link) {
  return link == nullptr ? BRINDLEX_DAEMON_LINK_RETRYING : BRINDLEX_DAEMON_LINK_DISCONNECTED;
}

}  // extern "C"
