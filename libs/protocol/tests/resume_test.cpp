/*
 * Covers the two halves of resuming a session: decoding the request, and checking and encoding the
 * plan that answers it. Request payloads are written with the proto3 writer from loosely typed
 * fields, so a field can be missing or malformed. Plans start from one valid value that a lambda
 * then changes. The tables expect the text of the first broken rule, so the order of the checks is
 * part of what is tested.
 */
#include "brindlex/protocol/resume.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "brindlex/proto3/writer.hpp"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using testing::kSession;
using testing::kSource;
using testing::numbered;

// An unset optional leaves its field out of the payload, which is different from a field that is
// present but empty or zero. By default only version 1.5 is written. The version parts are 32 bits
// wide so that a case can send a minor above the 16-bit range.
struct RequestFields {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> version = std::pair{1U, 5U};
  std::optional<std::vector<std::uint8_t>> previous;
  std::optional<std::vector<std::uint8_t>> source;
  std::optional<std::uint64_t> revision;
};

std::vector<std::uint8_t> request(const RequestFields& f) {
  return proto3::encode([&](auto& sink) {
    if (f.version) {
      sink.message(1, [&](auto& inner) {
        inner.uint32(1, f.version->first);
        inner.uint32(2, f.version->second);
      });
    }
    // Written through bytes_present so that an empty vector still reaches the decoder as a field.
    // The "empty previous session" case relies on this: it expects a length error for 0 bytes, not
    // the error for a partly missing lineage.
    if (f.previous) sink.bytes_present(2, *f.previous);
    if (f.source) sink.bytes_present(3, *f.source);
    sink.optional_uint64(4, f.revision);
  });
}

std::vector<std::uint8_t> bytes(const Identity& id) { return {id.bytes().begin(), id.bytes().end()}; }

// Sets previous session, source and revision together, because the decoder accepts only all three
// or none. Cases then remove or replace one of them. The default revision 0 is still a present
// value.
RequestFields with_lineage(std::uint64_t revision = 0) {
  RequestFields f;
  f.previous = bytes(kSession);
  f.source = bytes(kSource);
  f.revision = revision;
  return f;
}

TEST(StateResumeRequest, DecodesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  RequestFields no_version = with_lineage();
  no_version.version.reset();
  RequestFields no_revision = with_lineage();
  no_revision.revision.reset();
  RequestFields only_source;
  only_source.source = bytes(kSource);
  RequestFields empty_previous = with_lineage();
  empty_previous.previous = std::vector<std::uint8_t>{};
  // Sixteen zero bytes have the right length, so the request gets past the length check and fails
  // on the nil rule.
  RequestFields nil_source = with_lineage();
  nil_source.source = std::vector<std::uint8_t>(16, 0);
  RequestFields old = with_lineage();
  old.version = std::pair{1U, 3U};
  // Breaks two rules, the missing revision and the old version 1.3, and must report the missing
  // revision. The variant above it has a full lineage, which leaves the version as its only fault.
  RequestFields old_partial = no_revision;
  old_partial.version = std::pair{1U, 3U};
  RequestFields huge_minor;
  huge_minor.version = std::pair{1U, 70000U};
  // In the malformed row, 0x12 0x01 announces field 2 with one byte and then the input ends. In
  // the minor 70000 row the value is above 65535, the largest a u16 holds.
  const std::vector<Case> cases = {
      {"4097 bytes", std::vector<std::uint8_t>(4097, 0), "structured payload is 4097 bytes; maximum is 4096"},
      {"malformed", testing::bytes_of({0x12, 0x01}), "malformed protobuf payload: field 2 runs past the end of the input"},
      {"no version", request(no_version), "negotiated version is required"},
      {"minor 70000", request(huge_minor), "protocol minor version exceeds u16"},
      {"no revision", request(no_revision), "previous session, source, and revision must be all present or all absent"},
      {"only source", request(only_source), "previous session, source, and revision must be all present or all absent"},
      {"lineage before version", request(old_partial),
       "previous session, source, and revision must be all present or all absent"},
      {"empty previous session", request(empty_previous), "session_id has 0 bytes; expected 16"},
      {"nil source", request(nil_source), "invalid source_id: nil UUID is not a valid identity"},
      {"version 1.3", request(old), "state resume requires protocol 1.4 or newer, not 1.3"},
  };
  for (const auto& c : cases) {
    const auto decoded = protocol_decode_state_resume(c.payload);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
  // 1.4 is the oldest version accepted, and a request with no lineage fields is valid and decodes
  // to an empty lineage.
  RequestFields bare;
  bare.version = std::pair{1U, 4U};
  EXPECT_EQ(protocol_decode_state_resume(request(bare)).value(), (StateResumeRequest{{1, 4}, std::nullopt}));
  // Presence decides, not the value: revision 0 must survive decoding as part of a full lineage.
  const auto zero_revision = protocol_decode_state_resume(request(with_lineage(0))).value();
  ASSERT_TRUE(zero_revision.lineage.has_value());
  EXPECT_EQ(zero_revision.lineage->state_revision, 0U);
  EXPECT_EQ(zero_revision.lineage->previous_session_id, kSession);
}

// The starting plan is valid: requested and state revision are both 100, so there are 0 deltas to
// deliver and the reason is current. A row receives its own copy, so changes do not leak between
// rows.
StateResumePlan plan_with(const std::function<void(StateResumePlan&)>& change) {
  StateResumePlan plan{{1, 5}, numbered(0x70), kSource, kSession, 100, 100, StateResumeMode::deltas,
                       StateResumeReason::current, 0};
  change(plan);
  return plan;
}

TEST(StateResumePlan, ChecksInOrder) {
  using M = StateResumeMode;
  using R = StateResumeReason;
  struct Case {
    const char* name;
    StateResumePlan plan;
    const char* error;  // nullptr: valid
  };
  // Turns the starting plan into a valid one without a previous session. The five fields have to
  // change together: the two previous values go, and a snapshot counts as one delivery.
  const auto fresh = [](StateResumePlan& p) {
    p.previous_session_id.reset();
    p.requested_revision.reset();
    p.mode = M::snapshot;
    p.reason = R::fresh;
    p.delivery_count = 1;
  };
  const std::vector<Case> cases = {
      {"current", plan_with([](auto&) {}), nullptr},
      {"version 1.3", plan_with([](auto& p) { p.protocol_version = {1, 3}; }),
       "state resume requires protocol 1.4 or newer, not 1.3"},
      {"partial previous", plan_with([](auto& p) { p.requested_revision.reset(); }),
       "previous session and requested revision must be both present or both absent"},
      {"not fresh", plan_with([](auto& p) {
         // The mode change leaves count 0 and reason current, which do not suit a snapshot either,
         // so the row also shows that the session check comes before those.
         p.previous_session_id = p.session_id;
         p.mode = M::snapshot;
       }), "resume plan must bind a fresh runtime session"},
      {"snapshot count", plan_with([](auto& p) {
         p.mode = M::snapshot;
         p.reason = R::fresh;
         p.delivery_count = 2;
       }), "resume delivery count does not match the selected range"},
      {"snapshot reason", plan_with([](auto& p) {
         // The count is now right, which leaves the reason as the only fault: fresh contradicts
         // the previous session that the plan still names. The next row keeps that session and
         // passes with lineage_mismatch.
         p.mode = M::snapshot;
         p.reason = R::fresh;
         p.delivery_count = 1;
       }), "resume mode and reason are contradictory"},
      {"snapshot lineage mismatch", plan_with([](auto& p) {
         p.mode = M::snapshot;
         p.reason = R::lineage_mismatch;
         p.delivery_count = 1;
       }), nullptr},
      {"fresh", plan_with(fresh), nullptr},
      {"fresh count before reason", plan_with([&](auto& p) {
         // The helper has to run first, because it would overwrite the count and reason set below.
         fresh(p);
         p.delivery_count = 2;
         p.reason = R::retained;
       }), "resume delivery count does not match the selected range"},
      {"fresh with retained", plan_with([&](auto& p) {
         fresh(p);
         p.reason = R::retained;
       }), "resume mode and reason are contradictory"},
      {"deltas without previous", plan_with([&](auto& p) {
         // Count 1 and reason fresh stay behind from the helper, yet the missing previous session
         // is what must be reported.
         fresh(p);
         p.mode = M::deltas;
       }), "delta resume requires a previous session and revision"},
      {"ahead of authority", plan_with([](auto& p) { p.requested_revision = 101; }),
       "requested resume revision is ahead of authority"},
      {"65536 deltas", plan_with([](auto& p) {
         // The range is state minus requested revision: 65636 - 100 = 65536, the largest accepted.
         // The next row is one more, with a matching count, so only the limit is broken.
         p.state_revision = 65636;
         p.delivery_count = 65536;
         p.reason = R::retained;
       }), nullptr},
      {"65537 deltas", plan_with([](auto& p) {
         p.state_revision = 65637;
         p.delivery_count = 65537;
         p.reason = R::retained;
       }), "resume delta range exceeds the bounded delivery count"},
      {"wrong count", plan_with([](auto& p) {
         // The range is 110 - 100 = 10, so a count of 9 is one short.
         p.state_revision = 110;
         p.delivery_count = 9;
         p.reason = R::retained;
       }), "resume delivery count does not match the selected range"},
      {"current with retained", plan_with([](auto& p) { p.reason = R::retained; }),
       "resume mode and reason are contradictory"},
      {"retained with current", plan_with([](auto& p) {
         // The count of 10 matches the range, but the reason is still current from the starting
         // plan, which fits only an empty range.
         p.state_revision = 110;
         p.delivery_count = 10;
       }), "resume mode and reason are contradictory"},
  };
  for (const auto& c : cases) {
    const auto built = state_resume_plan_new(c.plan);
    if (c.error == nullptr) {
      // The error is read only if the assertion fails, since gtest evaluates the streamed message
      // only then.
      ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().text();
      EXPECT_EQ(*built, c.plan);
    } else {
      ASSERT_FALSE(built.has_value()) << c.name;
      EXPECT_EQ(built.error().text(), c.error) << c.name;
    }
  }
}

TEST(StateResumePlan, EncodesPresenceExactly) {
  // Setting both revisions to 0 keeps the plan valid, with an empty range and count 0, and brings
  // out the difference between a present zero and a value left out.
  const auto plan = state_resume_plan_new(plan_with([](auto& p) {
                      p.requested_revision = 0;
                      p.state_revision = 0;
                    })).value();
  const auto encoded = protocol_encode_state_resume_plan(plan);
  // 0x0a 0x04 opens field 1, the version message for 1.5, and 0x12 0x10 opens field 2 with 16
  // identity bytes. Further down, 0x28 0x00 is field 5 holding the requested revision 0; the
  // output then goes on with field 7.
  auto expected = testing::bytes_of({0x0a, 0x04, 0x08, 0x01, 0x10, 0x05, 0x12, 0x10});
  const auto append = [&](const Identity& id) { expected.insert(expected.end(), id.bytes().begin(), id.bytes().end()); };
  append(numbered(0x70));
  expected.insert(expected.end(), {0x1a, 0x10});
  append(kSource);
  expected.insert(expected.end(), {0x22, 0x10});
  append(kSession);
  // requested revision 0 is present; state revision 0 and delivery count 0 are not written.
  expected.insert(expected.end(), {0x28, 0x00, 0x38, 0x02, 0x40, 0x03});
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(state_resume_reason_text(StateResumeReason::revision_unavailable), "revision_unavailable");
  EXPECT_EQ(state_resume_mode_text(StateResumeMode::deltas), "deltas");
}

}  // namespace
}  // namespace brindlex::protocol
