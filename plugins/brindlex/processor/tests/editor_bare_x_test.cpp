// The editor on an X server with no window manager, in a host that installs no X error handler:
// Xlib's default handler ends this program on the first protocol error the editor causes, as it
// ends such a host. This program never installs a handler of its own.
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros would rename parts of it.
#include "embedded_editor.hpp"

#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::clap_test_host {
namespace {

TEST(BrindlexEditorOnABareServer, OpensShowsHidesAndClosesWithoutAnXError) {
  test_display();
  HostWindow host_window;
  ASSERT_NE(host_window.display, nullptr) << "no X display";
  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  // The host drives JUCE's loop only when it pumps, so nothing but the plugin's own calls can send
  // what JUCE has buffered for the X server.
  auto created = Instance::create(**bundle, "audio.tovik.brindlex", HostOptions{.timer_support = true, .posix_fd_support = false});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  const auto* gui = embed_editor(plugin, host_window);
  ASSERT_NE(gui, nullptr);
  const clap_plugin_t* p = &plugin.plugin();
  Window child = 0;
  for (int attempt = 0; attempt < 200 && child == 0; ++attempt) {
    plugin.pump(std::chrono::milliseconds(50));
    child = host_window.viewable_child();
  }
  ASSERT_NE(child, 0u) << "the editor's window is not shown inside the host's";

  // Hidden means unmapped as the host sees it, without the host running JUCE's loop first.
  ASSERT_TRUE(gui->hide(p));
  EXPECT_TRUE(test_support::eventually([&] { return host_window.viewable_child() == 0; }, test_support::kEventuallyLimit,
                                       std::chrono::milliseconds(25)))
      << "gui hide left the unmap request unsent";

  ASSERT_TRUE(gui->show(p));
  (void)test_support::eventually(
      [&] {
        if (host_window.viewable_child() != 0) return true;
        plugin.pump(std::chrono::milliseconds(20));
        return false;
      },
      test_support::kEventuallyLimit, std::chrono::milliseconds(0));
  EXPECT_NE(host_window.viewable_child(), 0u);
  gui->destroy(p);
  plugin.pump(std::chrono::milliseconds(100));
  XSync(host_window.display, False);
}

}  // namespace
}  // namespace brindlex::clap_test_host
