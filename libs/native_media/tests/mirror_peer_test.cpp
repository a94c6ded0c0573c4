// The lanes and the owned editor against this system's own editor mirror server, in this process:
// the records it writes are found, its endpoints accept the sessions, its frames arrive encoded, and
// a DAW mirror with input takes a guest's pointer press through its control endpoint.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlex/native_media/native_media.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_session.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/outbound/audio_capture.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::native_media {
namespace {

using namespace std::chrono_literals;
namespace mirror = plugin_host::native_mirror;

TEST(NativeMediaMirrorPeer, ImageLaneReceivesTheMirrorsFrames) {
  test_support::TemporaryFolder runtime("native-media-mirror");
  remote_relay::EditorIdentity identity;
  identity.label = "Brindlex";
  identity.source = *base::Uuid::random_v4();
  identity.instance = *base::Uuid::random_v4();
  identity.runtime = *base::Uuid::random_v4();
  identity.process_id = platform::current_process_id();
  const base::Uuid container = *base::Uuid::random_v4();
  auto session = mirror::mirror_start_container_session(runtime.path(), "Brindlex", identity.source,
                                                        identity.instance, container.to_string());
  ASSERT_TRUE(session) << session.error().text();
  auto media = NativeMedia::start({runtime.path().string(), identity.process_id}, identity);
  ASSERT_TRUE(media);
  (*media)->set_image_enabled(true);

  // Gray pixels read the same in any channel order.
  constexpr std::uint32_t kWidth = 200;
  constexpr std::uint32_t kHeight = 60;
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const auto level = static_cast<std::uint8_t>((i / 4) % kWidth);
    pixels[i] = pixels[i + 1] = pixels[i + 2] = level;
    pixels[i + 3] = 255;
  }
  std::optional<remote_relay::FrameDelta> delta;
  bool published = true;
  (void)test_support::eventually(
      [&] {
        // A frame published on the look before has had a step's time to reach the lane.
        delta = (*media)->editor_frame(0, 1600);
        if (delta) return true;
        published = static_cast<bool>(mirror::mirror_publish_frame(**session, kWidth, kHeight, pixels));
        return !published;
      },
      30s, 20ms);
  ASSERT_TRUE(published);
  ASSERT_TRUE(delta) << json::value_to_json((*media)->status());
  // Frames published before the one fetched may still be in the lane; once they are handled it
  // waits for the next one.
  json::Value phase;
  (void)test_support::eventually(
      [&] {
        phase = *(*media)->status().find("video")->find("phase");
        return phase == json::Value("receiving");
      },
      30s, 10ms);
  EXPECT_EQ(phase, json::Value("receiving"));

  // The same picture through the encoder directly gives the same tiles.
  remote_relay::EditorFrameEncoder encoder;
  remote_relay::EditorImage image{pixels, remote_relay::MediaClock::now(), 0, kWidth, kHeight, 1, 0, 0};
  auto frame = encoder.encode(image, 1600);
  ASSERT_TRUE(frame);
  auto expected = remote_relay::select_frame_delta(*frame, 0, remote_relay::MediaClock::now());
  ASSERT_TRUE(expected);
  EXPECT_EQ(delta->width, kWidth);
  EXPECT_EQ(delta->height, kHeight);
  ASSERT_EQ(delta->tiles.size(), expected->tiles.size());
  for (std::size_t i = 0; i < delta->tiles.size(); ++i) EXPECT_EQ(delta->tiles[i].png, expected->tiles[i].png) << i;
  (*media)->stop_workers();
  mirror::mirror_session_stop(**session);
}

TEST(NativeMediaMirrorPeer, AudioLaneReceivesTheBroadcastsAudio) {
  test_support::TemporaryFolder runtime("native-media-mirror");
  remote_relay::EditorIdentity identity;
  identity.label = "Brindlex";
  identity.source = *base::Uuid::random_v4();
  identity.instance = *base::Uuid::random_v4();
  identity.runtime = *base::Uuid::random_v4();
  identity.process_id = platform::current_process_id();
  const base::Uuid container = *base::Uuid::random_v4();
  // The editor's mirror names the container instance whose audio endpoint carries its sound.
  auto editor = mirror::mirror_start_container_session(runtime.path(), "Brindlex", identity.source, identity.instance,
                                                       container.to_string());
  ASSERT_TRUE(editor) << editor.error().text();
  auto audio = mirror::mirror_start_daw_audio_session(runtime.path(), fixed_audio_source_id(), container);
  ASSERT_TRUE(audio) << audio.error().text();
  auto capture = plugin_host::outbound::outbound_audio_start_capture(48000);
  ASSERT_TRUE(capture);
  mirror::mirror_set_audio_source(**audio, capture->owner.reader());
  std::atomic<bool> pushing{true};
  std::thread producer([&] {
    const std::vector<float> tone(480, 0.25F);
    while (pushing.load()) {
      capture->writer.push_block(tone.data(), tone.size(), tone.data(), tone.size());
      std::this_thread::sleep_for(10ms);
    }
  });

  auto media = NativeMedia::start({runtime.path().string(), identity.process_id}, identity);
  ASSERT_TRUE(media);
  (*media)->set_audio_enabled(true);
  std::optional<NativeAudioWindow> window;
  (void)test_support::eventually(
      [&] {
        window = (*media)->audio_window(0);
        return window.has_value();
      },
      30s, 20ms);
  pushing = false;
  producer.join();
  ASSERT_TRUE(window) << json::value_to_json((*media)->status());
  EXPECT_EQ(window->instance, identity.instance);
  EXPECT_EQ(window->runtime, identity.runtime);
  ASSERT_FALSE(window->samples.empty());
  // 0.25 as 16-bit PCM, on both channels.
  EXPECT_NEAR(window->samples.back(), 8192, 2);
  (*media)->stop_workers();
  plugin_host::outbound::outbound_capture_stop(capture->owner);
}

// A DAW mirror with input, started on the private mirror desktop (an Xvfb of its own): once the
// image lane shows its frame, a guest's press goes through the owned editor connection on the
// record's control link, is accepted, and waits in the session's input queue for the editor.
TEST(NativeMediaMirrorPeer, OwnedEditorInputIsAcceptedByADawMirrorWithInput) {
  auto desktop = mirror::mirror_desktop_enter(false);
  ASSERT_TRUE(desktop) << desktop.error().text();
  test_support::TemporaryFolder runtime("native-media-mirror");
  remote_relay::EditorIdentity identity;
  identity.label = "Synth";
  identity.source = *base::Uuid::random_v4();
  identity.instance = *base::Uuid::random_v4();
  identity.runtime = *base::Uuid::random_v4();
  const base::Uuid container = *base::Uuid::random_v4();
  {
    auto session = mirror::mirror_start_daw_mirror_session(runtime.path(), "Synth", identity.source,
                                                           identity.instance, container.to_string());
    ASSERT_TRUE(session) << session.error().text();
    // The record names the process that owns the editor.
    const auto descriptor = json::parse_value((*session)->descriptor_text()).value();
    identity.process_id = static_cast<std::uint32_t>(*descriptor.find("identity")->find("process_id")->if_unsigned());
    auto media = NativeMedia::start({runtime.path().string(), identity.process_id}, identity);
    ASSERT_TRUE(media) << media.error().text();
    (*media)->set_image_enabled(true);

    const std::vector<std::uint8_t> pixels(std::size_t{120} * 80 * 4, 200);
    std::optional<remote_relay::FrameDelta> delta;
    bool published = true;
    (void)test_support::eventually(
        [&] {
          delta = (*media)->editor_frame(0, 1600);
          if (delta) return true;
          published = static_cast<bool>(mirror::mirror_publish_frame(**session, 120, 80, pixels));
          return !published;
        },
        30s, 20ms);
    ASSERT_TRUE(published);
    ASSERT_TRUE(delta) << json::value_to_json((*media)->status());

    const remote_relay::native_event::Pointer press{remote_relay::PointerPhase::down, 0.5, 0.25, 0};
    const auto sent = (*media)->send_input(press, (*media)->generation());
    ASSERT_TRUE(sent) << sent.error().text() << " " << json::value_to_json((*media)->status());
    EXPECT_EQ(*(*media)->status().find("input"), json::Value("accepted"));
    const std::uint32_t geometry = mirror::mirror_geometry_generation(**session);
    {
      const auto lock = (*session)->state()->lock();
      ASSERT_EQ(lock->input_queue.size(), 1U);
      EXPECT_EQ(lock->input_queue.front().revision, geometry);
      EXPECT_EQ(lock->input_queue.front().event,
                mirror::Input(mirror::PointerInput{mirror::PointerPhase::down, 0.5, 0.25, 0}));
    }
    (*media)->stop_workers();
    mirror::mirror_session_stop(**session);
  }
  mirror::mirror_desktop_leave(std::move(*desktop));
}

}  // namespace
}  // namespace brindlex::native_media
