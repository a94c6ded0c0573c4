/*
 * Drives the main-thread service of a nested instance by hand and checks what one call does. The
 * tests raise the flags that a plugin's host callbacks would set, or register timers and
 * descriptors through the host's own extensions, then call the service and read the fixture's
 * script for what reached the plugin. Callbacks, timers and descriptors are held to a bound per
 * call, and work beyond it waits for the next one. The order matters: callbacks run before timers,
 * and a timer failure ends the call before the GUI requests, whereas a descriptor fault only adds
 * a notice.
 */
#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/resource_limits.hpp"
#include "drained_event.hpp"
#include "fixture_nested_instance.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using test_plugins::FixtureScript;

std::unique_ptr<NestedClapInstance> make_instance(const std::function<void(FixtureScript&)>& script = {}) {
  return make_fixture_instance(test_plugins::kEffectId, script);
}

// Finds the script that belongs to this instance's plugin. It hands out a mutable script even for
// a const instance, so tests can change the plugin's behaviour between service calls.
FixtureScript& script_of(const NestedClapInstance& instance) { return *test_plugins::fixture_script(&instance.plugin()); }

// Gets the timer functions the way a plugin does, by asking the host for the extension. The result
// is dereferenced at once, so the host must offer clap.timer-support.
const clap_host_timer_support_t& timers_of(const NestedClapInstance& instance) {
  const clap_host_t* host = instance.clap_host();
  return *static_cast<const clap_host_timer_support_t*>(host->get_extension(host, CLAP_EXT_TIMER_SUPPORT));
}

TEST(MainThreadService, ServesCallbacksUpToItsBound) {
  // The plugin asks for another callback from within each one, so the requests never run dry by
  // themselves. Without a bound the service call would not return.
  auto instance = make_instance([](FixtureScript& s) { s.request_callback_again = true; });
  instance->host_shared().callback_requested.store(1);
  auto served = nested_clap_main_thread_service(*instance);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text(), "nested CLAP callback service bound was reached");
  EXPECT_EQ(script_of(*instance).main_thread_calls.load(), 256);
  EXPECT_EQ(instance->callbacks().served(), 256U);
  script_of(*instance).request_callback_again = false;
  ASSERT_TRUE(nested_clap_main_thread_service(*instance).has_value()) << "the pending request is served next time";
  // The 256th callback left one more request behind. It is served here as call 257, and since the
  // plugin has stopped asking, the service succeeds.
  EXPECT_EQ(script_of(*instance).main_thread_calls.load(), 257);
}

TEST(MainThreadService, TimersShareTheBoundAndNeedTheirExtension) {
  // The request raised below plus 199 repeats make 200 callbacks. That leaves 256 - 200 = 56 calls
  // for the timers, fewer than the 64 that are due.
  auto instance = make_instance([](FixtureScript& s) { s.request_callback_times = 199; });
  const clap_host_t* host = instance->clap_host();
  for (int i = 0; i < 64; ++i) {
    clap_id id = 0;
    ASSERT_TRUE(timers_of(*instance).register_timer(host, 1, &id));
  }
  instance->host_shared().callback_requested.store(1);
  // Passing a time one second ahead makes the 1 ms timers due without sleeping.
  const auto later = instance->clock().now() + std::chrono::seconds(1);
  auto served = nested_clap_main_thread_service(*instance, later);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text(), "nested CLAP timer service bound was reached");
  EXPECT_EQ(script_of(*instance).main_thread_calls.load(), 200);
  EXPECT_EQ(script_of(*instance).timer_calls.size(), 56U);
  EXPECT_EQ(script_of(*instance).timer_calls.front(), 1U) << "in ascending id order";

  auto without = make_instance([](FixtureScript& s) { s.offer_timer_support = false; });
  clap_id id = 0;
  // The host accepts the registration although the plugin cannot be called back. The fault shows
  // only when the service finds the timer, and it comes back at each of the two calls below.
  ASSERT_TRUE(timers_of(*without).register_timer(without->clap_host(), 1, &id));
  for (int call = 0; call < 2; ++call) {
    auto refused = nested_clap_main_thread_service(*without, later + std::chrono::seconds(call));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "nested plugin registered timers without clap.timer-support");
  }
}

TEST(MainThreadService, AFailingStepLeavesTheLaterConcernsForTheNextCall) {
  auto instance = make_instance([](FixtureScript& s) { s.offer_timer_support = false; });
  NestedHostShared& shared = instance->host_shared();
  clap_id id = 0;
  ASSERT_TRUE(timers_of(*instance).register_timer(instance->clap_host(), 1, &id));
  shared.callback_requested.store(1);
  // Raised together with the callback and the timer, so one failing call shows which duties come
  // before the timers and which after.
  shared.gui_requests.store(kGuiShowRequested);
  const auto later = instance->clock().now() + std::chrono::seconds(1);
  ASSERT_FALSE(nested_clap_main_thread_service(*instance, later).has_value()) << "the timers fail";
  EXPECT_EQ(instance->callbacks().served(), 1U) << "the callbacks before them were served";
  EXPECT_EQ(instance->timers().calls_made(), 0U);
  EXPECT_EQ(shared.gui_requests.load(), kGuiShowRequested) << "the GUI requests after them wait";
  // Removing the timer takes away the cause of the failure. The second call uses the same time and
  // now gets as far as the GUI request that was kept.
  ASSERT_TRUE(timers_of(*instance).unregister_timer(instance->clap_host(), id));
  auto requests = nested_clap_main_thread_service(*instance, later);
  ASSERT_TRUE(requests.has_value());
  EXPECT_TRUE(requests->show_requested);
  EXPECT_EQ(shared.gui_requests.load(), 0U);
}

// An acceptable resize is reported with its size, a refused one with a width of 0, and the show
// request beside it gets through in both cases. A refused size does not fail the call.
TEST(MainThreadService, ReportsAcceptableGuiRequestsAndClearsThem) {
  auto instance = make_instance();
  NestedHostShared& shared = instance->host_shared();
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool accepted;
  };
  for (const Case& test : {Case{8192, 4096, true}, Case{8192, 4097, false}, Case{0, 10, false}, Case{8193, 1, false}}) {
    // Written as a plugin that slipped past the callback's own check would leave them.
    shared.requested_editor_size.store(std::uint64_t{test.width} << 32 | test.height);
    // Set again for each case, because the service clears the requests it has reported.
    shared.gui_requests.store(kGuiResizeRequested | kGuiShowRequested);
    auto requests = nested_clap_main_thread_service(*instance);
    ASSERT_TRUE(requests.has_value());
    EXPECT_EQ(requests->resize_requested, test.accepted) << test.width << " x " << test.height;
    EXPECT_EQ(requests->width, test.accepted ? test.width : 0U);
    EXPECT_TRUE(requests->show_requested);
    EXPECT_FALSE(requests->bridge_ready);
  }
  shared.closed_and_destroyed.store(1);
  shared.gui_requests.store(kGuiClosed | kGuiResizeHintsChanged);
  auto closed = nested_clap_main_thread_service(*instance);
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->closed);
  EXPECT_TRUE(closed->closed_and_destroyed);
  // A second call with no new flags must report nothing. This shows that the closing flags, too,
  // are told once and then cleared.
  auto quiet = nested_clap_main_thread_service(*instance);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->closed || quiet->closed_and_destroyed || quiet->show_requested);
}

TEST(MainThreadService, AFlushRequestRefreshesValuesUnlessMetadataIsPending) {
  auto instance = make_instance();
  // Made before the values change, so the reader sees events published from here on.
  auto reader = instance->mailbox()->make_reader();
  script_of(*instance).reported_value = 0.0;  // every parameter's value moves to 0
  instance->host_shared().parameter_rescan_requested.store(1);
  // Both flags are up at once: the flush request asks for fresh values while the rescan says the
  // parameter list itself may be out of date. The service holds the values back until the rescan
  // is dealt with.
  instance->host_shared().parameter_flush_requested.store(1);
  ASSERT_TRUE(nested_clap_main_thread_service(*instance).has_value());
  EXPECT_FALSE(drained_event(*instance->mailbox(), reader).has_value()) << "metadata first";
  EXPECT_EQ(instance->host_shared().parameter_flush_requested.load(), 1) << "kept for later";
  // Lowered by hand, standing for the metadata refresh. The flush request kept from before is
  // enough to publish the values now; it is not raised again.
  instance->host_shared().parameter_rescan_requested.store(0);
  ASSERT_TRUE(nested_clap_main_thread_service(*instance).has_value());
  EXPECT_TRUE(drained_event(*instance->mailbox(), reader).has_value());
  EXPECT_EQ(instance->host_shared().parameter_flush_requested.load(), 0);
}

// A plugin that registers a pipe through clap.posix-fd-support hears of it on the main thread
// when there is something to read, once per readable turn, and not after it unregisters.
TEST(MainThreadService, ARegisteredPipeGetsOnFdWhenReadable) {
  // Declared before the instance because the script keeps a pointer to its read end, which must
  // stay open for as long as the plugin may use it.
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe.has_value());
  const int read_end = pipe->read.get();
  auto instance = make_instance([&](FixtureScript& s) { s.posix_pipe = &pipe->read; });
  FixtureScript& script = script_of(*instance);
  // The plugin registers the pipe while the instance is being made, so this already holds before
  // the first service call.
  ASSERT_TRUE(script.posix_fd_registered) << "the host offers clap.posix-fd-support";
  ASSERT_TRUE(nested_clap_main_thread_service(*instance).has_value());
  EXPECT_TRUE(script.fd_calls.empty()) << "nothing to read yet";

  const std::uint8_t byte = 'x';
  ASSERT_TRUE(platform::write_all(pipe->write, std::span(&byte, 1), std::chrono::seconds(5)).has_value());
  ASSERT_TRUE(nested_clap_main_thread_service(*instance).has_value());
  ASSERT_EQ(script.fd_calls.size(), 1U);
  EXPECT_EQ(script.fd_calls[0], (std::pair<int, std::uint32_t>{read_end, CLAP_POSIX_FD_READ}));
  // The service looks at whether the pipe is readable now. Had the plugin left the byte unread,
  // this call would report it again.
  ASSERT_TRUE(nested_clap_main_thread_service(*instance).has_value());
  EXPECT_EQ(script.fd_calls.size(), 1U) << "the plugin took the byte: nothing more to say";

  const clap_host_t* host = instance->clap_host();
  const auto& fds = *static_cast<const clap_host_posix_fd_support_t*>(host->get_extension(host, CLAP_EXT_POSIX_FD_SUPPORT));
  EXPECT_FALSE(fds.register_fd(host, read_end, CLAP_POSIX_FD_READ)) << "already registered";
  EXPECT_FALSE(fds.modify_fd(host, read_end + 1000, CLAP_POSIX_FD_READ)) << "not registered";
  // CLAP defines the bits 1, 2 and 4 for read, write and error, so 8 names none of them.
  EXPECT_FALSE(fds.modify_fd(host, read_end, 8)) << "an unknown flag";
  // Asking for errors as well: the closed writer is a hang-up.
  ASSERT_TRUE(fds.modify_fd(host, read_end, CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR));
  // Assigning an empty descriptor closes the write end. The reader then sees a hang-up with no
  // data sent, which reaches the plugin as an error flag.
  pipe->write = platform::Descriptor();
  ASSERT_TRUE(nested_clap_main_thread_service(*instance).has_value());
  ASSERT_EQ(script.fd_calls.size(), 2U);
  // Tests the one bit only, since a hang-up may be reported together with readability.
  EXPECT_NE(script.fd_calls[1].second & CLAP_POSIX_FD_ERROR, 0U);
  ASSERT_TRUE(fds.unregister_fd(host, read_end));
  EXPECT_FALSE(fds.unregister_fd(host, read_end));
  ASSERT_TRUE(nested_clap_main_thread_service(*instance).has_value());
  EXPECT_EQ(script.fd_calls.size(), 2U) << "an unregistered descriptor is not watched";
}

// What goes wrong with a plugin's descriptors stops only the descriptors: a readable pipe whose
// plugin offers no on_fd stays ready at every call, a poll can fail, and the callbacks can spend the
// call's bound first. The call still serves the duties after them (here the GUI requests), and the
// fault is told once. Each case runs in a child, where the poll's failure can be brought about.
TEST(MainThreadService, DescriptorFaultsStopOnlyTheDescriptorsAndAreToldOnce) {
  // The three switches choose which fault is brought about, and notice is the text expected from
  // the first of the two service calls.
  struct Case {
    const char* name;
    bool hide_on_fd;
    bool spend_the_bound;
    bool fail_the_poll;
    const char* notice;
  };
  const Case cases[] = {
      {"without on_fd", true, false, false, "nested plugin registered descriptors without clap.posix-fd-support on_fd"},
      {"the bound spent by callbacks", false, true, false, "nested CLAP descriptor service bound was reached"},
      {"a failing poll", false, false, true, "nested CLAP descriptor poll failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each way of failing returns its own status: 10 to 13 for the setup, 20, 30 and 40 plus the
    // call's number for the service, 50 and 51 for the calls the plugin received. A status of 31
    // thus means that the second call lost the show request.
    const auto outcome = test_support::run_in_child([&] {
      auto pipe = platform::make_pipe();
      if (!pipe) return 10;
      const std::uint8_t byte = 'x';
      if (!platform::write_all(pipe->write, std::span(&byte, 1), std::chrono::seconds(5))) return 11;
      auto instance = make_instance([&](FixtureScript& s) {
        s.posix_pipe = &pipe->read;
        // Hides the plugin's side of the extension only. Its registration with the host still has
        // to succeed, which the check below confirms.
        if (c.hide_on_fd) s.hidden_extensions.push_back(CLAP_EXT_POSIX_FD_SUPPORT);
      });
      FixtureScript& script = script_of(*instance);
      if (!script.posix_fd_registered) return 12;
      // Comes after the pipe is made, which needs free descriptors itself. The shortage affects
      // the whole process, so it must not be caused in the test runner.
      if (c.fail_the_poll && !test_support::leave_no_descriptor_free()) return 13;
      for (int call = 0; call < 2; ++call) {
        if (c.spend_the_bound) {
          script.request_callback_times = 255;  // 256 calls in all: the whole bound
          instance->host_shared().callback_requested.store(1);
        }
        instance->host_shared().gui_requests.store(kGuiShowRequested);
        const auto served = nested_clap_main_thread_service(*instance);
        if (!served) {
          std::fprintf(stderr, "call %d failed: %s\n", call, served.error().text().c_str());
          return 20 + call;
        }
        if (!served->show_requested) return 30 + call;
        // The first call tells the fault and the second must be silent, although the fault is
        // still there and has been brought about afresh.
        const std::string expected = call == 0 ? c.notice : "";
        if (served->notice.value_or("") != expected) {
          std::fprintf(stderr, "call %d told \"%s\"\n", call, served->notice.value_or("").c_str());
          return 40 + call;
        }
      }
      // In none of the three cases may the plugin have heard of the descriptor so far, even though
      // a byte has been waiting since before it was loaded.
      if (!script.fd_calls.empty()) return 50;
      if (c.spend_the_bound) {
        // With the bound to spare, the descriptor is served at the next call.
        if (!nested_clap_main_thread_service(*instance) || script.fd_calls.size() != 1) return 51;
      }
      return 0;
    });
    EXPECT_EQ(outcome.status, 0) << outcome.standard_error;
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
