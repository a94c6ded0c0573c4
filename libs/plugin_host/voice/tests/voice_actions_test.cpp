/*
 * Runs the voice action calls against a scripted plugin fixture, which both decides what the
 * instrument answers and records what it was asked. Each table case starts from a fresh fixture,
 * changes its script, makes the call and then checks the result together with the recorded values.
 * The checks cover the limits of a take, the lookup of the extension, the validation of the status
 * and note map that the plugin writes, and the JSON made from them. Error texts are compared
 * whole, so a change of wording in the implementation must be made here too.
 */
#include "brindlex/plugin_host/voice/voice_actions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/plugin_host/test_plugins/voice_fixture.hpp"

namespace brindlex::plugin_host::voice {
namespace {

using test_plugins::VoiceFixture;
using test_plugins::VoiceFixtureScript;

const std::string kLimitsText = "Voice import requires 0.15\u201330 seconds of finite mono PCM at 8\u201348 kHz, within [-1,1]";
const std::string kIncompatibleText = "Incompatible Murmelin actions interface";
const std::string kStatusText = "Voice status is unavailable or invalid (activate the instrument first)";
const std::string kNoteMapText = "Voice note map is unavailable or invalid";

// One take of count samples at 0.25, apart from the middle one, so that a single sample can decide
// the outcome.
struct ImportCase {
  const char* label;
  std::uint32_t rate;
  std::size_t count;
  float odd_sample;  // written at the middle of the take
  bool accepted;
};

// A refused take must leave the call counter at 0: the limits are applied before the instrument
// hears of the take. An accepted one must arrive once, with its rate, length and odd sample
// unchanged.
TEST(VoiceActions, ImportChecksTheTakeBeforeAskingTheInstrument) {
  const float inf = std::numeric_limits<float>::infinity();
  // The shortest length is 0.15 times the rate, rounded up: 22,050 gives 3,307.5, so 3,308 passes
  // and 3,307 does not. The longest is 30 times the rate, 240,000 at 8 kHz. The two cases with a
  // bad rate are long enough for that rate (7,999 needs 1,199.85 samples, 48,001 needs 7,200.15),
  // so the rate alone refuses them.
  const ImportCase cases[] = {
      {"8 kHz shortest", 8'000, 1'200, 0.0F, true},
      {"8 kHz one short", 8'000, 1'199, 0.0F, false},
      {"8 kHz longest", 8'000, 240'000, 0.0F, true},
      {"8 kHz one long", 8'000, 240'001, 0.0F, false},
      {"22.05 kHz rounds the shortest up", 22'050, 3'308, 0.0F, true},
      {"22.05 kHz half a sample short", 22'050, 3'307, 0.0F, false},
      {"rate below", 7'999, 1'200, 0.0F, false},
      {"rate above", 48'001, 7'201, 0.0F, false},
      {"48 kHz shortest", 48'000, 7'200, 0.0F, true},
      {"48 kHz one short", 48'000, 7'199, 0.0F, false},
      {"empty take", 8'000, 0, 0.0F, false},
      {"sample of 1", 8'000, 1'200, 1.0F, true},
      {"sample of -1", 8'000, 1'200, -1.0F, true},
      {"sample just above 1", 8'000, 1'200, std::nextafter(1.0F, 2.0F), false},
      {"sample just below -1", 8'000, 1'200, std::nextafter(-1.0F, -2.0F), false},
      {"NaN sample", 8'000, 1'200, std::numeric_limits<float>::quiet_NaN(), false},
      {"infinite sample", 8'000, 1'200, inf, false},
      {"negative infinite sample", 8'000, 1'200, -inf, false},
  };
  for (const ImportCase& c : cases) {
    // A fresh fixture per case starts the call counter at zero again.
    VoiceFixture fixture;
    std::vector<float> take(c.count, 0.25F);
    // An empty take has no middle: index 0 would already be out of bounds.
    if (!take.empty()) take[take.size() / 2] = c.odd_sample;
    auto imported = clap_voice_import(fixture.plugin(), take, c.rate);
    EXPECT_EQ(imported.has_value(), c.accepted) << c.label;
    if (c.accepted) {
      EXPECT_EQ(fixture.script().import_calls, 1) << c.label;
      EXPECT_EQ(fixture.script().imported_rate, c.rate) << c.label;
      EXPECT_EQ(fixture.script().imported.size(), c.count) << c.label;
      if (!take.empty()) {
        // Exact comparison works because the accepted samples are finite and are expected to be
        // passed on unconverted.
        EXPECT_EQ(fixture.script().imported[c.count / 2], c.odd_sample) << c.label;
      }
    } else {
      EXPECT_EQ(imported.error().text(), kLimitsText) << c.label;
      EXPECT_EQ(fixture.script().import_calls, 0) << c.label;
    }
  }
}

TEST(VoiceActions, ImportReportsTheInstrumentsRefusal) {
  VoiceFixture fixture;
  // The take itself is within the limits, so the refusal comes from the instrument's answer, and
  // the counter of 1 below shows that it was really asked.
  fixture.script().import_result = 0;
  const std::vector<float> take(1'200, 0.0F);
  auto imported = clap_voice_import(fixture.plugin(), take, 8'000);
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().text(), "Voice import rejected: instrument is unprepared, recording or building");
  EXPECT_EQ(fixture.script().import_calls, 1);
}

// Every call fails with the same text when the extension is absent or does not fit, and the
// compatibility check answers false; the limits of a take are checked before the lookup.
TEST(VoiceActions, EveryCallRefusesAMissingOrIncompatibleExtension) {
  // Each change spoils one property of a fixture that is otherwise complete, and text is the error
  // which all three fallible calls must then give.
  struct ExtensionCase {
    const char* label;
    std::function<void(VoiceFixtureScript&)> change;
    std::string text;
  };
  const std::string absent = "This plugin build does not expose Murmelin actions v1; use the integration build.";
  // Only a missing extension gets the first text; one that is present but does not fit gets the
  // other. Sizes 40 and 56 are both refused, so a larger table is no more acceptable than a
  // smaller one, and versions 0 and 2 show the same for the version. An absent function counts as
  // a misfit even for calls that would not use it.
  const ExtensionCase cases[] = {
      {"absent", [](VoiceFixtureScript& s) { s.offered = false; }, absent},
      {"version 2", [](VoiceFixtureScript& s) { s.version = 2; }, kIncompatibleText},
      {"version 0", [](VoiceFixtureScript& s) { s.version = 0; }, kIncompatibleText},
      {"size 40", [](VoiceFixtureScript& s) { s.size = 40; }, kIncompatibleText},
      {"size 56", [](VoiceFixtureScript& s) { s.size = 56; }, kIncompatibleText},
      {"no context", [](VoiceFixtureScript& s) { s.without_context = true; }, kIncompatibleText},
      {"no get_status", [](VoiceFixtureScript& s) { s.without_get_status = true; }, kIncompatibleText},
      {"no import_voice", [](VoiceFixtureScript& s) { s.without_import = true; }, kIncompatibleText},
      {"no third entry", [](VoiceFixtureScript& s) { s.without_reserved = true; }, kIncompatibleText},
      {"no get_note_map", [](VoiceFixtureScript& s) { s.without_note_map = true; }, kIncompatibleText},
  };
  // Long enough to pass the limits, so that the import gets as far as the lookup.
  const std::vector<float> take(1'200, 0.0F);
  for (const ExtensionCase& c : cases) {
    VoiceFixture fixture;
    c.change(fixture.script());
    EXPECT_FALSE(clap_voice_is_compatible(fixture.plugin())) << c.label;
    auto imported = clap_voice_import(fixture.plugin(), take, 8'000);
    ASSERT_FALSE(imported.has_value()) << c.label;
    EXPECT_EQ(imported.error().text(), c.text) << c.label;
    auto status = clap_voice_read_status(fixture.plugin());
    ASSERT_FALSE(status.has_value()) << c.label;
    EXPECT_EQ(status.error().text(), c.text) << c.label;
    auto map = clap_voice_read_note_map(fixture.plugin());
    ASSERT_FALSE(map.has_value()) << c.label;
    EXPECT_EQ(map.error().text(), c.text) << c.label;
    // Ten samples at 8 kHz last 1.25 ms. The limits text must win here even though the extension
    // is unusable too, which pins the order of the two checks.
    auto short_take = clap_voice_import(fixture.plugin(), std::vector<float>(10, 0.0F), 8'000);
    ASSERT_FALSE(short_take.has_value()) << c.label;
    EXPECT_EQ(short_take.error().text(), kLimitsText) << c.label;
    EXPECT_EQ(fixture.script().import_calls, 0) << c.label;
  }
  // The counterpart to the table: an unchanged fixture is compatible, so each refusal above is due
  // to its change.
  VoiceFixture complete;
  EXPECT_TRUE(clap_voice_is_compatible(complete.plugin()));
}

// The plugin fills in the status, so the reader must not hand on a value it has not checked. One
// bad field makes the whole read fail with a single text that does not name the field.
TEST(VoiceActions, StatusIsReadAndCheckedFieldByField) {
  struct StatusCase {
    const char* label;
    std::function<void(VoiceFixtureScript&)> change;
    bool valid;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Limits come in pairs, the last good value and the first bad one: state 4 and 5, 128 and 129
  // notes, progress 1 and the next float above it. A result of 2 is refused like 0, so success is
  // not just any non-zero answer. The error code has no limit, as the case with all bits set
  // shows.
  const StatusCase cases[] = {
      {"as reported", [](VoiceFixtureScript&) {}, true},
      {"call fails", [](VoiceFixtureScript& s) { s.status_result = 0; }, false},
      {"call answers 2", [](VoiceFixtureScript& s) { s.status_result = 2; }, false},
      {"size changed to 36", [](VoiceFixtureScript& s) { s.status_keeps_size = false; s.status_size = 36; }, false},
      {"size changed to 0", [](VoiceFixtureScript& s) { s.status_keeps_size = false; s.status_size = 0; }, false},
      {"analysis state 4", [](VoiceFixtureScript& s) { s.status.analysis_state = 4; }, true},
      {"analysis state 5", [](VoiceFixtureScript& s) { s.status.analysis_state = 5; }, false},
      {"128 mapped notes", [](VoiceFixtureScript& s) { s.status.mapped_note_count = 128; }, true},
      {"129 mapped notes", [](VoiceFixtureScript& s) { s.status.mapped_note_count = 129; }, false},
      {"progress 0", [](VoiceFixtureScript& s) { s.status.progress = 0.0F; }, true},
      {"progress 1", [](VoiceFixtureScript& s) { s.status.progress = 1.0F; }, true},
      {"progress above 1", [](VoiceFixtureScript& s) { s.status.progress = std::nextafter(1.0F, 2.0F); }, false},
      {"progress negative", [](VoiceFixtureScript& s) { s.status.progress = -0.01F; }, false},
      {"progress NaN", [nan](VoiceFixtureScript& s) { s.status.progress = nan; }, false},
      {"capture 0 s", [](VoiceFixtureScript& s) { s.status.capture_seconds = 0.0F; }, true},
      {"capture -0.5 s", [](VoiceFixtureScript& s) { s.status.capture_seconds = -0.5F; }, false},
      {"capture infinite", [inf](VoiceFixtureScript& s) { s.status.capture_seconds = inf; }, false},
      {"capture NaN", [nan](VoiceFixtureScript& s) { s.status.capture_seconds = nan; }, false},
      {"any error code", [](VoiceFixtureScript& s) { s.status.error_code = 0xffffffffu; }, true},
  };
  for (const StatusCase& c : cases) {
    VoiceFixture fixture;
    c.change(fixture.script());
    auto status = clap_voice_read_status(fixture.plugin());
    // The reader must put the struct size in before the call, and the fixture notes what it saw;
    // this holds for the failing cases too, as the call is made in each of them.
    EXPECT_EQ(fixture.script().status_size_seen, 32u) << c.label;
    // Fatal on a mismatch, because the branches below read either the value or the error.
    ASSERT_EQ(status.has_value(), c.valid) << c.label;
    if (c.valid) {
      EXPECT_EQ(status->analysis_state, fixture.script().status.analysis_state) << c.label;
      // No case sets the generation, so 7 is what the fixture reports by default.
      EXPECT_EQ(status->bank_generation, 7u) << c.label;
      EXPECT_EQ(status->mapped_note_count, fixture.script().status.mapped_note_count) << c.label;
      EXPECT_EQ(status->error_code, fixture.script().status.error_code) << c.label;
    } else {
      EXPECT_EQ(status.error().text(), kStatusText) << c.label;
    }
  }
}

TEST(VoiceActions, NoteMapIsCheckedAndKeptInThePluginsOrder) {
  using Entry = test_plugins::VoiceFixtureEntry;
  // Without a reported count the fixture is left to report its own; with one, the script claims
  // that number whatever the entries are.
  struct MapCase {
    const char* label;
    std::vector<Entry> entries;
    std::optional<std::uint32_t> reported;
    std::string error;  // empty: valid
  };
  // Keys 0 to 127 once each, all taken from source note 60: sharing a source note is allowed,
  // repeating a key is not.
  std::vector<Entry> full;
  for (int note = 0; note < 128; ++note) full.push_back(Entry{static_cast<std::uint8_t>(note), 60, 1, 1});
  // The valid map runs 64, 60, 62 and must come back that way, so sorting it would fail. A count
  // of 129 is one more than the capacity offered. In the duplicate case the two entries for note
  // 60 have note 61 between them, so comparing neighbours alone would miss the repeat.
  const MapCase cases[] = {
      {"empty", {}, std::nullopt, ""},
      {"in plugin order", {{64, 60, 2, 2}, {60, 60, 1, 0}, {62, 61, 3, 1}}, std::nullopt, ""},
      {"all 128 keys", full, std::nullopt, ""},
      {"count 129", full, 129u, kNoteMapText},
      {"variant count 0", {{60, 60, 0, 0}}, std::nullopt, kNoteMapText},
      {"3 enabled of 2", {{60, 60, 2, 3}}, std::nullopt, kNoteMapText},
      {"note 128", {{128, 60, 1, 1}}, std::nullopt, kNoteMapText},
      {"source note 128", {{60, 128, 1, 1}}, std::nullopt, kNoteMapText},
      {"count beyond what was written", {{60, 60, 1, 1}}, 2u, kNoteMapText},
      {"note 60 twice", {{60, 60, 1, 1}, {61, 60, 1, 1}, {60, 62, 1, 1}}, std::nullopt, "Duplicate note in voice map"},
  };
  for (const MapCase& c : cases) {
    VoiceFixture fixture;
    fixture.script().note_map = c.entries;
    if (c.reported) {
      fixture.script().report_count = true;
      fixture.script().reported_count = *c.reported;
    }
    auto map = clap_voice_read_note_map(fixture.plugin());
    // The reader offers room for 128 entries, one per possible key, and does so in the failing
    // cases as well.
    EXPECT_EQ(fixture.script().capacity_seen, 128u) << c.label;
    if (!c.error.empty()) {
      ASSERT_FALSE(map.has_value()) << c.label;
      EXPECT_EQ(map.error().text(), c.error) << c.label;
      // A refused map has no entries to compare.
      continue;
    }
    ASSERT_TRUE(map.has_value()) << c.label << ": " << map.error().text();
    ASSERT_EQ(map->size(), c.entries.size()) << c.label;
    // Comparing by position checks the order along with the content.
    for (std::size_t index = 0; index < c.entries.size(); ++index) {
      EXPECT_EQ((*map)[index].note, c.entries[index].note) << c.label;
      EXPECT_EQ((*map)[index].source_note, c.entries[index].source_note) << c.label;
      EXPECT_EQ((*map)[index].variant_count, c.entries[index].variant_count) << c.label;
      EXPECT_EQ((*map)[index].enabled_variant_count, c.entries[index].enabled_variant_count) << c.label;
    }
  }
}

// The output is compared as whole strings, so the order of the members, the spacing and the way
// numbers are written are all fixed.
TEST(VoiceActions, JsonKeepsTheMemberOrder) {
  VoiceFixture fixture;
  // The generation is the largest 64-bit unsigned value. It must be printed digit for digit;
  // passing through a double would round it up to 18446744073709551616. The progress of 1 must
  // keep its decimal, as 1.0.
  fixture.script().status = {32, 3, 18446744073709551615u, 12, 9, 1.0F, 2.5F};
  auto status = clap_voice_read_status(fixture.plugin());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(voice_status_to_json(*status),
            "{\"struct_size\":32,\"analysis_state\":3,\"bank_generation\":18446744073709551615,\"mapped_note_count\":12,"
            "\"error_code\":9,\"progress\":1.0,\"capture_seconds\":2.5}");
  fixture.script().note_map = {{61, 60, 4, 2}};
  auto map = clap_voice_read_note_map(fixture.plugin());
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(voice_note_map_entry_to_json(map->front()),
            "{\"note\":61,\"source_note\":60,\"variant_count\":4,\"enabled_variant_count\":2}");
}

}  // namespace
}  // namespace brindlex::plugin_host::voice
