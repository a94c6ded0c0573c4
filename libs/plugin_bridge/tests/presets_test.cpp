/*
 * Pins down the limits, error texts and JSON forms of preset requests, responses, metadata and
 * progress messages. Small builders produce messages with accepted defaults, and table rows or
 * copies then push a field over its limit, so a failure names the rule that moved. Validation and
 * JSON conversion are tested as separate steps: the JSON tests use short ids that show shape
 * alone, not bounds. The tests share only constants and builders, so they can run in any order.
 */
#include "brindlex/plugin_bridge/presets.hpp"
#include "brindlex/plugin_bridge/rpc_messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brindlex::plugin_bridge {
namespace {

// These are the accepted forms: 32 lower-case hex digits for an instance, 64 for a preset id, and
// a lower-case hyphenated UUID for a correlation. The rows below vary length, letter case or
// hyphen position from here.
const std::string kInstance(32, 'a');
const std::string kPresetId(64, 'f');
const std::string kCorrelation = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Folds success and failure into one string, so a single expected column covers both; the error is
// read only on failure.
std::string request_check(const PresetRequest& request) {
  auto result = preset_request_validate(request);
  return result ? "ok" : result.error().text();
}

struct RequestCase {
  const char* name;
  PresetRequest request;
  const char* expected;
};

// The request id is fixed at 1, and correlation and instance default to accepted values, so a row
// that passes only an operation can be refused only for that operation.
PresetRequest with(PresetOperation operation, std::optional<std::string> correlation = std::nullopt,
                   std::string instance = kInstance) {
  return PresetRequest{std::move(correlation), 1, std::move(instance), std::move(operation)};
}

// Correlation is checked before the operation: the third row breaks both, with upper-case digits
// and offset 999, and must report the correlation text. Operation failures share kBad, so the row
// name is what tells them apart.
TEST(PresetRequestValidate, StepsInOrderWithTheirTexts) {
  const char* kBad = "invalid or out-of-bounds preset operation";
  // Limits are inclusive, with rows on both sides: list passes at 128 and fails at 129, while
  // native_list goes up to 16384. Control characters in a query are tested up to U+009F, encoded
  // as C2 9F; the next code point, U+00A0, passes. An empty query is fine, but a save name of
  // spaces is not. The misplaced hyphen keeps the correlation at 36 characters, so a length check
  // would not catch it.
  const RequestCase cases[] = {
      {"no correlation", with(PresetInspect{}), "ok"},
      {"correlation", with(PresetInspect{}, kCorrelation), "ok"},
      {"upper-case correlation before a bad operation", with(PresetList{999}, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
       "invalid preset operation correlation"},
      {"hyphen at 9", with(PresetInspect{}, "6ba7b8109-dad-11d1-80b4-00c04fd430c8"), "invalid preset operation correlation"},
      {"empty correlation", with(PresetInspect{}, ""), "invalid preset operation correlation"},
      {"upper-case instance", with(PresetInspect{}, std::nullopt, std::string(32, 'A')), "invalid preset instance identity"},
      {"31 digits", with(PresetInspect{}, std::nullopt, std::string(31, 'a')), "invalid preset instance identity"},
      {"33 digits", with(PresetInspect{}, std::nullopt, std::string(33, 'a')), "invalid preset instance identity"},
      {"list 128", with(PresetList{128}), "ok"},
      {"list 129", with(PresetList{129}), kBad},
      {"native_list 16384", with(PresetNativeList{16384, "", false}), "ok"},
      {"native_list 16385", with(PresetNativeList{16385, "", true}), kBad},
      {"query of 128 bytes", with(PresetNativeFilters{0, std::string(128, 'q')}), "ok"},
      {"query of 129 bytes", with(PresetNativeFilters{0, std::string(129, 'q')}), kBad},
      {"query with a tab", with(PresetFavoriteList{true, 0, "a\tb"}), kBad},
      {"query with U+0085", with(PresetFavoriteList{true, 0, "a\xc2\x85"}), kBad},
      {"query with U+009F", with(PresetNativeList{0, "\xc2\x9f", false}), kBad},
      {"query with U+00A0", with(PresetNativeList{0, "\xc2\xa0", false}), "ok"},
      {"favorite_list offset 16385", with(PresetFavoriteList{false, 16385, ""}), kBad},
      {"save of spaces", with(PresetSave{"   "}), kBad},
      {"save of 97 bytes", with(PresetSave{std::string(97, 'n')}), kBad},
      {"save with a line feed", with(PresetSave{"a\nb"}), kBad},
      {"save padded to 96 bytes", with(PresetSave{" " + std::string(94, 'n') + " "}), "ok"},
      {"load", with(PresetLoad{kPresetId}), "ok"},
      {"load upper-case", with(PresetLoad{std::string(64, 'F')}), kBad},
      {"native_load", with(PresetNativeLoad{kPresetId, "pad"}), "ok"},
      {"native_load long query", with(PresetNativeLoad{kPresetId, std::string(129, 'q')}), kBad},
      {"favorite_set upper-case", with(PresetFavoriteSet{true, std::string(64, 'F'), true}), kBad},
      {"favorite_set 63 digits", with(PresetFavoriteSet{true, std::string(63, 'f'), true}), kBad},
  };
  for (const auto& c : cases) EXPECT_EQ(request_check(c.request), c.expected) << c.name;
  // The identity check can also be called without a request, and then gives the same text as the
  // full validation.
  EXPECT_TRUE(preset_request_validate_identity(kInstance).has_value());
  EXPECT_EQ(preset_request_validate_identity("").error().text(), "invalid preset instance identity");
}

// Writes the index as two hex digits at the end of a 64-digit id, so index 16 ends in "10". Ids
// stay distinct and well formed for indices below 256; from there on index / 16 runs past the
// sixteen digits.
PresetEntry entry(std::size_t index) {
  std::string id(64, '0');
  id[63] = "0123456789abcdef"[index % 16];
  id[62] = "0123456789abcdef"[index / 16];
  return PresetEntry{id, "Preset " + std::to_string(index), std::nullopt, false};
}

// Item count, total and offset are set independently, so callers can build pages whose numbers
// contradict each other. The ids differ from entry to entry, which keeps the duplicate check out
// of the way unless a row copies one.
PresetResponse page(std::size_t entries, std::uint64_t total, std::uint64_t offset) {
  PresetResponse response;
  for (std::size_t i = 0; i < entries; ++i) response.items.push_back(entry(i));
  response.total = total;
  response.offset = offset;
  return response;
}

TEST(PresetResponseBounds, EachStep) {
  struct Case {
    const char* name;
    // Building is deferred to the loop, which lets a row adjust a page inside its lambda before
    // handing it over.
    std::function<PresetResponse()> make;
    bool passes;
  };
  // A page must end within its total: 112 + 16 = 128 passes, 113 + 16 = 129 fails, and 128 + 1
  // fails even with a single entry. 17 entries are too many although the total of 128 would hold
  // them. Without native info a total of 129 is refused; with it, 16384 is accepted.
  const Case cases[] = {
      {"16 entries at 112 of 128", [] { return page(16, 128, 112); }, true},
      {"16 entries at 113 of 128", [] { return page(16, 128, 113); }, false},
      {"17 entries", [] { return page(17, 128, 0); }, false},
      {"total 129 without native", [] { return page(0, 129, 0); }, false},
      {"total 16384 with native",
       [] {
         auto r = page(1, 16384, 0);
         r.native = NativeCatalogInfo{std::nullopt, NativeCatalogStatus::supported, "ok", {}};
         return r;
       },
       true},
      {"offset above total", [] { return page(0, 5, 6); }, false},
      {"offset near the top of the range", [] { return page(1, 128, 128); }, false},
      {"reason of 1025 bytes",
       [] {
         // The page itself is empty and consistent, so only the reason text can cause the refusal.
         auto r = page(0, 0, 0);
         r.native = NativeCatalogInfo{std::nullopt, NativeCatalogStatus::partial, std::string(1025, 'r'), {}};
         return r;
       },
       false},
      {"33 filters",
       [] {
         auto r = page(0, 0, 0);
         r.native = NativeCatalogInfo{true, NativeCatalogStatus::partial, "", std::vector<std::string>(33, "f")};
         return r;
       },
       false},
      {"filter of 49 bytes",
       [] {
         auto r = page(0, 0, 0);
         r.native = NativeCatalogInfo{true, NativeCatalogStatus::partial, "", {std::string(49, 'f')}};
         return r;
       },
       false},
      {"error of 1025 bytes",
       [] {
         auto r = page(0, 0, 0);
         r.error = std::string(1025, 'e');
         return r;
       },
       false},
      {"duplicate ids",
       [] {
         // Two entries with a total of 2 fit, so the copied id is the only thing wrong.
         auto r = page(2, 2, 0);
         r.items[1].id = r.items[0].id;
         return r;
       },
       false},
      {"last applied with 63 digits",
       [] {
         // The last applied entry has its id checked too, although it is not one of the items.
         auto r = page(0, 0, 0);
         r.last_applied = PresetEntry{std::string(63, 'a'), "x", std::nullopt, false};
         return r;
       },
       false},
      {"entry with blank name",
       [] {
         auto r = page(1, 1, 0);
         r.items[0].name = " \t";
         return r;
       },
       false},
  };
  for (const auto& c : cases) {
    auto result = preset_response_validate_bounds(c.make());
    EXPECT_EQ(result.has_value(), c.passes) << c.name;
    // Refusals share one text, so the row name is the only clue to which bound was hit.
    if (!result) {
      EXPECT_EQ(result.error().text(), "invalid preset response bounds") << c.name;
    }
  }
}

TEST(PresetMetadataBounds, SoundTagsTagsAndTexts) {
  const PresetMetadata base{{"warm"}, "maker", "pads", 21};
  EXPECT_TRUE(preset_metadata_within_bounds(base));
  // In binary, base holds 010101, one bit from each neighbouring pair. 3, 12 and 48 set both bits
  // of one pair (000011, 001100, 110000) and are refused; 64 is the first bit above the three
  // pairs and is refused as well. Zero passes further down.
  for (const std::uint8_t flags : {3, 12, 48, 64}) {
    PresetMetadata metadata = base;
    metadata.sound_tags = flags;
    EXPECT_FALSE(preset_metadata_within_bounds(metadata)) << int{flags};
  }
  PresetMetadata many = base;
  many.tags.assign(9, "t");
  EXPECT_FALSE(preset_metadata_within_bounds(many));
  PresetMetadata long_tag = base;
  long_tag.tags = {std::string(49, 't')};
  EXPECT_FALSE(preset_metadata_within_bounds(long_tag));
  PresetMetadata empty{{}, "", "", 0};
  EXPECT_TRUE(preset_metadata_within_bounds(empty));
  PresetMetadata creator = base;
  creator.creator = std::string(97, 'c');
  EXPECT_FALSE(preset_metadata_within_bounds(creator));
  PresetEntry with_metadata = entry(0);
  // Checking an entry must reach into its metadata. Mind the polarity: preset_entry_out_of_bounds
  // returns true for bad input, preset_metadata_within_bounds returns true for good input.
  with_metadata.metadata = many;
  EXPECT_TRUE(preset_entry_out_of_bounds(with_metadata));
}

// Phases are matched with exact case against a known set, which includes "unknown" itself. The
// last check shows that a good phase does not excuse a malformed correlation.
TEST(PresetProgress, PhasesAndCorrelation) {
  EXPECT_TRUE(preset_progress_well_formed(PresetProgress{1, kCorrelation, "unknown"}));
  EXPECT_TRUE(preset_progress_well_formed(PresetProgress{1, kCorrelation, "applied"}));
  EXPECT_FALSE(preset_progress_well_formed(PresetProgress{1, kCorrelation, "Applied"}));
  EXPECT_FALSE(preset_progress_well_formed(PresetProgress{1, kCorrelation, "queued"}));
  EXPECT_FALSE(preset_progress_well_formed(PresetProgress{1, "c", "applied"}));
}

TEST(PresetProgress, PhaseBytesWriteTheirTexts) {
  // Bytes 5, 6 and 7 share the text "failed", so the byte cannot be recovered from the text. The
  // array length and the loop bound must stay equal.
  const char* const expected[] = {"accepted", "dispatched", "applying", "refreshing", "applied", "failed", "failed", "failed"};
  for (std::uint8_t phase = 0; phase < 8; ++phase) {
    const PresetProgress progress{3, "c", std::string(preset_progress_phase_text(phase))};
    // Writing does not apply preset_progress_well_formed: correlation "c" is written here although
    // that check refuses it.
    EXPECT_EQ(*preset_progress_to_json(progress),
              std::string(R"({"request_id":3,"correlation":"c","phase":")") + expected[phase] + R"("})");
  }
}

// Reading accepts arrays by position and objects by key, even mixed; writing gives objects with
// kind first in the operation. Decoding checks shape only, so the instance id "i" gets through and
// limits are left to preset_request_validate.
TEST(PresetJson, RequestFormsAndWriting) {
  const PresetRequest list{std::nullopt, 7, "i", PresetList{40}};
  EXPECT_EQ(json::from_json<PresetRequest>(R"([null,7,"i",["list",40]])"), list);
  EXPECT_EQ(json::from_json<PresetRequest>(R"([null,7,"i",{"offset":40,"kind":"list"}])"), list);
  EXPECT_EQ(json::to_json(list), R"({"request_id":7,"instance_id":"i","operation":{"kind":"list","offset":40}})");
  // An inspect operation tolerates an unknown member and drops it on writing, as happens to the
  // null correlation. A list operation with the same extra key is refused below.
  auto inspect = json::from_json<PresetRequest>(
      R"({"correlation":null,"request_id":1,"instance_id":"i","operation":{"kind":"inspect","foo":[1,2]}})");
  ASSERT_TRUE(inspect.has_value());
  EXPECT_EQ(json::to_json(*inspect), R"({"request_id":1,"instance_id":"i","operation":{"kind":"inspect"}})");
  // Covers unknown keys, wrong letter case, a missing field, a string in place of a boolean, and
  // arrays of the wrong length. Objects may leave correlation out, but the array form needs null
  // in its place, which is why the last input fails.
  for (const char* refused :
       {R"({"request_id":1,"instance_id":"i","operation":{"kind":"list","offset":0,"foo":1}})",
        R"({"request_id":1,"instance_id":"i","operation":{"kind":"List","offset":0}})",
        R"({"request_id":1,"instance_id":"i","operation":"inspect"})",
        R"({"request_id":1,"instance_id":"i","operation":{"kind":"native_list","offset":0,"query":""}})",
        R"({"request_id":1,"instance_id":"i","operation":{"kind":"favorite_set","native":"true","preset_id":"","favorite":true}})",
        R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":"inspect"}})",
        R"([null,7,"i",["inspect",1]])", R"([7,"i",["inspect"]])"}) {
    EXPECT_FALSE(json::from_json<PresetRequest>(refused).has_value()) << refused;
  }
  const PresetRequest text{"c", 1, "i", PresetSave{"\xc3\xa9\t\x01"}};
  EXPECT_EQ(json::to_json(*json::from_json<PresetRequest>(
                R"({"request_id":1,"correlation":"c","instance_id":"i","operation":{"kind":"save","name":"\u00e9\t\u0001"}})")),
            R"({"correlation":"c","request_id":1,"instance_id":"i","operation":{"kind":"save","name":"é\t\u0001"}})");
}

TEST(PresetJson, RepliesWriteTheirOmissions) {
  PresetResponse response = page(1, 1, 0);
  response.request_id = 9;
  // Zero sound_tags vanish from the output, while the empty tags list is still written as [].
  response.items[0].metadata = PresetMetadata{{}, "m", "f", 0};
  EXPECT_EQ(json::to_json(response),
            R"({"request_id":9,"available":false,"error":null,"items":[{"id":")" + response.items[0].id +
                R"(","name":"Preset 0","metadata":{"tags":[],"creator":"m","folder":"f"}}],"total":1,"offset":0,"last_applied":null})");
  // The response is reused, so request_id 9 and total 1 carry over; a total of 1 with no items is
  // written as it stands. Once set, modified and native come first in the output.
  response.modified = true;
  response.native = NativeCatalogInfo{std::nullopt, NativeCatalogStatus::partial, "r", {}};
  response.items.clear();
  response.last_applied = PresetEntry{"x", "y", std::nullopt, true};
  EXPECT_EQ(json::to_json(response),
            R"({"modified":true,"native":{"status":"partial","reason":"r"},"request_id":9,"available":false,"error":null,)"
            R"("items":[],"total":1,"offset":0,"last_applied":{"id":"x","name":"y","favorite":true}})");
  // Provider messages are read as a tree first, where a repeated key keeps its last value.
  auto tree = json::parse_value(R"({"request_id":1,"request_id":2,"available":true,"items":[],"total":0,"offset":0})",
                                json::kPluginRules, json::RepeatedKeys::keep_last);
  ASSERT_TRUE(tree.has_value());
  auto decoded = json::from_value<PresetResponse>(*tree);
  ASSERT_TRUE(decoded.has_value());
  // The later of the two request_id values wins. The input also has no error or last_applied key,
  // and decoding still succeeds.
  EXPECT_EQ(decoded->request_id, 2u);
  EXPECT_EQ(json::to_json(PresetProgress{7, "c", "applied"}), R"({"request_id":7,"correlation":"c","phase":"applied"})");
}

}  // namespace
}  // namespace brindlex::plugin_bridge
