// A staged copy of a library loads as a module of its own, and goes with its last holder.
#include "brindlex/platform/staged_module.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "brindlex/platform/shared_library.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

using test_support::TemporaryFolder;

// Stages the same library twice and follows the first copy from its file to its loaded module and
// its removal, with the second as the control that must stay.
TEST(StagedModule, ACopyLoadsApartFromTheOriginalAndGoesWithItsLastHolder) {
  TemporaryFolder runtime;
  // The folder does not exist yet; staging has to create it, and the mode check below shows that
  // it is open to its owner alone.
  const auto folder = runtime.path() / "modules";
  // The limit is 512 shifted left by 20 bits, 536,870,912 bytes, far above the library's size, so
  // it plays no part here.
  auto staged = stage_module_copy(BRINDLEX_TEST_LIBRARY, folder, 512ULL << 20);
  ASSERT_TRUE(staged.has_value()) << staged.error().text();
  // A copy of the path, because it is still needed after the staged module is reset and gone.
  const std::filesystem::path path = (*staged)->path();
  EXPECT_EQ(path.parent_path(), folder);
  EXPECT_TRUE(path.filename().string().ends_with("-" + std::filesystem::path(BRINDLEX_TEST_LIBRARY).filename().string()));
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777U, 0700U);
  EXPECT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(BRINDLEX_TEST_LIBRARY));

  auto original = SharedLibrary::open(BRINDLEX_TEST_LIBRARY);
  auto copy = SharedLibrary::open(path);
  ASSERT_TRUE(original.has_value() && copy.has_value());
  const auto a = original->symbol("brindlex_platform_test_answer");
  const auto b = copy->symbol("brindlex_platform_test_answer");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The loader recognises a file it has already loaded and would return the same module, with the
  // same symbol address. Different addresses show that the copy has code and data of its own.
  EXPECT_NE(*a, *b) << "two modules, not one loaded twice";

  auto second = stage_module_copy(BRINDLEX_TEST_LIBRARY, folder, 512ULL << 20);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->path(), path) << "each staging gets its own copy";
  // Drops the only holder of the first copy, which removes its file although the module opened
  // from it is still loaded; the mapping does not need the file's name.
  staged->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists((*second)->path()));
}

TEST(StagedModule, Refusals) {
  TemporaryFolder runtime;
  const auto size = std::filesystem::file_size(BRINDLEX_TEST_LIBRARY);
  // The limit is inclusive: size bytes pass here, and the same file with a limit of size - 1 is
  // refused below.
  EXPECT_TRUE(stage_module_copy(BRINDLEX_TEST_LIBRARY, runtime.path() / "m", size).has_value()) << "exactly the limit";
  EXPECT_EQ(stage_module_copy(BRINDLEX_TEST_LIBRARY, runtime.path() / "m", size - 1).error().text(),
            "the library is larger than " + std::to_string(size - 1) + " bytes");
  EXPECT_EQ(stage_module_copy(runtime.path(), runtime.path() / "m", size).error().text(),
            "the library is not a regular file");
  EXPECT_EQ(stage_module_copy(runtime.path() / "none.so", runtime.path() / "m", size).error().text(),
            "cannot open the library: No such file or directory");
  ASSERT_TRUE(std::filesystem::create_directory(runtime.path() / "open"));
  // Opens the folder to all users. The library and the limit are those accepted above, so the
  // folder's mode is what causes the refusal.
  std::filesystem::permissions(runtime.path() / "open", std::filesystem::perms::all);
  EXPECT_EQ(stage_module_copy(BRINDLEX_TEST_LIBRARY, runtime.path() / "open", size).error().kind,
            StageModuleError::Kind::folder);
}

}  // namespace
}  // namespace brindlex::platform
