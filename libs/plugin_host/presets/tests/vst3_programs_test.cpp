/*
 * Checks how a plugin's program list becomes a catalogue of native presets, and how preset keys
 * and class ids are validated. A slot is given a table of names, a reported count and optional tag
 * rows; its catalogue then supplies the targets that the tests hand back to be resolved to program
 * indexes. The digest in each target ties it to one table. The later tests cover managed preset
 * keys and the class id that can be set once.
 */
#include "brindlex/plugin_host/presets/vst3_programs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::plugin_host::presets {
namespace {

constexpr std::string_view kPluginId = "5653545A616D436F6D70000000000000";

// The digest covers the names as given, while the entry shows the trimmed "A". The key ends in the
// program's index in the table.
TEST(Vst3Programs, BuildsEntriesKeyedByTheTablesDigest) {
  Vst3ProgramSlot slot{std::string(kPluginId)};
  // The digest of count 2 and the names " A " and "\" (checked with sha256sum over the same bytes).
  const std::string digest = "7799f4d3e8905e4aa621f5c718cca086ba9351f17c450f8d597d1c25dbaa481e";
  ASSERT_TRUE(slot.vst3_program_table_apply({" A ", "\\"}, 2, {{"Bass|Dark", "bass|Pluck"}, {"x"}}));
  const auto catalogue = slot.vst3_program_catalogue();
  ASSERT_EQ(catalogue->entries.size(), 1u);
  const NativePreset& entry = catalogue->entries[0];
  EXPECT_EQ(entry.name, "A");
  EXPECT_EQ(entry.target, (NativePresetLocation{1, std::nullopt, "vst3-program:" + digest + ":0"}));
  EXPECT_EQ(entry.id, native_preset_identity(kPluginId, entry.target));
  EXPECT_EQ(entry.metadata.tags, (std::vector<std::string>{"Bass", "Dark", "Pluck"}));
  EXPECT_TRUE(catalogue->partial);  // the lone backslash was skipped

  EXPECT_EQ(slot.vst3_program_resolve(LoadNative{entry.target}), 0u);
  // Index 1 is the skipped backslash, so it has no entry to resolve to, just as
  // vst3_program_current(1) gives nothing.
  EXPECT_FALSE(slot.vst3_program_resolve(LoadNative{{1, std::nullopt, "vst3-program:" + digest + ":1"}}));
  // The right load key is not enough: the rest of the target has to match too.
  EXPECT_FALSE(slot.vst3_program_resolve(LoadNative{{0, "/a", entry.target.load_key}}));
  EXPECT_FALSE(slot.vst3_program_resolve(CaptureState{}));
  EXPECT_EQ(slot.vst3_program_current(0), entry.target);
  EXPECT_FALSE(slot.vst3_program_current(1));
}

TEST(Vst3Programs, CapsTheTableAndKeepsAnUnchangedOne) {
  Vst3ProgramSlot slot{std::string(kPluginId)};
  std::vector<std::string> names;
  for (int index = 0; index < 1024; ++index) names.push_back("Program " + std::to_string(index));
  names[5] = "  C:\\Factory\\Bass Two  ";
  // 1500 programs are reported but 1024 names are given, so the catalogue is marked partial. Empty
  // rows mean no tags and are accepted.
  ASSERT_TRUE(slot.vst3_program_table_apply(names, 1500, {}));
  const auto first = slot.vst3_program_catalogue();
  ASSERT_EQ(first->entries.size(), 1024u);
  EXPECT_TRUE(first->partial);
  EXPECT_EQ(first->entries[5].name, "Bass Two");
  EXPECT_EQ(slot.vst3_program_resolve(LoadNative{first->entries.back().target}), 1023u);

  ASSERT_TRUE(slot.vst3_program_table_apply(names, 1500, {}));
  // Applying an equal table keeps the same catalogue, so one already held by a caller stays
  // current.
  EXPECT_EQ(slot.vst3_program_catalogue(), first);

  // Refused tables leave the catalogue in place.
  const auto refused = [&](const std::vector<std::string>& table, std::uint64_t count,
                           const std::vector<std::vector<std::string>>& rows) {
    const auto applied = slot.vst3_program_table_apply(table, count, rows);
    EXPECT_EQ(slot.vst3_program_catalogue(), first);
    return applied ? std::string() : applied.error().text();
  };
  // More names than the reported count.
  EXPECT_EQ(refused(names, 1023, {}), "Invalid program table");
  EXPECT_EQ(refused({std::string(1025, 'n')}, 1, {}), "Invalid program table");
  // When rows are given there must be one for each name; here two names come with one row.
  EXPECT_EQ(refused({"a", "b"}, 2, {{"t"}}), "Invalid program metadata");
}

TEST(NativePresetManagedId, GivesTheDigitsOfAValidManagedKey) {
  // 22 mixed-case digits and 42 zeros make the 64 a managed key needs; dropping one below makes it
  // invalid.
  const std::string digits = "0123456789ABCDEFabcdef" + std::string(42, '0');
  EXPECT_EQ(native_preset_managed_id({2, std::nullopt, "qx:managed:" + digits}), digits);
  EXPECT_FALSE(native_preset_managed_id({2, std::nullopt, "qx:managed:" + digits.substr(1)}));
  EXPECT_FALSE(native_preset_managed_id({1, std::nullopt, "qx:managed:" + digits}));
  // The key's case is part of the identity.
  std::string lower = digits;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_NE(native_preset_identity(kPluginId, {2, std::nullopt, "qx:managed:" + digits}),
            native_preset_identity(kPluginId, {2, std::nullopt, "qx:managed:" + lower}));
}

// A refused offer leaves the identity as it was, whether unset or set. Offering the same id again
// succeeds, so repeated reports of one class do no harm.
TEST(Vst3ClassIdentity, IsSetOnceInUpperCase) {
  Vst3ClassIdentity identity;
  EXPECT_FALSE(identity.vst3_class_identity_offer("not hex"));
  EXPECT_FALSE(identity.vst3_class_identity());
  EXPECT_TRUE(identity.vst3_class_identity_offer("5653545a616d436f6d70000000000000"));
  EXPECT_EQ(identity.vst3_class_identity(), std::string(kPluginId));
  EXPECT_TRUE(identity.vst3_class_identity_offer(kPluginId));
  EXPECT_FALSE(identity.vst3_class_identity_offer("5653545A616D436F6D70000000000001"));
  EXPECT_EQ(identity.vst3_class_identity(), std::string(kPluginId));
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
