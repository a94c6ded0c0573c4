// A saved state on a disk that fills up part-way through the save: the save fails with its words
// and the previous file stays whole; with room, the new bytes replace it.

#include "brindlex/clap_test_host/state_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brindlex/test_support/resource_limits.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::clap_test_host {
namespace {

namespace fs = std::filesystem;

TEST(StateFile, AFullDiskKeepsThePreviousProject) {
  test_support::TemporaryFolder folder;
  const fs::path file = folder.path() / "saved-0.bin";
  const std::string previous(1000, 'p');
  test_support::write_file_content(file, previous);
  const std::vector<std::uint8_t> state(4096, 0x5A);

  const std::string failure = test_support::save_on_full_disk(64, [&] {
    auto written = write_state_file(file, state);
    return written ? std::string() : written.error();
  });
  EXPECT_THAT(failure, ::testing::StartsWith("cannot write " + file.string() + ": "));
  EXPECT_THAT(failure, ::testing::HasSubstr("File too large"));
  EXPECT_EQ(test_support::file_content(file), previous);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1)
      << "a half-written file was left behind";

  ASSERT_TRUE(write_state_file(file, state));
  EXPECT_EQ(test_support::file_content(file), std::string(state.begin(), state.end()));
}

}  // namespace
}  // namespace brindlex::clap_test_host
