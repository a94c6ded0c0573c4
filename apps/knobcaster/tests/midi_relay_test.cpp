// The MIDI relay of a publication: playback ownership and sequences, the pending bank requests, the
// lines to the controller and their clean-up, on exact instants.
#include <gtest/gtest.h>

#include "brindlex/knobcaster/midi_relay.hpp"
#include "brindlex/knobcaster/publication.hpp"
#include "brindlex/remote_relay/controller_line.hpp"

namespace brindlex::knobcaster {
namespace {

using namespace std::chrono_literals;
namespace rr = remote_relay;
using rr::MidiPlaybackState;

base::Uuid id(const char* text) { return *base::Uuid::parse(text, base::UuidForms::canonical); }
const base::Uuid kRuntime = id("6ba7b811-9dad-41d1-80b4-00c04fd430c8");
const base::Uuid kPlayback = id("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const base::Uuid kA = id("00000000-0000-4000-8000-00000000000a");
const base::Uuid kB = id("00000000-0000-4000-8000-00000000000b");
const base::Uuid kRequest = id("00000000-0000-4000-8000-0000000000f1");
const base::Uuid kOtherRequest = id("00000000-0000-4000-8000-0000000000f2");
const std::string kPattern =
    R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":[{"pitch":60,"step":0.5,"length":1,"velocity":100,"channel":2}]})";
// Fixed instants, so ages come out to the millisecond and no test has to sleep.
const auto kT0 = MidiClock::time_point{} + 1000s;
const auto kWall = WallClock::time_point{} + 1700000000000ms;

// Bytes 6 and 8 give the id the form of a version 4 UUID, and small numbers end up in the last two
// bytes: 17 becomes an id ending in 0011. Number 10 gives the same id as `kA`.
base::Uuid peer_number(std::uint32_t number) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  bytes[12] = static_cast<std::uint8_t>(number >> 24);
  bytes[15] = static_cast<std::uint8_t>(number);
  bytes[14] = static_cast<std::uint8_t>(number >> 8);
  return *base::Uuid::from_bytes(bytes);
}

// Only these three actions carry a pattern. The text goes through the real decoder, and `value()`
// throws if it refuses, so a command that a test expects to fail is refused by the relay, not
// here.
rr::MidiCommand command(std::uint64_t sequence, std::string_view action, const base::Uuid& playback = kPlayback) {
  const bool carries = action == "play" || action == "play_pattern_only" || action == "update";
  const std::string text = R"({"playback":")" + playback.to_string() + R"(","sequence":)" + std::to_string(sequence) +
                           R"(,"action":")" + std::string(action) + "\"" + (carries ? ",\"pattern\":" + kPattern : "") +
                           "}";
  return rr::midi_command_decode(text).value();
}

rr::MidiBankCommand bank(std::string_view body, const base::Uuid& request = kRequest) {
  return rr::midi_bank_command_decode(R"({"request":")" + request.to_string() + "\"," + std::string(body) + "}").value();
}
const std::string kList = R"("action":"list","query":"","page":0)";
// Depends on `kPattern` standing above it: globals of one file are initialised from top to bottom.
const std::string kSave = R"("action":"save","title":"Keep","pattern":)" + kPattern;
const std::string kRecord =
    R"("action":"record","capture":"00000000-0000-4000-8000-0000000000c1","operation":"start")";
const std::string kStatus = R"("action":"status")";

// Throws when the decoder refuses the text, so a reply that a test calls invalid has passed
// decoding and fails only later.
rr::MidiBankReply reply_of(std::string_view text) { return rr::midi_bank_reply_decode(text).value(); }
const auto kListed = reply_of(R"({"status":"listed","projectName":"P","entries":[],"total":0,"page":0,"pages":1})");
const auto kSaved = reply_of(
    R"({"status":"saved","entry":{"id":"0123456789abcdef0123456789abcdef","title":"Keep","createdAt":1,"bpm":120,"noteCount":1}})");

// Goes through the encoded form, so the tests compare the status names that are sent. "?" stands
// for a reply without a readable status.
std::string status_name(const rr::MidiBankReply& reply) {
  auto map = json::parse_value(rr::midi_bank_reply_encode(reply));
  const auto* status = map ? map->find("status") : nullptr;
  return status && status->if_string() ? *status->if_string() : "?";
}

// A relay whose written lines are collected as text, so tests can count them and compare them
// exactly. The writer captures `this`, so a `Recorded` must not be copied or moved.
struct Recorded {
  MidiRelay relay{kRuntime};
  std::vector<std::string> lines;
  LineWriter writer = [this](const json::Value& line) -> base::Result<void, base::SystemError> {
    lines.push_back(rr::controller_line_text(line));
    return {};
  };
  base::Result<MidiPlaybackState, rr::PublicationError> pattern(const base::Uuid& peer, const rr::MidiCommand& sent,
                                                         MidiClock::time_point now = kT0) {
    return relay.pattern_request(writer, peer, sent, now, kWall);
  }
  // Tells an error ("refused") apart from a reply whose own status is a refusal, such as
  // "unavailable".
  std::string bank_state(const base::Uuid& peer, const rr::MidiBankCommand& sent, MidiClock::time_point now = kT0) {
    auto reply = relay.bank_request(writer, peer, sent, now, kWall);
    return reply ? status_name(*reply) : "refused";
  }
  // Reports are always for `kPlayback`; peer and sequence decide whether the relay takes them.
  void report(const base::Uuid& peer, std::uint64_t sequence, MidiPlaybackState state, MidiClock::time_point now,
              std::optional<plugin_bridge::PlaybackClock> clock = std::nullopt) {
    relay.store_state({peer, kPlayback, sequence, state, clock}, now);
  }
};

TEST(MidiRelay, SequencesRiseAndSixteenPeers) {
  struct Case {
    std::uint64_t first;
    std::uint64_t second;
    bool passes;
  };
  // The second sequence has to be greater than the first, so an equal one fails too. A command
  // that is refused writes no line, hence one line instead of two.
  for (const auto& c : std::vector<Case>{{5, 5, false}, {5, 4, false}, {5, 6, true}}) {
    Recorded midi;
    ASSERT_TRUE(midi.pattern(kA, command(c.first, "play")));
    EXPECT_EQ(midi.pattern(kA, command(c.second, "play")).has_value(), c.passes) << c.first << ", " << c.second;
    EXPECT_EQ(midi.lines.size(), c.passes ? 2u : 1u);
  }
  // A status from a peer without a playback still takes up one of the sixteen places, although it
  // writes nothing. The seventeenth is then busy even though nobody owns the playback.
  Recorded midi;
  for (std::uint32_t number = 1; number <= 16; ++number) {
    ASSERT_TRUE(midi.pattern(peer_number(number), command(1, "status")));  // "unavailable": not theirs
  }
  EXPECT_TRUE(midi.lines.empty());
  EXPECT_EQ(midi.pattern(peer_number(17), command(1, "play")), MidiPlaybackState::busy);
  EXPECT_TRUE(midi.lines.empty()) << "no line for the seventeenth";
  EXPECT_FALSE(midi.pattern(kA, command(0, "play"))) << "a command that does not pass its check";
}

TEST(MidiRelay, OwnershipAndReportedStates) {
  Recorded midi;
  ASSERT_EQ(midi.pattern(kA, command(1, "play")), MidiPlaybackState::queued);
  // Ownership is counted from this report: 3 s is 2.9 s after it and still A's, 3.1 s is exactly 3
  // s after it and free.
  midi.report(kA, 1, MidiPlaybackState::playing, kT0 + 100ms);
  EXPECT_EQ(midi.pattern(kB, command(1, "play"), kT0 + 3s), MidiPlaybackState::busy) << "reported 2.9 s ago";
  EXPECT_EQ(midi.lines.size(), 1u);
  EXPECT_EQ(midi.pattern(kB, command(2, "play"), kT0 + 3100ms), MidiPlaybackState::queued) << "3 s after the report";
  EXPECT_EQ(midi.relay.owner()->peer, kB);
  EXPECT_EQ(midi.pattern(kA, command(2, "keepalive"), kT0 + 3200ms), MidiPlaybackState::busy) << "now B holds it";
  // B never reported, so its hold is counted from its play at 3.1 s and is over at 6.1 s. A learns
  // that the playback is not its own, rather than that it is busy.
  EXPECT_EQ(midi.pattern(kA, command(3, "keepalive"), kT0 + 6100ms), MidiPlaybackState::unavailable)
      << "free again, but not A's playback";
  EXPECT_EQ(midi.lines.size(), 2u);

  Recorded status;
  ASSERT_TRUE(status.pattern(kA, command(1, "play")));
  status.report(kA, 1, MidiPlaybackState::playing, kT0);
  status.report(kA, 7, MidiPlaybackState::stopped, kT0);  // another sequence: ignored
  // A reported state counts for a limited time. At 1.2 s after the report it is still given, at
  // 1.6 s the answer falls back to queued, so the limit lies between the two.
  EXPECT_EQ(status.pattern(kA, command(2, "status"), kT0 + 1200ms), MidiPlaybackState::playing);
  // Names sequence 2, that of the status just sent, as a report for any other sequence would be
  // ignored.
  status.report(kA, 2, MidiPlaybackState::playing, kT0);
  EXPECT_EQ(status.pattern(kA, command(3, "status"), kT0 + 1600ms), MidiPlaybackState::queued);
  EXPECT_EQ(status.lines.size(), 3u) << "both status commands are passed on";
  EXPECT_EQ(status.pattern(kA, command(4, "keepalive", kB)), MidiPlaybackState::unavailable) << "another playback";
  EXPECT_EQ(status.lines.size(), 3u);
}

TEST(MidiRelay, ClockAgesAndStopLine) {
  Recorded midi;
  ASSERT_TRUE(midi.pattern(kA, command(1, "play")));
  // The last field is the age that the clock already had when it was reported. The time since the
  // report is added to it: 1990 + 5 = 1995 is still given, 1990 + 20 = 2010 is not.
  const plugin_bridge::PlaybackClock clock{1, 9, 0, 0, 131072, 120, true, 1990};
  midi.report(kA, 1, MidiPlaybackState::playing, kT0, clock);
  EXPECT_EQ(midi.relay.current_clock(kA, kPlayback, kT0 + 5ms)->age_ms, 1995u);
  EXPECT_FALSE(midi.relay.current_clock(kA, kPlayback, kT0 + 20ms)) << "aged to 2,010 ms";
  EXPECT_FALSE(midi.relay.current_clock(kB, kPlayback, kT0)) << "not B's";

  ASSERT_EQ(midi.pattern(kA, command(2, "stop"), kT0 + 10ms), MidiPlaybackState::queued);
  EXPECT_EQ(midi.relay.owner()->state, MidiPlaybackState::playing) << "the record keeps the computed state";
  EXPECT_FALSE(midi.relay.owner()->clock) << "a stop clears the clock";
  // The wall time of `kWall` in milliseconds plus 500. The whole line is compared, so this also
  // fixes the order of the keys, the null for a command without a pattern and the newline at the
  // end.
  const std::uint64_t deadline = 1700000000000 + 500;
  EXPECT_EQ(midi.lines.back(), R"({"command":{"action":"stop","pattern":null,"playback":")" + kPlayback.to_string() +
                                   R"(","sequence":2},"deadline":)" + std::to_string(deadline) + R"(,"peer":")" +
                                   kA.to_string() + R"(","runtime":")" + kRuntime.to_string() +
                                   R"(","type":"midi_pattern"})" + "\n");
  EXPECT_FALSE(midi.relay.pattern_request(midi.writer, kA, command(3, "status"), kT0,
                                          WallClock::time_point{} - 1ms))
      << "a wall clock before 1970";
}

TEST(MidiRelay, BankAnswers) {
  Recorded midi;
  EXPECT_EQ(midi.bank_state(kA, bank(kList)), "pending");
  EXPECT_EQ(midi.bank_state(kA, bank(kList)), "pending") << "repeated while pending";
  EXPECT_EQ(midi.lines.size(), 1u) << "no second line";
  // The same request id with another body is not a repeat and does not replace the pending one.
  EXPECT_EQ(midi.bank_state(kA, bank(R"("action":"list","query":"x","page":0)")), "unavailable") << "changed";
  EXPECT_TRUE(midi.relay.store_bank_result({kA, kRequest, kListed}));
  EXPECT_EQ(midi.bank_state(kA, bank(kStatus)), "listed");
  EXPECT_EQ(midi.bank_state(kA, bank(kStatus)), "listed") << "kept while no guest has had it";
  // Reading the answer does not use it up; only this call does. Until then a guest that missed the
  // answer can ask again.
  midi.relay.bank_answered(kA, kRequest);
  EXPECT_EQ(midi.bank_state(kA, bank(kStatus)), "unavailable") << "a list answer goes out once";
  // True although nothing is stored: false is kept for an invalid result, which `handle_local`
  // turns into a failure of the publication.
  EXPECT_TRUE(midi.relay.store_bank_result({kA, kOtherRequest, kListed})) << "an unknown request is dropped";
  EXPECT_FALSE(midi.relay.store_bank_result({kA, kRequest, reply_of(R"({"status":"saved","entry":{"id":"0123456789abcdef0123456789abcdef","title":"","createdAt":1,"bpm":120,"noteCount":1}})")}))
      << "an invalid result";

  EXPECT_EQ(midi.bank_state(kA, bank(kSave, kOtherRequest)), "pending");
  ASSERT_TRUE(midi.relay.store_bank_result({kA, kOtherRequest, kSaved}));
  const std::vector<rr::MidiController> controller{{kA, true}};
  // The controller may still write, so age is the only ground on which the clean-up could remove
  // the request, and 29 s is not enough.
  midi.relay.cancel_bank_requests(midi.writer, controller, kT0 + 29s);
  EXPECT_EQ(midi.bank_state(kA, bank(kStatus, kOtherRequest)), "saved");
  midi.relay.bank_answered(kA, kOtherRequest);
  // Unlike a list, a save keeps its answer after it has been handed out, so a repeated status
  // still finds it.
  EXPECT_EQ(midi.bank_state(kA, bank(kStatus, kOtherRequest)), "saved") << "kept until 30 s";
  const auto lines = midi.lines.size();
  midi.relay.cancel_bank_requests(midi.writer, controller, kT0 + 30s);
  EXPECT_EQ(midi.bank_state(kA, bank(kStatus, kOtherRequest)), "unavailable");
  EXPECT_EQ(midi.lines.size(), lines) << "an answered request is removed without a line";
  EXPECT_EQ(midi.bank_state(kA, bank(kStatus, kRequest)), "unavailable") << "a status for an unknown request";

  Recorded full;
  // Fills every place with a distinct request. The 33 below has to stay above the limit: with a
  // higher limit it would be accepted or repeat a pending request.
  for (std::uint32_t number = 1; number <= kMaxMidiBankRequests; ++number) {
    ASSERT_EQ(full.bank_state(kA, bank(kList, peer_number(number))), "pending");
  }
  EXPECT_EQ(full.bank_state(kA, bank(kList, peer_number(33))), "unavailable") << "33rd";
}

TEST(MidiRelay, CleanUp) {
  Recorded midi;
  ASSERT_EQ(midi.bank_state(kA, bank(kList)), "pending");
  ASSERT_EQ(midi.bank_state(kA, bank(kSave, kOtherRequest)), "pending");
  ASSERT_EQ(midi.bank_state(kA, bank(kRecord, peer_number(3))), "pending");
  ASSERT_TRUE(midi.relay.store_bank_result({kA, peer_number(3), kSaved}));  // answered: no bank cancel for it
  ASSERT_TRUE(midi.pattern(kB, command(1, "play")));
  midi.lines.clear();
  // A keeps only parameters_read: its save and record go, its list stays.
  const std::vector<rr::MidiController> read_only{{kA, false}, {kB, true}};
  // The unanswered save gets a bank cancel, the answered record does not. A owns no playback here,
  // B does, yet a `midi_cancel` for A is expected as well, after the bank cancel.
  midi.relay.cancel_bank_requests(midi.writer, read_only, kT0 + 1s);
  EXPECT_EQ(midi.lines, (std::vector<std::string>{
                            R"({"peer":")" + kA.to_string() + R"(","request":")" + kOtherRequest.to_string() +
                                R"(","type":"midi_bank_cancel"})" + "\n",
                            R"({"peer":")" + kA.to_string() + R"(","type":"midi_cancel"})" + "\n"}));
  EXPECT_EQ(midi.relay.pending_requests(), 1u);
  // Asking again with the same body shows that the list itself is the request left.
  EXPECT_EQ(midi.bank_state(kA, bank(kList)), "pending");

  // The stop: every pending request, and the owner.
  ASSERT_EQ(midi.bank_state(kB, bank(kSave, kOtherRequest)), "pending");
  midi.lines.clear();
  // An empty list means that nobody may write, so the owner B loses the playback. This runs before
  // the requests are cancelled, which is why B's `midi_cancel` comes first in the expected lines.
  midi.relay.drop_peers(midi.writer, {});
  midi.relay.cancel_bank_requests(midi.writer, {}, kT0 + 2s);
  EXPECT_EQ(midi.lines, (std::vector<std::string>{
                            R"({"peer":")" + kB.to_string() + R"(","type":"midi_cancel"})" + "\n",
                            R"({"peer":")" + kA.to_string() + R"(","request":")" + kRequest.to_string() +
                                R"(","type":"midi_bank_cancel"})" + "\n",
                            R"({"peer":")" + kB.to_string() + R"(","request":")" + kOtherRequest.to_string() +
                                R"(","type":"midi_bank_cancel"})" + "\n"}));
  // The sequence records have to go as well, not just the requests and the owner.
  EXPECT_EQ(midi.relay.pending_requests() + midi.relay.sequence_peers(), 0u);
  EXPECT_FALSE(midi.relay.owner());
}

TEST(MidiRelay, ThroughThePublicationState) {
  std::vector<std::string> lines;
  auto published = rr::ParameterState::make(id("1b4e28ba-2fa1-41d2-883f-0016d3cca427"),
                                            id("a8098c1a-f86e-41da-bd1a-00112444be1e"), kRuntime,
                                            id("6ba7b812-9dad-41d1-80b4-00c04fd430c8"), "Gain", 0.5, true)
                       .value();
  // Nothing feeds the channel: the messages go straight to `handle_local`. The state runs on the
  // real clock here, so the instants are `Clock::now()` instead of `kT0`.
  PublicationState state(std::make_shared<LocalChannel>(), published, std::nullopt, std::nullopt, Clock::now(),
                         [&](const json::Value& line) -> base::Result<void, base::SystemError> {
                           lines.push_back(rr::controller_line_text(line));
                           return {};
                         });
  ASSERT_EQ(state.forward_midi_pattern(kA, command(1, "play")), MidiPlaybackState::queued);
  ASSERT_TRUE(state.handle_local(rr::local::MidiState{kA, kPlayback, 1, MidiPlaybackState::playing,
                                                      plugin_bridge::PlaybackClock{1, 9, 0, 0, 131072, 120, true, 10}},
                                 Clock::now()));
  EXPECT_TRUE(state.midi_playback_clock(kA, kPlayback));
  ASSERT_EQ(status_name(state.forward_midi_bank(kA, bank(kList)).value()), "pending");
  EXPECT_TRUE(state.handle_local(rr::local::MidiBankResult{kA, kRequest, kListed}, Clock::now()));
  EXPECT_EQ(status_name(state.forward_midi_bank(kA, bank(kStatus)).value()), "listed");
  // One for the play and one for the list. The status request, the clock query and the two reports
  // write nothing.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].find(R"("runtime":")" + kRuntime.to_string()) != std::string::npos) << "the publication's runtime";
  state.midi_bank_answered(kA, kRequest);
  EXPECT_EQ(status_name(state.forward_midi_bank(kA, bank(kStatus)).value()), "unavailable") << "handed out once";

  // A wall clock before 1970 has no deadline to give: nothing is written and nothing is waited for.
  state.set_wall_clock([] { return WallClock::time_point{} - 1ms; });
  lines.clear();
  // Has to return before it waits: no reply can come through this channel, so a wait would last
  // until its deadline.
  const auto set = state.set_value(state.published().parameter(), 0.25);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, rr::PublicationError::Kind::unavailable);
  EXPECT_EQ(set.error().text(), "parameter publication unavailable");
  // This body and id would be a valid new request by now, so the refusal comes from the wall clock
  // alone.
  EXPECT_FALSE(state.forward_midi_bank(kA, bank(kList)));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace brindlex::knobcaster
