/*
 * Covers the rules for MIDI playback commands and the exact text of the lines that carry bank and
 * playback commands to a controller. Commands are built directly for the rule table and decoded
 * from JSON where reading and checking must be told apart. The line tests go the other way, from
 * command to text, and compare every byte, including the final line feed.
 */
#include "brindlex/remote_relay/midi_playback.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlex/remote_relay/controller_line.hpp"
#include "test_values.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace test_values;
using plugin_bridge::MidiPattern;
using plugin_bridge::PlaybackWindow;

// Supplies a valid playback id and sequence 1, so a row names only the action and whatever it
// adds. Leaving out the pattern or window means absent, which is itself a case under test.
MidiCommand command(MidiPlaybackAction action, std::optional<MidiPattern> with = std::nullopt,
                    std::optional<PlaybackWindow> window = std::nullopt, std::uint64_t sequence = 1) {
  return MidiCommand{kRequest, sequence, action, std::move(with), window};
}

// Which parts a command may carry depends on its action: play, play_pattern_only and update need a
// pattern, while stop refuses both a pattern and a window.
TEST(MidiCommandCheck, PatternsWindowsSequencesAndPlaybacks) {
  using enum MidiPlaybackAction;
  struct Case {
    const char* name;
    MidiCommand command;
    bool passes;
  };
  // A window that plays once must span the pattern's full 16 steps, so 4..8 and 0.125..16 fail
  // unless they repeat or start at 0. A repeating window may be a part, provided its start is
  // below its end and both lie within 0 to 16. Edges must also fall on the step grid: 0.125
  // passes, 0.1 and 8.05 do not. Update accepts a silent pattern, but starting playback with one
  // is refused.
  const Case cases[] = {
      {"play", command(play, pattern()), true},
      {"play_pattern_only", command(play_pattern_only, pattern()), true},
      {"window 0..16 once", command(play, pattern(), PlaybackWindow{0, 16, false}), true},
      {"window 4..8 once", command(play, pattern(), PlaybackWindow{4, 8, false}), false},
      {"window 4..8 repeating", command(play, pattern(), PlaybackWindow{4, 8, true}), true},
      {"window 0.125..8 repeating", command(play, pattern(), PlaybackWindow{0.125, 8, true}), true},
      {"window 0.125..16 once", command(play, pattern(), PlaybackWindow{0.125, 16, false}), false},
      {"window from 0.1", command(play, pattern(), PlaybackWindow{0.1, 8, true}), false},
      {"window to 8.05", command(play, pattern(), PlaybackWindow{0, 8.05, true}), false},
      {"window to 17", command(play, pattern(), PlaybackWindow{0, 17, true}), false},
      {"window start equal to end", command(play, pattern(), PlaybackWindow{4, 4, true}), false},
      {"window from -1", command(play, pattern(), PlaybackWindow{-1, 8, true}), false},
      {"update with a silent pattern", command(update, silent_pattern()), true},
      {"update with a window", command(update, silent_pattern(), PlaybackWindow{0, 8, true}), true},
      {"update with an invalid pattern", command(update, invalid_pattern()), false},
      {"play with a silent pattern", command(play, silent_pattern()), false},
      {"play_pattern_only with a silent pattern", command(play_pattern_only, silent_pattern()), false},
      {"play without a pattern", command(play), false},
      {"update without a pattern", command(update), false},
      {"stop", command(stop), true},
      {"keepalive", command(keepalive), true},
      {"status", command(status), true},
      {"stop with a pattern", command(stop, pattern()), false},
      {"stop with a window", command(stop, std::nullopt, PlaybackWindow{0, 16, false}), false},
      {"status with a pattern", command(status, pattern()), false},
      {"sequence 0", command(stop, std::nullopt, std::nullopt, 0), false},
      {"sequence 2^53-1", command(stop, std::nullopt, std::nullopt, 9007199254740991), true},
      {"sequence 2^53", command(stop, std::nullopt, std::nullopt, 9007199254740992), false},
      {"nil playback", MidiCommand{base::Uuid{}, 1, stop, {}, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(midi_command_check(c.command), c.passes) << c.name;
}

TEST(MidiCommandCheck, ReadsFirstThenChecks) {
  // "play" with a null pattern reads, and only the check refuses it.
  auto read = midi_command_decode(R"(["6ba7b810-9dad-11d1-80b4-00c04fd430c8",1,"play",null])");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_FALSE(read->pattern.has_value());
  EXPECT_FALSE(midi_command_check(*read));
  // Here the action is an object with its name as the only key, which reads like the bare name.
  // The pattern and window are left out altogether, and that counts as absent, just as stop
  // requires.
  auto stop = midi_command_decode(R"({"playback":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","sequence":9,"action":{"stop":{}}})");
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->action, MidiPlaybackAction::stop);
  EXPECT_TRUE(midi_command_check(*stop));
}

// Members are sorted by name inside nested objects too, so "action" precedes "pattern" and "bpm"
// precedes "notes" whatever the order of the fields in the structs.
TEST(ControllerLines, MembersInNameOrderAtEveryDepthAndOneLineFeed) {
  // Read from upper case with braces, yet expected in the line in lower case without them: the
  // text is rebuilt from the parsed id and not copied.
  const auto peer = uuid("{1B4E28BA-2FA1-41D2-883F-0016D3CCA427}");
  const auto runtime = uuid("a8098c1a-f86e-11da-bd1a-00112444be1e");
  EXPECT_EQ(controller_line_text(midi_bank_line(peer, runtime, 1700000000500, bank_command::List{kRequest, "", 0})),
            R"({"command":{"action":"list","page":0,"query":"","request":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"},)"
            R"("deadline":1700000000500,"peer":"1b4e28ba-2fa1-41d2-883f-0016d3cca427",)"
            R"("runtime":"a8098c1a-f86e-11da-bd1a-00112444be1e","type":"midi_bank"})"
            "\n");
  auto loud = pattern();
  loud.notes[0].channel = 3;
  loud.notes[0].step = 1e-6;  // not on the grid, but the line carries the value as given
  // Number forms are fixed as well: tempo is written as 120, a length of one step as 1.0, and the
  // tiny step as 1e-6. A deadline of 0 is written out and not dropped.
  EXPECT_EQ(controller_line_text(midi_pattern_line(peer, runtime, 0,
                                                   command(MidiPlaybackAction::play, loud, PlaybackWindow{0, 16, true}))),
            R"({"command":{"action":"play","pattern":{"bpm":120,"notes":[{"channel":3,"length":1.0,"pitch":60,)"
            R"("step":1e-6,"velocity":100}],"schema":"brindlex-midi-pattern/2","steps":16},)"
            R"("playback":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","sequence":1,)"
            R"("window":{"end":16.0,"repeat":true,"start":0.0}},"deadline":0,)"
            R"("peer":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","runtime":"a8098c1a-f86e-11da-bd1a-00112444be1e",)"
            R"("type":"midi_pattern"})"
            "\n");
}

}  // namespace
}  // namespace brindlex::remote_relay
