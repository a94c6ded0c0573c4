// A live-topology connection's application messages as the daemon runs them, against the real
// authority worker: a plugin's registration and observations, a client's resume, commands and
// display-text requests, in any order and shape. Whatever comes in, every answer the daemon sends is
// a frame of the negotiated transport for this connection's session, and a connection closed is
// never answered again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brindlex/daemon/authority/authority.hpp"
#include "brindlex/daemon/authority/authority_worker.hpp"
#include "brindlex/daemon/live_topology/live_topology_messages.hpp"
#include "brindlex/daemon/live_topology/live_topology_session.hpp"
#include "brindlex/plugin_bridge/chunking.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/protocol/transport.hpp"
#include "fuzz_messages.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::daemon;
using protocol::MessageType;

void check(bool condition) {
  if (!condition) std::abort();
}

class SilentSink final : public LineSink {
 public:
  void write_line(std::string_view) override {}
};

struct RecordingPeer final : LiveTopologyPeer {
  base::Result<void, std::string> send_binary(std::span<const std::uint8_t> message) override {
    check(!closed);
    sent.emplace_back(message.begin(), message.end());
    return {};
  }
  void close(CloseDiagnostic) override {
    check(!closed);
    closed = true;
  }
  std::vector<std::vector<std::uint8_t>> sent;
  bool closed = false;
};

// One authority for every run, as one daemon serves every connection.
struct Daemon {
  Logger logger = Logger::make("error", std::make_shared<SilentSink>()).value();
  AuthorityHandle handle =
      start_authority_worker(protocol::protocol_parse_identity("7e000000-0000-4000-8000-00000000007e").value(),
                             std::make_shared<DeliveryCounters>(), {})
          .value();
};

const protocol::Identity& client_source() {
  static const auto id = protocol::protocol_parse_identity("74000000-0000-4000-8000-000000000040").value();
  return id;
}
const protocol::Identity& stranger() {
  static const auto id = protocol::protocol_parse_identity("5a000000-0000-4000-8000-0000000000ff").value();
  return id;
}

// The client's offer of the tests: protocol 1.5, protobuf, no compression, 8 KiB frames.
std::vector<std::uint8_t> standard_offer(LiveTopologySession& session, const protocol::Identity& source) {
  const auto limits = protocol::check_transport_limits(8192, 8192).value();
  const auto offer =
      protocol::transport_offer_new({{1, 5}}, {protocol::WireCodec::Protobuf}, {protocol::Compression::None}, limits)
          .value();
  // The offer travels under the bootstrap transport, as protocol 1.0.
  const protocol::MessageEnvelope envelope{{1, 0},
                                           MessageType::TransportOffer,
                                           session.session_id(),
                                           source,
                                           protocol::protocol_derive_message_id(session.session_id(), source, 1),
                                           1,
                                           {source, protocol::protocol_derive_message_id(session.session_id(), source, 1)},
                                           1,
                                           protocol::protocol_encode_transport_offer(offer)};
  return protocol::protocol_encode_frame(envelope, session.bootstrap()).value();
}

std::vector<test_support::FuzzSeed> seeds() {
  using fuzz::append_fuzz_message;
  std::vector<test_support::FuzzSeed> list;
  // A plugin registers in 2 KiB chunks, observes, then sends what only clients may.
  const auto instance = protocol::protocol_parse_identity("73000000-0000-4000-8000-000000000005").value();
  const auto registration =
      plugin_bridge::build_plugin_bridge_registration(fuzz::seed_session_id(), instance, "Instance", 0.5).value();
  test_support::FuzzSeed plugin;
  const auto chunks = plugin_bridge::chunk_plugin_registration(registration, 2048).value();
  for (const auto& chunk : chunks) {
    append_fuzz_message(plugin, chunk.message_type, chunk.payload);
  }
  append_fuzz_message(plugin, MessageType::ParameterObservation, std::vector<std::uint8_t>{0xff});
  append_fuzz_message(plugin, MessageType::ParameterCommand, {});
  list.push_back(plugin);
  // A client's fresh resume (the version 1.5), an undecodable command and display-text request, a setup.
  const std::vector<std::uint8_t> resume = {0x0a, 0x04, 0x08, 0x01, 0x10, 0x05};
  test_support::FuzzSeed client;
  append_fuzz_message(client, MessageType::StateResume, resume);
  append_fuzz_message(client, MessageType::ParameterCommand, std::vector<std::uint8_t>{0xff});
  append_fuzz_message(client, MessageType::ParameterDisplayTextRequest, std::vector<std::uint8_t>{0xff});
  append_fuzz_message(client, MessageType::SessionSetup, {});
  list.push_back(client);
  // First messages the daemon closes on: unbound, a command, an observation.
  for (const auto type : {MessageType::ParameterCommand, MessageType::ParameterObservation}) {
    test_support::FuzzSeed first;
    append_fuzz_message(first, type, {});
    list.push_back(first);
  }
  test_support::FuzzSeed unbound;
  append_fuzz_message(unbound, MessageType::StateResume, resume, fuzz::kOtherOrigin);
  list.push_back(unbound);
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  test_support::write_fuzz_seeds("live-topology", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Daemon daemon;
  static std::uint64_t connection_id = 0;
  auto messages = fuzz::read_fuzz_messages({data, size}, 256);
  if (messages.empty()) return 0;
  auto session = LiveTopologySession::make(8192).value();
  // A plugin speaks as the plugin bridge's source; anyone else is a client.
  const auto source = messages.front().type == MessageType::SessionSetup ? plugin_bridge::plugin_bridge_source_id().value()
                                                                         : client_source();
  // A first transport.offer record is the client's offer itself, raw; otherwise the tests' one.
  std::vector<std::uint8_t> offer;
  if (messages.front().type == MessageType::TransportOffer) {
    offer.assign(messages.front().payload.begin(), messages.front().payload.end());
    messages.erase(messages.begin());
  } else {
    offer = standard_offer(session, source);
  }
  auto accepted = session.accept_client_transport_offer(offer);
  if (!accepted) {
    check(!accepted.error().text().empty());
    return 0;
  }
  const ConnectionIdentity identity{"127.0.0.1:50000", ++connection_id, "fuzz"};
  AuthorityClient authority = daemon.handle.client();
  RecordingPeer peer;
  {
    LiveTopologyMessages connection(
        LiveTopologyMessageContext{session, *accepted, authority, identity, daemon.logger, std::chrono::seconds(2)}, peer,
        LiveTopologyMessages::ClientResume{});
    std::uint64_t sequence = 1;  // the offer was the first
    for (const auto& message : messages) {
      const auto envelope = fuzz::fuzz_envelope(message, session.session_id(), accepted->client_source_id, stranger(), ++sequence);
      const auto verdict = envelope.payload.size() > kLogicalPayloadMaximum ? connection.refuse_oversize(envelope)
                                                                            : connection.handle(envelope);
      if (verdict.end) break;
      if (connection.check_registration_deadline() || connection.check_role_flags()) break;
    }
  }
  for (const auto& frame : peer.sent) {
    auto decoded = protocol::protocol_decode_frame(frame, accepted->negotiated);
    check(decoded.has_value() && decoded->session_id == session.session_id() &&
          decoded->source_id == session.source_id());
  }
  return 0;
}
