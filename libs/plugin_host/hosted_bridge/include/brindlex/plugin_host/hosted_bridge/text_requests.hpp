#pragma once
// The texts a hosted plugin is asked to format for the daemon: the connector asks for the text of a
// value, the owner answers on its message thread (where a plugin may be asked to format) at its
// next service, and the connector sends each answer on. Any thread but the audio thread may call;
// both sides take a short lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"

namespace brindlex::plugin_host::hosted_bridge {

struct HostedTextRequest {
  std::uint64_t token = 0;
  std::uint32_t native_id = 0;
  double normalized_value = 0.0;
};

// The plugin's text, or nothing when it formats none for that value.
struct HostedTextAnswer {
  std::uint64_t token = 0;
  std::optional<std::string> text;
};

class HostedTextRequests {
 public:
  // Requests not yet answered; the daemon bounds what it asks, so more means a stuck owner.
  static constexpr std::size_t kLimit = 64;

  // An answer wakes the connector through the slots' event.
  explicit HostedTextRequests(std::shared_ptr<HostedParameterSlots> wake_through)
      : slots_(std::move(wake_through)) {}

  // Connector: its token, or nothing while kLimit are unanswered.
  std::optional<std::uint64_t> ask(std::uint32_t native_id, double normalized_value);
  // Owner: the oldest request not yet taken.
  std::optional<HostedTextRequest> next_request();
  // Owner: the answer to a taken request; an unknown token is ignored.
  void answer(std::uint64_t token, std::optional<std::string> text);
  // Connector: the oldest answer.
  std::optional<HostedTextAnswer> take_answer();

 private:
  std::mutex mutex_;
  std::shared_ptr<HostedParameterSlots> slots_;
  std::deque<HostedTextRequest> requests_;
  std::set<std::uint64_t> taken_;
  std::deque<HostedTextAnswer> answers_;
  std::uint64_t next_token_ = 1;
};

}  // namespace brindlex::plugin_host::hosted_bridge
