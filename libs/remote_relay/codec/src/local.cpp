#include "brindlex/remote_relay/local.hpp"

#include <utility>

#include "brindlex/json/rules.hpp"

namespace brindlex::remote_relay {

base::Result<Local, LocalLineRefusal> local_line_decode(std::string_view line) {
  if (line.size() > kMaxLocalLineBytes) return std::unexpected(LocalLineRefusal::over_limit);
  // The line feed, and a carriage return before it, are whitespace after the value.
  auto message = json::from_json<Local>(line, json::kRelayRules);
  if (!message) return std::unexpected(LocalLineRefusal::unreadable);
  if (line.size() > kMaxShortLocalLineBytes && !std::holds_alternative<local::Start>(*message) &&
      !std::holds_alternative<local::Catalogue>(*message)) {
    return std::unexpected(LocalLineRefusal::too_long_here);
  }
  return std::move(*message);
}

void LocalLineGatherer::feed(std::string_view bytes) { pending_.append(bytes); }

base::Result<std::optional<std::string>, LocalLineRefusal> LocalLineGatherer::next_line() {
  const auto end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    // A line that is already longer than the cap can never become acceptable: stop gathering it.
    if (pending_.size() >= kMaxLocalLineBytes) return std::unexpected(LocalLineRefusal::over_limit);
    return std::optional<std::string>();
  }
  if (end + 1 > kMaxLocalLineBytes) return std::unexpected(LocalLineRefusal::over_limit);
  std::string line = pending_.substr(0, end + 1);
  pending_.erase(0, end + 1);
  scanned_ = 0;
  return std::optional<std::string>(std::move(line));
}

}  // namespace brindlex::remote_relay
