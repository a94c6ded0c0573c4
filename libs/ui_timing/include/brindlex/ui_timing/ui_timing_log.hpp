#pragma once
// Optional timing statistics of message-thread paths: with BRINDLEX_UI_TIMING_DIR naming an
// existing absolute directory, each measured path appends a line "name TAB count TAB total-us TAB
// max-us" about every two seconds to "ui-<pid>.tsv" there. Without it nothing is written.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "brindlex/base/monotonic_clock.hpp"

namespace brindlex::ui_timing {

class UiTimingLog {
 public:
  // Reads BRINDLEX_UI_TIMING_DIR and the steady clock; one log per measured path, kept for the
  // process's life.
  explicit UiTimingLog(const char* name);
  // The same with the directory text and the clock given (what the environment would give).
  UiTimingLog(const char* name, std::string_view directory, std::shared_ptr<const base::MonotonicClock> clock);

  bool isEnabled() const noexcept { return !file_.empty(); }
  const std::filesystem::path& file() const noexcept { return file_; }
  // Nanoseconds since the clock's epoch.
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count();
  }
  void record(int64_t durationNanoseconds);

 private:
  const char* name_;
  std::filesystem::path file_;
  std::shared_ptr<const base::MonotonicClock> clock_;
  int64_t lastWrite_;
  int64_t count_ = 0;
  int64_t total_ = 0;
  int64_t max_ = 0;
};

class UiTimingScope {
 public:
  explicit UiTimingScope(UiTimingLog& log) : log_(log), start_(log.isEnabled() ? log.now() : 0) {}
  ~UiTimingScope() {
    if (log_.isEnabled()) log_.record(log_.now() - start_);
  }
  UiTimingScope(const UiTimingScope&) = delete;
  UiTimingScope& operator=(const UiTimingScope&) = delete;

 private:
  UiTimingLog& log_;
  int64_t start_;
};

}  // namespace brindlex::ui_timing
