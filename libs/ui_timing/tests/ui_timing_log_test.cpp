// The timing statistics of a named path: switched on only by an existing absolute folder, and
// written as one line at most every two seconds.
#include "brindlex/ui_timing/ui_timing_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "brindlex/platform/process.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::ui_timing {
namespace {

using test_support::file_content;

TEST(UiTimingLog, OnlyAnExistingAbsoluteFolderSwitchesItOn) {
  test_support::TemporaryFolder folder("brindlex-timing");
  const auto clock = std::make_shared<base::ManualClock>();
  EXPECT_FALSE(UiTimingLog("x", "", clock).isEnabled());
  EXPECT_FALSE(UiTimingLog("x", "relative/folder", clock).isEnabled());
  EXPECT_FALSE(UiTimingLog("x", (folder.path() / "missing").string(), clock).isEnabled());
  const UiTimingLog on("x", folder.path().string(), clock);
  ASSERT_TRUE(on.isEnabled());
  EXPECT_EQ(on.file(), folder.path() / ("ui-" + std::to_string(platform::current_process_id()) + ".tsv"));
}

TEST(UiTimingLog, WritesALineAtMostEveryTwoSeconds) {
  test_support::TemporaryFolder folder("brindlex-timing");
  const auto clock = std::make_shared<base::ManualClock>();
  UiTimingLog log("processor-timer", folder.path().string(), clock);
  log.record(500);        // below a microsecond: counted, adds nothing
  log.record(97'400);     // 97 us
  clock->advance(std::chrono::nanoseconds(1'999'999'999));   // not yet two seconds
  log.record(1'946'000);  // 1946 us
  EXPECT_FALSE(std::filesystem::exists(log.file()));
  clock->advance(std::chrono::nanoseconds(1));
  log.record(0);
  EXPECT_EQ(file_content(log.file()), "processor-timer\t4\t2043\t1946\r\n");
  clock->advance(std::chrono::nanoseconds(1'000));
  log.record(5'000);  // stays unwritten until two seconds after the last line
  EXPECT_EQ(file_content(log.file()), "processor-timer\t4\t2043\t1946\r\n");
  clock->advance(std::chrono::nanoseconds(2'000'000'000));
  log.record(1'000);
  EXPECT_EQ(file_content(log.file()), "processor-timer\t4\t2043\t1946\r\nprocessor-timer\t2\t6\t5\r\n");
}

}  // namespace
}  // namespace brindlex::ui_timing
