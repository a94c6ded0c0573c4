/*
 * Pins down how identities are parsed, read from bytes, named in errors, ordered and derived, and
 * which numbers count as normalized values. Expected ids and error texts are literals, so a change
 * to the hashing input or to the wording fails here. Both ways of building an identity, from text
 * and from bytes, are held to the same rule that a nil UUID is refused.
 */
#include "brindlex/protocol/identity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "brindlex/protocol/payload_error.hpp"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using testing::id;
using testing::kSession;
using testing::kSource;

TEST(Identity, ParsesEveryStandardFormToOneCanonicalText) {
  const std::string canonical = "0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f";
  // Hyphenated, upper-case, plain, braced and URN forms all give the same lower-case hyphenated
  // text.
  for (const char* form : {"0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f", "0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F",
                           "0f1e2d3c4b5a4697a8b9cadbecfd0e1f", "{0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f}",
                           "urn:uuid:0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f"}) {
    const auto parsed = protocol_parse_identity(form);
    ASSERT_TRUE(parsed.has_value()) << form;
    EXPECT_EQ(parsed->text(), canonical) << form;
  }
  // Nothing is trimmed or repaired: a space at either end, a missing last digit, an empty string
  // and a wrong separator all get the same error.
  for (const char* bad : {"0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f ", " 0f1e2d3c4b5a4697a8b9cadbecfd0e1f",
                          "0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1", "", "0f1e2d3c_4b5a-4697-a8b9-cadbecfd0e1f"}) {
    EXPECT_EQ(protocol_parse_identity(bad).error().text(), "identity must be a valid UUID") << bad;
  }
  // These are well-formed UUIDs, so they pass parsing and are refused by a separate rule with its
  // own text, whichever form they are written in.
  for (const char* nil : {"00000000-0000-0000-0000-000000000000", "00000000000000000000000000000000",
                          "{00000000-0000-0000-0000-000000000000}"}) {
    EXPECT_EQ(protocol_parse_identity(nil).error().text(), "nil UUID is not a valid identity") << nil;
  }
}

TEST(Identity, FromBytesNamesTheField) {
  const std::vector<std::uint8_t> zeros(16, 0);
  EXPECT_EQ(PayloadError::identity(Identity::from_bytes(zeros, IdentityField::plugin_id).error()).text(),
            "invalid plugin_id: nil UUID is not a valid identity");
  const std::vector<std::uint8_t> seventeen(17, 1);
  EXPECT_EQ(PayloadError::identity(Identity::from_bytes(seventeen, IdentityField::gesture_id).error()).text(),
            "gesture_id has 17 bytes; expected 16");
  const std::vector<std::string_view> names = {"session_id", "source_id", "message_id", "origin.source_id",
                                               "origin.message_id", "related_message_id", "instance_id",
                                               "plugin_id", "parameter_id", "gesture_id"};
  // The list must stay in the order of the enumerators, because each position is cast to an
  // IdentityField. A new field is covered only once its name is added to the list.
  for (std::size_t code = 0; code < names.size(); ++code) {
    EXPECT_EQ(identity_field_name(static_cast<IdentityField>(code)), names[code]);
  }
  const auto ordered = Identity::from_bytes(std::vector<std::uint8_t>(16, 2), IdentityField::source_id).value();
  // Identities order by their bytes: the first byte here is 0x02, below the 0x11 that begins
  // kSession.
  EXPECT_LT(ordered, kSession);
  EXPECT_EQ((ParameterAddress{kSession, kSource}).text(),
            "11111111-2222-4333-8444-555555555555:66666666-7777-4888-9999-aaaaaaaaaaaa");
}

TEST(NormalizedValue, AcceptsTheClosedUnitRangeOnly) {
  // Negative zero compares equal to zero, so it lies within the range.
  for (const double valid : {0.0, -0.0, 1.0, 0.5}) {
    EXPECT_TRUE(protocol_check_normalized_value(valid).has_value()) << valid;
  }
  struct Bad {
    double value;
    const char* text;
  };
  // The first value is the smallest double above 1.0 and must be printed with enough digits to
  // tell it from 1. Infinities are outside the range as well, but are reported as not finite, so
  // that check comes first.
  const std::vector<Bad> bad = {
      {std::nextafter(1.0, 2.0), "normalized value 1.0000000000000002 is outside [0.0, 1.0]"},
      {2.0, "normalized value 2 is outside [0.0, 1.0]"},
      {-0.25, "normalized value -0.25 is outside [0.0, 1.0]"},
      {std::numeric_limits<double>::quiet_NaN(), "normalized value must be finite"},
      {std::numeric_limits<double>::infinity(), "normalized value must be finite"},
      {-std::numeric_limits<double>::infinity(), "normalized value must be finite"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(protocol_check_normalized_value(c.value).error().text(), c.text);
  }
}

TEST(DerivedIdentity, MatchesIndependentlyComputedVersionFiveIds) {
  // Expected values computed with Python's hashlib and uuid from the two namespaces.
  EXPECT_EQ(protocol_derive_message_id(kSession, kSource, 1).text(), "55c9598d-a47a-599d-92a9-09b45864458e");
  // Eight different bytes in the sequence make the result depend on the byte order in which it is
  // hashed; a sequence of 1 alone would exercise a single non-zero byte.
  EXPECT_EQ(protocol_derive_message_id(kSession, kSource, 0x0102030405060708).text(),
            "99785298-499a-5821-8b1e-eb774a9ebebc");
  // Session and source have separate roles in the hash, so swapping them must give another id.
  EXPECT_NE(protocol_derive_message_id(kSource, kSession, 1), protocol_derive_message_id(kSession, kSource, 1));
  EXPECT_NE(protocol_derive_message_id(kSession, kSource, 2), protocol_derive_message_id(kSession, kSource, 1));

  EXPECT_EQ(plugin_fingerprint_new("clap", "com.example.synth")->text(), "e3261f9e-2dfa-5cd9-8e6b-faa99f713e77");
  // Only an empty namespace is refused. A single space is hashed as it stands, neither trimmed nor
  // treated as blank.
  EXPECT_EQ(plugin_fingerprint_new(" ", "x")->text(), "692fe022-40e8-5014-aa65-63b5e003ef94");
  // Both arguments are empty, and the namespace is the one reported.
  EXPECT_EQ(plugin_fingerprint_new("", "").error().text(), "plugin fingerprint adapter namespace cannot be empty");
  EXPECT_EQ(plugin_fingerprint_new("clap", "").error().text(), "plugin fingerprint native identity cannot be empty");
}

}  // namespace
}  // namespace brindlex::protocol
