/*
 * Pins the rules for MIDI patterns, for the window and clock used in playback, and for the JSON
 * form of a pattern. Validation cases start from one valid pattern, change it and compare the
 * outcome as text, so both the verdict and the wording are fixed. The window and clock tests try
 * values on either side of each limit. The JSON tests cover what is left out on writing, the
 * different spellings accepted on reading, and the message for each refused input. Reading and
 * validating are separate calls, so a pattern that decodes may still have to be validated.
 */
#include "brindlex/plugin_bridge/midi_pattern.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace brindlex::plugin_bridge {
namespace {

// A small valid pattern: 120 bpm, 16 steps, one note of pitch 60 from step 0 to step 1, no
// controllers and no meter. The first validation case checks it unchanged, so a refusal in a later
// case comes from that case's change.
MidiPattern v2_pattern() {
  return MidiPattern{std::string(kMidiPatternSchemaV2), 120, 16, {PatternNote{60, 0.0, 1.0, 100, 1}}, {}, std::nullopt};
}

// The arguments are not in the order of PatternNote's members: the step comes first and the pitch
// third. note_at(0.875, 1, 61) is pitch 61 sounding from step 0.875 to 1.875, with velocity 100.
PatternNote note_at(double step, double length, std::uint8_t pitch = 60, std::uint8_t channel = 1) {
  return PatternNote{pitch, step, length, 100, channel};
}

// Folds both outcomes into one string, so a table can hold "ok" next to the error texts.
std::string check(const MidiPattern& pattern) {
  auto result = midi_pattern_validate(pattern);
  return result ? "ok" : result.error().text();
}

// One row of the validation table: change edits a fresh valid pattern, and expected is "ok" or the
// full error text.
struct PatternCase {
  const char* name;
  std::function<void(MidiPattern&)> change;
  const char* expected;
};

// The text tells which level refused the pattern: the pattern as a whole, a note, an overlap or a
// controller point. Limits are tried from both sides where they matter: 40 and 240 bpm pass while
// 39 and 241 do not, and 16 and 128 steps pass while 8, 24 and 144 do not.
TEST(MidiPatternValidate, EachRuleWithItsText) {
  // Positions in version 2 lie on eighths of a step, so 15.875 passes while 0.1 and 0.0625 do not.
  // A note may end exactly at the pattern's end (15.875 + 0.125 = 16) but not after it (15 + 1.125
  // = 16.125). Notes of the same pitch and channel may touch: one ending at 1 allows the next at
  // 1, but not at 0.875. Negative zero counts as zero.
  const PatternCase cases[] = {
      {"valid", [](MidiPattern&) {}, "ok"},
      {"schema case", [](MidiPattern& p) { p.schema = "Brindlex-midi-pattern/2"; }, "Invalid MIDI pattern"},
      {"bpm 40", [](MidiPattern& p) { p.bpm = 40; }, "ok"},
      {"bpm 240", [](MidiPattern& p) { p.bpm = 240; }, "ok"},
      {"bpm 39", [](MidiPattern& p) { p.bpm = 39; }, "Invalid MIDI pattern"},
      {"bpm 241", [](MidiPattern& p) { p.bpm = 241; }, "Invalid MIDI pattern"},
      {"steps 128", [](MidiPattern& p) { p.steps = 128; }, "ok"},
      {"steps 0", [](MidiPattern& p) { p.steps = 0; }, "Invalid MIDI pattern"},
      {"steps 8", [](MidiPattern& p) { p.steps = 8; }, "Invalid MIDI pattern"},
      {"steps 24", [](MidiPattern& p) { p.steps = 24; }, "Invalid MIDI pattern"},
      {"steps 144", [](MidiPattern& p) { p.steps = 144; }, "Invalid MIDI pattern"},
      {"empty notes", [](MidiPattern& p) { p.notes.clear(); }, "ok"},
      {"129 notes",
       [](MidiPattern& p) {
         p.steps = 128;
         p.notes.clear();
         // Spreads the notes so that none overlap: the first 128 take pitches 0 to 127 on channel
         // 1, and the last one (i = 128) wraps to pitch 0 on channel 2. What is left to refuse is
         // the number of notes.
         for (int i = 0; i < 129; ++i) p.notes.push_back(note_at(0, 1, static_cast<std::uint8_t>(i % 128), static_cast<std::uint8_t>(1 + i / 128)));
       },
       "Invalid MIDI pattern"},
      {"v1 with controller",
       [](MidiPattern& p) {
         p.schema = kMidiPatternSchemaV1;
         // The point itself is well formed, so it is the older schema that rules it out, and the
         // text is that of the whole pattern, not that of a controller point.
         p.controllers.push_back(PatternController{1, std::uint8_t{1}, 0, 0});
       },
       "Invalid MIDI pattern"},
      {"v1 with meter",
       [](MidiPattern& p) {
         p.schema = kMidiPatternSchemaV1;
         p.meter = PatternMeter{3, 4};
       },
       "Invalid MIDI pattern"},
      {"v1 note on channel 2",
       [](MidiPattern& p) {
         p.schema = kMidiPatternSchemaV1;
         // Unlike controllers and a meter, a channel other than 1 under the older schema is
         // reported as a fault of the note.
         p.notes[0].channel = 2;
       },
       "Invalid MIDI pattern note"},
      {"meter 7/8", [](MidiPattern& p) { p.meter = PatternMeter{7, 8}; }, "ok"},
      {"meter 0/4", [](MidiPattern& p) { p.meter = PatternMeter{0, 4}; }, "Invalid MIDI pattern"},
      {"meter 33/4", [](MidiPattern& p) { p.meter = PatternMeter{33, 4}; }, "Invalid MIDI pattern"},
      {"meter 3/3", [](MidiPattern& p) { p.meter = PatternMeter{3, 3}; }, "Invalid MIDI pattern"},
      {"meter 4/64", [](MidiPattern& p) { p.meter = PatternMeter{4, 64}; }, "Invalid MIDI pattern"},
      {"last eighth step", [](MidiPattern& p) { p.notes = {note_at(15.875, 0.125)}; }, "ok"},
      {"last eighth step in v1",
       [](MidiPattern& p) {
         // The same note passes in the case above; only the schema differs, and version 1 does not
         // take this eighth-step position.
         p.schema = kMidiPatternSchemaV1;
         p.notes = {note_at(15.875, 0.125)};
       },
       "Invalid MIDI pattern note"},
      {"step 16", [](MidiPattern& p) { p.notes = {note_at(16, 0.125)}; }, "Invalid MIDI pattern note"},
      {"length 0", [](MidiPattern& p) { p.notes = {note_at(0, 0)}; }, "Invalid MIDI pattern note"},
      {"step 0.1", [](MidiPattern& p) { p.notes = {note_at(0.1, 1)}; }, "Invalid MIDI pattern note"},
      {"step -0.125", [](MidiPattern& p) { p.notes = {note_at(-0.125, 1)}; }, "Invalid MIDI pattern note"},
      {"step -0.0", [](MidiPattern& p) { p.notes = {note_at(-0.0, 1)}; }, "ok"},
      {"step NaN", [](MidiPattern& p) { p.notes = {note_at(std::nan(""), 1)}; }, "Invalid MIDI pattern note"},
      {"length past end", [](MidiPattern& p) { p.notes = {note_at(15, 1.125)}; }, "Invalid MIDI pattern note"},
      {"length infinite",
       [](MidiPattern& p) { p.notes = {note_at(0, std::numeric_limits<double>::infinity())}; },
       "Invalid MIDI pattern note"},
      {"pitch 128", [](MidiPattern& p) { p.notes[0].pitch = 128; }, "Invalid MIDI pattern note"},
      {"velocity 0", [](MidiPattern& p) { p.notes[0].velocity = 0; }, "Invalid MIDI pattern note"},
      {"velocity 128", [](MidiPattern& p) { p.notes[0].velocity = 128; }, "Invalid MIDI pattern note"},
      {"channel 17", [](MidiPattern& p) { p.notes[0].channel = 17; }, "Invalid MIDI pattern note"},
      {"touching notes", [](MidiPattern& p) { p.notes = {note_at(0, 1), note_at(1, 1)}; }, "ok"},
      {"overlapping notes", [](MidiPattern& p) { p.notes = {note_at(0, 1), note_at(0.875, 1)}; },
       "Overlapping MIDI pattern notes"},
      {"overlap on other channels", [](MidiPattern& p) { p.notes = {note_at(0, 1), note_at(0.875, 1, 60, 2)}; }, "ok"},
      {"overlap of other pitches", [](MidiPattern& p) { p.notes = {note_at(0, 1), note_at(0.875, 1, 61)}; }, "ok"},
      {"first broken rule decides",
       [](MidiPattern& p) {
         p.notes = {note_at(0, 1), note_at(0.5, 1), note_at(4, 1)};
         // The second note starts at 0.5, before the first ends at 1, and the third has a bad
         // velocity. The overlap is the error reported, so overlaps are found as the notes are
         // gone through in order, not after every note has passed its own checks.
         p.notes[2].velocity = 0;
       },
       "Overlapping MIDI pattern notes"},
      {"bend 16383", [](MidiPattern& p) { p.controllers = {PatternController{1, Bend::pitch_bend, 0, 16383}}; }, "ok"},
      {"bend 16384", [](MidiPattern& p) { p.controllers = {PatternController{1, Bend::pitch_bend, 0, 16384}}; },
       "Invalid MIDI controller point"},
      {"cc 119 at 127", [](MidiPattern& p) { p.controllers = {PatternController{1, std::uint8_t{119}, 0, 127}}; }, "ok"},
      {"cc 120", [](MidiPattern& p) { p.controllers = {PatternController{1, std::uint8_t{120}, 0, 0}}; },
       "Invalid MIDI controller point"},
      {"cc value 128", [](MidiPattern& p) { p.controllers = {PatternController{1, std::uint8_t{1}, 0, 128}}; },
       "Invalid MIDI controller point"},
      {"point channel 0", [](MidiPattern& p) { p.controllers = {PatternController{0, std::uint8_t{1}, 0, 1}}; },
       "Invalid MIDI controller point"},
      {"point off grid", [](MidiPattern& p) { p.controllers = {PatternController{1, std::uint8_t{1}, 0.0625, 1}}; },
       "Invalid MIDI controller point"},
      {"two bends at one step",
       [](MidiPattern& p) {
         // A channel, controller and step may occur once; the differing values 0 and 9 do not make
         // the points distinct.
         p.controllers = {PatternController{1, Bend::pitch_bend, 2, 0}, PatternController{1, Bend::pitch_bend, 2, 9}};
       },
       "Invalid MIDI controller point"},
      {"bend and cc 1 at one step",
       [](MidiPattern& p) {
         // Pitch bend and a numbered controller are separate controllers, so they may share a
         // channel and a step.
         p.controllers = {PatternController{1, Bend::pitch_bend, 2, 0}, PatternController{1, std::uint8_t{1}, 2, 9}};
       },
       "ok"},
      {"cc 7 on two channels",
       [](MidiPattern& p) {
         // The same controller number on another channel is a separate stream, so the shared step
         // is no clash.
         p.controllers = {PatternController{1, std::uint8_t{7}, 2, 0}, PatternController{2, std::uint8_t{7}, 2, 9}};
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one change cannot leak into the next.
    MidiPattern pattern = v2_pattern();
    c.change(pattern);
    EXPECT_EQ(check(pattern), c.expected) << c.name;
  }
}

TEST(MidiPatternValidate, PlayableNeedsNotes) {
  MidiPattern pattern = v2_pattern();
  pattern.notes.clear();
  // Controllers alone make a valid pattern, but not one that can be played.
  pattern.controllers = {PatternController{1, std::uint8_t{1}, 0, 1}};
  EXPECT_TRUE(midi_pattern_validate(pattern).has_value());
  EXPECT_EQ(midi_pattern_validate_playable(pattern).error().text(), "Empty MIDI pattern cannot play");
  pattern.notes = {note_at(0, 1)};
  // The pattern now has a note but its tempo is above 240, and the playable check gives the
  // general error, so it applies the ordinary rules too.
  pattern.bpm = 300;
  EXPECT_EQ(midi_pattern_validate_playable(pattern).error().text(), "Invalid MIDI pattern");
}

TEST(PlaybackWindow, FitsThePattern) {
  struct Case {
    PlaybackWindow window;
    bool fits;
  };
  // The flag decides whether a part of the pattern is allowed: 4 to 8 is refused with false and
  // fits with true, while 0 to 16 fits with false. The remaining windows have the flag set and
  // fail on their bounds: off the eighth-step grid (4.0625), past the end (17), empty (8 to 8),
  // negative, or not a number.
  const Case cases[] = {
      {{0, 16, false}, true},   {{4, 8, false}, false},  {{4, 8, true}, true},
      {{4.0625, 8, true}, false}, {{0, 17, true}, false}, {{8, 8, true}, false},
      {{-0.125, 8, true}, false}, {{std::nan(""), 8, true}, false}, {{0, std::nan(""), true}, false},
  };
  for (const auto& c : cases) {
    // The 16 is the pattern's length in steps, which the windows ending at 16 and 17 are chosen
    // around.
    EXPECT_EQ(playback_window_fits(c.window, 16), c.fits) << c.window.start << ".." << c.window.end;
  }
}

TEST(PlaybackClock, UsableReadings) {
  // Sits right at the age limit: 1999 ms is accepted, and the 2000 set below is refused.
  const PlaybackClock valid{1, 9, 0, 0, 131072, 120, true, 1999};
  EXPECT_TRUE(playback_clock_is_valid(valid));
  // Each entry spoils the valid reading in one respect, the last by making start and end equal so
  // that the range is empty.
  const std::function<void(PlaybackClock&)> breaks[] = {
      [](PlaybackClock& c) { c.end_q = 131200; }, [](PlaybackClock& c) { c.start_q = 64; },
      [](PlaybackClock& c) { c.step_q = 131073; }, [](PlaybackClock& c) { c.generation = 0; },
      [](PlaybackClock& c) { c.bpm = 39; },       [](PlaybackClock& c) { c.age_ms = 2000; },
      [](PlaybackClock& c) { c.start_q = c.end_q = 512; },
  };
  for (const auto& change : breaks) {
    // A fresh copy per change, so a refusal cannot be due to an earlier one.
    PlaybackClock clock = valid;
    change(clock);
    EXPECT_FALSE(playback_clock_is_valid(clock));
  }

  // Aged by the time since it was read: valid while the age stays under 2 s; the sum saturates.
  PlaybackClock young = valid;
  // 1990 + 9 = 1999 is still valid, while 1990 + 10 = 2000 reaches the limit and gives no reading.
  young.age_ms = 1990;
  EXPECT_EQ(playback_clock_aged(young, 9)->age_ms, 1999u);
  EXPECT_FALSE(playback_clock_aged(young, 10));
  // This age is 15 below the 32-bit maximum and the time added needs more than 32 bits. A sum held
  // at the maximum is far above 2000, so no reading comes back.
  young.age_ms = 0xFFFFFFF0u;
  EXPECT_FALSE(playback_clock_aged(young, 0xFFFFFFFFFFull)) << "no wrap back into range";
}

// ---- JSON form ----

const std::string kHead = R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":[)";

// An input that is wrongly accepted shows up as "<decoded>", which matches none of the expected
// messages.
std::string decode_error(const std::string& text) {
  auto pattern = midi_pattern_from_json(text);
  return pattern ? std::string("<decoded>") : pattern.error().message;
}

TEST(MidiPatternJson, WritesDeclaredOrderWithItsOmissions) {
  MidiPattern pattern = v2_pattern();
  // kHead stops inside the notes array, so the expected text only has to finish it. The note's
  // channel 1, the empty controllers and the absent meter are left out, and whole steps keep their
  // ".0".
  EXPECT_EQ(midi_pattern_to_json(pattern), kHead + R"({"pitch":60,"step":0.0,"length":1.0,"velocity":100}]})");
  pattern.notes = {PatternNote{61, 0.125, 3.0, 90, 2}};
  // The second point is on channel 1 and its channel is still written; only notes leave that value
  // out.
  pattern.controllers = {PatternController{3, Bend::pitch_bend, 1.5, 8192}, PatternController{1, std::uint8_t{7}, 2, 64}};
  pattern.meter = PatternMeter{3, 4};
  EXPECT_EQ(midi_pattern_to_json(pattern),
            kHead + R"({"pitch":61,"step":0.125,"length":3.0,"velocity":90,"channel":2}],)"
                    R"("controllers":[{"channel":3,"controller":"pitch_bend","step":1.5,"value":8192},)"
                    R"({"channel":1,"controller":7,"step":2.0,"value":64}],"meter":{"numerator":3,"denominator":4}})");
  // A 4/4 meter is omitted just as an absent one is, but an empty notes array is still written,
  // since the reader requires that member.
  pattern.meter = PatternMeter{4, 4};
  pattern.controllers.clear();
  pattern.notes.clear();
  EXPECT_EQ(midi_pattern_to_json(pattern), kHead + "]}");
}

TEST(MidiPatternJson, ReadsBothVersionsAndNormalises) {
  // The members come in reverse order, the step and length are integers and the note has no
  // channel. Reading must accept all three, fill in channel 1 and write the usual order with "3.0"
  // and "1.0".
  auto v1 = midi_pattern_from_json(
      R"({"notes":[{"velocity":100,"length":1,"step":3,"pitch":60}],"steps":16,"bpm":120,"schema":"brindlex-midi-pattern/1"})");
  ASSERT_TRUE(v1.has_value());
  EXPECT_TRUE(midi_pattern_validate(*v1).has_value());
  EXPECT_EQ(v1->notes[0].channel, 1);
  EXPECT_EQ(midi_pattern_to_json(*v1),
            R"({"schema":"brindlex-midi-pattern/1","bpm":120,"steps":16,"notes":[{"pitch":60,"step":3.0,"length":1.0,"velocity":100}]})");
  // The array form, the object form of pitch bend and a 4/4 meter all come back normalised.
  auto positional = midi_pattern_from_json(
      R"(["brindlex-midi-pattern/2",120,16,[[60,0,1,100,1]],[[1,{"pitch_bend":null},0,0]],{"numerator":4,"denominator":4}])");
  ASSERT_TRUE(positional.has_value());
  // The 4/4 meter is still there after reading and is dropped only on writing, so a pattern read
  // back from its own output has no meter.
  ASSERT_TRUE(positional->meter.has_value());
  EXPECT_EQ(midi_pattern_to_json(*positional),
            kHead + R"({"pitch":60,"step":0.0,"length":1.0,"velocity":100}],)"
                    R"("controllers":[{"channel":1,"controller":"pitch_bend","step":0.0,"value":0}]})");
  // In the array form the controllers and the meter may be left off the end, which equals omitting
  // them from an object.
  EXPECT_EQ(midi_pattern_from_json(R"(["brindlex-midi-pattern/2",120,16,[]])"),
            midi_pattern_from_json(R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":[]})"));
  // For the meter, null means the same as leaving it out. A note's channel may be left out too,
  // but null is refused there.
  auto null_meter = midi_pattern_from_json(kHead + R"(],"meter":null})");
  ASSERT_TRUE(null_meter.has_value());
  EXPECT_FALSE(null_meter->meter.has_value());
}

TEST(MidiPatternJson, RefusesWhatTheReaderMustRefuse) {
  // Left without its closing brace so that a case can add one more member before ending the note.
  const std::string note = R"({"pitch":60,"step":0,"length":1,"velocity":100)";
  struct Case {
    std::string text;
    const char* message;
  };
  // These are faults of JSON shape and number range, found before any musical rule applies: 256
  // steps fail because the value does not fit a u8, and a velocity of 100.0 fails for being
  // floating point. A repeated meter is refused even when both are null, so the name counts, not
  // the value. Unknown members are refused with the list of known ones. An array needs at least
  // its first four elements, and a seventh is trailing text.
  const Case cases[] = {
      {kHead + R"(],"meter":null,"meter":null})", "duplicate field `meter`"},
      {kHead + note + R"(,"channel":null}]})", "invalid type: null, expected u8"},
      {R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":256,"notes":[]})", "invalid value: integer `256`, expected u8"},
      {R"({"schema":"brindlex-midi-pattern/2","bpm":65536,"steps":16,"notes":[]})", "invalid value: integer `65536`, expected u16"},
      {kHead + R"({"pitch":-1,"step":0,"length":1,"velocity":100}]})", "invalid value: integer `-1`, expected u8"},
      {kHead + R"({"pitch":60,"step":0,"length":1,"velocity":100.0}]})", "invalid type: floating point `100.0`, expected u8"},
      {kHead + R"({"pitch":60,"step":1e400,"length":1,"velocity":100}]})", "number out of range"},
      {kHead + note + R"(,"tie":true}]})",
       "unknown field `tie`, expected one of `pitch`, `step`, `length`, `velocity`, `channel`"},
      {kHead + R"(],"swing":1})",
       "unknown field `swing`, expected one of `schema`, `bpm`, `steps`, `notes`, `controllers`, `meter`"},
      {R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16})", "missing field `notes`"},
      {R"(["brindlex-midi-pattern/2",120,16])", "invalid length 3, expected struct MidiPattern with 6 elements"},
      {R"(["brindlex-midi-pattern/2",120,16,[],[],null,1])", "trailing characters"},
      {kHead + R"(],"controllers":[{"controller":1,"step":0,"value":1}]})", "missing field `channel`"},
      {kHead + R"(],"meter":{"numerator":3}})", "missing field `denominator`"},
      {kHead + R"(],"meter":[3]})", "invalid length 1, expected struct PatternMeter with 2 elements"},
      {kHead + R"([60,0,1]]})", "invalid length 3, expected struct PatternNote with 5 elements"},
      {R"("pattern")", "invalid type: string \"pattern\", expected struct MidiPattern"},
      {R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
  // The accepted forms are an integer that fits a u8, the string "pitch_bend" and an object
  // holding only that key with null. Anything else gives one shared message that does not say
  // which form came closest, so a number too large, a quoted number and an extra key all read
  // alike.
  for (const char* controller : {"256", "\"7\"", "\"Bend\"", "{\"pitch_bend\":0}", "{\"pitch_bend\":null,\"x\":null}", "1.5"}) {
    EXPECT_EQ(decode_error(kHead + R"(],"controllers":[{"channel":1,"controller":)" + controller + R"(,"step":0,"value":1}]})"),
              "data did not match any variant of untagged enum Controller")
        << controller;
  }
}

}  // namespace
}  // namespace brindlex::plugin_bridge
