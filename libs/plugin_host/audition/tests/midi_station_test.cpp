// The MIDI station's rules: admission, replay commands, composed pattern leases and recordings,
// under a clock the test moves.
#include "brindlex/plugin_host/audition/midi_station_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlex::plugin_host::audition {
namespace {

using namespace std::chrono_literals;
using plugin_bridge::AuditionOperation;
using plugin_bridge::AuditionRequest;
using plugin_bridge::AuditionResponse;


const std::string kInstance(32, 'a');
// A ticket is what tells browsers apart here: 'a' and 'b' in the tests are two different
// participants on the same instance.
std::string ticket_of(char c) { return std::string(64, c); }

plugin_bridge::MidiPattern one_note() {
  plugin_bridge::MidiPattern pattern;
  pattern.schema = "brindlex-midi-pattern/2";
  pattern.bpm = 120;
  pattern.steps = 16;
  pattern.notes = {plugin_bridge::PatternNote{60, 0.0, 4.0, 100, 1}};
  return pattern;
}

// Drives the station from both sides. Requests from browsers go through ask, which gives each a
// new request id; the host and the audio processor are played by calling the station directly.
class Station : public ::testing::Test {
 protected:
  AuditionResponse ask(char who, AuditionOperation operation) {
    return station.handle(AuditionRequest{++request_id, kInstance, ticket_of(who), std::move(operation)});
  }
  AuditionResponse participant(char who, std::string name = "Ann") {
    return ask(who, plugin_bridge::ParticipantRequest{std::move(name), false});
  }
  // Sends the one-note pattern with every action, even those such as "keepalive" that are about
  // the lease, and no playback window.
  AuditionResponse pattern(char who, std::string action) {
    return ask(who, plugin_bridge::AuditionPattern{std::move(action), one_note(), std::nullopt});
  }
  AuditionResponse record(char who, std::string action) { return ask(who, plugin_bridge::AuditionRecord{std::move(action)}); }
  AuditionResponse replay(char who, std::string action) { return ask(who, plugin_bridge::AuditionReplay{std::move(action)}); }
  // A refusal is an ordinary response with the state "unavailable" and its reason in the error
  // field, and it must not carry an invitation.
  static void expect_refused(const AuditionResponse& response, const std::string& text) {
    EXPECT_EQ(response.state, "unavailable");
    EXPECT_EQ(response.error.value_or(""), text);
    EXPECT_FALSE(response.invitation.has_value());
  }

  // Must stay declared before the station, whose initializer takes it. Time moves only when a test
  // advances it.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(StationTime{} + 1000s);
  MidiStation station{clock};
  std::uint32_t request_id = 0;
};

TEST_F(Station, OneParticipantAtATimeAndTheHostDecides) {
  EXPECT_EQ(participant('a').state, "pending");
  expect_refused(participant('b'),
                 "Another private audition request is active. End it before requesting another.");
  const auto prompt = station.take_prompt();
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(station_prompt_to_json(*prompt), R"({"capture":false,"name":"Ann","ticket":")" + ticket_of('a') + R"("})");
  EXPECT_FALSE(station.take_prompt().has_value()) << "the prompt is shown once";
  EXPECT_EQ(participant('a').state, "pending") << "the same ticket leaves its request as it is";

  // Resolving without a link declines the request. The 300-character reason is cut to 256, as
  // checked below.
  station.resolve(ticket_of('a'), std::nullopt, std::string(300, 'x'));
  const auto declined = ask('a', plugin_bridge::AuditionStatus{});
  EXPECT_EQ(declined.state, "declined");
  EXPECT_EQ(declined.error->size(), 256u);
  EXPECT_EQ(participant('b').state, "pending") << "a declined request makes room";
  // The single place now belongs to 'b', so the declined ticket is forgotten.
  EXPECT_EQ(ask('a', plugin_bridge::AuditionStatus{}).state, "unknown");

  EXPECT_FALSE(station.accept(ticket_of('a')));
  ASSERT_TRUE(station.accept(ticket_of('b')));
  EXPECT_FALSE(station.accept(ticket_of('b'))) << "only from pending";
  const std::string link = "http://127.0.0.1:4000/#" + std::string(64, 'c');
  // With a link the accepted request becomes ready, and its browser gets the link through its next
  // status request.
  station.resolve(ticket_of('b'), link, std::nullopt);
  const auto ready = ask('b', plugin_bridge::AuditionStatus{});
  EXPECT_EQ(ready.state, "ready");
  EXPECT_EQ(ready.invitation.value_or(""), link);
}

TEST_F(Station, ACancelAfterApprovalHoldsNewRequestsUntilTheHostCancels) {
  participant('a');
  ASSERT_TRUE(station.accept(ticket_of('a')));
  const auto cancelled = ask('a', plugin_bridge::AuditionCancel{});
  EXPECT_EQ(cancelled.state, "cancelled");
  // The browser has given up, but the host had already approved, so the place stays taken until
  // the host acknowledges with cancel().
  EXPECT_TRUE(station.cancelled());
  expect_refused(participant('b'),
                 "Another private audition request is active. End it before requesting another.");
  station.cancel();
  EXPECT_EQ(participant('b').state, "pending");
}

TEST_F(Station, AnUnrenewedLeaseEndsAndOnlyItsOwnerHearsThatPlaybackFinished) {
  ASSERT_EQ(pattern('a', "play").state, "queued");
  expect_refused(pattern('b', "keepalive"), "Another MIDI station owns playback on this synth.");
  // The lease runs 3,000 ms from the last renewal. At 2,999 ms the keepalive renews it; a further
  // 3,000 ms without one reaches the limit exactly, which already counts as ended.
  clock->advance(2999ms);
  EXPECT_EQ(pattern('a', "keepalive").state, "queued") << "renewed just in time";
  clock->advance(3000ms);
  expect_refused(pattern('a', "keepalive"), "MIDI playback lease ended; press Play again.");
  expect_refused(pattern('a', "update"), "Playback has ended.");

  ASSERT_EQ(pattern('a', "play").state, "queued");
  StationPattern taken{};
  // The result packs two numbers: the lease's generation in the high 32 bits and its remaining
  // milliseconds in the low ones, a full 3,000 because the clock has not moved since "play".
  const std::uint64_t lease = station.take_pattern(&taken, 0, 0);
  const auto generation = static_cast<std::uint32_t>(lease >> 32);
  EXPECT_EQ(static_cast<std::uint32_t>(lease), 3000u);
  EXPECT_EQ(taken.note_count, 1u);
  EXPECT_EQ(taken.lease, generation);
  EXPECT_EQ(taken.repeat, 1u) << "no window";
  // Without a window the pattern's own 16 steps are the range played.
  EXPECT_EQ(taken.window_end, 16.0);
  EXPECT_EQ(taken.notes[0].note, 60);
  EXPECT_EQ(station.take_pattern(nullptr, generation, generation), 0u) << "the processor reports it finished";
  // The owner learns that playback finished normally; another browser asking the same gets the
  // refusal for an ended lease.
  EXPECT_EQ(pattern('a', "keepalive").state, "ready");
  expect_refused(pattern('b', "keepalive"), "MIDI playback lease ended; press Play again.");
}

TEST_F(Station, UpdateWindowsMustSpanThePatternUnlessTheyRepeat) {
  ASSERT_EQ(pattern('a', "play").state, "queued");
  const auto update = [&](double start, double end, bool repeat) {
    return ask('a', plugin_bridge::AuditionPattern{"update", one_note(), plugin_bridge::PlaybackWindow{start, end, repeat}});
  };
  // Start and end are in steps. The pattern has 16, so 0 to 16 covers it; 1 to 16 leaves out the
  // first step and is accepted only when it repeats. A start of 0.1 is 0.8 of an eighth step, not
  // a whole number.
  EXPECT_EQ(update(0, 16, false).state, "queued");
  expect_refused(update(1, 16, false), "Invalid playback edit.");
  EXPECT_EQ(update(1, 16, true).state, "queued");
  expect_refused(update(0.1, 16, true), "Invalid playback edit.");  // off the 1/8-step grid
  expect_refused(pattern('a', "rewind"), "Invalid MIDI pattern action");
}

TEST_F(Station, AReplayStopEndsAnotherBrowsersLease) {
  ASSERT_EQ(pattern('a', "play").state, "queued");
  expect_refused(replay('b', "play"), "Stop the MIDI station before capture/replay.");
  // Stop is let through where "play" was refused, and it takes the lease from 'a' although 'b'
  // sent it.
  EXPECT_EQ(replay('b', "stop").state, "queued");
  EXPECT_EQ(pattern('a', "status").state, "ready") << "no lease any more";
  // One command waits at a time: the stop has to be fetched by sync_replay before the next is
  // accepted.
  expect_refused(replay('b', "clear"), "A replay command is pending; retry after the next audio block.");
  // Fetches the waiting stop, which reads as 4 here, and reports the processor's state in the same
  // call; the later status request gives that "idle" back.
  EXPECT_EQ(station.sync_replay(0, "idle"), 4u);
  EXPECT_EQ(station.sync_replay(0, "idle"), 0u) << "taken once";
  const auto status = replay('b', "status");
  EXPECT_EQ(status.state, "empty");
  EXPECT_EQ(status.error.value_or(""), "idle");
}

TEST_F(Station, ARecordingWithoutKeepaliveIsStoppedWithCodeThree) {
  ASSERT_EQ(record('a', "start").state, "queued");
  // The recording's id is in the high 32 bits and the command in the low ones: 1 starts, 2
  // finishes and 3 stops a recording nobody renewed.
  const std::uint64_t start = station.take_record_command(true);
  const auto id = static_cast<std::uint32_t>(start >> 32);
  EXPECT_EQ(start & 0xffffffffu, 1u);
  expect_refused(record('b', "keepalive"), "Another MIDI station is recording this synth.");
  // The refused keepalive from 'b' does not renew the recording. At 4,999 ms there is still
  // nothing to do; one more millisecond makes 5,000 and yields the stop.
  clock->advance(4999ms);
  EXPECT_EQ(station.take_record_command(true), 0u);
  clock->advance(1ms);
  EXPECT_EQ(station.take_record_command(true), (std::uint64_t{id} << 32) + 3);
  expect_refused(record('a', "status"), "Recording ended; start a new recording.");
}

TEST_F(Station, FinishCountsOnlyOnceTheStartWasTakenAndDeliversThePattern) {
  ASSERT_EQ(record('a', "start").state, "queued");
  // Answered "queued" like a finish that counts, but the start is still waiting and stays the
  // command that is fetched next.
  EXPECT_EQ(record('a', "finish").state, "queued");
  const std::uint64_t start = station.take_record_command(true);
  const auto id = static_cast<std::uint32_t>(start >> 32);
  EXPECT_EQ(start & 0xffffffffu, 1u) << "the early finish changed nothing";
  // The processor reports that it is recording; from here on a finish takes effect.
  ASSERT_EQ(station.sync_replay(1, "recording"), 0u);
  EXPECT_EQ(record('a', "keepalive").state, "capturing");
  EXPECT_EQ(record('a', "finish").state, "queued");
  EXPECT_EQ(station.take_record_command(true), (std::uint64_t{id} << 32) + 2);

  // A note-on and the note-off for the same key, which together make the single note expected
  // below.
  const StationRecordedEvent events[] = {{0.0, 0x90, 60, 100}, {1.0, 0x80, 60, 0}};
  // A delivery under an id that is not the current one must not end the recording that is waiting
  // for its own.
  station.deliver_recording(id + 1, events, false, 4.0, 120.0);
  EXPECT_EQ(record('a', "status").state, "queued") << "another id is dropped";
  station.deliver_recording(id, events, false, 4.0, 120.0);
  const auto ready = record('a', "status");
  ASSERT_EQ(ready.state, "ready");
  ASSERT_TRUE(ready.pattern.has_value());
  EXPECT_EQ(ready.pattern->notes.size(), 1u);

  ASSERT_EQ(record('a', "cancel").state, "cancelled");
  ASSERT_EQ(station.sync_replay(0, ""), 0u);
  // Fetches whatever the cancel left waiting, so that the next word fetched belongs to the new
  // recording.
  static_cast<void>(station.take_record_command(true));
  ASSERT_EQ(record('a', "start").state, "queued");
  const auto second = static_cast<std::uint32_t>(station.take_record_command(true) >> 32);
  // The flag marks a recording that ran out of room; the browser then gets the capacity message
  // instead of a pattern.
  station.deliver_recording(second, {}, true, 4.0, 120.0);
  expect_refused(record('a', "status"), kStationRecordingCapacity);
}

TEST_F(Station, PatternOnlyNeedsAFreshTransportWithTheHostNotHearing) {
  // No transport report has arrived yet, which is a different refusal from a report that does not
  // allow it.
  expect_refused(pattern('a', "play_pattern_only"), "Host monitor unavailable.");
  EXPECT_EQ(station.host_transport(2, 1, 0), 0u);
  expect_refused(pattern('a', "play_pattern_only"), "Pattern-only needs Hear this synth: Off.");
  EXPECT_EQ(station.host_transport(2, 2, 1), 0u);
  // The last report allowed it, but at two seconds old it no longer counts, so the same refusal
  // comes back until a new one arrives.
  clock->advance(2s);
  expect_refused(pattern('a', "play_pattern_only"), "Pattern-only needs Hear this synth: Off.");  // 2 s old
  EXPECT_EQ(station.host_transport(2, 2, 1), 0u);
  ASSERT_EQ(pattern('a', "play_pattern_only").state, "queued");
  const auto lease = static_cast<std::uint32_t>(station.take_pattern(nullptr, 0, 0) >> 32);
  // While the pattern-only lease runs and the monitor word is unchanged, the call returns the
  // lease's generation; a changed word makes it return 0.
  EXPECT_EQ(station.host_transport(2, 2, 1), lease);
  EXPECT_EQ(station.host_transport(2, 4, 1), 0u) << "another monitor word than at the start";
  const auto transport = replay('a', "daw_transport");
  EXPECT_EQ(transport.state, "playing");
  ASSERT_TRUE(transport.monitor.has_value());
  EXPECT_FALSE(transport.monitor->host_hears);
  EXPECT_TRUE(transport.monitor->pattern_only);
}

TEST(StationNotes, HeldNotesComeFromTheMostSignificantByteDown) {
  EXPECT_EQ(decode_held_notes(0), std::vector<std::uint8_t>{});
  // A byte holds the note plus one, so that 0 can mean an empty place: 61 in the top byte is note
  // 60, and 1 in the lowest is note 0. The empty bytes between them are skipped.
  EXPECT_EQ(decode_held_notes((std::uint64_t{61} << 56) | 1), (std::vector<std::uint8_t>{60, 0}));
  // The byte 0x80 is 128 and gives 127, the highest MIDI note.
  EXPECT_EQ(decode_held_notes(0x0000'0000'0000'8000), std::vector<std::uint8_t>{127});
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
