/*
 * Pins down the limits and the wire text of MIDI bank messages: titles, the commands sent to the
 * bank and the replies it gives. The check tests are tables whose rows alter a valid value in one
 * place, often on both sides of a limit, so a failing row names the rule that moved. Decoding is
 * tested apart from checking, because a command can read without error and still be refused by the
 * check. The encode tests use a command's encoding as its fingerprint and compare replies with
 * exact JSON text.
 */
#include "brindlex/remote_relay/midi_bank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "test_values.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace test_values;
namespace cmd = bank_command;
namespace rep = bank_reply;

// Appends whole units, so the byte length is count times the unit's size: 80 repeats of a two-byte
// character give 160 bytes. A count of zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// Length is counted in bytes over the untrimmed text, up to 160, whereas blankness is judged on
// what remains once white space is set aside. So one space with 159 letters passes, one space with
// 160 letters is a byte too long, and three spaces fail although they are short.
TEST(MidiTitle, TheBankTextRule) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The last literal is split before "b" because a hex escape takes in every hex digit that
  // follows it. Since b is such a digit, "\xa0b" would be read as one escape that does not fit a
  // char.
  const Case cases[] = {
      {"Groove", true},
      {" Groove ", true},
      {repeat("a", 160), true},
      {repeat("a", 161), false},
      {repeat("\xc3\xa9", 80), true},  // 160 bytes in two-byte characters
      {repeat("\xc3\xa9", 80) + "a", false},
      {" " + repeat("a", 159), true},  // the untrimmed length counts
      {" " + repeat("a", 160), false},
      {"", false},
      {"   ", false},
      {"\xe2\x80\x83", false},  // only an em space: white space in the Unicode sense
      {"a\tb", false},
      {"a\x7f", false},          // 127
      {"a\xc2\x96", false},      // 150
      {"a\xc2\x85", false},      // 133, also white space
      {"a\xc2\xa0" "b", true},   // 160 is neither control nor a trimmed end here
  };
  // The text is the only label a failure gets, so rows made of blanks or control characters print
  // as almost nothing. Find those by their expected value.
  for (const auto& c : cases) EXPECT_EQ(midi_title_valid(c.text), c.valid) << c.text;
}

// The name takes no part in the check; it is there to identify the row when the verdict differs
// from passes.
struct CommandCase {
  const char* name;
  MidiBankCommand command;
  bool passes;
};

// The helper lambdas fill the fields that are not under test with valid values, so a row's verdict
// depends on the argument it varies. A new rule that a default breaks would therefore turn many
// passing rows red at once, not just its own.
TEST(MidiBankCommandCheck, EachRuleAtItsEdges) {
  // A query has the same 160-byte limit as a title but not its other rules: an empty query and one
  // with a tab both pass.
  const auto list = [](std::string query, std::uint32_t page = 0) { return cmd::List{kRequest, std::move(query), page}; };
  // The known stamp is either empty or 64 hex digits, and upper case is accepted. As kRevision has
  // 64 digits, substr(1) leaves 63 and an added digit makes 65.
  const auto browse = [](std::string known) { return cmd::Browse{kRequest, "", 0, std::move(known)}; };
  // The two texts follow different rules. The new title may not begin with a space, but expected
  // may: Save accepts " Keep ", and an entry stored that way could not be named in a rename if
  // expected refused outer spaces. Blank text fails in both places.
  const auto rename = [](std::string entry, std::string expected, std::string title) {
    return cmd::Rename{kRequest, std::move(entry), std::move(expected), std::move(title)};
  };
  // Pitches must be one to eight distinct values up to 127, with a channel from 1 to 16 and a
  // velocity from 1 to 127. The parameters are eight bits wide and can hold 128, so the upper
  // limits have to come from the check and not from the type.
  const auto probe = [](std::vector<std::uint8_t> pitches, std::uint8_t channel = 1, std::uint8_t velocity = 100) {
    return cmd::Probe{kRequest, kRevision, std::move(pitches), channel, velocity};
  };
  // Some rules differ between commands that look alike. An entry id must be 32 hex digits in lower
  // case, while a known stamp may be in upper case. A silent pattern can be saved but not
  // auditioned, and an invalid one cannot be saved. Record operations match by exact spelling, so
  // "start" passes and "Start" does not.
  const CommandCase cases[] = {
      {"list", list(""), true},
      {"query of 160 bytes", list(repeat("q", 160)), true},
      {"query of 161 bytes", list(repeat("q", 161)), false},
      {"query of 80 two-byte characters", list(repeat("\xc3\xa9", 80)), true},
      {"query with a tab", list("a\tb"), true},
      {"page 100000", list("", 100000), true},
      {"page 100001", list("", 100001), false},
      {"nil request", cmd::List{base::Uuid{}, "", 0}, false},
      {"browse known empty", browse(""), true},
      {"browse known upper case", browse("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"), true},
      {"browse known 63 digits", browse(kRevision.substr(1)), false},
      {"browse known 65 digits", browse(kRevision + "0"), false},
      {"browse known with g", browse("g" + kRevision.substr(1)), false},
      {"browse query of 161 bytes", cmd::Browse{kRequest, repeat("q", 161), 0, ""}, false},
      {"rename", rename(kEntryId, "Old", "New"), true},
      {"rename upper-case entry", rename("0123456789ABCDEF0123456789ABCDEF", "Old", "New"), false},
      {"rename entry of 31 digits", rename(kEntryId.substr(1), "Old", "New"), false},
      {"rename entry of 33 digits", rename(kEntryId + "0", "Old", "New"), false},
      {"rename title with a leading space", rename(kEntryId, "Old", " New"), false},
      {"rename expected with a leading space", rename(kEntryId, " Old", "New"), true},
      {"rename title of spaces", rename(kEntryId, "Old", "   "), false},
      {"rename expected of spaces", rename(kEntryId, "   ", "New"), false},
      {"rename title of 160 bytes", rename(kEntryId, "Old", repeat("t", 160)), true},
      {"rename title of 161 bytes", rename(kEntryId, "Old", repeat("t", 161)), false},
      {"rename title of 80 two-byte characters", rename(kEntryId, "Old", repeat("\xc3\xa9", 80)), true},
      {"rename title with 127", rename(kEntryId, "Old", "a\x7f" "b"), false},
      {"rename expected with 150", rename(kEntryId, "a\xc2\x96" "b", "New"), false},
      {"load", cmd::Load{kRequest, kEntryId}, true},
      {"load upper-case entry", cmd::Load{kRequest, "0123456789ABCDEF0123456789ABCDEF"}, false},
      {"save title with spaces around", cmd::Save{kRequest, " Keep ", pattern()}, true},
      {"save silent pattern", cmd::Save{kRequest, "Keep", silent_pattern()}, true},
      {"save invalid pattern", cmd::Save{kRequest, "Keep", invalid_pattern()}, false},
      {"save title of 161 bytes", cmd::Save{kRequest, repeat("t", 161), pattern()}, false},
      {"record start", cmd::Record{kRequest, kOther, "start"}, true},
      {"record keepalive", cmd::Record{kRequest, kOther, "keepalive"}, true},
      {"record stop", cmd::Record{kRequest, kOther, "stop"}, false},
      {"record Start", cmd::Record{kRequest, kOther, "Start"}, false},
      {"record nil capture", cmd::Record{kRequest, base::Uuid{}, "status"}, false},
      {"note_context", cmd::NoteContext{kRequest, true}, true},
      {"probe", probe({60, 64, 67}), true},
      {"probe no pitches", probe({}), false},
      {"probe eight pitches", probe({60, 61, 62, 63, 64, 65, 66, 67}), true},
      {"probe nine pitches", probe({60, 61, 62, 63, 64, 65, 66, 67, 68}), false},
      {"probe repeated pitch", probe({60, 60}), false},
      {"probe pitch 128", probe({128}), false},
      {"probe pitch 127", probe({127}), true},
      {"probe channel 0", probe({60}, 0), false},
      {"probe channel 16", probe({60}, 16), true},
      {"probe channel 17", probe({60}, 17), false},
      {"probe velocity 0", probe({60}, 1, 0), false},
      {"probe velocity 127", probe({60}, 1, 127), true},
      {"probe velocity 128", probe({60}, 1, 128), false},
      {"probe revision of 63 digits", cmd::Probe{kRequest, kRevision.substr(1), {60}, 1, 100}, false},
      {"audition", cmd::Audition{kRequest, kRevision, pattern()}, true},
      {"audition silent pattern", cmd::Audition{kRequest, kRevision, silent_pattern()}, false},
      {"audition revision of 65 digits", cmd::Audition{kRequest, kRevision + "a", pattern()}, false},
      {"transport", cmd::Transport{kRequest}, true},
      {"status", cmd::Status{kRequest}, true},
      {"status nil request", cmd::Status{base::Uuid{}}, false},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every row that a changed rule
  // affects.
  for (const auto& c : cases) EXPECT_EQ(midi_bank_command_check(c.command), c.passes) << c.name;
}

// Separates two kinds of refusal. Velocity 128 fits in eight bits, so decoding succeeds and the
// check turns it down; 256 does not fit, so decoding itself fails. A nil request belongs to the
// first kind.
TEST(MidiBankCommandCheck, AVelocityWithinItsWidthReadsAndFailsOneBeyondIsRefused) {
  // The text stops right after the velocity key, so each use appends the number and the closing
  // brace.
  const std::string head = R"({"action":"probe","request":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","revision":")" +
                           kRevision + R"(","pitches":[60],"channel":1,"velocity":)";
  auto read = midi_bank_command_decode(head + "128}");
  // This has to be an ASSERT, because the next line dereferences read. The error text is evaluated
  // only when the assertion fails, so asking a successful result for its error never happens.
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_FALSE(midi_bank_command_check(*read));
  EXPECT_FALSE(midi_bank_command_decode(head + "256}").has_value());
  // The id is written without hyphens, which the decoder accepts. Being nil is no reading error,
  // so the refusal has to come from the check below.
  auto nil = midi_bank_command_decode(R"({"action":"status","request":"00000000000000000000000000000000"})");
  ASSERT_TRUE(nil.has_value());
  EXPECT_FALSE(midi_bank_command_check(*nil));
}

// Each row pairs two commands that differ in one field, or in kind with their common fields equal,
// and requires different encodings. An encoder that dropped a field would make that row's two
// sides equal. Order counts as well: pitches {60, 64} and {64, 60} are different commands.
// Transport and Status carry nothing but a request here, so only the action can tell them apart.
TEST(MidiBankCommandEncode, EqualCommandsGiveEqualFingerprintsAnyChangedFieldAnother) {
  struct Case {
    const char* name;
    MidiBankCommand base;
    MidiBankCommand changed;
  };
  // Only the step of the first note changes, which puts the difference deep inside the pattern and
  // not in a direct field of the command. The pattern must have at least one note for this.
  auto moved_note = pattern();
  moved_note.notes[0].step = 0.125;
  // Two rows swap the first digit of a constant, to "f" in the entry id and to "A" in the
  // revision. They work only while kEntryId and kRevision begin with something else; otherwise
  // both sides would be equal and the row would fail for no fault of the encoder.
  const Case cases[] = {
      {"list request", cmd::List{kRequest, "a", 1}, cmd::List{kOther, "a", 1}},
      {"list query", cmd::List{kRequest, "a", 1}, cmd::List{kRequest, "b", 1}},
      {"list page", cmd::List{kRequest, "a", 1}, cmd::List{kRequest, "a", 2}},
      {"browse known", cmd::Browse{kRequest, "a", 1, ""}, cmd::Browse{kRequest, "a", 1, kRevision}},
      {"list against browse", cmd::List{kRequest, "a", 1}, cmd::Browse{kRequest, "a", 1, ""}},
      {"rename expected", cmd::Rename{kRequest, kEntryId, "A", "B"}, cmd::Rename{kRequest, kEntryId, "B", "B"}},
      {"rename title", cmd::Rename{kRequest, kEntryId, "A", "B"}, cmd::Rename{kRequest, kEntryId, "A", "C"}},
      {"load entry", cmd::Load{kRequest, kEntryId}, cmd::Load{kRequest, "f" + kEntryId.substr(1)}},
      {"save pattern", cmd::Save{kRequest, "T", pattern()}, cmd::Save{kRequest, "T", moved_note}},
      {"record capture", cmd::Record{kRequest, kOther, "start"}, cmd::Record{kRequest, kRequest, "start"}},
      {"record operation", cmd::Record{kRequest, kOther, "start"}, cmd::Record{kRequest, kOther, "finish"}},
      {"note_context recent", cmd::NoteContext{kRequest, false}, cmd::NoteContext{kRequest, true}},
      {"probe pitches", cmd::Probe{kRequest, kRevision, {60, 64}, 1, 100}, cmd::Probe{kRequest, kRevision, {64, 60}, 1, 100}},
      {"probe channel", cmd::Probe{kRequest, kRevision, {60}, 1, 100}, cmd::Probe{kRequest, kRevision, {60}, 2, 100}},
      {"probe velocity", cmd::Probe{kRequest, kRevision, {60}, 1, 100}, cmd::Probe{kRequest, kRevision, {60}, 1, 101}},
      {"audition revision", cmd::Audition{kRequest, kRevision, pattern()},
       cmd::Audition{kRequest, "A" + kRevision.substr(1), pattern()}},
      {"transport against status", cmd::Transport{kRequest}, cmd::Status{kRequest}},
  };
  for (const auto& c : cases) {
    // Encoding a separate copy shows that equality follows from the values and not from the
    // identity of the object.
    const MidiBankCommand copy = c.base;
    EXPECT_EQ(midi_bank_command_encode(copy), midi_bank_command_encode(c.base)) << c.name;
    EXPECT_NE(midi_bank_command_encode(c.changed), midi_bank_command_encode(c.base)) << c.name;
  }
  // The same command read from two spellings has one fingerprint.
  auto upper = midi_bank_command_decode(R"(["transport","{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"])");
  // This spelling has no hyphens or braces in the id, names its members in another order and gives
  // the action as a number. The one before is a positional array with the action by name. Both
  // must end as the same command, or a repeat sent in the other form would look new.
  auto lower = midi_bank_command_decode(R"({"request":"6ba7b8109dad11d180b400c04fd430c8","action":9})");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(midi_bank_command_encode(*upper), midi_bank_command_encode(*lower));
}

// A valid starting point for the reply rows: tempo 120 lies within 40 to 240 and 16 notes within
// the limit of 128, so a row fails only through its own change.
MidiBankEntry entry() { return MidiBankEntry{kEntryId, "Groove", 1700000000000, 120, 16}; }

// The pitch and the three levels are optional, which lets rows reset them to null. The levels are
// baseline -40, peak -6 and RMS -12, well inside the accepted range.
NoteObservation observation() {
  return NoteObservation{60, true, 1, 4800, 0, -40.0, -6.0, -12.0, "output_detected"};
}

// In order: the pitches, 2 notes received, an age of 500 ms, the fresh flag, then pitch 62,
// channel 1 and velocity 100 of the last note. Those last three may each be empty.
RecentNotes recent() { return RecentNotes{{60, 62}, 2, 500, true, 62, 1, 100}; }

// The reply counterpart of CommandCase, again with a name that serves only the failure message.
struct ReplyCase {
  const char* name;
  MidiBankReply reply;
  bool passes;
};

// Each helper builds a valid reply, passes it to the row's lambda for one change and returns the
// result. An empty lambda gives the unchanged reply, and those rows prove the starting point
// valid; without them a failing row could be failing for another reason.
TEST(MidiBankReplyCheck, EachRuleAtItsEdges) {
  // Starts with a total of 1, page 0 and pages 1. Pages count from zero, so page must stay below
  // pages: setting page to 1 fails. Pages may not be 0 even when nothing is listed, because page 0
  // would then not exist.
  const auto listed = [](std::function<void(rep::Listed&)> change) {
    rep::Listed value{"Project", {entry()}, 1, 0, 1};
    change(value);
    return value;
  };
  // Saved serves as the carrier for the entry rules. The rows with a bad entry inside Listed and
  // Renamed show that those replies apply entry rules too.
  const auto with_entry = [](std::function<void(MidiBankEntry&)> change) {
    auto changed = entry();
    change(changed);
    return rep::Saved{changed};
  };
  // A reply holds one to eight observations, the same range as the pitches of a probe, so an empty
  // list is refused and not taken as "nothing measured".
  const auto measured = [](std::function<void(std::vector<NoteObservation>&)> change) {
    std::vector<NoteObservation> observations{observation()};
    change(observations);
    return rep::Measured{kRevision, observations};
  };
  // The rows that go through c.recent-> rely on recent being set here. Resetting it as a whole is
  // valid, but once present its values are checked, so a last velocity of 0 fails.
  const auto context = [](std::function<void(rep::NoteContext&)> change) {
    rep::NoteContext value{kRevision, {NoteLabel{36, 10, "Kit", "Kick"}}, recent()};
    change(value);
    return value;
  };
  // Both "below the minimum" and "above the maximum" are false for NaN, so a range check written
  // that way would let it through. The row that uses this value guards against that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The total limit of 1200012 equals 12 entries on each of 100001 pages, which fits a highest
  // page of 100000 counted from zero. Total is not compared with pages: the limit passes with
  // pages still at 1. Creation times end at 2^53-1, since beyond it a double cannot tell all
  // neighbouring integers apart. A recording may carry a pattern when ready, but not when queued.
  // Its message is limited in bytes, so 128 two-byte characters just fit. Levels of -160 and 19
  // pass, half a unit outside fails, and null is accepted.
  const ReplyCase cases[] = {
      {"pending", rep::Pending{}, true},
      {"unavailable", rep::Unavailable{}, true},
      {"rename_conflict", rep::RenameConflict{}, true},
      {"transport", rep::Transport{std::nullopt, std::nullopt, true}, true},
      {"listed", listed([](auto&) {}), true},
      {"listed pages 0", listed([](auto& l) { l.pages = 0; }), false},
      {"listed page equal to pages", listed([](auto& l) { l.page = 1; }), false},
      {"listed total 1200012", listed([](auto& l) { l.total = 1200012; }), true},
      {"listed total 1200013", listed([](auto& l) { l.total = 1200013; }), false},
      {"listed 12 entries", listed([](auto& l) { l.entries.assign(12, entry()); }), true},
      {"listed 13 entries", listed([](auto& l) { l.entries.assign(13, entry()); }), false},
      {"listed project of spaces", listed([](auto& l) { l.project_name = "   "; }), false},
      {"listed project of 160 bytes", listed([](auto& l) { l.project_name = repeat("p", 160); }), true},
      {"listed project of 161 bytes", listed([](auto& l) { l.project_name = repeat("p", 161); }), false},
      {"listed project with a tab", listed([](auto& l) { l.project_name = "a\tb"; }), false},
      {"listed project with 133", listed([](auto& l) { l.project_name = "a\xc2\x85" "b"; }), false},
      {"listed project with spaces around", listed([](auto& l) { l.project_name = "  word  "; }), true},
      {"listed invalid entry", listed([](auto& l) { l.entries[0].bpm = 0; }), false},
      {"page", rep::Page{"Project", {}, 0, 0, 1, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"}, true},
      {"page stamp of 63", rep::Page{"Project", {}, 0, 0, 1, kRevision.substr(1)}, false},
      {"page pages 0", rep::Page{"Project", {}, 0, 0, 0, kRevision}, false},
      {"unchanged", rep::Unchanged{kRevision}, true},
      {"unchanged empty stamp", rep::Unchanged{""}, false},
      {"entry upper-case id", with_entry([](auto& e) { e.id = "0123456789ABCDEF0123456789ABCDEF"; }), false},
      {"entry bpm 39", with_entry([](auto& e) { e.bpm = 39; }), false},
      {"entry bpm 40", with_entry([](auto& e) { e.bpm = 40; }), true},
      {"entry bpm 240", with_entry([](auto& e) { e.bpm = 240; }), true},
      {"entry bpm 241", with_entry([](auto& e) { e.bpm = 241; }), false},
      {"entry 128 notes", with_entry([](auto& e) { e.note_count = 128; }), true},
      {"entry 129 notes", with_entry([](auto& e) { e.note_count = 129; }), false},
      {"entry created 2^53-1", with_entry([](auto& e) { e.created_at = 9007199254740991; }), true},
      {"entry created 2^53", with_entry([](auto& e) { e.created_at = 9007199254740992; }), false},
      {"entry title with 127", with_entry([](auto& e) { e.title = "a\x7f"; }), false},
      {"renamed invalid entry", rep::Renamed{MidiBankEntry{"", "T", 0, 120, 0}}, false},
      {"loaded", rep::Loaded{entry(), pattern()}, true},
      {"loaded silent pattern", rep::Loaded{entry(), silent_pattern()}, true},
      {"loaded invalid pattern", rep::Loaded{entry(), invalid_pattern()}, false},
      {"record ready with pattern", rep::Record{"ready", pattern(), "done"}, true},
      {"record ready without pattern", rep::Record{"ready", std::nullopt, ""}, true},
      {"record queued with pattern", rep::Record{"queued", pattern(), ""}, false},
      {"record ready with invalid pattern", rep::Record{"ready", invalid_pattern(), ""}, false},
      {"record unknown state", rep::Record{"Ready", std::nullopt, ""}, false},
      {"record message of 256 bytes", rep::Record{"capturing", std::nullopt, repeat("\xc3\xa9", 128)}, true},
      {"record message of 257 bytes", rep::Record{"capturing", std::nullopt, repeat("m", 257)}, false},
      {"note_context", context([](auto&) {}), true},
      {"note_context recent null", context([](auto& c) { c.recent.reset(); }), true},
      {"note_context 32 labels", context([](auto& c) { c.labels.assign(32, c.labels[0]); }), true},
      {"note_context 33 labels", context([](auto& c) { c.labels.assign(33, c.labels[0]); }), false},
      {"label channel 0", context([](auto& c) { c.labels[0].channel = 0; }), false},
      {"label channel 17", context([](auto& c) { c.labels[0].channel = 17; }), false},
      {"label pitch 128", context([](auto& c) { c.labels[0].pitch = 128; }), false},
      {"label patch of spaces", context([](auto& c) { c.labels[0].patch = " "; }), false},
      {"recent last velocity 0", context([](auto& c) { c.recent->last_velocity = 0; }), false},
      {"recent last channel 17", context([](auto& c) { c.recent->last_channel = 17; }), false},
      {"recent last pitch 128", context([](auto& c) { c.recent->last_pitch = 128; }), false},
      {"recent age 60000", context([](auto& c) { c.recent->age_ms = 60000; }), true},
      {"recent age 60001", context([](auto& c) { c.recent->age_ms = 60001; }), false},
      {"recent nine pitches", context([](auto& c) { c.recent->pitches.assign(9, 1); }), false},
      {"recent pitch 128", context([](auto& c) { c.recent->pitches = {128}; }), false},
      {"note_context revision upper case", context([](auto& c) { c.revision = repeat("A", 64); }), true},
      {"measured", measured([](auto&) {}), true},
      {"measured none", measured([](auto& o) { o.clear(); }), false},
      {"measured eight", measured([](auto& o) { o.assign(8, observation()); }), true},
      {"measured nine", measured([](auto& o) { o.assign(9, observation()); }), false},
      {"dBFS -160 and 19", measured([](auto& o) { o[0].baseline_dbfs = -160.0; o[0].peak_dbfs = 19.0; }), true},
      {"dBFS -160.5", measured([](auto& o) { o[0].baseline_dbfs = -160.5; }), false},
      {"dBFS 19.5", measured([](auto& o) { o[0].peak_dbfs = 19.5; }), false},
      {"dBFS not a number", measured([&](auto& o) { o[0].rms_dbfs = nan; }), false},
      {"dBFS all null", measured([](auto& o) { o[0].baseline_dbfs = o[0].peak_dbfs = o[0].rms_dbfs = std::nullopt; }), true},
      {"observation pitch 128", measured([](auto& o) { o[0].pitch = 128; }), false},
      {"observation pitch null", measured([](auto& o) { o[0].pitch.reset(); }), true},
      {"outcome in other case", measured([](auto& o) { o[0].outcome = "Output_detected"; }), false},
      {"music_error busy", rep::MusicError{"busy"}, true},
      {"music_error host_update_required", rep::MusicError{"host_update_required"}, true},
      {"music_error timeout", rep::MusicError{"timeout"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(midi_bank_reply_check(c.reply), c.passes) << c.name;
}

// JSON has no form for infinity or NaN, so such levels become null, the same text as a missing
// value; a reader cannot tell the two apart. Encoding does not check: it writes a NaN level that
// midi_bank_reply_check refuses.
TEST(MidiBankReplyEncode, AbsentAndNonFiniteValuesAreWrittenAsNull) {
  // Pitch covers the absent case, while the three levels cover positive infinity, negative
  // infinity and NaN, so each way to null is exercised once.
  auto probed = observation();
  probed.pitch.reset();
  probed.baseline_dbfs = std::numeric_limits<double>::infinity();
  probed.peak_dbfs = -std::numeric_limits<double>::infinity();
  probed.rms_dbfs = std::numeric_limits<double>::quiet_NaN();
  // The whole text is compared, so member names, their order and the form of the numbers are fixed
  // here. Moving a member would fail this test even though the JSON would mean the same.
  EXPECT_EQ(midi_bank_reply_encode(rep::Measured{kRevision, {probed}}),
            R"({"status":"measured","revision":")" + kRevision +
                R"(","observations":[{"pitch":null,"engineConfirmed":true,"notesSent":1,"frames":4800,"liveNotes":0,)"
                R"("baselineDbfs":null,"peakDbfs":null,"rmsDbfs":null,"outcome":"output_detected"}]})");
  // An empty label list is still written as [], and recent stays an object in which only the three
  // unset values are null. A recent that is itself absent is a different case.
  EXPECT_EQ(midi_bank_reply_encode(rep::NoteContext{kRevision, {}, RecentNotes{{0, 127}, 0, 0, false, {}, {}, {}}}),
            R"({"status":"note_context","revision":")" + kRevision +
                R"(","labels":[],"recent":{"pitches":[0,127],"received":0,"ageMs":0,"fresh":false,)"
                R"("lastPitch":null,"lastChannel":null,"lastVelocity":null}})");
  // Inside a message the reply is written by the writer it is given.
  json::Writer writer(json::kRelayRules);
  writer.begin_array();
  // This overload adds one value at the writer's current position. Opening and closing the
  // surrounding array is left to the caller.
  midi_bank_reply_encode(rep::Unavailable{}, writer);
  writer.end_array();
  EXPECT_EQ(writer.text(), R"([{"status":"unavailable"}])");
}

}  // namespace
}  // namespace brindlex::remote_relay
