// The editor's status cycle and texts with scripted statuses and key maps: codes, note names, the
// pitch line, the Record caption and state line, the input hint and its quiet counter, take and
// import outcomes, the bank summary and coaching, the take review's texts, and the file rules.
#include <gtest/gtest.h>

#include <vector>

#include "brindlex/murmelin/editor/editor_status.hpp"

namespace brindlex::murmelin::editor {
namespace {

// A status with nothing detected. The two fields are set because zero has a meaning in them: note
// 0 is C-1, and 0 dB is full level.
MurmelinStatus status(std::uint32_t state) {
  MurmelinStatus s{};
  s.state = state;
  s.detected_note = -1;
  s.input_level_db = -120;
  return s;
}

// The defaults describe a good recorded key, so a test names only what differs. Fields not set
// here, such as the take count, are zero.
KeySummary key(int note, bool recorded = true, bool low_quality = false, float score = 1.0f) {
  KeySummary k{};
  k.key = static_cast<std::uint8_t>(note);
  k.has_recorded = recorded ? 1 : 0;
  k.low_quality = low_quality ? 1 : 0;
  k.best_score = score;
  return k;
}

// The defaults describe a recorded, looped take for any layer. The source note matters only to
// takes that aren't recorded, whose row names it.
MurmelinKeyTake take(bool enabled, bool recorded = true, int layer = 0, bool loop = true, float seconds = 1.25f, int source = 60) {
  MurmelinKeyTake t{};
  t.enabled = enabled ? 1 : 0;
  t.recorded = recorded ? 1 : 0;
  t.layer = static_cast<std::uint8_t>(layer);
  t.has_loop = loop ? 1 : 0;
  t.seconds = seconds;
  t.source_note = static_cast<std::uint8_t>(source);
  return t;
}

TEST(EditorStatus, CodesAndNoteNames) {
  struct Case {
    std::uint32_t code;
    const char* text;
  };
  // Codes 7 and 99 have no text of their own and fall back to that of code 0, while 10 does have
  // one. 100 and 104 share the capture limit's text.
  for (const Case& c : {Case{0, "Could not build the bank"}, Case{1, "Record at least 150 ms"}, Case{2, "No stable pitched part found"},
                        Case{3, "Unsupported sample rate"}, Case{4, "Bank reached its 3 minute source limit"},
                        Case{5, "Imported audio is too short or unavailable"}, Case{6, "Imported audio exceeds the 3 minute limit"},
                        Case{7, "Could not build the bank"}, Case{10, "Could not restore saved bank"},
                        Case{99, "Could not build the bank"}, Case{100, "Capture reached the 60 s limit"},
                        Case{104, "Capture reached the 60 s limit"}}) {
    EXPECT_EQ(statusMessageForCode(c.code), c.text) << c.code;
  }
  // The octave is note / 12 - 1 and the name comes from note % 12: 60 gives C and 4, 127 gives G
  // (remainder 7) and 9. Outside 0 to 127 the result is a dash.
  EXPECT_EQ(noteName(60), "C4");
  EXPECT_EQ(noteName(0), "C-1");
  EXPECT_EQ(noteName(11), "B-1");
  EXPECT_EQ(noteName(127), "G9");
  EXPECT_EQ(noteName(128), "-");
  EXPECT_EQ(noteName(-1), "-");
}

TEST(EditorStatus, PitchText) {
  MurmelinStatus s = status(3);
  s.detected_note = 69;
  s.pitch_confidence = 0.9f;
  s.detected_cents = 12.4f;
  // Cents are rounded to a whole number and always carry a sign, so zero reads "+0c".
  EXPECT_EQ(pitchText(s), "A4  +12c");
  s.detected_cents = -7.2f;
  EXPECT_EQ(pitchText(s), "A4  -7c");
  s.detected_cents = 0.0f;
  EXPECT_EQ(pitchText(s), "A4  +0c");
  s.pitch_confidence = 0.25f;
  // The confidence must be above 0.25 here, whereas the input hint below already shows its
  // percentage at exactly 0.25.
  EXPECT_EQ(pitchText(s), "-") << "0.25 is not confident";
  // Confidence is restored first, so the dash that follows can come only from the missing note.
  s.pitch_confidence = 0.9f;
  s.detected_note = -1;
  EXPECT_EQ(pitchText(s), "-");
}

TEST(EditorStatus, RecordCaptionAndStateLine) {
  struct Case {
    std::uint32_t state;
    std::uint32_t code;
    bool bank;
    const char* caption;
    bool enabled;
    const char* line;
  };
  // The state picks the row, but three states look further: while recording (1), code 100 replaces
  // both texts; when ready (3), the bank decides between adding and recording; after a failure
  // (4), the line is the code's message. Only analysis (2) disables the button. An unknown state
  // such as 9 reads like idle, even with a bank.
  for (const Case& c : {Case{1, 0, false, "Stop & Build", true, "Recording  2.5 s"},
                        Case{1, 100, true, "Build 60 s Take", true, "Capture limit reached"},
                        Case{2, 0, true, "Analyzing...", false, "Building 43%"},
                        Case{3, 0, true, "Add Recording", true, "Instrument ready - play A-G or use MIDI"},
                        Case{3, 0, false, "Record Voice", true, "Record a phrase or import an audio file"},
                        Case{4, 2, true, "Record Again", true, "No stable pitched part found"},
                        Case{0, 0, false, "Record Voice", true, "Record a phrase or import an audio file"},
                        Case{9, 0, true, "Record Voice", true, "Record a phrase or import an audio file"}}) {
    MurmelinStatus s = status(c.state);
    s.error_code = c.code;
    // Each case gets the same time and progress, and only the states that show them use them: 2.46
    // reads "2.5 s" and 0.425 reads "43%".
    s.capture_seconds = 2.46f;
    s.progress = 0.425f;
    const RecordLine line = recordLine(s, c.bank);
    EXPECT_EQ(line.caption, c.caption) << c.state << "/" << c.code;
    EXPECT_EQ(line.enabled, c.enabled) << c.state;
    EXPECT_EQ(line.state, c.line) << c.state << "/" << c.code;
  }
  EXPECT_EQ(meterCaption(true), "Output limited - lower Output in Advanced");
  EXPECT_EQ(meterCaption(false), "Input peak          Output peak (click to reset clips)");
}

TEST(EditorStatus, InputHintRulesAndQuietCounter) {
  StatusCycle cycle;
  // Takes in an idle status without mapped keys, which settles the recording and bank flags that
  // the hints depend on.
  cycle.observe(status(0));
  // The shown level falls 2 dB a tick and jumps up at once.
  cycle.smoothMeters(-10.0f, -20.0f);
  EXPECT_FLOAT_EQ(cycle.shownInputDb, -10.0f);
  cycle.smoothMeters(-120.0f, -120.0f);
  // The input has dropped to -120, but the shown level falls only from -10 to -12, and the output
  // from -20 to -22.
  EXPECT_FLOAT_EQ(cycle.shownInputDb, -12.0f);
  EXPECT_FLOAT_EQ(cycle.shownOutputDb, -22.0f);
  // The counter follows the shown level, not the raw input: -12 is far above -50, so this tick
  // isn't quiet although the input is silent.
  EXPECT_EQ(cycle.quietTicks, 0);
  // Clipping comes first, even when the pitch confidence is high.
  EXPECT_EQ(cycle.inputHint(true, 0.9f), "Input clipped - lower your input level");
  EXPECT_EQ(cycle.inputHint(false, 0.25f), "Pitch confidence: 25%") << "0.25 shows its confidence";
  EXPECT_EQ(cycle.inputHint(false, 0.1f), "Input detected");
  cycle.recording = true;
  EXPECT_EQ(cycle.inputHint(false, 0.1f), "Input detected - try a sustained vowel");
  cycle.recording = false;

  // Exactly -36 is not quiet; below it is.
  cycle.shownInputDb = -34.0f;
  // One tick lowers -34 to exactly -36, and the next reaches -38, which counts as quiet.
  cycle.smoothMeters(-120.0f, -120.0f);
  EXPECT_EQ(cycle.inputHint(false, 0.0f), "Input detected");
  cycle.smoothMeters(-120.0f, -120.0f);
  EXPECT_EQ(cycle.inputHint(false, 0.0f), "Input is quiet - move closer or raise input level");

  // Exactly -50 resets the counter.
  cycle.quietTicks = 12;
  // With the shown level at the bottom, an input of -50 is taken over at once and lands on the
  // limit itself.
  cycle.shownInputDb = -120.0f;
  cycle.smoothMeters(-50.0f, -120.0f);
  EXPECT_EQ(cycle.quietTicks, 0);

  // 31 quiet ticks without a bank, then with a bank, then with a bank while recording.
  StatusCycle quiet;
  quiet.observe(status(0));
  // Thirty quiet ticks are one too few for the routing hint; the 31st, below, brings it up.
  for (int i = 0; i < 30; ++i) quiet.smoothMeters(-120.0f, -120.0f);
  EXPECT_EQ(quiet.inputHint(false, 0.0f), "Input is quiet - move closer or raise input level");
  quiet.smoothMeters(-120.0f, -120.0f);
  EXPECT_EQ(quiet.inputHint(false, 0.0f), "No clear input - check your track's audio routing");
  MurmelinStatus banked = status(3);
  // A mapped key count above zero is what makes a bank. observe() leaves the quiet counter alone,
  // so the changed hint comes from the status only.
  banked.mapped_key_count = 5;
  quiet.observe(banked);
  EXPECT_EQ(quiet.inputHint(false, 0.0f), "Input idle - your instrument is ready to play");
  // State 1 sets the recording flag through observe(). While recording, silence is a problem again
  // even though a bank exists.
  banked.state = 1;
  quiet.observe(banked);
  EXPECT_EQ(quiet.inputHint(false, 0.0f), "No clear input - check your track's audio routing");
  // Far more ticks than the limit: the counter must stop there instead of growing while the input
  // stays silent.
  for (int i = 0; i < 400; ++i) quiet.smoothMeters(-120.0f, -120.0f);
  EXPECT_EQ(quiet.quietTicks, StatusCycle::kMaxQuietTicks);
  // The last observed status is still recording, which counts as busy.
  EXPECT_TRUE(quiet.busy());
}

TEST(EditorStatus, TakeAndImportOutcomesAreAnnouncedOnce) {
  StatusCycle cycle;
  // An outcome is due only while this flag is set. The region count at the start of the take is
  // kept beside it, so that new regions can be told from old ones.
  cycle.takePending = true;
  cycle.takeStartRegions = 4;
  MurmelinStatus s = status(2);
  s.region_count = 9;
  // Analysis hasn't finished, so there is no notice and the flag stays set for the next status.
  EXPECT_FALSE(cycle.takeOutcome(s)) << "still analysing";
  s.state = 3;
  // 9 regions now minus 4 at the start makes 5 new ones. The notice's flag is true for an outcome
  // that worked.
  EXPECT_EQ(cycle.takeOutcome(s), (Notice{"Take added - 5 new note regions. Ready to play.", true}));
  EXPECT_FALSE(cycle.takeOutcome(s)) << "announced once";

  cycle.takePending = true;
  cycle.takeStartRegions = 9;
  // The same count as at the start: the analysis succeeded, but the take added nothing, so the
  // notice is not a success.
  EXPECT_EQ(cycle.takeOutcome(s), (Notice{"No extra note regions detected. Try a clearer or longer note.", false}));
  cycle.takePending = true;
  s.state = 4;
  s.error_code = 1;
  EXPECT_EQ(cycle.takeOutcome(s), (Notice{"Record at least 150 ms", false}));

  // Imports have a pending flag of their own, yet a failure goes through the same code texts. The
  // same failed status can therefore be announced once for a take and once for an import.
  cycle.importPending = true;
  EXPECT_EQ(cycle.importOutcome(s), (Notice{"Record at least 150 ms", false}));
  cycle.importPending = true;
  s.state = 3;
  EXPECT_EQ(cycle.importOutcome(s), (Notice{"Audio imported. Instrument ready.", true}));
  EXPECT_FALSE(cycle.importOutcome(s));
}

TEST(EditorStatus, BankSummaryAndCoaching) {
  // One key of each kind: recorded, generated, and recorded but of low quality. The last one
  // counts both as recorded and as a note to check.
  const std::vector<KeySummary> mixed{key(60), key(62, false), key(64, true, true, 0.3f)};
  EXPECT_EQ(bankSummaryText(mixed, 7), "7 captured regions | 2 recorded notes | 1 generated notes | 1 notes to check");
  // With nothing to check, the last part is left out instead of showing a zero. The region count
  // is passed in, not derived from the keys.
  EXPECT_EQ(bankSummaryText(std::vector<KeySummary>{key(60)}, 1), "1 captured regions | 1 recorded notes | 0 generated notes");

  EXPECT_EQ(coachText({}), "");
  EXPECT_EQ(coachText(std::vector<KeySummary>{key(60)}), "For more coverage, sing B3") << "the lower of 59 and 61 first";
  std::vector<KeySummary> full;
  // One good key for each note from 36 to 84, so index i holds note 36 + i and the entries below
  // replace notes in place. With no gap and no weak key, nothing is left to ask for.
  for (int note = 36; note <= 84; ++note) full.push_back(key(note));
  EXPECT_EQ(coachText(full), "Keyboard mapped automatically");
  full[10] = key(46, true, true, 0.4f);
  full[30] = key(66, true, true, 0.4f);
  full[40] = key(76, true, true, 0.6f);
  // Notes 46 and 66 tie at 0.4, below the 0.6 of note 76, so the first of the tied pair is named.
  EXPECT_EQ(coachText(full), "For better quality, sing A#2") << "equal scores: the earlier record";
  full[40] = key(76, true, true, 0.1f);
  // Now 76 has the lowest score, 0.1, and wins although it comes later in the list: the score
  // decides before the order.
  EXPECT_EQ(coachText(full), "For better quality, sing E5");

  // The key is also recorded, but the need to check it takes precedence.
  EXPECT_EQ(reviewKeyItemText(key(60, true, true)), "C4 - check");
  EXPECT_EQ(reviewKeyItemText(key(61, true)), "C#4 - recorded");
  EXPECT_EQ(reviewKeyItemText(key(62, false)), "D4 - generated");
}

TEST(EditorStatus, TakeReviewTexts) {
  EXPECT_EQ(pickReviewKey({}), -1);
  // Low quality beats recorded, and recorded beats generated, wherever they stand in the list.
  // Among generated keys alone, the first one is picked; without keys the answer is -1.
  EXPECT_EQ(pickReviewKey(std::vector<KeySummary>{key(48, false), key(60), key(64, true, true)}), 64) << "low quality first";
  EXPECT_EQ(pickReviewKey(std::vector<KeySummary>{key(48, false), key(60)}), 60);
  EXPECT_EQ(pickReviewKey(std::vector<KeySummary>{key(48, false), key(50, false)}), 48);

  // Layers above 3 are read as the loudest, so an unexpected byte still gets a name.
  for (const auto& [layer, name] : {std::pair{0, "Any"}, {1, "Soft"}, {2, "Medium"}, {3, "Loud"}, {7, "Loud"}}) {
    EXPECT_EQ(layerName(layer), name) << layer;
  }
  // The index counts from 0, the text from 1.
  EXPECT_EQ(takeRowText(0, take(true)), "Take 1  |  Recorded  |  Any  |  Auto-loop  |  1.25 s");
  // A take that isn't recorded names the note it was taken from (57 is A3), and one without a loop
  // is called one-shot. Being excluded doesn't appear in the row.
  EXPECT_EQ(takeRowText(2, take(false, false, 7, false, 0.5f, 57)), "Take 3  |  From A3  |  Loud  |  One-shot  |  0.50 s");

  // The included take is in the middle, so neither the first nor the last position can stand in
  // for the check of the flag.
  const std::vector<MurmelinKeyTake> one_of_three{take(false), take(true), take(false)};
  EXPECT_EQ(reviewHeaderText(-1, {}), "Select a mapped key");
  EXPECT_EQ(reviewHeaderText(60, one_of_three), "C4  |  1/3 takes included");
  // The hint depends on how many takes are included, not on how many there are: three takes exist
  // here, but only one is in use.
  EXPECT_EQ(reviewHintText(one_of_three), "One take must stay included on this key. Add a recording for more options.");
  EXPECT_EQ(reviewHintText({}), "Choose a recorded or generated note above to review its takes.");
  const std::vector<MurmelinKeyTake> two{take(true), take(true), take(false)};
  EXPECT_EQ(reviewHeaderText(60, two), "C4  |  2/3 takes included");
  EXPECT_EQ(reviewHintText(two), "Listen to each take. Exclude it from this key, or restore it any time.");
  // A key must keep at least one included take, so the last one can't be switched off. Excluded
  // takes can still be switched on, which is how another becomes free to go.
  EXPECT_FALSE(takeToggleEnabled(one_of_three[1], one_of_three)) << "the only included take";
  EXPECT_TRUE(takeToggleEnabled(one_of_three[0], one_of_three));
  EXPECT_TRUE(takeToggleEnabled(two[0], two));
  EXPECT_EQ(takeToggleTooltip(false), "Only take for this key. Add another recording before excluding it.");
}

TEST(EditorStatus, FileRules) {
  EXPECT_TRUE(isAcceptedFile("/tmp/a/voice.WAV"));
  EXPECT_TRUE(isAcceptedFile("/tmp/Lead.mmz"));
  EXPECT_TRUE(isAcceptedFile("/tmp/x.Aiff"));
  EXPECT_FALSE(isAcceptedFile("/tmp/notes.txt"));
  // Only the last part of the path counts; an accepted ending on a folder must not let the file
  // through.
  EXPECT_FALSE(isAcceptedFile("/tmp/my.wav/noext"));
  // The text file is skipped and the first accepted path in the given order wins, although another
  // follows. With none accepted, the result is an empty string.
  EXPECT_EQ(firstAcceptedPath({"/tmp/notes.txt", "/tmp/voice.WAV", "/tmp/b.mmz"}), "/tmp/voice.WAV");
  EXPECT_EQ(firstAcceptedPath({"/tmp/notes.txt"}), "");
  EXPECT_TRUE(isInstrumentFile(juce::File("/tmp/x.MMZ")));
  // A .wav may be opened as audio but isn't an instrument file, so accepting a file and treating
  // it as an instrument are separate questions.
  EXPECT_FALSE(isInstrumentFile(juce::File("/tmp/x.wav")));
  // The name comes from the file itself, not the folders above it.
  EXPECT_EQ(savedInstrumentName(juce::File("/home/user/My.Voice/Take")), "Take");
  // The ending is dropped and the space in the name is kept.
  EXPECT_EQ(savedInstrumentName(juce::File("/home/user/Lead Vox.mmz")), "Lead Vox");
}

}  // namespace
}  // namespace brindlex::murmelin::editor
