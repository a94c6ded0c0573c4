/*
 * Sums durations in memory and appends them as one line when a record call comes two seconds or
 * more after the last write. The path is settled at construction, and an empty path means logging
 * is off. Figures recorded since the last line wait for the next such call.
 */
#include "brindlex/ui_timing/ui_timing_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "brindlex/platform/process.hpp"

namespace brindlex::ui_timing {
namespace {

std::filesystem::path log_file_in(std::string_view directory) {
  // Only an absolute path to an existing directory switches logging on.
  if (directory.empty() || directory.front() != '/') return {};
  const std::filesystem::path folder(directory);
  std::error_code error;
  // With the error code, a failed lookup leaves logging off instead of throwing.
  if (!std::filesystem::is_directory(folder, error)) return {};
  return folder / ("ui-" + std::to_string(platform::current_process_id()) + ".tsv");
}

}  // namespace

UiTimingLog::UiTimingLog(const char* name)
    : UiTimingLog(name, [] {
        const char* value = std::getenv("BRINDLEX_UI_TIMING_DIR");
        return std::string_view(value != nullptr ? value : "");
      }(), base::steady_clock()) {}

// now() reads clock_, so clock_ must stay declared before lastWrite_.
UiTimingLog::UiTimingLog(const char* name, std::string_view directory,
                         std::shared_ptr<const base::MonotonicClock> clock)
    : name_(name), file_(log_file_in(directory)), clock_(std::move(clock)), lastWrite_(now()) {}

void UiTimingLog::record(int64_t durationNanoseconds) {
  ++count_;
  // Each duration is cut to whole microseconds before summing: 97'400 ns adds 97, 500 ns adds 0.
  const int64_t microseconds = durationNanoseconds / 1000;
  total_ += microseconds;
  max_ = std::max(max_, microseconds);
  const int64_t now = this->now();
  if (now - lastWrite_ <= 1'999'999'999) return;
  if (std::FILE* out = std::fopen(file_.c_str(), "ab"); out != nullptr) {
    // The file keeps the CR LF line ends it has on every platform.
    std::fprintf(out, "%s\t%lld\t%lld\t%lld\r\n", name_, static_cast<long long>(count_),
                 static_cast<long long>(total_), static_cast<long long>(max_));
    std::fclose(out);
  }
  // The figures restart even when the file could not be opened.
  count_ = 0;
  total_ = 0;
  max_ = 0;
  lastWrite_ = now;
}

}  // namespace brindlex::ui_timing
