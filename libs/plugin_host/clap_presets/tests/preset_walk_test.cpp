/*
 * Runs the preset folder walk on real files and links in temporary folders, to fix which files it
 * offers, in what order, and where its depth, pending and visit limits cut it. A test builds a
 * tree with touch, runs walk, and compares the relative paths, the partial flag and the visits
 * left. The partial flag matters as much as the paths, since it tells a complete list from a cut
 * one.
 */
#include "brindlex/plugin_host/clap_presets/preset_walk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::clap_presets {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;
using test_support::write_file_content;

struct Walked {
  std::vector<std::string> paths;  // relative to the root folder
  bool partial = false;
  std::uint32_t budget_left = 0;
};

// The budget comes in by value and is copied into the result, where the walk counts it down, so
// each call starts afresh. Paths are made relative by text alone, without resolving links. The
// base is separate from the root because a root that is itself a file would otherwise come out as
// ".".
Walked walk(const fs::path& root, const fs::path& base, std::vector<std::string> extensions,
            std::uint32_t budget = kWalkVisitBudget) {
  Walked walked;
  walked.budget_left = budget;
  for (const std::string& path : walk_preset_location(root.string(), extensions, walked.budget_left, walked.partial)) {
    walked.paths.push_back(fs::path(path).lexically_relative(base).string());
  }
  return walked;
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  write_file_content(path, "");
}

TEST(PresetWalk, OffersMatchingFilesDepthFirstInByteOrder) {
  const TemporaryFolder folder;
  const fs::path root = folder.path() / "Presets";
  for (const char* name : {"b.fxp", "a.FXP", "notes.txt", "c/d.fxp", "B.fxp", ".fxp", "c/e/f.fxp", "x.y.fxp"}) touch(root / name);
  fs::create_directories(root / "empty");

  struct Case {
    std::vector<std::string> extensions;
    std::vector<std::string> expected;
  };
  // Extensions match without regard to case, so "fxp" takes a.FXP, while the order is by byte and
  // puts "B" before "a". Only the last extension counts: "y" does not take x.y.fxp. A file named
  // just .fxp has no extension. Folders sort among the files, so c/ comes between b.fxp and
  // x.y.fxp.
  const Case cases[] = {
      {{"fxp"}, {"B.fxp", "a.FXP", "b.fxp", "c/d.fxp", "c/e/f.fxp", "x.y.fxp"}},
      {{}, {}},
      {{""}, {".fxp", "B.fxp", "a.FXP", "b.fxp", "c/d.fxp", "c/e/f.fxp", "notes.txt", "x.y.fxp"}},
      {{"txt", "y"}, {"notes.txt"}},
  };
  for (const Case& test : cases) {
    const Walked walked = walk(root, root, test.extensions);
    EXPECT_EQ(walked.paths, test.expected);
    EXPECT_FALSE(walked.partial);
    // Root, 3 folders and 8 files, each visited once.
    EXPECT_EQ(walked.budget_left, kWalkVisitBudget - 12);
  }
  // A root that is itself a file.
  EXPECT_EQ(walk(root / "b.fxp", root, {"fxp"}).paths, std::vector<std::string>{"b.fxp"});
  // A root that cannot be found gives a partial result, not an error.
  EXPECT_TRUE(walk(root / "missing", root, {"fxp"}).partial);
}

TEST(PresetWalk, FollowsALinkedRootButNoLinkBelowIt) {
  const TemporaryFolder folder;
  const fs::path real = folder.path() / "real";
  const fs::path outside = folder.path() / "outside";
  touch(real / "a.fxp");
  touch(outside / "o.fxp");
  fs::create_directory_symlink(outside, real / "linked-folder");
  fs::create_symlink(outside / "o.fxp", real / "linked.fxp");
  fs::create_directory_symlink(real, folder.path() / "root-link");

  // Skipped links do not make the result partial. Had they been followed, o.fxp would appear here
  // under both link names.
  const Walked direct = walk(real, real, {"fxp"});
  EXPECT_EQ(direct.paths, std::vector<std::string>{"a.fxp"});
  EXPECT_FALSE(direct.partial);
  const Walked linked = walk(folder.path() / "root-link", folder.path() / "root-link", {"fxp"});
  EXPECT_EQ(linked.paths, std::vector<std::string>{"a.fxp"});
  EXPECT_FALSE(linked.partial);
}

TEST(PresetWalk, ReadsFoldersDownToFifteenLevels) {
  const TemporaryFolder folder;
  fs::path level = folder.path();
  for (int depth = 0; depth <= 20; ++depth) {
    touch(level / "x.fxp");
    level /= "d";
  }
  const Walked walked = walk(folder.path(), folder.path(), {"fxp"});
  // The root's file and one in each of the 15 folders below it.
  EXPECT_EQ(walked.paths.size(), 16u);
  // "d" sorts before "x.fxp", so at each level the folder is read before the file beside it and
  // the deepest file comes first.
  EXPECT_EQ(walked.paths.front(), "d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/x.fxp");
  EXPECT_EQ(walked.paths.back(), "x.fxp");
  EXPECT_TRUE(walked.partial);
}

TEST(PresetWalk, KeepsToTheVisitBudgetAndThePendingCut) {
  const TemporaryFolder folder;
  const fs::path wide = folder.path() / "wide";
  fs::create_directories(wide);
  // Starting at 10000 gives all names five digits, p10000 to p14099, so byte order is also number
  // order.
  for (int index = 0; index < 4100; ++index) touch(wide / ("p" + std::to_string(10000 + index) + ".fxp"));
  // One folder with 4100 files has more entries than may be pending at once; 4096 come back and
  // the flag tells of the rest.
  const Walked cut = walk(wide, wide, {"fxp"});
  EXPECT_EQ(cut.paths.size(), 4096u);
  EXPECT_TRUE(cut.partial);

  // The root takes one of the five visits, which leaves four for files.
  const Walked small = walk(wide, wide, {"fxp"}, 5);
  EXPECT_EQ(small.paths.size(), 4u);
  EXPECT_EQ(small.budget_left, 0u);
  EXPECT_TRUE(small.partial);
  // With no visits left not even the root is looked at, and the empty list is still marked
  // partial.
  const Walked spent = walk(wide, wide, {"fxp"}, 0);
  EXPECT_TRUE(spent.paths.empty());
  EXPECT_TRUE(spent.partial);

  // The whole budget: nine folders of 3,700 files need more visits than one run has.
  const fs::path deep = folder.path() / "deep";
  // 3700 files stay below the 4096 of the pending cut, so here it is the budget that ends the
  // walk.
  for (int group = 0; group < 9; ++group) {
    for (int index = 0; index < 3700; ++index) touch(deep / std::to_string(group) / (std::to_string(index) + ".fxp"));
  }
  const Walked whole = walk(deep, deep, {"fxp"});
  EXPECT_EQ(whole.paths.size(), kWalkVisitBudget - 10);  // the root and nine folders took their visits
  EXPECT_EQ(whole.budget_left, 0u);
  EXPECT_TRUE(whole.partial);
}

TEST(PresetWalk, ListsNamesThatAreNotUtf8AsTheyAre) {
  const TemporaryFolder folder;
  // The byte 0xff cannot occur in UTF-8. The walk hands the name on unchanged and leaves it to
  // later steps to judge the text.
  touch(folder.path() / "\xff.fxp");
  const Walked walked = walk(folder.path(), folder.path(), {"fxp"});
  EXPECT_EQ(walked.paths, std::vector<std::string>{"\xff.fxp"});
  EXPECT_FALSE(walked.partial);
}

}  // namespace
}  // namespace brindlex::plugin_host::clap_presets
