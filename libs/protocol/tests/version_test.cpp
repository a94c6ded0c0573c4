/*
 * Pins the protocol's message type table and version rules to literal values, so a changed code,
 * name, minimum version or error text fails here. Table rows drive the checks: codes become types,
 * types are turned back into codes and names, and versions are read from number pairs or text. The
 * last test joins the two by asking whether a type may travel at a given version. The tests share
 * no state and can run in any order.
 */
#include "brindlex/protocol/version.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::protocol {
namespace {

TEST(MessageType, ConvertsEveryCodeAndRefusesTheRest) {
  struct Known {
    std::uint32_t code;
    const char* name;
    ProtocolVersion minimum;
  };
  // Codes must stay distinct, because the sweep below compares its count with the number of rows.
  // A new message type needs a row here, or that count no longer matches.
  const std::vector<Known> known = {
      {1, "transport.offer", {1, 0}},      {2, "transport.accept", {1, 0}},
      {3, "protocol.error", {1, 0}},       {4, "session.setup", {1, 2}},
      {100, "parameter.manifest", {1, 0}}, {101, "parameter.command", {1, 0}},
      {102, "parameter.update", {1, 0}},   {103, "parameter.acknowledgement", {1, 1}},
      {104, "parameter.observation", {1, 1}}, {105, "parameter.display_text.request", {1, 5}},
      {106, "parameter.display_text.response", {1, 5}}, {110, "state.snapshot", {1, 2}},
      {111, "state.delta", {1, 2}},        {112, "state.resume", {1, 4}},
      {113, "state.resume.plan", {1, 4}},  {120, "capabilities", {1, 3}},
      {200, "telemetry", {1, 0}},          {300, "document.update", {1, 0}},
  };
  // Counting proves the negative: all 18 rows are accepted further down, so a total of exactly 18
  // over 0 to 400 leaves no room for an unlisted code in that range.
  std::size_t accepted = 0;
  for (std::uint32_t code = 0; code <= 400; ++code) {
    if (message_type_from_code(code)) ++accepted;
  }
  EXPECT_EQ(accepted, known.size());
  for (const auto& entry : known) {
    const auto type = message_type_from_code(entry.code);
    // Stops the test here, since the next lines dereference the type.
    ASSERT_TRUE(type.has_value()) << entry.code;
    EXPECT_EQ(message_type_code(*type), entry.code);
    EXPECT_EQ(message_type_name(*type), entry.name);
    EXPECT_EQ(message_type_minimum_version(*type), entry.minimum) << entry.name;
    EXPECT_EQ(message_type_from_name(entry.name), type);
  }
  // Mostly the neighbours of accepted codes, such as 119 and 121 around 120, plus the largest
  // 32-bit value, which the sweep does not reach.
  for (const std::uint32_t code : {0U, 5U, 107U, 119U, 121U, 301U, 4294967295U}) {
    EXPECT_EQ(message_type_from_code(code).error().text(), "unknown message type tag " + std::to_string(code));
  }
  // Name lookup is case-sensitive: the capital S alone makes this name unknown.
  EXPECT_EQ(message_type_from_name("state.Snapshot").error().text(), "unknown message type 'state.Snapshot'");
}

TEST(ProtocolVersion, ConvertsFromTheWireAndFromText) {
  // Both halves are out of range here, and the major one is reported.
  EXPECT_EQ(protocol_version_from_wire(65536, 70000).error().text(), "protocol major version exceeds u16");
  EXPECT_EQ(protocol_version_from_wire(1, 70000).error().text(), "protocol minor version exceeds u16");
  EXPECT_EQ(protocol_version_from_wire(65535, 65535), (ProtocolVersion{65535, 65535}));
  EXPECT_EQ((ProtocolVersion{1, 5}).text(), "1.5");
  EXPECT_EQ((ProtocolVersion{0, 0}).text(), "0.0");
  // The major number decides first; comparing minors first would put 9 above 0 and reverse the
  // order.
  EXPECT_LT((ProtocolVersion{1, 9}), (ProtocolVersion{2, 0}));

  struct TextCase {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // Malformed numbers and oversized ones get different errors: a twenty-digit minor, too large
  // even for 64 bits, still counts as exceeding u16. "01.5" has valid numbers but is refused, as
  // 1.5 is written without the leading zero.
  const std::vector<TextCase> cases = {
      {"1.5", nullptr},
      {"15", "protocol version must have major.minor form"},
      {"1.2.3", "protocol version must have major.minor form"},
      {"x.1", "protocol major version is invalid"},
      {".1", "protocol major version is invalid"},
      {"1.", "protocol minor version is invalid"},
      {"1.-1", "protocol minor version is invalid"},
      {"01.5", "protocol version is not in canonical form"},
      {"70000.1", "protocol major version exceeds u16"},
      {"1.99999999999999999999", "protocol minor version exceeds u16"},
  };
  for (const auto& c : cases) {
    const auto parsed = protocol_version_parse(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << c.text;
    } else {
      // An accepted text has no error to read, so the test ends before the next line asks for one.
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().text(), c.error) << c.text;
    }
  }
}

TEST(VersionGate, AdmitsEachTypeFromItsMinimum) {
  struct GateCase {
    MessageType type;
    ProtocolVersion version;
    const char* error;  // nullptr: admitted
  };
  // Types introduced after 1.0 are tried at their minimum and one minor version below it. The last
  // three rows show that the version itself must be supported: 1.6 is refused for a snapshot
  // although it is above 1.2, and 0.0 is reported as unsupported rather than as older than the
  // offer's minimum.
  const std::vector<GateCase> cases = {
      {MessageType::StateSnapshot, {1, 2}, nullptr},
      {MessageType::StateSnapshot, {1, 1}, "message type state.snapshot requires protocol 1.2 or newer, not 1.1"},
      {MessageType::ParameterDisplayTextRequest, {1, 4},
       "message type parameter.display_text.request requires protocol 1.5 or newer, not 1.4"},
      {MessageType::ParameterDisplayTextRequest, {1, 5}, nullptr},
      {MessageType::Capabilities, {1, 3}, nullptr},
      {MessageType::Capabilities, {1, 2}, "message type capabilities requires protocol 1.3 or newer, not 1.2"},
      {MessageType::StateResume, {1, 4}, nullptr},
      {MessageType::StateResume, {1, 3}, "message type state.resume requires protocol 1.4 or newer, not 1.3"},
      {MessageType::ParameterObservation, {1, 1}, nullptr},
      {MessageType::ParameterObservation, {1, 0},
       "message type parameter.observation requires protocol 1.1 or newer, not 1.0"},
      {MessageType::TransportOffer, {1, 0}, nullptr},
      {MessageType::ProtocolError, {1, 0}, nullptr},
      {MessageType::ParameterCommand, {1, 0}, nullptr},
      {MessageType::Telemetry, {1, 0}, nullptr},
      {MessageType::DocumentUpdate, {1, 0}, nullptr},
      {MessageType::TransportOffer, {0, 0}, "unsupported protocol version 0.0"},
      {MessageType::StateSnapshot, {1, 6}, "unsupported protocol version 1.6"},
      {MessageType::TransportOffer, {2, 0}, "unsupported protocol version 2.0"},
  };
  for (const auto& c : cases) {
    const auto gate = protocol_check_message_version(c.type, c.version);
    if (c.error == nullptr) {
      EXPECT_TRUE(gate.has_value()) << message_type_name(c.type) << " " << c.version.text();
    } else {
      ASSERT_FALSE(gate.has_value()) << c.error;
      EXPECT_EQ(gate.error().text(), c.error);
    }
  }
  // Built by hand, as no gate case above yields this kind. Only the found name is passed in; the
  // expected one comes from the text function.
  const CompatibilityError wrong{CompatibilityError::Kind::wrong_protocol, "other", {}, {}, {}};
  EXPECT_EQ(wrong.text(), "expected protocol 'brindlex', found 'other'");
}

}  // namespace
}  // namespace brindlex::protocol
