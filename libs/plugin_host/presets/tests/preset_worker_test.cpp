#include "brindlex/plugin_host/presets/preset_worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;

TEST(PresetWorker, TheVariableWinsThenOnlyATrustedInstalledProgram) {
  test_support::TemporaryFolder folder;
  EXPECT_EQ(preset_worker_path(std::string("/opt/none/indexer"), folder.path()),
            std::optional<fs::path>("/opt/none/indexer"))
      << "taken unchanged, even when it does not exist";
  EXPECT_EQ(preset_worker_path(std::nullopt, folder.path()), std::nullopt) << "nothing installed";
  const fs::path installed = folder.path() / "brindlex-preset-indexer";
  std::ofstream(installed) << "#!/bin/sh\n";
  fs::permissions(installed, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(preset_worker_path(std::nullopt, folder.path()), std::optional<fs::path>(installed));
  fs::permissions(installed, fs::perms::owner_all | fs::perms::group_write, fs::perm_options::replace);
  EXPECT_EQ(preset_worker_path(std::nullopt, folder.path()), std::nullopt) << "others could replace it";
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
