// Feeds arbitrary bytes to the frame decoder and to every payload decoder. Whatever decodes must
// encode again and decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/resume.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/protocol/transport.hpp"

namespace {

using namespace brindlex::protocol;

// Built once on first use. Encoding and decoding share it, so a frame is read back under the same
// version, codec and limits it was written with.
const NegotiatedTransport& fuzz_transport() {
  static const NegotiatedTransport transport =
      negotiated_transport_new({1, 5}, WireCodec::Protobuf, Compression::None, check_transport_limits(65536, 65536).value())
          .value();
  return transport;
}

// Aborts rather than using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Each decoder gets the same whole input, independently of what the others made of it. Rejection
// is a normal outcome; a broken round trip ends in an abort. Where a result is cast to void, the
// decoder merely has to return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  if (auto envelope = protocol_decode_frame(input, fuzz_transport())) {
    const auto frame = protocol_encode_frame(*envelope, fuzz_transport());
    check(frame.has_value());
    // Compares values, not bytes, because protobuf allows several encodings of one value: a varint
    // zero may arrive as 0x00 or as 0x80 0x00.
    check(protocol_decode_frame(*frame, fuzz_transport()) == *envelope);
  } else {
    // A refused frame must come with a message, and asking for it runs the error formatting on
    // arbitrary failures.
    check(!envelope.error().text().empty());
  }
  // Bodies without the header, so the fuzzer reaches the envelope checks quickly.
  if (auto body = protocol_decode_envelope(input)) {
    (void)protocol_check_envelope(*body, ProtocolVersion{1, 5});
  }

  if (auto offer = protocol_decode_transport_offer(input)) {
    check(protocol_decode_transport_offer(protocol_encode_transport_offer(*offer)) == *offer);
  }
  if (auto accept = protocol_decode_transport_accept(input)) {
    check(protocol_decode_transport_accept(protocol_encode_transport_accept(*accept)) == *accept);
  }
  if (auto manifest = protocol_decode_parameter_manifest(input)) {
    const auto bytes = protocol_encode_parameter_manifest(*manifest);
    // The size computed in advance has to agree with the encoder's real output, which the round
    // trip alone would not show.
    check(bytes.size() == protocol_encoded_parameter_manifest_size(*manifest));
    check(protocol_decode_parameter_manifest(bytes) == *manifest);
  }
  if (auto setup = protocol_decode_session_setup(input)) {
    check(protocol_decode_session_setup(protocol_encode_session_setup(*setup)) == *setup);
  }
  if (auto snapshot = protocol_decode_state_snapshot(input)) {
    check(protocol_decode_state_snapshot(protocol_encode_state_snapshot(*snapshot)) == *snapshot);
  }
  if (auto command = protocol_decode_parameter_command(input)) {
    check(protocol_decode_parameter_command(protocol_encode_parameter_command(*command)) == *command);
  }
  if (auto observation = protocol_decode_parameter_observation(input)) {
    check(protocol_decode_parameter_observation(protocol_encode_parameter_observation(*observation)) == *observation);
  }
  (void)protocol_decode_state_resume(input);
  if (auto request = protocol_decode_display_text_request(input)) {
    check(protocol_decode_display_text_request(protocol_encode_display_text_request(*request)) == *request);
  }
  if (auto response = protocol_decode_display_text_response(input)) {
    // Kept in a variable so that a failed second decode is caught before its fields are read.
    const auto again = protocol_decode_display_text_response(protocol_encode_display_text_response(*response));
    // -0.0 is left out as 0.0 is, and reads back as 0.0: equal as numbers.
    check(again && again->display_text == response->display_text &&
          again->normalized_value == response->normalized_value && again->instance_id == response->instance_id &&
          again->parameter_id == response->parameter_id);
  }
  return 0;
}
