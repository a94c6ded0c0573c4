#include "brindlex/protocol/parameter_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "brindlex/proto3/writer.hpp"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using testing::numbered;

const Identity kInstance = numbered(0x20);
const Identity kParameter = numbered(0x40);
const Identity kGesture = numbered(0x50);

std::vector<std::uint8_t> bytes(const Identity& id) { return {id.bytes().begin(), id.bytes().end()}; }

struct CommandFields {
  std::vector<std::uint8_t> instance = bytes(kInstance);
  std::vector<std::uint8_t> parameter = bytes(kParameter);
  std::vector<std::uint8_t> gesture = bytes(kGesture);
  std::uint64_t phase = 2;
  std::optional<double> value = 0.5;
  std::uint64_t expected = 0;
};

std::vector<std::uint8_t> command(const CommandFields& f) {
  return proto3::encode([&](auto& sink) {
    sink.bytes(1, f.instance);
    sink.bytes(2, f.parameter);
    sink.bytes(3, f.gesture);
    sink.uint64(4, f.phase);
    sink.optional_float64(5, f.value);
    sink.uint64(6, f.expected);
  });
}

template <class Change>
CommandFields with(Change change) {
  CommandFields f;
  change(f);
  return f;
}

TEST(ParameterCommand, DecodesInOrder) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"4097 bytes", std::vector<std::uint8_t>(4097, 0), "structured payload is 4097 bytes; maximum is 4096"},
      {"4096 bytes reach the decoder", testing::largest_control_payload(), "instance_id has 0 bytes; expected 16"},
      {"empty", {}, "instance_id has 0 bytes; expected 16"},
      {"malformed", testing::bytes_of({0x29, 0x00}), "malformed protobuf payload: field 5 runs past the end of the input"},
      {"nil parameter", command(with([](auto& f) { f.parameter.assign(16, 0); })),
       "invalid parameter_id: nil UUID is not a valid identity"},
      {"gesture before phase", command(with([](auto& f) {
         f.gesture.resize(15);
         f.phase = 9;
       })), "gesture_id has 15 bytes; expected 16"},
      {"phase 0", command(with([](auto& f) { f.phase = 0; })), "unknown gesture phase tag 0"},
      {"phase 5", command(with([](auto& f) { f.phase = 5; })), "unknown gesture phase tag 5"},
      {"negative phase", command(with([](auto& f) { f.phase = ~std::uint64_t{0}; })),
       "unknown gesture phase tag 4294967295"},
      {"update without value", command(with([](auto& f) { f.value.reset(); })),
       "gesture phase update requires a normalized value"},
      {"end without value", command(with([](auto& f) {
         f.phase = 3;
         f.value.reset();
       })), "gesture phase end requires a normalized value"},
      {"cancel with zero", command(with([](auto& f) {
         f.phase = 4;
         f.value = 0.0;
       })), "cancel gesture must not carry a normalized value"},
      {"cancel with NaN", command(with([&](auto& f) {
         f.phase = 4;
         f.value = nan;
       })), "payload contains an invalid normalized value"},
      {"above 1", command(with([](auto& f) { f.value = std::nextafter(1.0, 2.0); })),
       "payload contains an invalid normalized value"},
      {"tiny negative", command(with([](auto& f) { f.value = -1e-300; })), "payload contains an invalid normalized value"},
  };
  for (const auto& c : cases) {
    const auto decoded = protocol_decode_parameter_command(c.payload);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
  for (const double value : {-0.0, 1.0}) {
    EXPECT_TRUE(protocol_decode_parameter_command(command(with([&](auto& f) {
                  f.phase = 1;
                  f.value = value;
                }))).has_value());
  }
}

TEST(ParameterCommand, RoundTripsWithPresence) {
  const auto cancel = protocol_decode_parameter_command(command(with([](auto& f) {
                        f.phase = 4;
                        f.value.reset();
                      }))).value();
  EXPECT_EQ(cancel.expected_revision, 0U);
  const auto cancel_bytes = protocol_encode_parameter_command(cancel);
  EXPECT_EQ(cancel_bytes.size(), 3U * 18 + 2);  // no value, no expected revision
  const auto begin = protocol_decode_parameter_command(command(with([](auto& f) {
                       f.phase = 1;
                       f.value = 0.0;
                       f.expected = 7;
                     }))).value();
  const auto begin_bytes = protocol_encode_parameter_command(begin);
  EXPECT_EQ(begin_bytes.size(), 3U * 18 + 2 + 9 + 2);  // the 0.0 value is written
  EXPECT_EQ(protocol_decode_parameter_command(begin_bytes).value(), begin);
  // Unknown fields are skipped.
  auto extended = begin_bytes;
  extended.insert(extended.end(), {0xf8, 0x01, 0x05});
  EXPECT_EQ(protocol_decode_parameter_command(extended).value(), begin);
}

TEST(ParameterObservation, DecodesInOrder) {
  const auto observation = [](std::vector<std::uint8_t> instance, std::vector<std::uint8_t> parameter, double value,
                              std::uint64_t cause) {
    return proto3::encode([&](auto& sink) {
      sink.bytes(1, instance);
      sink.bytes(2, parameter);
      sink.float64(3, value);
      sink.uint64(4, cause);
      sink.uint64(9, 1);  // unknown
    });
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"4097 bytes", std::vector<std::uint8_t>(4097, 0), "structured payload is 4097 bytes; maximum is 4096"},
      {"malformed", testing::bytes_of({0x1a, 0x00}), "malformed protobuf payload: field 3 has wire type 2; expected 1"},
      {"instance", observation({}, bytes(kParameter), 0.5, 1), "instance_id has 0 bytes; expected 16"},
      {"parameter", observation(bytes(kInstance), std::vector<std::uint8_t>(16, 0), 0.5, 1),
       "invalid parameter_id: nil UUID is not a valid identity"},
      {"value before cause", observation(bytes(kInstance), bytes(kParameter), 2.0, 0),
       "payload contains an invalid normalized value"},
      {"cause 0", observation(bytes(kInstance), bytes(kParameter), 0.5, 0), "unknown observation cause tag 0"},
      {"cause 5", observation(bytes(kInstance), bytes(kParameter), 0.5, 5), "unknown observation cause tag 5"},
  };
  for (const auto& c : cases) {
    const auto decoded = protocol_decode_parameter_observation(c.payload);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
  const auto zero = protocol_decode_parameter_observation(observation(bytes(kInstance), bytes(kParameter), 0.0, 3)).value();
  EXPECT_EQ(zero.normalized_value, 0.0);
  EXPECT_EQ(zero.cause, ObservationCause::host_automation);
  const auto encoded = protocol_encode_parameter_observation(zero);
  EXPECT_EQ(encoded.size(), 2U * 18 + 2);
  EXPECT_EQ(protocol_decode_parameter_observation(encoded).value(), zero);
  EXPECT_EQ(observation_cause_text(ObservationCause::command_echo), "command_echo");
}

TEST(ParameterObservation, EncodesExactBytes) {
  const auto identifiers = [] {
    std::vector<std::uint8_t> expected{0x0a, 0x10};
    expected.insert(expected.end(), kInstance.bytes().begin(), kInstance.bytes().end());
    expected.insert(expected.end(), {0x12, 0x10});
    expected.insert(expected.end(), kParameter.bytes().begin(), kParameter.bytes().end());
    return expected;
  }();
  // The record's cause is a wire byte: 0 is left out like the value 0.0 (negative zero too).
  const auto no_cause = static_cast<ObservationCause>(0);
  EXPECT_EQ(protocol_encode_parameter_observation({kInstance, kParameter, 0.0, no_cause}), identifiers);
  EXPECT_EQ(protocol_encode_parameter_observation({kInstance, kParameter, -0.0, no_cause}), identifiers);

  auto full = identifiers;
  full.insert(full.end(), {0x19, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0x20, 0x01});
  const auto encoded = protocol_encode_parameter_observation({kInstance, kParameter, 1.0, ObservationCause::command_echo});
  EXPECT_EQ(encoded, full);
  EXPECT_EQ(encoded.size(), 47U);
  EXPECT_EQ(encoded.capacity(), 47U);

  auto editor = identifiers;
  editor.insert(editor.end(), {0x20, 0x02});
  EXPECT_EQ(protocol_encode_parameter_observation({kInstance, kParameter, 0.0, ObservationCause::plugin_editor}), editor);
}

TEST(ParameterAcknowledgement, ChecksInOrder) {
  using S = AcknowledgementStatus;
  using P = GesturePhase;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    P phase;
    S status;
    std::optional<double> requested;
    std::uint64_t expected;
    std::uint64_t parameter;
    std::uint64_t state;
    const char* error;  // nullptr: built
  };
  const std::vector<Case> cases = {
      {"cancel with value before revisions", P::cancel, S::forwarded, 0.5, 1, 11, 10,
       "cancel acknowledgement cannot carry requested_value"},
      {"update without value", P::update, S::forwarded, std::nullopt, 1, 1, 1,
       "acknowledgement phase update requires requested_value"},
      {"ahead of state", P::begin, S::rejected_busy, 0.5, 1, 11, 10,
       "acknowledgement parameter revision exceeds state revision"},
      {"equal revisions", P::begin, S::rejected_busy, 0.5, 1, 10, 10, nullptr},
      {"forwarded moved", P::begin, S::forwarded, 0.5, 4, 5, 10,
       "forwarded acknowledgement must retain the expected parameter revision"},
      {"applied same", P::end, S::applied, 0.5, 7, 7, 10, nullptr},
      {"applied next", P::end, S::applied, 0.5, 7, 8, 10, nullptr},
      {"applied behind", P::end, S::applied, 0.5, 7, 6, 10,
       "applied acknowledgement revision must equal or immediately follow expected revision"},
      {"applied two ahead", P::end, S::applied, 0.5, 7, 9, 10,
       "applied acknowledgement revision must equal or immediately follow expected revision"},
      {"applied at the largest", P::end, S::applied, 0.5, kMax, kMax, kMax, nullptr},
      {"applied does not wrap", P::end, S::applied, 0.5, kMax, 0, kMax,
       "applied acknowledgement revision must equal or immediately follow expected revision"},
      {"revision rejection matching", P::update, S::rejected_revision, 0.5, 3, 3, 10,
       "revision rejection requires a different authoritative parameter revision"},
      {"revision rejection differing", P::update, S::rejected_revision, 0.5, 3, 4, 10, nullptr},
      {"invalid value any revisions", P::cancel, S::rejected_invalid_value, std::nullopt, 3, 9, 10, nullptr},
      {"superseded any revisions", P::update, S::superseded_by_host, 0.5, 9, 3, 10, nullptr},
      {"unavailable any revisions", P::update, S::rejected_unavailable, 0.5, 9, 3, 10, nullptr},
  };
  for (const auto& c : cases) {
    const auto built = parameter_acknowledgement_new(kInstance, kParameter, kGesture, c.phase, c.status, c.requested,
                                                     0.25, c.expected, c.parameter, c.state);
    if (c.error == nullptr) {
      EXPECT_TRUE(built.has_value()) << c.name << ": " << built.error().text();
    } else {
      ASSERT_FALSE(built.has_value()) << c.name;
      EXPECT_EQ(built.error().text(), c.error) << c.name;
    }
  }
  EXPECT_EQ(acknowledgement_status_text(S::rejected_invalid_value), "rejected_invalid_value");
}

TEST(ParameterAcknowledgement, EncodesDefaultsAsTheRulesSay) {
  const auto ack = parameter_acknowledgement_new(kInstance, kParameter, kGesture, GesturePhase::begin,
                                                 AcknowledgementStatus::applied, 0.0, 0.0, 0, 0, 0)
                       .value();
  auto expected = testing::bytes_of({});
  for (const auto& [key, id] : {std::pair{0x0a, kInstance}, std::pair{0x12, kParameter}, std::pair{0x1a, kGesture}}) {
    expected.insert(expected.end(), {static_cast<std::uint8_t>(key), 0x10});
    expected.insert(expected.end(), id.bytes().begin(), id.bytes().end());
  }
  expected.insert(expected.end(), {0x20, 0x01, 0x28, 0x02, 0x31, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(protocol_encode_parameter_acknowledgement(ack), expected);
}

TEST(DisplayText, DecodesRequestsAndEncodesResponses) {
  const auto request = [](std::vector<std::uint8_t> instance, std::vector<std::uint8_t> parameter, double value) {
    return proto3::encode([&](auto& sink) {
      sink.bytes(1, instance);
      sink.bytes(2, parameter);
      sink.float64_present(3, value);
    });
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"4097 bytes", std::vector<std::uint8_t>(4097, 0), "structured payload is 4097 bytes; maximum is 4096"},
      {"malformed", testing::bytes_of({0x0a}), "malformed protobuf payload: truncated varint"},
      {"instance", request(std::vector<std::uint8_t>(17, 1), bytes(kParameter), 0.5), "instance_id has 17 bytes; expected 16"},
      {"parameter before value", request(bytes(kInstance), std::vector<std::uint8_t>(16, 0), std::nan("")),
       "invalid parameter_id: nil UUID is not a valid identity"},
      {"1.5", request(bytes(kInstance), bytes(kParameter), 1.5), "payload contains an invalid normalized value"},
      {"-0.5", request(bytes(kInstance), bytes(kParameter), -0.5), "payload contains an invalid normalized value"},
      {"infinity", request(bytes(kInstance), bytes(kParameter), INFINITY), "payload contains an invalid normalized value"},
  };
  for (const auto& c : cases) {
    const auto decoded = protocol_decode_display_text_request(c.payload);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
  for (const double value : {0.0, -0.0, 1.0}) {
    EXPECT_TRUE(protocol_decode_display_text_request(request(bytes(kInstance), bytes(kParameter), value)).has_value());
  }
  const auto without_value = proto3::encode([&](auto& sink) {
    sink.bytes(1, bytes(kInstance));
    sink.bytes(2, bytes(kParameter));
  });
  EXPECT_EQ(protocol_decode_display_text_request(without_value)->normalized_value, 0.0);

  const auto response = protocol_encode_display_text_response({kInstance, kParameter, 0.0, "-12 dB"});
  auto expected = without_value;
  expected.insert(expected.end(), {0x22, 0x06, '-', '1', '2', ' ', 'd', 'B'});
  EXPECT_EQ(response, expected);
}

// The daemon passes a request on to the plugin that registered the parameter, and reads its answer
// with the same rules: what one side writes the other reads back, and a text the display rules
// refuse never reaches a page.
TEST(DisplayText, ForwardedRequestsAndTheirAnswersRoundTrip) {
  const DisplayTextRequest request{kInstance, kParameter, 0.25};
  EXPECT_EQ(protocol_decode_display_text_request(protocol_encode_display_text_request(request)), request);

  const auto read = protocol_decode_display_text_response(
      protocol_encode_display_text_response({kInstance, kParameter, 0.25, "11595.44 Hz"}));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->display_text, "11595.44 Hz");
  EXPECT_EQ(read->normalized_value, 0.25);

  struct Case {
    const char* name;
    DisplayTextResponse response;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no text", {kInstance, kParameter, 0.25, ""}, "parameter display text cannot be empty"},
      {"padded", {kInstance, kParameter, 0.25, " 3 dB"}, "parameter display text cannot have surrounding whitespace"},
      {"tab", {kInstance, kParameter, 0.25, "3\tdB"}, "parameter display text cannot contain control characters"},
      {"257 bytes", {kInstance, kParameter, 0.25, std::string(257, 'x')},
       "parameter display text is 257 UTF-8 bytes; maximum is 256"},
      {"value", {kInstance, kParameter, 1.5, "x"}, "payload contains an invalid normalized value"},
  };
  for (const auto& c : cases) {
    const auto decoded = protocol_decode_display_text_response(protocol_encode_display_text_response(c.response));
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
  EXPECT_TRUE(protocol_decode_display_text_response(
                  protocol_encode_display_text_response({kInstance, kParameter, 0.0, std::string(256, 'x')}))
                  .has_value());
}

}  // namespace
}  // namespace brindlex::protocol
