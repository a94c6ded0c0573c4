/*
 * Pins down how state snapshots, deltas and coalesced batches are built, refused, encoded and
 * decoded. Small builders produce valid entries and changes for one instance, and the tests feed
 * them to tables whose rows often break several rules at once, so the expected message shows which
 * check runs first. Messages are compared as whole strings, so rewording an error or moving a
 * check fails a row. Payloads that no valid snapshot could produce are written field by field.
 */
#include "brindlex/protocol/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "brindlex/proto3/writer.hpp"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using testing::kSession;
using testing::numbered;

const Identity kInstance = numbered(0x20);
// The number becomes the last byte after fifteen of 0x40, so a larger n sorts later. The order
// checks below rely on parameter(1) coming before parameter(2).
Identity parameter(std::uint8_t n) { return numbered(0x40, n); }
ParameterAddress address(std::uint8_t n) { return {kInstance, parameter(n)}; }
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

SnapshotParameter entry(std::uint8_t n, std::uint64_t parameter_revision = 1, std::uint64_t state_revision = 1) {
  return {kInstance, parameter(n), 0.5, parameter_revision, state_revision};
}
// The new revision is previous + 1, so change(1, 4) takes parameter 1 from 4 to 5. In a run, the
// next change of that parameter has to start at 5.
DeltaParameter change(std::uint8_t n, std::uint64_t previous, double value = 0.25) {
  return {kInstance, parameter(n), value, previous, previous + 1};
}
// The result is unwrapped with value(), so the changes must be non-empty and in address order. The
// state revision follows the base by one, as a delta requires.
StateDelta delta(std::uint64_t base, std::vector<DeltaParameter> changes) {
  return state_delta_new({1, 5}, kSession, base, base + 1, std::move(changes)).value();
}

TEST(StateSnapshot, ChecksInOrder) {
  std::vector<SnapshotParameter> too_many;
  // The cast keeps the low eight bits, so entry 256 repeats parameter 0. The list thus breaks the
  // order rule too, and shows that the count is checked before the addresses.
  for (int n = 0; n < 65537; ++n) too_many.push_back(entry(static_cast<std::uint8_t>(n)));
  struct Case {
    const char* name;
    ProtocolVersion version;
    std::uint64_t revision;
    std::vector<SnapshotParameter> entries;
    std::string error;
  };
  // The first row also carries the oversized list, so the version is judged before the count. In
  // the unordered row the address reported is the entry that sorts too low, 1, not the 2 before
  // it.
  const std::vector<Case> cases = {
      {"version 1.1", {1, 1}, 8, too_many, "state sync requires supported protocol 1.2 or newer, not 1.1"},
      {"65537 entries", {1, 5}, 8, too_many, "state sync contains 65537 parameter entries; maximum is 65536"},
      {"duplicate names the second", {1, 5}, 8, {entry(1), entry(2), entry(2)},
       "state sync address " + address(2).text() + " is duplicated or out of canonical order"},
      {"out of order", {1, 5}, 8, {entry(2), entry(1)},
       "state sync address " + address(1).text() + " is duplicated or out of canonical order"},
      {"ahead of snapshot", {1, 5}, 8, {entry(1, 9, 9)},
       "parameter " + address(1).text() + " changed at revision 9, ahead of snapshot 8"},
  };
  for (const auto& c : cases) {
    const auto snapshot = state_snapshot_new(c.version, kSession, c.revision, c.entries);
    // An assertion, because error() is read next and needs a refused result.
    ASSERT_FALSE(snapshot.has_value()) << c.name;
    EXPECT_EQ(snapshot.error().text(), c.error) << c.name;
  }
  std::vector<SnapshotParameter> largest;
  for (std::uint32_t n = 0; n < 65536; ++n) {
    std::vector<std::uint8_t> bytes(16, 0x40);
    // Stored high byte first, so byte order and numeric order agree: 255 becomes 00 ff and 256
    // becomes 01 00. This gives 65536 distinct addresses in ascending order.
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    largest.push_back({kInstance, Identity::from_bytes(bytes, IdentityField::parameter_id).value(), 0.0, 0, 0});
  }
  // Boundaries that must pass: the oldest supported version, the largest count, and state
  // revisions equal to the snapshot revision.
  EXPECT_TRUE(state_snapshot_new({1, 2}, kSession, 0, std::move(largest)).has_value());

  // Unlike a delta, a snapshot may be empty. Its bytes are field 1 with version 1.5, field 2 with
  // the 16 session bytes and field 3 with revision 3.
  const auto empty = state_snapshot_new({1, 5}, kSession, 3, {}).value();
  auto expected = testing::bytes_of({0x0a, 0x04, 0x08, 0x01, 0x10, 0x05, 0x12, 0x10});
  expected.insert(expected.end(), kSession.bytes().begin(), kSession.bytes().end());
  expected.insert(expected.end(), {0x18, 0x03});
  EXPECT_EQ(protocol_encode_state_snapshot(empty), expected);
}

TEST(StateDelta, ChecksInOrder) {
  std::vector<DeltaParameter> too_many;
  for (int n = 0; n < 65537; ++n) too_many.push_back(change(static_cast<std::uint8_t>(n), 0));
  struct Case {
    const char* name;
    ProtocolVersion version;
    std::uint64_t base;
    std::uint64_t state;
    std::vector<DeltaParameter> changes;
    std::string error;
  };
  // The first row also skips a revision and is empty, and the second is also empty, so the order
  // is version, revision step, emptiness. At the largest revision, base + 1 wraps to 0 in unsigned
  // arithmetic; the row with state 0 demands that this wrapped match is refused.
  const std::vector<Case> cases = {
      {"version", {1, 6}, 41, 43, {}, "state sync requires supported protocol 1.2 or newer, not 1.6"},
      {"skips a revision", {1, 5}, 41, 43, {}, "delta revision 43 does not immediately follow base 41"},
      {"base at the largest revision", {1, 5}, kMax, 0, {change(1, 0)},
       "delta revision 0 does not immediately follow base 18446744073709551615"},
      {"empty", {1, 5}, 41, 42, {}, "state delta cannot be empty"},
      {"65537 changes", {1, 5}, 41, 42, too_many, "state sync contains 65537 parameter entries; maximum is 65536"},
      {"duplicate", {1, 5}, 41, 42, {change(1, 0), change(1, 0)},
       "state sync address " + address(1).text() + " is duplicated or out of canonical order"},
  };
  for (const auto& c : cases) {
    const auto built = state_delta_new(c.version, kSession, c.base, c.state, c.changes);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().text(), c.error) << c.name;
  }
}

TEST(StateDeltaBatch, ChecksInOrder) {
  const auto batch_entry = [](std::uint8_t n, std::uint64_t previous, std::uint64_t revision, std::uint64_t change_at) {
    return BatchParameter{kInstance, parameter(n), 0.5, previous, revision, change_at};
  };
  struct Case {
    const char* name;
    ProtocolVersion version;
    std::uint64_t base;
    std::uint64_t state;
    std::vector<BatchParameter> changes;
    std::string error;
  };
  // The range leaves out its base and includes its end: 10 to 266 covers 256 revisions and reaches
  // the emptiness check, while 10 to 267 covers 257 and is refused. A parameter cannot advance
  // more often than the store did, so the three steps from 4 to 7 do not fit in 10 to 12.
  const std::vector<Case> cases = {
      {"version", {1, 1}, 10, 5, {}, "state sync requires supported protocol 1.2 or newer, not 1.1"},
      {"zero range", {1, 5}, 10, 10, {}, "coalesced range 10..=10 is empty, reversed, or exceeds the batch bound"},
      {"reversed", {1, 5}, 10, 9, {}, "coalesced range 10..=9 is empty, reversed, or exceeds the batch bound"},
      {"257 revisions", {1, 5}, 10, 267, {}, "coalesced range 10..=267 is empty, reversed, or exceeds the batch bound"},
      {"empty", {1, 5}, 10, 266, {}, "state delta cannot be empty"},
      {"order", {1, 5}, 10, 12, {batch_entry(2, 0, 1, 11), batch_entry(1, 0, 1, 11)},
       "state sync address " + address(1).text() + " is duplicated or out of canonical order"},
      {"three steps in two revisions", {1, 5}, 10, 12, {batch_entry(1, 4, 7, 12)},
       "coalesced parameter revision does not increase within the covered range at " + address(1).text()},
      {"not increasing", {1, 5}, 10, 12, {batch_entry(1, 4, 4, 12)},
       "coalesced parameter revision does not increase within the covered range at " + address(1).text()},
      {"change at the base", {1, 5}, 10, 12, {batch_entry(1, 4, 5, 10)},
       "parameter " + address(1).text() + " changed at 10, outside covered range 10..=12"},
      {"change after the range", {1, 5}, 10, 12, {batch_entry(1, 4, 5, 13)},
       "parameter " + address(1).text() + " changed at 13, outside covered range 10..=12"},
  };
  for (const auto& c : cases) {
    const auto built = state_delta_batch_new(c.version, kSession, c.base, c.state, c.changes);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().text(), c.error) << c.name;
  }
  // The largest batch: 256 revisions, as many parameter steps, and a change exactly at the end of
  // the range.
  EXPECT_TRUE(state_delta_batch_new({1, 5}, kSession, 10, 266, {batch_entry(1, 0, 256, 266)}).has_value());
}

TEST(StateDeltaCoalesce, FoldsRunsAndRefusesInOrder) {
  // A parameter changed in the first and third of three deltas from base 20.
  const std::vector<StateDelta> run = {delta(20, {change(1, 4, 0.1), change(3, 0, 0.2)}), delta(21, {change(2, 8, 0.3)}),
                                       delta(22, {change(1, 5, 0.9)})};
  // Parameter 1 goes from 4 to 5 and later from 5 to 6. Folding keeps the first previous revision,
  // 4, and takes value 0.9, revision 6 and store revision 23 from the last change. The result is
  // sorted by address, not by arrival.
  const auto batch = state_delta_coalesce(run).value();
  EXPECT_EQ(batch.base_revision(), 20U);
  EXPECT_EQ(batch.state_revision(), 23U);
  ASSERT_EQ(batch.changes().size(), 3U);
  EXPECT_EQ(batch.changes()[0], (BatchParameter{kInstance, parameter(1), 0.9, 4, 6, 23}));
  EXPECT_EQ(batch.changes()[1], (BatchParameter{kInstance, parameter(2), 0.3, 8, 9, 22}));
  EXPECT_EQ(batch.changes()[2], (BatchParameter{kInstance, parameter(3), 0.2, 0, 1, 21}));
  const auto single = state_delta_coalesce(std::vector<StateDelta>{delta(5, {change(1, 0)})}).value();
  EXPECT_EQ(single.state_revision() - single.base_revision(), 1U);

  const auto other_session = numbered(0x99);
  std::vector<StateDelta> many;
  // The fourth delta starts at 99 instead of 3, so the run has a gap as well as one delta too
  // many, and the count must be reported first.
  for (std::uint64_t base = 0; base < 257; ++base) many.push_back(delta(base == 3 ? 99 : base, {change(1, base)}));
  struct Case {
    const char* name;
    std::vector<StateDelta> deltas;
    std::string error;
  };
  // Deltas are judged one after another. In the last row the second delta expects parameter
  // revision 5 where the first left 1, and the third starts at 13 where 12 is due; the second
  // delta's error is the one reported.
  const std::vector<Case> cases = {
      {"none", {}, "state delta cannot be empty"},
      {"257 before anything else", many, "delta batch contains 257 deltas; maximum is 256"},
      {"version", {delta(10, {change(1, 0)}), state_delta_new({1, 4}, kSession, 11, 12, {change(1, 1)}).value()},
       "state deltas use different protocol versions"},
      {"session", {delta(10, {change(1, 0)}), state_delta_new({1, 5}, other_session, 11, 12, {change(1, 1)}).value()},
       "state deltas use different sessions"},
      {"gap", {delta(10, {change(1, 0)}), delta(12, {change(1, 1)})}, "delta batch expected base 11, received 12"},
      {"revision gap", {delta(10, {change(1, 0)}), delta(11, {change(1, 5)})},
       "parameter revision does not advance exactly once at " + address(1).text()},
      {"earlier delta decides", {delta(10, {change(1, 0)}), delta(11, {change(1, 5)}), delta(13, {change(2, 0)})},
       "parameter revision does not advance exactly once at " + address(1).text()},
  };
  for (const auto& c : cases) {
    const auto coalesced = state_delta_coalesce(c.deltas);
    ASSERT_FALSE(coalesced.has_value()) << c.name;
    EXPECT_EQ(coalesced.error().text(), c.error) << c.name;
  }

  // One-revision deltas and batches share fields 1 to 5; a single-step batch adds field 6 only.
  const auto one = delta(5, {change(1, 0)});
  auto as_delta = protocol_encode_state_delta(one);
  const auto as_batch = protocol_encode_update_batch(state_delta_coalesce(std::vector<StateDelta>{one}).value());
  // The two extra bytes are the one-byte key of field 6 and a value that fits in one varint byte.
  EXPECT_EQ(as_batch.size(), as_delta.size() + 2);
  EXPECT_EQ(protocol_encoded_update_batch_size(batch), protocol_encode_update_batch(batch).size());
  EXPECT_EQ(protocol_encoded_state_delta_size(one), as_delta.size());
}

TEST(StateSyncError, DebugFormNamesTheFields) {
  const auto error = state_snapshot_new({1, 5}, kSession, 8, {entry(1, 9, 9)}).error();
  EXPECT_EQ(error.debug_text(), "ParameterStateAheadOfSnapshot { address: " + address(1).text() +
                                    ", parameter_state_revision: 9, snapshot_revision: 8 }");
}

// A state.snapshot payload with raw entries, so that each case can break one field.
struct RawEntry {
  // Plain bytes instead of an Identity, so a row can hold 15 bytes or a nil id.
  std::vector<std::uint8_t> instance;
  std::vector<std::uint8_t> parameter;
  double value;
  std::uint64_t parameter_revision;
  std::uint64_t state_revision;
};

// Version parts are 32 bits wide so that a row can overflow u16, and an empty optional leaves
// field 1 out. Entries are written in the given order, unchecked.
std::vector<std::uint8_t> snapshot_payload(std::optional<std::pair<std::uint32_t, std::uint32_t>> version,
                                           std::vector<std::uint8_t> session, std::uint64_t revision,
                                           const std::vector<RawEntry>& entries) {
  return proto3::encode([&](auto& sink) {
    if (version) {
      sink.message(1, [&](auto& inner) {
        inner.uint32(1, version->first);
        inner.uint32(2, version->second);
      });
    }
    sink.bytes(2, session);
    sink.uint64(3, revision);
    for (const auto& e : entries) {
      sink.message(4, [&](auto& inner) {
        inner.bytes(1, e.instance);
        inner.bytes(2, e.parameter);
        inner.float64(3, e.value);
        inner.uint64(4, e.parameter_revision);
        inner.uint64(5, e.state_revision);
      });
    }
  });
}

TEST(StateSnapshotPayload, DecodesInOrder) {
  const std::vector<std::uint8_t> session(kSession.bytes().begin(), kSession.bytes().end());
  const std::vector<std::uint8_t> instance(kInstance.bytes().begin(), kInstance.bytes().end());
  const auto id = [](std::uint8_t n) {
    const auto p = parameter(n);
    return std::vector<std::uint8_t>(p.bytes().begin(), p.bytes().end());
  };
  const auto v15 = std::pair{1U, 5U};
  const std::vector<std::uint8_t> fifteen(15, 1);
  const std::vector<std::uint8_t> zeros(16, 0);
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::string error;
  };
  // The lone byte 0x18 is the key of field 3 with no value after it. Entries often carry later
  // faults too: the short instance comes with NaN and with revisions 0 and 5, yet its length is
  // what gets reported.
  const std::vector<Case> cases = {
      {"4194305 bytes", std::vector<std::uint8_t>(4194305, 0), "structured payload is 4194305 bytes; maximum is 4194304"},
      {"malformed", testing::bytes_of({0x18}), "malformed protobuf payload: truncated varint"},
      {"no version", snapshot_payload(std::nullopt, session, 1, {}), "negotiated version is required"},
      {"major", snapshot_payload(std::pair{70000U, 0U}, session, 1, {}), "protocol major version exceeds u16"},
      {"minor", snapshot_payload(std::pair{1U, 70000U}, session, 1, {}), "protocol minor version exceeds u16"},
      {"short session", snapshot_payload(v15, fifteen, 1, {}), "session_id has 15 bytes; expected 16"},
      {"nil session", snapshot_payload(v15, zeros, 1, {}), "invalid session_id: nil UUID is not a valid identity"},
      {"instance", snapshot_payload(v15, session, 9, {{fifteen, id(1), nan, 0, 5}}), "instance_id has 15 bytes; expected 16"},
      {"parameter", snapshot_payload(v15, session, 9, {{instance, zeros, nan, 0, 5}}),
       "invalid parameter_id: nil UUID is not a valid identity"},
      {"NaN value", snapshot_payload(v15, session, 9, {{instance, id(1), nan, 0, 5}}),
       "payload contains an invalid normalized value"},
      {"one revision zero", snapshot_payload(v15, session, 9, {{instance, id(1), 0.5, 0, 5}}),
       "parameter " + address(1).text() + " must have both revisions zero or both non-zero"},
      {"parameter ahead of state", snapshot_payload(v15, session, 9, {{instance, id(1), 0.5, 7, 5}}),
       "parameter revision is ahead of store revision at " + address(1).text()},
      {"per entry before order", snapshot_payload(v15, session, 9, {{instance, id(2), 0.5, 1, 1}, {instance, id(1), 0.5, 0, 3}}),
       "parameter " + address(1).text() + " must have both revisions zero or both non-zero"},
      {"version 1.1 after decoding", snapshot_payload(std::pair{1U, 1U}, session, 9, {{instance, id(1), 0.5, 1, 1}}),
       "state sync requires supported protocol 1.2 or newer, not 1.1"},
      {"order", snapshot_payload(v15, session, 9, {{instance, id(2), 0.5, 1, 1}, {instance, id(1), 0.5, 1, 1}}),
       "state sync address " + address(1).text() + " is duplicated or out of canonical order"},
  };
  // In the row on entries before order, the second entry sorts too low and also pairs revision 0
  // with 3. The pair is reported, so entries are judged singly before their order is.
  for (const auto& c : cases) {
    const auto decoded = protocol_decode_state_snapshot(c.payload);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
  // Two accepted revision pairs: 0 with 0, and 3 with 9, where 9 equals the snapshot revision and
  // so is not ahead of it.
  const auto snapshot = state_snapshot_new({1, 5}, kSession, 9, {entry(1, 0, 0), entry(2, 3, 9)}).value();
  EXPECT_EQ(protocol_decode_state_snapshot(protocol_encode_state_snapshot(snapshot)).value(), snapshot);
}

}  // namespace
}  // namespace brindlex::protocol
