/*
 * Opens a library by path, looks up a symbol, and checks that the library leaves the process with
 * its owner; it also maps a code address back to the folder of the file holding it. The tests
 * share one library, and is_loaded asks the dynamic loader directly whether it is present. The
 * unload test needs it absent at the start, so the objects in the other tests must release it when
 * their scope ends.
 */
#include "brindlex/platform/shared_library.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace brindlex::platform {
namespace {

constexpr const char* kSymbol = "brindlex_platform_test_answer";

// RTLD_NOLOAD gives a handle only if the library is already in the process. That handle is a
// reference too, so it is closed again; kept, it would hold the library loaded.
bool is_loaded(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

int code_in_this_program() { return 7; }

TEST(SharedLibrary, NamesTheFolderOfTheFileThatHoldsSomeCode) {
  auto opened = SharedLibrary::open(BRINDLEX_TEST_LIBRARY);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto answer = opened->symbol(kSymbol);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(folder_of_code(*answer), std::filesystem::path(BRINDLEX_TEST_LIBRARY).parent_path());
  // A function compiled into the test makes the program itself the file to find, and
  // /proc/self/exe gives the kernel's own answer to compare with.
  const auto program = folder_of_code(reinterpret_cast<const void*>(&code_in_this_program));
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(program->is_absolute());
  EXPECT_EQ(*program, std::filesystem::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(folder_of_code(nullptr), std::nullopt);
}

TEST(SharedLibrary, FindsSymbolsKeepsThemLocalAndUnloadsWithItsOwner) {
  ASSERT_FALSE(is_loaded(BRINDLEX_TEST_LIBRARY));
  {
    auto opened = SharedLibrary::open(BRINDLEX_TEST_LIBRARY);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    // Moving first makes the new object the owner, so the unload checked after the block also
    // covers moved handles.
    SharedLibrary library = std::move(*opened);
    auto answer = library.symbol(kSymbol);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(reinterpret_cast<int (*)()>(*answer)(), 42);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, kSymbol), nullptr) << "the library's symbols must stay local";
    EXPECT_TRUE(is_loaded(BRINDLEX_TEST_LIBRARY));

    const auto missing = library.symbol("no_such_symbol");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, SharedLibraryError::Kind::symbol);
    // A search with rfind from position 0 can match only at the start, so this pins the prefix and
    // leaves the loader's wording open.
    EXPECT_EQ(missing.error().text().rfind("missing symbol no_such_symbol: ", 0), 0u) << missing.error().text();
    EXPECT_NE(missing.error().loader_text.find("no_such_symbol"), std::string::npos);
  }
  EXPECT_FALSE(is_loaded(BRINDLEX_TEST_LIBRARY)) << "the library is unloaded with its owner";
}

TEST(SharedLibrary, AFileTheLoaderRefusesIsNamedWithTheLoadersText) {
  const std::string path = std::string(BRINDLEX_TEST_LIBRARY) + ".missing";
  const auto opened = SharedLibrary::open(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, SharedLibraryError::Kind::open);
  EXPECT_EQ(opened.error().subject, path);
  EXPECT_EQ(opened.error().text(), "cannot load " + path + ": " + opened.error().loader_text);
  EXPECT_NE(opened.error().loader_text.find("No such file"), std::string::npos) << opened.error().loader_text;
}

}  // namespace
}  // namespace brindlex::platform
