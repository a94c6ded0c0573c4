/*
 * Passes requests for a parameter's text from one side to the side that can format it, and brings
 * the answers back. A token moves from requests_ to taken_ to answers_ as ask, next_request,
 * answer and take_answer are called, with one mutex guarding all three.
 */
#include "brindlex/plugin_host/hosted_bridge/text_requests.hpp"

#include <utility>

namespace brindlex::plugin_host::hosted_bridge {

std::optional<std::uint64_t> HostedTextRequests::ask(std::uint32_t native_id, double normalized_value) {
  const std::lock_guard lock(mutex_);
  // Unanswered and uncollected entries count as well, so an idle side cannot make the lists grow.
  if (requests_.size() + taken_.size() + answers_.size() >= kLimit) return std::nullopt;
  const std::uint64_t token = next_token_++;
  requests_.push_back({token, native_id, normalized_value});
  return token;
}

std::optional<HostedTextRequest> HostedTextRequests::next_request() {
  const std::lock_guard lock(mutex_);
  if (requests_.empty()) return std::nullopt;
  const HostedTextRequest next = requests_.front();
  requests_.pop_front();
  taken_.insert(next.token);
  return next;
}

void HostedTextRequests::answer(std::uint64_t token, std::optional<std::string> text) {
  {
    const std::lock_guard lock(mutex_);
    // Unknown or already answered tokens are ignored.
    if (taken_.erase(token) == 0) return;
    answers_.push_back({token, std::move(text)});
  }
  // Called after the lock is released, so the woken side does not run into it.
  if (slots_) slots_->wake_connector();
}

std::optional<HostedTextAnswer> HostedTextRequests::take_answer() {
  const std::lock_guard lock(mutex_);
  if (answers_.empty()) return std::nullopt;
  HostedTextAnswer next = std::move(answers_.front());
  answers_.pop_front();
  return next;
}

}  // namespace brindlex::plugin_host::hosted_bridge
