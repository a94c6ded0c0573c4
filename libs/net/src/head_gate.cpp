/*
 * Holds connections whose request head is not yet whole, with their bytes and a deadline, in a
 * queue ordered by admission. The caller admits connections, polls the entries collected here,
 * then hands the same entries to the service step, which sorts each connection into arrived,
 * dropped or still waiting. Entries match connections by position, so the queue must not change
 * between collecting and servicing.
 */
#include "head_gate.hpp"

#include <algorithm>

namespace brindlex::net {
namespace {

constexpr std::size_t kReadChunk = 2048;

HttpError io_error(NetError error) {
  HttpError http = HttpError::of(HttpError::Kind::io);
  http.io = std::move(error);
  return http;
}

}  // namespace

std::optional<HeadGate::Dropped> HeadGate::admit(AcceptedConnection accepted, Clock::time_point now) {
  std::optional<Dropped> made_way;
  // The second test matters when max_waiting is 0: the queue may then be empty, and front() needs
  // an element.
  if (waiting_.size() >= limits_.max_waiting && !waiting_.empty()) {
    Waiting& oldest = waiting_.front();
    made_way = Dropped{std::nullopt, std::move(oldest.peer), {}, true};
    waiting_.pop_front();
  }
  if (auto blocking = accepted.stream.set_nonblocking(true); !blocking) {
    // Not one byte could be read from it: refuse it now rather than the one before it.
    if (made_way) return made_way;
    return Dropped{std::nullopt, std::move(accepted.peer), io_error(blocking.error()), false};
  }
  waiting_.push_back(Waiting{std::move(accepted.stream), std::move(accepted.peer), now + limits_.head_time, {}, 0});
  return made_way;
}

void HeadGate::add_poll_entries(std::vector<platform::PollEntry>& entries) const {
  for (const Waiting& connection : waiting_) {
    entries.push_back(platform::PollEntry{&connection.stream.descriptor(), platform::Interest::readable, false});
  }
}

void HeadGate::service(std::span<const platform::PollEntry> entries, Clock::time_point now,
                       std::vector<Arrived>& arrived, std::vector<Dropped>& dropped) {
  std::deque<Waiting> still;
  for (std::size_t index = 0; index < waiting_.size(); ++index) {
    Waiting& connection = waiting_[index];
    // Connections beyond the end of the entries count as not ready, but their deadlines are still
    // checked.
    const bool ready = index < entries.size() && entries[index].ready;
    std::optional<HttpError> failure;
    bool complete = false;
    while (ready && !failure && !complete) {
      const std::size_t used = connection.bytes.size();
      connection.bytes.resize(used + kReadChunk);
      auto count = connection.stream.read({connection.bytes.data() + used, kReadChunk});
      connection.bytes.resize(used + (count ? *count : 0));
      if (!count) {
        if (count.error().is_timeout()) break;  // nothing more for now
        failure = io_error(count.error());
        break;
      }
      if (*count == 0) {
        failure = HttpError::of(HttpError::Kind::closed_before_head);
        break;
      }
      // Resume three bytes back, in case the empty line straddles two reads.
      const std::size_t from = connection.searched >= 3 ? connection.searched - 3 : 0;
      if (auto end = find_head_end(std::span<const std::uint8_t>(connection.bytes).subspan(from))) {
        // The head may end past the limit within the last chunk. Its own length is tested, not the
        // buffer's, which may also hold later bytes.
        if (from + *end > limits_.max_head_bytes) {
          failure = HttpError::of(HttpError::Kind::head_too_large);
        } else {
          complete = true;
        }
        break;
      }
      connection.searched = connection.bytes.size();
      if (connection.bytes.size() >= limits_.max_head_bytes) failure = HttpError::of(HttpError::Kind::head_too_large);
    }
    // Time is tested last, so a head completed in this pass is accepted even when its deadline has
    // passed.
    if (complete) {
      arrived.push_back(Arrived{std::move(connection.stream), std::move(connection.peer), std::move(connection.bytes)});
    } else if (failure) {
      dropped.push_back(Dropped{std::move(connection.stream), std::move(connection.peer), std::move(*failure), false});
    } else if (now >= connection.deadline) {
      dropped.push_back(Dropped{std::nullopt, std::move(connection.peer), io_error(NetError::of(IoErrorKind::timed_out, "read")),
                                false});
    } else {
      still.push_back(std::move(connection));
    }
  }
  // Streams that ran out of time were not moved out and are destroyed here. The others keep their
  // order, so the front still has the earliest deadline.
  waiting_ = std::move(still);
}

std::optional<HeadGate::Clock::time_point> HeadGate::next_deadline() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().deadline;
}

}  // namespace brindlex::net
