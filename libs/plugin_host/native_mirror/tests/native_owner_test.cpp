// The set-once owner, the per-thread flag and the private display behind the mirror desktop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "brindlex/platform/private_display.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

// One test: the owner is recorded once per process.
TEST(NativeOwner, RecordedOnceAndNeverForNothingOrOurselves) {
  // The refusals are tried before the first good record because the owner is process-wide: once an
  // id is in, a further call reports "Native owner is immutable" and the text for 0 or the own id
  // could no longer be seen.
  EXPECT_FALSE(native_owner_is_recorded());
  for (std::uint32_t refused : {0U, platform::current_process_id()}) {
    const auto result = native_owner_record(refused);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Invalid native owner");
    EXPECT_FALSE(native_owner_is_recorded());
  }
  // Only needs to differ from the two refused ids; the test starts no process with that id.
  const std::uint32_t owner = platform::current_process_id() + 1;
  EXPECT_TRUE(native_owner_record(owner));
  EXPECT_EQ(native_owner(), owner);
  // Recording the very same owner again fails too, so a caller cannot treat a repeat as harmless
  // success.
  for (std::uint32_t again : {owner, owner + 1}) {
    const auto result = native_owner_record(again);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Native owner is immutable");
  }
  EXPECT_EQ(native_owner(), owner);
  // With an owner recorded, the C start fails (null) and leaves no thread on a desktop.
  EXPECT_EQ(brindlex_native_owner_start(owner + 2, false), nullptr);
  EXPECT_FALSE(mirror_desktop_active_flag());
  brindlex_native_owner_free(nullptr);
}

TEST(MirrorDesktop, PrivateDisplayPerThreadFlagAndEnvironment) {
  const char* before = std::getenv("DISPLAY");
  // Copied into a string before the desktop is entered, since entering changes DISPLAY and may
  // invalidate the pointer from getenv. The optional keeps an unset variable apart from an empty
  // one.
  const std::optional<std::string> display_before = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  auto guard = mirror_desktop_enter(false);
  ASSERT_TRUE(guard) << guard.error().text();
  EXPECT_TRUE(mirror_desktop_active_flag());
  EXPECT_EQ(std::string(std::getenv("DISPLAY")), guard->display_name());
  EXPECT_EQ(std::string(std::getenv("XMODIFIERS")), "@im=none");
  // The path is a copy as well: it is looked up again after leaving, when the file must be gone.
  const std::filesystem::path authority = std::getenv("XAUTHORITY");
  EXPECT_EQ(std::filesystem::status(authority).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The cookie makes the difference: the same display name is admitted with it and refused without
  // it.
  EXPECT_TRUE(platform::x_display_admits(guard->display_name(), guard->display().cookie()));
  EXPECT_FALSE(platform::x_display_admits(guard->display_name(), std::nullopt));
  EXPECT_TRUE(private_text_context_attach(nullptr));

  const auto again = mirror_desktop_enter(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Mirror desktop is already active on this thread");
  EXPECT_TRUE(mirror_desktop_active_flag()) << "the first guard stands";
  bool other_thread_flag = true;
  // The flag starts out true, so the check proves that the thread ran and read false; join makes
  // the read of the variable safe.
  std::thread([&] { other_thread_flag = mirror_desktop_active_flag(); }).join();
  EXPECT_FALSE(other_thread_flag);

  const std::string name = guard->display_name();
  // Leaving takes the guard by move. The three checks after it cover what must be undone: the
  // thread's flag, the authority file and DISPLAY.
  mirror_desktop_leave(std::move(*guard));
  EXPECT_FALSE(mirror_desktop_active_flag());
  EXPECT_FALSE(std::filesystem::exists(authority));
  const char* after = std::getenv("DISPLAY");
  EXPECT_EQ(after != nullptr ? std::optional<std::string>(after) : std::nullopt, display_before);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
