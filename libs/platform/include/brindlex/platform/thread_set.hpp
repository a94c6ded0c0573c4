#pragma once
// A set of named threads that end on their own. Each raises a flag as it ends; the finished ones
// are joined whenever the set starts another, reaps or is asked how many run, and `join_all` asks every
// thread to stop (through its stop token) and joins it. A set kept for a whole library is how
// that library makes sure none of its threads outlives it. Usable from several threads at once.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/thread_name.hpp"

namespace brindlex::platform {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { join_all(); }

  // Runs `body` (taking a std::stop_token or nothing) on a thread named `name`.
  template <class Body>
  base::Result<void, base::SystemError> start(std::string name, Body&& body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = start_named_thread(std::move(name), [done, run = std::forward<Body>(body)](std::stop_token stop) mutable {
      if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
        run(std::move(stop));
      } else {
        run();
      }
      done->store(true, std::memory_order_release);
    });
    if (!thread) return std::unexpected(thread.error());
    std::vector<Entry> finished;
    {
      const std::lock_guard lock(mutex_);
      finished = take_finished();
      entries_.push_back(Entry{std::move(*thread), std::move(done)});
    }
    return {};
  }  // the finished ones are joined here, each a few instructions from its end

  // Joins the threads that have finished.
  void reap() { (void)running(); }
  // The threads still running, once the finished ones are joined.
  std::size_t running() {
    std::vector<Entry> finished;
    const std::lock_guard lock(mutex_);
    finished = take_finished();
    return entries_.size();
  }

  void join_all() {
    std::vector<Entry> leaving;
    {
      const std::lock_guard lock(mutex_);
      leaving.swap(entries_);
    }
    for (Entry& entry : leaving) entry.thread.request_stop();
    for (Entry& entry : leaving) entry.thread.join();
  }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Entry> take_finished() {
    std::vector<Entry> finished;
    for (std::size_t i = entries_.size(); i-- > 0;) {
      if (!entries_[i].done->load(std::memory_order_acquire)) continue;
      finished.push_back(std::move(entries_[i]));
      if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
      entries_.pop_back();
    }
    return finished;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace brindlex::platform
