// Sessions started from a thread on the private mirror desktop (an Xvfb of its own): the input
// kind gets all three links and the control token admits a client with input control; a container
// session there is isolated but has no control link.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "brindlex/net/websocket.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/native_mirror/private_editor_mirror.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;

const base::Uuid kSource = base::Uuid::parse("11111111-2222-4333-8444-555555555555", base::UuidForms::canonical).value();
const base::Uuid kInstance =
    base::Uuid::parse("6f1c2a3e-59b4-4c2d-9e8f-0a1b2c3d4e5f", base::UuidForms::canonical).value();
const std::regex kLink(R"(http://(127\.0\.0\.1:[0-9]+)/#([0-9a-f]{64}))");

// The key must be present, since the result of the lookup is dereferenced unchecked; a key set to
// null is still found. The reference points into `object`, which has to outlive its use.
const json::Value& member(const json::Value& object, std::string_view key) { return *object.find(key); }

// The hello a client admitted by this link's token gets.
std::string hello_through(const std::string& link) {
  // Each failure comes back as text in parentheses. It can't contain the JSON fragments the
  // callers search for, so their check fails and prints the reason.
  std::smatch parts;
  if (!std::regex_match(link, parts, kLink)) return "(not a link)";
  const std::string host = parts[1];
  net::ConnectOptions options;
  options.io_timeout = 10000ms;
  // The upgrade is accepted from the listener's own origin, which a browser would send by itself
  // and this client has to add.
  options.extra_headers.add("Origin", "http://" + host);
  auto connection = net::connect_websocket("ws://" + host + "/media", options, {});
  if (!connection) return "(" + connection.error().text() + ")";
  // The token travels in the first message, not in the URL; the first event read after it is taken
  // as the hello.
  if (!connection->send_text(R"({"type":"auth","token":")" + std::string(parts[2]) + R"("})")) return "(send)";
  auto event = connection->read();
  return event ? std::string(event->text()) : "(" + event.error().text() + ")";
}

TEST(MirrorDesktopSession, AnInputSessionOnTheDesktopHasAllThreeLinks) {
  auto desktop = mirror_desktop_enter(false);
  ASSERT_TRUE(desktop) << desktop.error().text();
  // Declared outside the blocks below, so each session is gone before the folder its descriptor
  // was written to is removed.
  test_support::TemporaryFolder runtime;
  {
    auto session = mirror_start_daw_mirror_session(runtime.path(), "Private synth", kSource, kInstance, "fx-2");
    ASSERT_TRUE(session) << session.error().text();
    const json::Value descriptor = json::parse_value((*session)->descriptor_text()).value();
    for (const char* key : {"url", "observer_url", "control_url"}) {
      EXPECT_TRUE(std::regex_match(*member(descriptor, key).if_string(), kLink)) << key;
    }
    EXPECT_EQ(*member(descriptor, "isolated_ui").if_bool(), true);
    EXPECT_EQ(*member(descriptor, "read_only").if_bool(), false);
    EXPECT_EQ(*member(descriptor, "scope").if_string(),
              "this exact DAW-owned editor with separate opt-in input and output audio; no host shutdown");
    // The two links are told apart by the hello: the control token gives `input_only` true, the
    // observer token gives it false. The searched text includes the comma, which works because the
    // hello is compact JSON with more keys after these.
    const std::string control = hello_through(*member(descriptor, "control_url").if_string());
    EXPECT_NE(control.find(R"("input_only":true,)"), std::string::npos) << control;
    EXPECT_NE(control.find(R"("observer":true,)"), std::string::npos) << control;
    const std::string observer = hello_through(*member(descriptor, "observer_url").if_string());
    EXPECT_NE(observer.find(R"("input_only":false,)"), std::string::npos) << observer;
  }
  {
    auto container = mirror_start_container_session(runtime.path(), "Shown synth", kSource, kInstance, "fx-3");
    ASSERT_TRUE(container) << container.error().text();
    const json::Value descriptor = json::parse_value((*container)->descriptor_text()).value();
    EXPECT_EQ(*member(descriptor, "isolated_ui").if_bool(), true);
    // The key is there with a null value; an absent key would break `member` instead of failing
    // this check.
    EXPECT_TRUE(member(descriptor, "control_url").is_null());
    EXPECT_FALSE(member(descriptor, "observer_url").is_null());
  }
  {
    auto audio = mirror_start_daw_audio_session(runtime.path(), kSource, kInstance);
    ASSERT_TRUE(audio) << audio.error().text();
    // The parsed temporary lives until the end of the comparison, so the reference `member`
    // returns into it is still valid here.
    EXPECT_EQ(*member(json::parse_value((*audio)->descriptor_text()).value(), "isolated_ui").if_bool(), false)
        << "an audio-only session shows no editor";
  }
  // Every session above ended with its block, so nothing started on the desktop is still running
  // when it is given up.
  mirror_desktop_leave(std::move(*desktop));
}

// The private editor mirror opened for a window of this process on the desktop: its input
// session's descriptor lives as long as the mirror; a window of another process is refused.
TEST(MirrorDesktopSession, APrivateEditorMirrorOpensItsInputSessionForAWindowOfThisProcess) {
  // The record may already exist in this process, so it is made only when missing. The id is one
  // above this process's own, so the owner recorded here is a different process.
  if (!native_owner_is_recorded()) {
    ASSERT_TRUE(native_owner_record(platform::current_process_id() + 1).has_value());
  }
  auto desktop = mirror_desktop_enter(false);
  ASSERT_TRUE(desktop) << desktop.error().text();
  // A null name means the display in the DISPLAY variable at the time of the call, so this has to
  // come after entering the desktop.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Without a pid the window simply lacks the `_NET_WM_PID` property, which is a different case
  // from carrying a wrong one.
  const auto window_with_pid = [&](std::optional<long> pid) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 320, 200, 0, 0, 0x336699);
    if (pid) {
      const Atom property = XInternAtom(display, "_NET_WM_PID", False);
      // Xlib takes data of format 32 as an array of C `long`, even where that is 64 bits wide,
      // hence the type of `pid`.
      XChangeProperty(display, window, property, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&*pid), 1);
    }
    XMapWindow(display, window);
    // Waits until the X server has handled the requests, so that another connection can find the
    // window by its id.
    XSync(display, False);
    return static_cast<WindowId>(window);
  };
  test_support::TemporaryFolder runtime;
  const PrivateEditorSessionParameters parameters{runtime.path(), "Hosted synth 1", "Hosted synth", kSource, kInstance};
  EXPECT_EQ(private_editor_mirror_open(0, parameters, false, false).error().text(), kEditorWindowNotOwned);
  EXPECT_EQ(private_editor_mirror_open(window_with_pid(1), parameters, false, false).error().text(), kEditorWindowNotOwned)
      << "a window of process 1";
  {
    // A window that names no process is accepted, unlike the one naming process 1. The last
    // argument is true here, and the surface's input is expected to be deferred.
    auto opened = private_editor_mirror_open(window_with_pid(std::nullopt), parameters, false, true);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_NE(opened->mirror->session(), nullptr);
    EXPECT_EQ(opened->mirror->session()->kind(), MirrorSessionKind::daw_input);
    EXPECT_TRUE(opened->surface->input().deferred());
    EXPECT_TRUE(std::filesystem::exists(opened->mirror->session()->descriptor_path()));
    const json::Value descriptor = json::parse_value(opened->mirror->session()->descriptor_text()).value();
    EXPECT_TRUE(std::regex_match(*member(descriptor, "control_url").if_string(), kLink));
    // Exactly one entry also shows that the two refused calls above left no descriptor behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime.path() / "daw-mirrors"),
                            std::filesystem::directory_iterator()),
              1);
  }
  // The folder itself must remain: the iterator's constructor throws if the directory is missing.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime.path() / "daw-mirrors"),
                          std::filesystem::directory_iterator()),
            0)
      << "the descriptor goes with the mirror";
  XCloseDisplay(display);
  mirror_desktop_leave(std::move(*desktop));
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
