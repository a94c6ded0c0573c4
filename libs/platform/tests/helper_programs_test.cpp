/*
 * Checks where helper programs are looked for: in a data folder, beside the plugin, or where an
 * environment variable says. The fixture supplies a made-up environment and plugin folder inside a
 * temporary folder, so the real ones play no part. The tests install stub files one at a time and
 * watch each lookup turn from an error, which lists the paths it concerns, into a program path.
 */
#include "brindlex/platform/helper_programs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

namespace fs = std::filesystem;
using Kind = HelperLookupError::Kind;

// Creates the parent folders, writes a stub script and then sets its mode outright, so the
// process's umask does not affect the result. The default mode gives rights to the owner alone,
// which the lookup accepts.
void install(const fs::path& file, fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n";
  fs::permissions(file, mode, fs::perm_options::replace);
}

class HelperProgramsTest : public ::testing::Test {
 protected:
  HelperPlaces places() {
    HelperPlaces places;
    // The lookup reads the fixture's map at call time, so the fixture must outlive the returned
    // places. An absent name gives nullopt but an empty value gives an empty string, a difference
    // the override test depends on.
    places.environment = [this](std::string_view name) -> std::optional<std::string> {
      auto at = environment_.find(std::string(name));
      if (at == environment_.end()) return std::nullopt;
      return at->second;
    };
    places.plugin_folder = plugin_;
    return places;
  }
  // Members are initialised in the order they are declared, and the paths below are built from
  // this folder, so it has to stay first.
  test_support::TemporaryFolder home_{"helper-programs"};
  fs::path data_ = home_.path() / "data";
  fs::path sharing_ = data_ / "Brindlex" / "sharing";
  fs::path plugin_ = home_.path() / "clap";
  std::map<std::string, std::string> environment_{{"XDG_DATA_HOME", data_.string()}};
};

// Every helper at its place of the table, and what each lookup says before it is there.
TEST_F(HelperProgramsTest, EachHelperIsFoundWhereTheInstallPutsIt) {
  auto host = find_helper_program(HelperProgram::native_host, places());
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind, Kind::not_installed);
  EXPECT_EQ(host.error().looked_for, std::vector<fs::path>{sharing_ / "brindlex-native-host"});
  EXPECT_EQ(helper_program_place(HelperProgram::native_host, places()).value().program, sharing_ / "brindlex-native-host")
      << "the place, without the disk";
  install(sharing_ / "brindlex-native-host");
  EXPECT_EQ(find_helper_program(HelperProgram::native_host, places()).value().program, sharing_ / "brindlex-native-host");

  const fs::path in_sharing = plugin_ / "sharing" / "brindlex-preset-indexer";
  const fs::path in_bin = plugin_ / "bin" / "brindlex-preset-indexer";
  auto indexer = find_helper_program(HelperProgram::preset_indexer, places());
  ASSERT_FALSE(indexer);
  EXPECT_EQ(indexer.error().looked_for, (std::vector<fs::path>{in_sharing, in_bin}));
  // Only the second place is filled, so the search must go on past the empty first one.
  install(in_bin);
  EXPECT_EQ(find_helper_program(HelperProgram::preset_indexer, places()).value().program, in_bin);
  // A file that exists at the first place ends the search even when it is refused: the good copy
  // in the second place is not used instead, and the error lists only the first.
  install(in_sharing, fs::perms::owner_all | fs::perms::others_write);
  auto unsafe = find_helper_program(HelperProgram::preset_indexer, places());
  ASSERT_FALSE(unsafe) << "the first place is taken, and it may not be started";
  EXPECT_EQ(unsafe.error().kind, Kind::untrusted);
  EXPECT_EQ(unsafe.error().reason, "the program is writable by other users");
  EXPECT_EQ(unsafe.error().looked_for, std::vector<fs::path>{in_sharing});

  auto worker = find_helper_program(HelperProgram::share_worker, places());
  ASSERT_FALSE(worker);
  // This helper needs three files. Its error lists just the ones absent: all three here, then the
  // script alone once the other two are installed.
  EXPECT_EQ(worker.error().looked_for,
            (std::vector<fs::path>{sharing_ / "node", sharing_ / "src/plugin-share-worker.mjs", sharing_ / "runtime.json"}));
  install(sharing_ / "node");
  install(sharing_ / "runtime.json");
  EXPECT_EQ(find_helper_program(HelperProgram::share_worker, places()).error().looked_for,
            std::vector<fs::path>{sharing_ / "src/plugin-share-worker.mjs"});
  install(sharing_ / "src" / "plugin-share-worker.mjs");
  auto found = find_helper_program(HelperProgram::share_worker, places());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, sharing_ / "node");
  EXPECT_EQ(found->files, (std::vector<fs::path>{sharing_ / "src/plugin-share-worker.mjs", sharing_ / "runtime.json"}));
}

TEST_F(HelperProgramsTest, AnOverrideMovesOneHelperAndAMissingFolderIsSaid) {
  // Neither of the two named files is created. The lookup reports the first as not found, together
  // with the variable that named it, but returns the second without asking the disk.
  environment_["BRINDLEX_NATIVE_HOST_EXECUTABLE"] = (home_.path() / "moved-host").string();
  environment_["BRINDLEX_PRESET_WORKER"] = "/opt/none/indexer";
  auto host = find_helper_program(HelperProgram::native_host, places());
  ASSERT_FALSE(host) << "the native host named must be there";
  EXPECT_EQ(host.error().looked_for, std::vector<fs::path>{home_.path() / "moved-host"});
  EXPECT_EQ(host.error().variable, "BRINDLEX_NATIVE_HOST_EXECUTABLE");
  EXPECT_EQ(find_helper_program(HelperProgram::preset_indexer, places()).value().program, "/opt/none/indexer")
      << "the preset indexer named is taken as it is";
  EXPECT_EQ(helper_override_variable(HelperProgram::share_worker), std::nullopt);

  // This also removes XDG_DATA_HOME, and HOME is not set either, so no path can be formed at all.
  // That is no_place, as opposed to not_installed, where a path was known but empty.
  environment_.clear();
  environment_["BRINDLEX_NATIVE_HOST_EXECUTABLE"] = "";  // empty: as if unset
  auto no_home = find_helper_program(HelperProgram::native_host, places());
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().kind, Kind::no_place);
  EXPECT_EQ(no_home.error().reason, "environment variable `HOME` is unavailable");
  HelperPlaces unknown_plugin = places();
  // Both places of the preset indexer lie under the plugin folder, and its override was cleared
  // above, so nothing is left to search.
  unknown_plugin.plugin_folder.reset();
  EXPECT_EQ(find_helper_program(HelperProgram::preset_indexer, unknown_plugin).error().kind, Kind::no_place);
}

}  // namespace
}  // namespace brindlex::platform
