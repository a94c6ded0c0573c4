#pragma once
// Gives a test program its own temporary runtime directory (BRINDLEX_RUNTIME_DIR) for the whole
// run, so code that looks for the daemon (a nested plugin's connector, a VST3 bridge's binding
// record) never reaches the user's own one, where a developer's daemon may be running. A value
// already set by whoever runs the program is kept. Put
// BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY() in one source file of the program.
//
// A test that sets the variable itself restores it with ScopedRuntimeDirectory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::test_support {

inline constexpr const char* kRuntimeDirectoryVariable = "BRINDLEX_RUNTIME_DIR";

// Sets the variable for its lifetime and puts back what was there before.
class ScopedRuntimeDirectory {
 public:
  explicit ScopedRuntimeDirectory(const std::string& value) {
    if (const char* before = getenv(kRuntimeDirectoryVariable); before != nullptr) previous_ = before;
    setenv(kRuntimeDirectoryVariable, value.c_str(), 1);
  }
  ScopedRuntimeDirectory(const ScopedRuntimeDirectory&) = delete;
  ScopedRuntimeDirectory& operator=(const ScopedRuntimeDirectory&) = delete;
  ~ScopedRuntimeDirectory() {
    if (previous_) {
      setenv(kRuntimeDirectoryVariable, previous_->c_str(), 1);
    } else {
      unsetenv(kRuntimeDirectoryVariable);
    }
  }

 private:
  std::optional<std::string> previous_;
};

class PrivateRuntimeDirectory final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* given = getenv(kRuntimeDirectoryVariable); given != nullptr && *given != '\0') return;
    folder_ = std::make_unique<TemporaryFolder>("brindlex-test-runtime");
    ASSERT_FALSE(folder_->path().empty()) << "no private runtime directory could be made";
    scoped_ = std::make_unique<ScopedRuntimeDirectory>(folder_->path().string());
  }
  void TearDown() override {
    scoped_.reset();
    folder_.reset();
  }

 private:
  std::unique_ptr<TemporaryFolder> folder_;
  std::unique_ptr<ScopedRuntimeDirectory> scoped_;
};

}  // namespace brindlex::test_support

#define BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY()                                   \
  [[maybe_unused]] static ::testing::Environment* const brindlex_private_runtime_directory = \
      ::testing::AddGlobalTestEnvironment(new ::brindlex::test_support::PrivateRuntimeDirectory)
