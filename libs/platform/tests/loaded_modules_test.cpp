// The loaded objects of this process and their symbols, found without loading anything.
#include "brindlex/platform/loaded_modules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "brindlex/platform/shared_library.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

// Compares by file identity rather than spelling, so another path to the same file matches as
// well. The overload with an error code gives false, and does not throw, for an entry that cannot
// be looked up on disk.
bool listed(const std::filesystem::path& path) {
  const auto paths = loaded_module_paths();
  return std::ranges::any_of(paths, [&](const std::filesystem::path& loaded) {
    std::error_code error;
    return std::filesystem::equivalent(loaded, path, error);
  });
}

TEST(LoadedModules, ALoadedLibraryIsListedAndItsSymbolsFoundWithoutLoadingAnother) {
  const std::filesystem::path library = BRINDLEX_TEST_LIBRARY;
  test_support::TemporaryFolder folder;
  // The copy has the same bytes and symbols but is a separate file, so the loader treats it as a
  // library of its own.
  const std::filesystem::path copy = folder.path() / "copy.so";
  std::filesystem::copy_file(library, copy);

  // The test needs a library that nothing else in this process has loaded yet.
  EXPECT_FALSE(listed(library));
  EXPECT_EQ(loaded_module_symbol(library, "brindlex_platform_test_answer"), nullptr) << "not loaded: not found";
  EXPECT_FALSE(listed(library)) << "and the lookup loaded nothing";
  {
    auto opened = SharedLibrary::open(library);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_TRUE(listed(library));
    void* found = loaded_module_symbol(library, "brindlex_platform_test_answer");
    ASSERT_NE(found, nullptr);
    // The lookup by path must give the very address that the opened library gives for the name.
    EXPECT_EQ(found, opened->symbol("brindlex_platform_test_answer").value_or(nullptr));
    EXPECT_EQ(loaded_module_symbol(library, "no_such_symbol"), nullptr);
    // A copy of the file is another object: unknown until it is loaded too, then listed apart.
    EXPECT_EQ(loaded_module_symbol(copy, "brindlex_platform_test_answer"), nullptr);
    auto second = SharedLibrary::open(copy);
    ASSERT_TRUE(second.has_value());
    void* other = loaded_module_symbol(copy, "brindlex_platform_test_answer");
    ASSERT_NE(other, nullptr);
    // One symbol name, two addresses: the path decides which of the two objects is searched.
    EXPECT_NE(other, found);
    EXPECT_TRUE(listed(copy));
  }
  // Both libraries were closed at the end of the block. Had a lookup kept its own reference, the
  // library would still be loaded and listed.
  EXPECT_FALSE(listed(library)) << "the lookups held nothing back";
  EXPECT_FALSE(listed(copy));
  for (const auto& path : loaded_module_paths()) EXPECT_TRUE(path.is_absolute()) << path;
}

}  // namespace
}  // namespace brindlex::platform
