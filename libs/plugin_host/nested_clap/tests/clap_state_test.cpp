/*
 * Runs saving and loading of plugin state against a scripted fixture plugin, and separately the
 * byte form that holds parameter ids and values. The state tests set switches in the fixture's
 * script before the call, then compare the returned result with what the fixture recorded in
 * write_results, read_results and loaded_bytes. Errors are compared as exact texts, so a reworded
 * message fails here. The parameter-value test needs no plugin: it encodes a list, decodes it, and
 * then damages copies of the same bytes.
 */
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using test_plugins::FixtureInstance;
using test_plugins::FixtureScript;
using test_plugins::kEffectId;

// Folds a save into one string so that a table row can name either outcome: "ok 56" for 56 saved
// bytes, otherwise the error text. Only the size is compared here; the content is checked by the
// piecewise test below.
std::string save_outcome(const FixtureInstance& fixture) {
  auto saved = clap_state_save(fixture.plugin());
  return saved ? "ok " + std::to_string(saved->size()) : saved.error().text();
}

// Each row sets one or more faults and names the single text expected. Rows with two faults fix
// the precedence: going over the cap is reported ahead of both a null write and a refusal by the
// plugin.
TEST(ClapState, SaveReportsEachFaultOfThePluginAfterItsCall) {
  struct Case {
    std::string name;
    std::function<void(FixtureScript&)> script;
    std::string outcome;
  };
  // The cap is 8388608 bytes, so pieces of 1 << 20 bytes reach it in exactly eight writes and must
  // still pass. In the row with 4096-byte pieces, 2048 full pieces fit and the one remaining byte
  // goes over.
  const Case cases[] = {
      {"own state", [](FixtureScript&) {}, "ok 56"},
      {"exactly the cap in pieces", [](FixtureScript& s) { s.save_bytes = kClapStateCap, s.save_chunk = 1 << 20; },
       "ok 8388608"},
      {"one byte over, plugin says true", [](FixtureScript& s) { s.save_bytes = kClapStateCap + 1; },
       "plugin state save exceeded 8388608 bytes"},
      {"over in the last of many pieces", [](FixtureScript& s) { s.save_bytes = kClapStateCap + 1, s.save_chunk = 4096; },
       "plugin state save exceeded 8388608 bytes"},
      {"overflow reported before the refusal",
       [](FixtureScript& s) { s.save_bytes = kClapStateCap + 1, s.save_result = false, s.save_null_write = true; },
       "plugin state save exceeded 8388608 bytes"},
      {"null buffer", [](FixtureScript& s) { s.save_null_write = true; },
       "plugin issued an invalid state-output stream write"},
      {"refused", [](FixtureScript& s) { s.save_result = false; }, "plugin rejected clap.state save"},
      {"no extension", [](FixtureScript& s) { s.hidden_extensions = {CLAP_EXT_STATE}; },
       "plugin does not expose clap.state"},
      {"no save function", [](FixtureScript& s) { s.state_without_save = true; }, "clap.state has no save callback"},
      {"empty state", [](FixtureScript& s) { s.save_bytes = 0; }, "ok 0"},
  };
  for (const Case& test : cases) {
    // A new fixture for each row keeps the switches of one row from leaking into the next.
    FixtureInstance fixture(kEffectId);
    test.script(fixture.script());
    EXPECT_EQ(save_outcome(fixture), test.outcome) << test.name;
  }
}

TEST(ClapState, PiecesAreAppendedInOrderAndEmptyWritesChangeNothing) {
  FixtureInstance fixture(kEffectId);
  fixture.script().save_chunk = 3;
  fixture.script().save_zero_write = true;
  auto whole = clap_state_save(fixture.plugin());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(fixture.script().write_results.front(), 0);  // the empty write
  // The last write is left out because it may be shorter: a state of 56 bytes in pieces of 3 gives
  // 18 full pieces and one of 2.
  for (std::size_t i = 1; i < fixture.script().write_results.size() - 1; ++i) {
    EXPECT_EQ(fixture.script().write_results[i], 3);
  }
  FixtureInstance reference(kEffectId);
  auto one_piece = clap_state_save(reference.plugin());
  ASSERT_TRUE(one_piece.has_value());
  // Comparing with a save that uses the default piece size catches lost, repeated or reordered
  // pieces, which a comparison of sizes would miss.
  EXPECT_EQ(*whole, *one_piece);
}

TEST(ClapState, LoadHandsOverTheBytesAndChecksItsBoundFirst) {
  FixtureInstance source(kEffectId);
  auto saved = clap_state_save(source.plugin());
  ASSERT_TRUE(saved.has_value());
  FixtureInstance target(kEffectId);
  ASSERT_TRUE(clap_state_load(target.plugin(), *saved).has_value());
  EXPECT_EQ(target.script().loaded_bytes, *saved);
  EXPECT_EQ(target.script().read_results.back(), 0) << "the stream ends with a read of 0";

  // Zero bytes: the first read already reports the end.
  ASSERT_TRUE(clap_state_load(target.plugin(), {}).has_value());
  // The whole list is compared although nothing cleared it after the first load, so this relies on
  // the fixture starting its read log afresh on each load.
  EXPECT_EQ(target.script().read_results, (std::vector<std::int64_t>{0}));

  // One byte over the cap: refused without a call.
  const std::vector<std::uint8_t> huge(kClapStateCap + 1, 1);
  // Cleared by hand because the refused load does not reach the plugin; the 0 left by the previous
  // load would otherwise still be in the list.
  target.script().read_results.clear();
  auto refused = clap_state_load(target.plugin(), huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "plugin state load is 8388609 bytes; maximum is 8388608");
  EXPECT_TRUE(target.script().read_results.empty());

  // Reading less than all is fine; the exact cap is accepted.
  target.script().load_read_limit = 10;
  const std::vector<std::uint8_t> full(kClapStateCap, 2);
  ASSERT_TRUE(clap_state_load(target.plugin(), full).has_value());
  EXPECT_EQ(target.script().loaded_bytes.size(), 10U);
}

TEST(ClapState, LoadReportsEachFaultOfThePlugin) {
  struct Case {
    std::string name;
    std::function<void(FixtureScript&)> script;
    std::string outcome;
    // What the first stream read returned: a byte count, 0 for the end, -1 for an invalid read. -2
    // is this test's own mark for no read at all.
    std::int64_t first_read;
  };
  const Case cases[] = {
      {"null buffer of size 0 is harmless",
       [](FixtureScript& s) { s.load_null_read = true, s.load_null_read_size = 0; }, "ok", 0},
      {"null buffer of size 1", [](FixtureScript& s) { s.load_null_read = true; },
       "plugin issued an invalid state-input stream read", -1},
      {"null buffer wins over a refusal", [](FixtureScript& s) { s.load_null_read = true, s.load_result = false; },
       "plugin issued an invalid state-input stream read", -1},
      {"refused", [](FixtureScript& s) { s.load_result = false; }, "plugin rejected clap.state load", 3},
      {"no load function", [](FixtureScript& s) { s.state_without_load = true; }, "clap.state has no load callback",
       -2},
      {"no extension", [](FixtureScript& s) { s.hidden_extensions = {CLAP_EXT_STATE}; },
       "plugin does not expose clap.state", -2},
  };
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  for (const Case& test : cases) {
    FixtureInstance fixture(kEffectId);
    test.script(fixture.script());
    auto loaded = clap_state_load(fixture.plugin(), bytes);
    EXPECT_EQ(loaded ? std::string("ok") : loaded.error().text(), test.outcome) << test.name;
    const auto& reads = fixture.script().read_results;
    EXPECT_EQ(reads.empty() ? -2 : reads.front(), test.first_read) << test.name;
  }
}

// The parameter-values form of a plugin without clap.state reads back exactly what was written,
// -0, infinities and NaN's bits included, and nothing that is not whole.
TEST(ClapState, ParameterValuesReadBackWholeOrNotAtAll) {
  // The ids are deliberately out of order (7 comes last), so the comparison by index also shows
  // that decoding keeps the order of the input.
  const std::vector<ParameterValue> values{{0, -0.0}, {10, 12.0}, {0xFFFFFFFEu, -1e300}, {7, std::numeric_limits<double>::infinity()}};
  const auto bytes = parameter_values_encode(values);
  // 12 bytes come before the values and each value takes 12 more, so these four values make 60
  // bytes.
  EXPECT_EQ(bytes.size(), 12u + 12u * values.size());
  const auto decoded = parameter_values_decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), values.size());
  for (size_t index = 0; index < values.size(); ++index) {
    EXPECT_EQ((*decoded)[index].id, values[index].id);
    // Bits are compared because == takes -0.0 and 0.0 for equal, which would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*decoded)[index].value), std::bit_cast<std::uint64_t>(values[index].value));
  }
  EXPECT_TRUE(parameter_values_decode(parameter_values_encode({})).has_value()) << "a plugin without parameters";
  // Edits a copy, so each refused case differs from valid bytes by just its own change.
  const auto changed = [&](const std::function<void(std::vector<std::uint8_t>&)>& edit) {
    auto copy = bytes;
    edit(copy);
    return copy;
  };
  // Byte 8 belongs to the count. Setting it to 5 while the bytes hold four values must be refused,
  // not read past the end; a surplus byte at the end is refused as well.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } refused[] = {
      {"empty", {}},
      {"another magic", changed([](auto& b) { b[0] = 'X'; })},
      {"one byte short", changed([](auto& b) { b.pop_back(); })},
      {"one byte more", changed([](auto& b) { b.push_back(0); })},
      {"count too high", changed([](auto& b) { b[8] = 5; })},
      {"a plugin's own state", {'<', 's', 't', 'a', 't', 'e', '/', '>'}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parameter_values_decode(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
