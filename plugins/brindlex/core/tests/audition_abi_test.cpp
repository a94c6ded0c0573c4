// The audition's C functions: their bounds, the text rule, the library folder, the recorder's
// dropped blocks and the station's host operations through the C records.
#include "brindlex/plugin_core/audition.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "brindlex/plugin_core/audition_abi.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_script.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::plugin_core {
namespace {

// The two lengths differ by one byte, which fixes 32768 as the longest text accepted. The byte FF
// can occur nowhere in UTF-8.
TEST(AuditionAbi, TextArgumentsAreReadByOneRule) {
  const std::string longest(32768, 'a');
  const std::string over(32769, 'a');
  EXPECT_EQ(abi_text_argument(longest.c_str()).value().size(), 32768u);
  EXPECT_EQ(abi_text_argument(over.c_str()).error(), "Audition argument too long");
  EXPECT_EQ(abi_text_argument(nullptr).error(), "Missing audition argument");
  EXPECT_EQ(abi_text_argument("\xff").error(), "Invalid UTF-8");
}

TEST(AuditionAbi, TheLibraryFolder) {
  const auto lookup = [](std::optional<std::string> named, std::optional<std::string> data) {
    return [=](std::string_view name) -> std::optional<std::string> {
      if (name == kAuditionDirectoryVariable) return named;
      if (name == platform::kDataHomeVariable) return data;
      return std::nullopt;
    };
  };
  // The named folder wins and is used as given, while the data home gets "Brindlex/library"
  // appended. A relative named folder is an error even with a data home set: there is no silent
  // fallback.
  EXPECT_EQ(audition_library_directory(lookup("/srv/auditions", "/data")).value(), "/srv/auditions");
  EXPECT_EQ(audition_library_directory(lookup(std::nullopt, "/data")).value(), "/data/Brindlex/library");
  EXPECT_EQ(audition_library_directory(lookup("relative/folder", "/data")).error(),
            "Audition library directory must be absolute");
  EXPECT_EQ(audition_library_directory(lookup(std::nullopt, std::nullopt)).error(),
            "Persistent audition library directory unavailable");
}

class AuditionOpen : public ::testing::Test {
 protected:
  // The variable holds for the whole process, so it is removed again after each test. The folder
  // is a member and therefore exists before this runs and until after TearDown.
  void SetUp() override { ASSERT_EQ(setenv("BRINDLEX_AUDITION_DIRECTORY", library.path().c_str(), 1), 0); }
  void TearDown() override { unsetenv("BRINDLEX_AUDITION_DIRECTORY"); }
  // The length is passed apart from the vector so that a test can announce one that does not
  // match. Each call starts with a cleared message, so an earlier error cannot satisfy a later
  // check.
  BrindlexAuditionSession* open(const std::vector<uint8_t>& state, uint64_t length, const char* path = BRINDLEX_TEST_PLUGINS_BUNDLE) {
    error.assign(1024, '\0');
    recorder = reinterpret_cast<BrindlexAuditionRecorder*>(&error);  // must be reset first
    return brindlex_audition_open(path, plugin_host::test_plugins::kInstrumentId, state.empty() ? nullptr : state.data(),
                                  length, &recorder, error.data(), error.size());
  }
  // Going through the C string stops at the first zero byte and leaves out the padding of the
  // 1024-byte buffer.
  std::string error_text() const { return error.c_str(); }

  test_support::TemporaryFolder library{"brindlex-audition-abi"};
  BrindlexAuditionRecorder* recorder = nullptr;
  std::string error;
};

TEST_F(AuditionOpen, StateBoundsAndTheLongestState) {
  // 8388608 bytes is 8 MiB, the longest state that opens. A non-null state with length 0 is
  // refused with the same message as one that is a byte too long.
  const std::vector<uint8_t> largest(8'388'608, 7);
  EXPECT_EQ(open(largest, 0), nullptr);
  EXPECT_EQ(recorder, nullptr);
  EXPECT_EQ(error_text(), "Audition state exceeds supported bounds");
  const std::vector<uint8_t> over(8'388'609, 7);
  EXPECT_EQ(open(over, over.size()), nullptr);
  EXPECT_EQ(error_text(), "Audition state exceeds supported bounds");
  // The state is within bounds here, so the path is the only thing left to refuse.
  const std::string long_path(32769, 'p');
  EXPECT_EQ(open(largest, largest.size(), long_path.c_str()), nullptr);
  EXPECT_EQ(error_text(), "Audition argument too long");

  BrindlexAuditionSession* session = open(largest, largest.size());
  ASSERT_NE(session, nullptr) << error_text();
  ASSERT_NE(recorder, nullptr);
  char url[1024] = {};
  brindlex_audition_page_url(session, url, sizeof url);
  EXPECT_TRUE(std::string(url).starts_with("http://127.0.0.1:")) << url;
  EXPECT_EQ(brindlex_audition_take_state(session, 99), nullptr);

  BrindlexBlockTransport transport{};
  transport.tempo = 120;
  // 257 events in one block are too many: the block is dropped whole and counted once, not once
  // per event.
  std::vector<BrindlexBlockMidiEvent> events(257, BrindlexBlockMidiEvent{0, 3, {0x90, 60, 100}, 0});
  brindlex_audition_feed_block(recorder, 48000, 128, &transport, events.data(), 257);
  EXPECT_EQ(audition_recorder_dropped_blocks(recorder), 1u);
  brindlex_audition_feed_block(recorder, 48000, 128, &transport, nullptr, 2);
  EXPECT_EQ(audition_recorder_dropped_blocks(recorder), 1u) << "announced events without a pointer: nothing";

  char link[1024] = {};
  // One byte less than the 1024 that succeed below is refused, and the failed call must not make
  // the session active.
  EXPECT_EQ(brindlex_audition_issue_guest_link(session, 0, link, 1023), 0);
  EXPECT_EQ(brindlex_audition_is_active(session), 0);
  ASSERT_EQ(brindlex_audition_issue_guest_link(session, 0, link, sizeof link), 1);
  // Both addresses agree up to the '#', so the guest link leads to the same page and differs only
  // in its fragment.
  EXPECT_EQ(std::string(link).substr(0, std::string(url).find('#')), std::string(url).substr(0, std::string(url).find('#')));
  EXPECT_EQ(brindlex_audition_is_active(session), 1);
  brindlex_audition_recorder_free(recorder);
  brindlex_audition_session_free(session);
}

TEST(AuditionStation, HostOperationsThroughTheCRecords) {
  EXPECT_EQ(brindlex_audition_station_open("not an identity", nullptr), nullptr);
  BrindlexMidiStation* station = brindlex_audition_station_open("0123456789abcdef0123456789abcdef", "track");
  ASSERT_NE(station, nullptr);
  plugin_host::audition::MidiStation& state = *audition_station_of(station);
  const std::string ticket(64, 'f');
  // Plays the remote side by calling the station object directly, while the C functions play the
  // host. The ticket stays the same throughout, so all requests belong to one participant.
  const auto request = [&](plugin_bridge::AuditionOperation operation) {
    return state.handle({1, "0123456789abcdef0123456789abcdef", ticket, std::move(operation)});
  };
  ASSERT_EQ(request(plugin_bridge::ParticipantRequest{"Ann", false}).state, "pending");
  std::vector<char> prompt(2048, '\0');
  // A buffer that is too small must leave the prompt waiting: 2047 bytes get 0, then 2048 bytes
  // get the prompt, and a third call finds it gone.
  EXPECT_EQ(brindlex_audition_station_take_prompt(station, prompt.data(), 2047), 0);
  ASSERT_EQ(brindlex_audition_station_take_prompt(station, prompt.data(), prompt.size()), 1);
  EXPECT_EQ(std::string(prompt.data()), R"({"capture":false,"name":"Ann","ticket":")" + ticket + R"("})");
  EXPECT_EQ(brindlex_audition_station_take_prompt(station, prompt.data(), prompt.size()), 0);
  ASSERT_EQ(brindlex_audition_station_accept(station, ticket.c_str()), 1);
  // The error text is not valid UTF-8, so the participant must see the general message instead of
  // the raw byte.
  brindlex_audition_station_resolve(station, ticket.c_str(), nullptr, "\xff");
  const auto declined = request(plugin_bridge::AuditionStatus{});
  EXPECT_EQ(declined.state, "declined");
  EXPECT_EQ(declined.error.value_or(""), "Audition unavailable");

  plugin_bridge::MidiPattern pattern;
  pattern.schema = "brindlex-midi-pattern/2";
  pattern.bpm = 100;
  pattern.steps = 16;
  // The values differ from one another so that a mix-up of fields on the way into the C record
  // would show.
  pattern.notes = {plugin_bridge::PatternNote{64, 2.0, 1.5, 90, 3}};
  pattern.controllers = {plugin_bridge::PatternController{2, plugin_bridge::Bend::pitch_bend, 1.0, 9000}};
  const auto played = request(plugin_bridge::AuditionPattern{"play", pattern, plugin_bridge::PlaybackWindow{2, 6, true}});
  ASSERT_EQ(played.state, "queued") << played.error.value_or("");
  BrindlexStationPattern taken{};
  const uint64_t lease = brindlex_audition_station_take_pattern(station, &taken, 0, 0);
  // The lease number sits in the upper 32 bits of the result: 0x0000000500000000 would be lease 5.
  // Zero there would mean that no pattern was handed over.
  ASSERT_NE(lease >> 32, 0u);
  EXPECT_EQ(taken.tempo, 100u);
  EXPECT_EQ(taken.steps, 16u);
  EXPECT_EQ(taken.lease, lease >> 32);
  EXPECT_EQ(taken.repeat, 1u);
  EXPECT_EQ(taken.window_start, 2.0);
  EXPECT_EQ(taken.window_end, 6.0);
  ASSERT_EQ(taken.note_count, 1u);
  EXPECT_EQ(taken.notes[0].note, 64);
  EXPECT_EQ(taken.notes[0].channel, 3);
  EXPECT_EQ(taken.notes[0].length, 1.5);
  ASSERT_EQ(taken.point_count, 1u);
  // Pitch bend travels as controller 128, one past the MIDI controller numbers 0 to 127. Its value
  // 9000 needs the 14-bit range, which ends at 16383.
  EXPECT_EQ(taken.points[0].controller, 128);
  EXPECT_EQ(taken.points[0].value, 9000);
  // The report has to carry the lease just taken; its 256 is the value expected back as step_q
  // below.
  const BrindlexStationPlaybackReport report{static_cast<uint32_t>(lease >> 32), 1, 256, 128, 512, 100, 1};
  brindlex_audition_station_report_playback(station, &report);
  EXPECT_EQ(brindlex_audition_station_sync_replay(station, 5, "playing"), 0);
  // Called with the lease already held and no record to fill; the result is not needed, only the
  // status that follows.
  static_cast<void>(brindlex_audition_station_take_pattern(station, nullptr, static_cast<uint32_t>(lease >> 32), 0));
  const auto playing = request(plugin_bridge::AuditionPattern{"status", std::nullopt, std::nullopt});
  EXPECT_EQ(playing.state, "playing");
  ASSERT_TRUE(playing.clock.has_value());
  EXPECT_EQ(playing.clock->step_q, 256u);

  EXPECT_EQ(request(plugin_bridge::AuditionPattern{"stop", std::nullopt, std::nullopt}).state, "ready");
  // The stop has to come first: recording is requested only once the station is ready and the
  // replay idle.
  ASSERT_EQ(brindlex_audition_station_sync_replay(station, 0, "idle"), 0);
  ASSERT_EQ(request(plugin_bridge::AuditionRecord{"start"}).state, "queued");
  const uint64_t start = brindlex_audition_station_take_record_command(station, 1);
  // The lower half carries the command, 1 for start, and the upper half the number that the
  // delivery below must quote.
  ASSERT_EQ(start & 0xffffffffu, 1u);
  std::vector<BrindlexStationRecordedEvent> events(385, BrindlexStationRecordedEvent{0.0, {0x90, 60, 100}});
  // The delivery gives no verdict that is checked here, so the refusal of 385 events is read
  // through the next status request.
  brindlex_audition_station_deliver_recording(station, static_cast<uint32_t>(start >> 32), events.data(), 385, 4, 120, 0);
  const auto refused = request(plugin_bridge::AuditionRecord{"status"});
  EXPECT_EQ(refused.error.value_or(""), "Recording exceeds the editor's event capacity; capture a shorter phrase.");
  brindlex_audition_station_free(station);
}

// A host may pass null after a failed open, so the frees must do nothing and the queries answer
// zero.
TEST(AuditionAbi, NullHandlesDoNothing) {
  brindlex_audition_feed_block(nullptr, 48000, 1, nullptr, nullptr, 0);
  brindlex_audition_session_free(nullptr);
  brindlex_audition_station_free(nullptr);
  EXPECT_EQ(brindlex_audition_is_alive(nullptr), 0);
  EXPECT_EQ(brindlex_audition_pending_proposal(nullptr), 0u);
  EXPECT_FALSE(brindlex_audition_station_cancelled(nullptr));
  EXPECT_EQ(brindlex_audition_station_take_pattern(nullptr, nullptr, 1, 1), 0u);
  // Neither a recorder slot nor an error buffer is given, so the failure has to come back without
  // writing to either.
  EXPECT_EQ(brindlex_audition_open("a", "b", nullptr, 0, nullptr, nullptr, 0), nullptr);
}

}  // namespace
}  // namespace brindlex::plugin_core
