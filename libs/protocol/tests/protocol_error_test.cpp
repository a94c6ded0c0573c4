/*
 * Checks how protocol errors are built and how they are written to the wire. The first test sends
 * a table of inputs through protocol_error_new and expects either a value or the text of the first
 * broken rule; the second encodes two built errors and compares the bytes.
 */
#include "brindlex/protocol/protocol_error.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using testing::bytes_of;
using testing::kSource;

// Some rows break two rules at once to fix which one is reported. 600 spaces are both blank and
// over 512 bytes and must give the blank text; {1,5},{0,0} is out of order and contains 0.0 and
// must give the ordering text.
TEST(ProtocolError, RefusesEachRuleInOrder) {
  struct Case {
    const char* name;
    ProtocolErrorCode code;
    std::string message;
    std::vector<ProtocolVersion> versions;
    const char* error;  // nullptr: built
  };
  // Seventeen copies of 1.0 also break the uniqueness rule, so the row that uses them shows that
  // the count is checked first.
  const std::vector<ProtocolVersion> seventeen(17, ProtocolVersion{1, 0});
  // The NUL row passes the length 3, because a plain literal would stop at the NUL and leave the
  // valid message "a".
  const std::vector<Case> cases = {
      {"blank", ProtocolErrorCode::message_refused, "   ", {}, "protocol error message cannot be blank"},
      {"empty", ProtocolErrorCode::message_refused, "", {}, "protocol error message cannot be blank"},
      {"blank before too long", ProtocolErrorCode::message_refused, std::string(600, ' '), {},
       "protocol error message cannot be blank"},
      {"NUL", ProtocolErrorCode::message_refused, std::string("a\0b", 3), {},
       "protocol error message cannot contain NUL"},
      {"512 bytes", ProtocolErrorCode::message_refused, std::string(512, 'x'), {}, nullptr},
      {"513 bytes", ProtocolErrorCode::message_refused, std::string(513, 'x'), {},
       "protocol error message is 513 bytes; maximum is 512"},
      {"17 versions", ProtocolErrorCode::message_refused, "x", seventeen,
       "protocol error advertises 17 versions; maximum is 16"},
      {"repeated version", ProtocolErrorCode::message_refused, "x", {{1, 0}, {1, 0}},
       "supported protocol versions must be unique and strictly increasing"},
      {"ordering before foundation", ProtocolErrorCode::message_refused, "x", {{1, 5}, {0, 0}},
       "supported protocol versions must be unique and strictly increasing"},
      {"foundation", ProtocolErrorCode::message_refused, "x", {{0, 0}, {1, 0}},
       "foundation protocol version 0.0 cannot be advertised"},
      {"code 2 without versions", ProtocolErrorCode::version_unsupported, "x", {},
       "version compatibility errors must advertise supported versions"},
      {"code 7 without versions", ProtocolErrorCode::version_incompatible, "x", {},
       "version compatibility errors must advertise supported versions"},
      {"code 7 with versions", ProtocolErrorCode::version_incompatible, "x", {{1, 5}}, nullptr},
      {"code 10 without versions", ProtocolErrorCode::message_refused, "x", {}, nullptr},
  };
  for (const auto& c : cases) {
    const auto built = protocol_error_new(c.code, c.message, std::nullopt, false, c.versions);
    if (c.error == nullptr) {
      EXPECT_TRUE(built.has_value()) << c.name;
    } else {
      ASSERT_FALSE(built.has_value()) << c.name;
      EXPECT_EQ(built.error().text(), c.error) << c.name;
    }
  }
}

TEST(ProtocolError, EncodesOnlyWhatIsSet) {
  const auto refused = protocol_error_new(ProtocolErrorCode::message_refused, "x", kSource, false, {}).value();
  // 0x08 0x0a is field 1 with code 10, 0x12 0x01 is field 2 with one byte of text, and 0x1a 0x10
  // opens field 3 with the 16 source bytes. The false flag and the empty version list add nothing.
  auto expected = bytes_of({0x08, 0x0a, 0x12, 0x01, 'x', 0x1a, 0x10});
  expected.insert(expected.end(), kSource.bytes().begin(), kSource.bytes().end());
  EXPECT_EQ(protocol_encode_protocol_error(refused), expected);

  const auto versions =
      protocol_error_new(ProtocolErrorCode::version_unsupported, "v", std::nullopt, true, {{1, 0}, {1, 5}}).value();
  // Without a source, field 3 is missing. The true flag is 0x20 0x01, and each version is its own
  // field 5 message: 1.0 takes two bytes because the zero minor is left out, 1.5 takes four.
  EXPECT_EQ(protocol_encode_protocol_error(versions),
            bytes_of({0x08, 0x02, 0x12, 0x01, 'v', 0x20, 0x01, 0x2a, 0x02, 0x08, 0x01, 0x2a, 0x04, 0x08, 0x01, 0x10,
                      0x05}));
}

}  // namespace
}  // namespace brindlex::protocol
