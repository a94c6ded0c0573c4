/*
 * Checks where the preset indexer program is looked for and which error comes back when none can
 * be used. The test builds up one temporary folder step by step, so the order matters: first
 * nothing is installed, then a program in bin, then one in sharing as well, and finally the one in
 * sharing gets unsuitable permissions.
 */
#include "brindlex/plugin_host/presets/preset_worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;

void install(const fs::path& program, fs::perms mode) {
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, mode, fs::perm_options::replace);
}

TEST(PresetWorker, TheVariableWinsThenATrustedProgramInSharingThenInBin) {
  test_support::TemporaryFolder folder;
  const fs::path sharing = folder.path() / "sharing" / "brindlex-preset-indexer";
  const fs::path bin = folder.path() / "bin" / "brindlex-preset-indexer";
  EXPECT_EQ(preset_worker_path(std::string("/opt/none/indexer"), folder.path()).value_or(""), "/opt/none/indexer")
      << "taken unchanged, even when it does not exist";

  auto none = preset_worker_path(std::nullopt, folder.path());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, PresetWorkerError::Kind::not_installed);
  EXPECT_EQ(none.error().text(), "The preset indexer is not installed: Brindlex looked for " + sharing.string() +
                                     " and " + bin.string() + ". The plugin's own presets are not listed.");
  // A program straight beside the plugin file is not one of the places.
  install(folder.path() / "brindlex-preset-indexer", fs::perms::owner_all);
  EXPECT_FALSE(preset_worker_path(std::nullopt, folder.path()).has_value());

  // Installed before the one in sharing, so this step proves the fallback to bin and the next one
  // proves the precedence.
  install(bin, fs::perms::owner_all);
  EXPECT_EQ(preset_worker_path(std::nullopt, folder.path()).value_or(""), bin);
  install(sharing, fs::perms::owner_all);
  EXPECT_EQ(preset_worker_path(std::nullopt, folder.path()).value_or(""), sharing) << "sharing comes first";

  // Adding group write to owner_all is enough for a refusal. The program in bin is still installed
  // and was accepted earlier, yet the call reports the error instead of falling back to it.
  fs::permissions(sharing, fs::perms::owner_all | fs::perms::group_write, fs::perm_options::replace);
  auto unsafe = preset_worker_path(std::nullopt, folder.path());
  ASSERT_FALSE(unsafe.has_value()) << "others could replace it";
  EXPECT_EQ(unsafe.error().kind, PresetWorkerError::Kind::untrusted);
  EXPECT_NE(unsafe.error().text().find(sharing.string() + " is not used: the program is writable by other users"),
            std::string::npos)
      << unsafe.error().text();

  // Without the binary's own folder there is no place to look.
  auto nowhere = preset_worker_path(std::nullopt, std::nullopt);
  // With neither the variable nor a folder the error kind is no_place, distinct from
  // not_installed, where places were known and searched.
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().kind, PresetWorkerError::Kind::no_place);
  EXPECT_TRUE(nowhere.error().text().starts_with("The preset indexer cannot be found: ")) << nowhere.error().text();
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
