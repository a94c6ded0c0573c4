// Brindlex.clap loaded by a host, its share worker started from the editor (the MIDI bank button),
// then the instance destroyed and the bundle unloaded: the share supervisor thread is joined before
// the library goes, at once rather than after the worker's grace, and the library leaves the
// process. The worker is played by a Node.js script that ignores the end of its input, so only the
// unload can end its supervisor in time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/extensions/XTest.h>

#include "embedded_editor.hpp"

#include "brindlex/test_support/mapped_library.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "brindlex/test_support/threads.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::clap_test_host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int tolerate_x_error(Display*, XErrorEvent*) { return 0; }

// A supervisor's threads: its own and its status reader's (which takes its starter's name).
int share_threads() { return test_support::threads_named("brindlex-share"); }

// A sharing folder under a data folder of the test's own, with the Node.js worker script in it.
class SharingFolder {
 public:
  SharingFolder() {
    std::filesystem::create_directories(folder_ / "src");
    std::filesystem::create_symlink(BRINDLEX_NODE_EXECUTABLE, folder_ / "node");
    std::filesystem::copy_file(BRINDLEX_SHARE_WORKER_SCRIPT, folder_ / "src" / "plugin-share-worker.mjs");
    std::ofstream(folder_ / "runtime.json") << "{}";
    std::ofstream(folder_ / "ignore-eof") << "";
    setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
  }
  ~SharingFolder() { unsetenv("XDG_DATA_HOME"); }
  SharingFolder(const SharingFolder&) = delete;
  SharingFolder& operator=(const SharingFolder&) = delete;

  std::size_t logged_lines() const {
    std::ifstream in(folder_ / "worker.log");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

 private:
  test_support::TemporaryFolder data_{"brindlex-unload"};
  std::filesystem::path folder_ = data_.path() / "Brindlex" / "sharing";
};

TEST(BrindlexUnload, LeavesNoShareSupervisorBehind) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
  XSetErrorHandler(tolerate_x_error);
  test_display();
  HostWindow host_window;
  ASSERT_NE(host_window.display, nullptr) << "no X display";
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(host_window.display, &event_base, &error_base, &major, &minor)) {
    GTEST_SKIP() << "the X server has no XTest";
  }
  const SharingFolder sharing;
  const std::filesystem::path library = BRINDLEX_CLAP_BUNDLE;
  const auto unloaded_after = [&](std::unique_ptr<Bundle> bundle) {
#if defined(__SANITIZE_ADDRESS__)
    // Once the bundle is unmapped, what its static data holds looks leaked: the check runs first.
    __lsan_do_leak_check();
#endif
    const auto started = Clock::now();
    bundle.reset();
    return Clock::now() - started;
  };

  auto embedded = open_embedded_editor(library, "audio.tovik.brindlex", host_window);
  ASSERT_TRUE(embedded);
  {
    Instance& plugin = *embedded->plugin;
    const auto* gui = embedded->gui;
    Window editor = 0;
    for (int attempt = 0; attempt < 200 && editor == 0; ++attempt) {
      plugin.pump(50ms);
      editor = host_window.viewable_child();
    }
    ASSERT_NE(editor, 0u) << "the editor's window is not shown inside the host's";
    EXPECT_EQ(share_threads(), 0) << "nothing of sharing runs before it is asked for";

    // The MIDI bank button of the 480-pixel-wide editor: 96 by 28 pixels, 366 from its right edge.
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(host_window.display, editor, DefaultRootWindow(host_window.display), 480 - 366 + 48, 22 + 14, &x,
                          &y, &child);
    for (int attempt = 0; attempt < 200 && sharing.logged_lines() < 2; ++attempt) {
      if (attempt % 40 == 0) {
        XTestFakeMotionEvent(host_window.display, -1, x, y, CurrentTime);
        XFlush(host_window.display);
        plugin.pump(100ms);
        XTestFakeButtonEvent(host_window.display, 1, True, CurrentTime);
        XFlush(host_window.display);
        plugin.pump(50ms);
        XTestFakeButtonEvent(host_window.display, 1, False, CurrentTime);
        XFlush(host_window.display);
      }
      plugin.pump(50ms);
    }
    ASSERT_GE(sharing.logged_lines(), 2u) << "the share worker never started and registered";
    EXPECT_GE(share_threads(), 1);
    gui->destroy(&plugin.plugin());
    plugin.pump(50ms);
  }
  embedded->plugin.reset();
  // The instance is gone and its attachment with it: the worker has seen the end of its input and
  // ignores it, so its supervisor would wait out the worker's grace. The unload ends it at once.
  EXPECT_GE(share_threads(), 1) << "the supervisor waits out the worker's grace";
  const auto took = unloaded_after(std::move(embedded->bundle));
  EXPECT_LT(took, 10s) << "the unload does not wait out the worker's grace";
  EXPECT_EQ(share_threads(), 0) << testing::PrintToString(test_support::thread_names());
  EXPECT_FALSE(test_support::library_mapped(library)) << "the bundle stays mapped, so its threads could still run";
}

}  // namespace
}  // namespace brindlex::clap_test_host
