/*
 * Drives the phrase capture with synthetic DAW blocks and checks both what it keeps and what the
 * validator accepts. Blocks go in one after another through step, which follows the beat position,
 * opens a new window on a stop or a jump and refuses input beyond its limits; keep then turns the
 * window into a phrase whose beats count from the window's start. Blocks must therefore continue
 * where the last one ended, unless a test wants a break. The validator is tried on its own against
 * single changes to a valid phrase, and once on a captured phrase to show that the two agree.
 */
#include "brindlex/plugin_host/audition/phrase.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace brindlex::plugin_host::audition {
namespace {

// At 60 BPM and 48 kHz a block of 12,000 frames is a quarter beat, exactly.
AuditionBlock block_at(double beat, std::vector<BlockMidiEvent> events = {}, double tempo = 60, std::uint32_t frames = 12'000,
                       bool playing = true) {
  AuditionBlock block;
  block.sample_rate = 48'000;
  block.frames = frames;
  block.transport.tempo = tempo;
  block.transport.position_quarter_notes = beat;
  block.transport.valid = 1;
  block.transport.playing = playing ? 1 : 0;
  // An unusual 3/8 signature makes sure that a phrase reporting it took it from the transport and
  // not from a default.
  block.transport.time_signature_numerator = 3;
  block.transport.time_signature_denominator = 8;
  for (std::size_t i = 0; i < events.size(); ++i) block.events[i] = events[i];
  block.event_count = events.size();
  return block;
}

BlockMidiEvent message(std::int32_t offset, std::uint8_t status, std::uint8_t first, std::uint8_t second) {
  const std::uint8_t kind = status & 0xF0;
  // Program change (0xC0) and channel pressure (0xD0) have one data byte and so a size of 2; the
  // other channel messages have 3. The channel is masked off first: 0xC2 becomes 0xC0.
  return {offset, kind == 0xC0 || kind == 0xD0 ? 2 : 3, {status, first, second}, 0};
}

void play(PhraseCapture& capture, double from, double to, const std::function<std::vector<BlockMidiEvent>(double)>& events = {}) {
  // The end is exclusive: from 0 to 8 gives 32 blocks, and the next block is expected at 8. The
  // step of 0.25 has to match the default block of block_at, or the capture would see jumps.
  for (double beat = from; beat < to; beat += 0.25) {
    // A failed assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(capture.step(block_at(beat, events ? events(beat) : std::vector<BlockMidiEvent>{})).has_value()) << beat;
  }
}

PhraseEvent at_zero(std::uint8_t status, std::uint8_t first, std::uint8_t second) { return {0.0, 3, {status, first, second}}; }

TEST(PhraseCapture, ANoteReleasedUnderThePedalComesBackAtBeatZero) {
  PhraseCapture capture;
  // Channel 2: pedal down, a note played and released under it, a program and a bend; all before
  // the window that is finally kept.
  ASSERT_TRUE(capture.step(block_at(0, {message(0, 0xB2, 64, 127), message(10, 0xC2, 9, 0), message(20, 0xE2, 0x11, 0x40),
                                        message(30, 0x92, 60, 90), message(40, 0x92, 64, 80), message(50, 0x82, 60, 0)}))
                  .has_value());
  // The last block starts at 39.75 and ends at beat 40. A window holds at most 32 beats, so it
  // starts at 40 - 32 = 8, and everything sent at beat 0 has dropped out except as state to be
  // restored.
  play(capture, 0.25, 40, [](double beat) {
    return beat == 39.0 ? std::vector<BlockMidiEvent>{message(0, 0x90, 72, 100)} : std::vector<BlockMidiEvent>{};
  });
  EXPECT_DOUBLE_EQ(capture.window_start(), 8.0);
  auto phrase = capture.keep();
  ASSERT_TRUE(phrase.has_value()) << phrase.error().text();
  // The state at the window's start is rebuilt at beat 0. The pedal has to come before the on and
  // off of note 60, because a note released with the pedal up would not sound on. The note at beat
  // 39 moves to 39 - 8 = 31.
  const std::vector<PhraseEvent> expected = {
      at_zero(0xB2, 64, 127), {0.0, 2, {0xC2, 9, 0}}, at_zero(0xE2, 0x11, 0x40), at_zero(0x92, 64, 80),
      at_zero(0x92, 60, 90),  at_zero(0x82, 60, 0),   {31.0, 3, {0x90, 72, 100}}};
  EXPECT_EQ(phrase->events, expected) << "held notes, then sustained ones as on and off, after the controllers";
  EXPECT_DOUBLE_EQ(phrase->length, 32.0);
  EXPECT_EQ(phrase->numerator, 3);
  EXPECT_EQ(phrase->denominator, 8);
  EXPECT_EQ(phrase->tempos, (std::vector<PhraseTempo>{{0.0, 60.0}}));
}

TEST(PhraseCapture, AStopOrAJumpOpensANewWindow) {
  PhraseCapture capture;
  const auto note = [](double) { return std::vector<BlockMidiEvent>{message(0, 0x90, 60, 100)}; };
  // One note-on a block makes the event count equal to the number of blocks in the window, here 8
  // / 0.25 = 32.
  play(capture, 0, 8, note);
  EXPECT_EQ(capture.event_count(), 32u);
  // 0.02 beat off the expected position is the same stream; the window stays.
  ASSERT_TRUE(capture.step(block_at(8.02, note(0))).has_value());
  EXPECT_DOUBLE_EQ(capture.window_start(), 0.0);
  EXPECT_EQ(capture.event_count(), 33u);
  // 0.021 beat is a jump.
  ASSERT_TRUE(capture.step(block_at(8.27 + 0.021, note(0))).has_value());
  EXPECT_DOUBLE_EQ(capture.window_start(), 8.291);
  EXPECT_EQ(capture.event_count(), 1u);

  // A stop keeps the window until the next playing block, which starts a new one where it stopped.
  play(capture, 8.541, 10, note);
  const std::size_t before = capture.event_count();
  ASSERT_TRUE(capture.step(block_at(capture.current_beat(), {}, 60, 12'000, false)).has_value());
  EXPECT_FALSE(capture.started());
  EXPECT_EQ(capture.event_count(), before);
  const double resumed = capture.current_beat();
  // The position is the one where the transport stopped, so there is no jump; the stop alone has
  // to account for the new window.
  ASSERT_TRUE(capture.step(block_at(resumed, note(0))).has_value());
  EXPECT_DOUBLE_EQ(capture.window_start(), resumed);
  EXPECT_EQ(capture.event_count(), 1u);
}

TEST(PhraseCapture, RefusesWhatItCannotKeep) {
  PhraseCapture controllers;
  // Controllers are captured without complaint, and it is keep that refuses a window without a
  // note.
  play(controllers, 0, 2, [](double) { return std::vector<BlockMidiEvent>{message(0, 0xB0, 1, 64)}; });
  auto kept = controllers.keep();
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().kind, PhraseError::Kind::no_notes);
  EXPECT_EQ(kept.error().text(), kNoNotesCaptured);

  PhraseCapture tempo;
  // Here step itself refuses, on the first block, because the tempo lies just under the lower
  // bound of 20.
  auto slow = tempo.step(block_at(0, {}, 19.9));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, PhraseError::Kind::tempo_out_of_range);
  EXPECT_EQ(slow.error().text(), kCaptureTempoRange);

  // 39 blocks of 256 events and one of 208 are 10,192 events; the next one is too many.
  PhraseCapture dense;
  std::vector<BlockMidiEvent> full;
  // Offsets 32 frames apart spread 256 events over the whole block: the last is at 255 * 32 =
  // 8,160 of 8,192 frames.
  for (std::uint32_t i = 0; i < 256; ++i) full.push_back(message(i * 32, 0x90, 60, 100));
  double beat = 0;
  // At 60 BPM a beat is a second, so this is the block's length in beats, about 0.171. Advancing
  // by exactly that avoids a jump, and 40 such blocks stay under 7 beats, so no event leaves the
  // 32-beat window and lowers the count.
  const double span = 8192.0 / 48'000;
  for (int block = 0; block < 39; ++block, beat += span) ASSERT_TRUE(dense.step(block_at(beat, full, 60, 8192)).has_value());
  ASSERT_TRUE(dense.step(block_at(beat, std::vector<BlockMidiEvent>(full.begin(), full.begin() + 208), 60, 8192)).has_value());
  beat += span;
  EXPECT_EQ(dense.event_count(), 10'192u);
  auto limit = dense.step(block_at(beat, {message(0, 0x90, 61, 100)}, 60, 8192));
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(limit.error().kind, PhraseError::Kind::event_limit);
  EXPECT_EQ(limit.error().text(), kCaptureLimit);
  // A refusal for density also drops what was gathered, so later blocks do not meet a window that
  // is still full.
  EXPECT_EQ(dense.event_count(), 0u) << "the capture starts again";
}

// The DAW's position may move back a little between blocks; the phrase stays valid.
TEST(PhraseCapture, JitterBackwardsKeepsAValidPhrase) {
  PhraseCapture capture;
  play(capture, 0, 8, [](double) { return std::vector<BlockMidiEvent>{message(0, 0x90, 60, 100), message(6000, 0x80, 60, 0)}; });
  // A short block at a new tempo, then one 0.01 beat behind where it ended, at another tempo.
  ASSERT_TRUE(capture.step(block_at(8.0, {message(50, 0x90, 62, 100)}, 90, 100)).has_value());
  // 100 frames at 90 BPM are 0.003125 beat, so the block ended at 8.003125 and the next starts at
  // 7.993125. That is before the previous block's own start, yet within the 0.02 tolerance, so the
  // window stays open.
  const double behind = capture.current_beat() - 0.01;
  ASSERT_TRUE(capture.step(block_at(behind, {message(0, 0x80, 62, 0)}, 120, 100)).has_value());
  auto phrase = capture.keep();
  ASSERT_TRUE(phrase.has_value()) << phrase.error().text();
  ASSERT_TRUE(phrase_validate(*phrase).has_value());
  // Taken literally, the note-off would lie before the note-on at about 8.0016, and the validator
  // refuses events that go backwards.
  EXPECT_EQ(phrase->events.back().data[0], 0x80) << "the late note-off kept its place after the note-on";
  EXPECT_LT(phrase->events.back().beat, phrase->length);
  ASSERT_EQ(phrase->tempos.size(), 2u);
  EXPECT_EQ(phrase->tempos[1].bpm, 120.0) << "the point behind is replaced, not added before it";
  EXPECT_LT(phrase->tempos[1].beat, phrase->length);
  EXPECT_EQ(phrase->tempo, 120.0);
}

TEST(PhraseValidate, AppliesEveryRule) {
  // Each case changes a fresh copy of this valid phrase, so a refusal can be traced to that one
  // change.
  const Phrase base{1, 4.0, 120.0, 4, 4, {{0.0, 3, {0x90, 60, 100}}, {1.0, 3, {0x80, 60, 0}}}, {{0.0, 120.0}}};
  struct Case {
    const char* name;
    std::function<void(Phrase&)> change;
    bool valid;
  };
  // Many cases stand in pairs around a bound, such as numerators 32 and 33. Others fix finer
  // points: events may share a beat but tempo points may not, -0 counts as 0, and a byte beyond an
  // event's size is not examined.
  const Case cases[] = {
      {"as it is", [](Phrase&) {}, true},
      {"a length of 32", [](Phrase& p) { p.length = 32; }, true},
      {"a length of 32.000001", [](Phrase& p) { p.length = 32.000001; }, false},
      {"a length of 0", [](Phrase& p) { p.length = 0; }, false},
      {"schema 2", [](Phrase& p) { p.schema = 2; }, false},
      {"a tempo of 19.9", [](Phrase& p) { p.tempo = 19.9; }, false},
      {"a tempo of 400", [](Phrase& p) { p.tempo = 400; }, true},
      {"numerator 0", [](Phrase& p) { p.numerator = 0; }, false},
      {"numerator 32", [](Phrase& p) { p.numerator = 32; }, true},
      {"numerator 33", [](Phrase& p) { p.numerator = 33; }, false},
      {"denominator 3", [](Phrase& p) { p.denominator = 3; }, false},
      {"denominator 32", [](Phrase& p) { p.denominator = 32; }, true},
      {"a tempo point at the length", [](Phrase& p) { p.tempos.push_back({4.0, 100}); }, false},
      {"two tempo points at one beat", [](Phrase& p) { p.tempos.push_back({0.0, 100}); }, false},
      {"a tempo point of 401 BPM", [](Phrase& p) { p.tempos.push_back({2.0, 401}); }, false},
      {"2,049 tempo points", [](Phrase& p) {
         // The base point at beat 0 has to go, or the new one at 0 would break the rule on equal
         // beats. The last point is at 2.048, inside the length of 4, so the count is the one
         // thing wrong.
         p.tempos.clear();
         for (int i = 0; i < 2049; ++i) p.tempos.push_back({i * 0.001, 120});
       }, false},
      {"two events at one beat", [](Phrase& p) { p.events.push_back({1.0, 3, {0x90, 61, 1}}); }, true},
      {"an event before the one before it", [](Phrase& p) { p.events.push_back({0.5, 3, {0x90, 61, 1}}); }, false},
      {"an event at -0", [](Phrase& p) { p.events.front().beat = -0.0; }, true},
      {"an event at a NaN beat", [](Phrase& p) { p.events.back().beat = std::numeric_limits<double>::quiet_NaN(); }, false},
      {"an event at the length", [](Phrase& p) { p.events.back().beat = 4.0; }, false},
      {"a note of two bytes", [](Phrase& p) { p.events.back().size = 2; }, false},
      {"a program change with a third byte of 200", [](Phrase& p) { p.events.push_back({2.0, 2, {0xC0, 1, 200}}); }, true},
      {"a status below 0x80", [](Phrase& p) { p.events.back().data[0] = 0x7F; }, false},
      {"a system message", [](Phrase& p) { p.events.back().data[0] = 0xF8; }, false},
      {"a velocity of 128", [](Phrase& p) { p.events.front().data[2] = 128; }, false},
      {"16,385 events", [](Phrase& p) { p.events.assign(16'385, {0.0, 3, {0x90, 60, 1}}); }, false},
      {"16,384 events", [](Phrase& p) { p.events.assign(16'384, {0.0, 3, {0x90, 60, 1}}); }, true},
  };
  for (const Case& c : cases) {
    Phrase phrase = base;
    c.change(phrase);
    auto checked = phrase_validate(phrase);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, PhraseError::Kind::invalid_phrase) << c.name;
      EXPECT_EQ(checked.error().text(), kInvalidPhrase) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
