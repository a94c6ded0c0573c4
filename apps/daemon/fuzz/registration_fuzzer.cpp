// A plugin's registration chunks as the daemon joins and checks them: any list of chunks either
// completes into a registration whose reply is one decodable session.setup, or stops with a close
// detail, and never holds more than its bounds. What a registration drew from the memory that all
// of them share is given back when it ends.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "brindlex/daemon/live_topology/plugin_registration.hpp"
#include "brindlex/plugin_bridge/chunking.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/protocol/session.hpp"
#include "fuzz_messages.hpp"

namespace {

using namespace brindlex;
using daemon::PluginRegistrationChunks;

void check(bool condition) {
  if (!condition) std::abort();
}

const protocol::Identity& client_source() {
  static const auto id = plugin_bridge::plugin_bridge_source_id().value();
  return id;
}
const protocol::Identity& stranger() {
  static const auto id = protocol::protocol_parse_identity("5a000000-0000-4000-8000-0000000000ff").value();
  return id;
}

daemon::AcceptedClientTransport accepted() {
  return {client_source(), protocol::negotiated_transport_new({1, 5}, protocol::WireCodec::Protobuf,
                                                              protocol::Compression::None,
                                                              protocol::check_transport_limits(8192, 8192).value())
                               .value()};
}

// Small bounds, so that a run reaches them quickly.
daemon::RegistrationLimits limits(const std::shared_ptr<daemon::RegistrationMemory>& shared) {
  daemon::RegistrationLimits bounds;
  bounds.chunks_per_kind = 64;
  bounds.payload_bytes = 96 * 1024;
  bounds.held_bytes = 512 * 1024;
  bounds.own_bytes = 64 * 1024;
  bounds.shared = shared;
  return bounds;
}

// The tests' registrations: the plugin's own contract, whole and in its 2 KiB chunks, and with a
// chunk left out.
std::vector<test_support::FuzzSeed> seeds() {
  std::vector<test_support::FuzzSeed> list;
  for (const std::uint64_t bound : {std::uint64_t{2048}, std::uint64_t{300}}) {
    const auto instance = protocol::protocol_parse_identity("73000000-0000-4000-8000-000000000001").value();
    const auto registration =
        plugin_bridge::build_plugin_bridge_registration(daemon::fuzz::seed_session_id(), instance, "Instance", 0.5)
            .value();
    const auto chunks = plugin_bridge::chunk_plugin_registration(registration, bound).value();
    test_support::FuzzSeed whole;
    test_support::FuzzSeed cut;
    for (std::size_t index = 0; index < chunks.size(); ++index) {
      daemon::fuzz::append_fuzz_message(whole, chunks[index].message_type, chunks[index].payload);
      if (index != 1) daemon::fuzz::append_fuzz_message(cut, chunks[index].message_type, chunks[index].payload);
    }
    list.push_back(std::move(whole));
    list.push_back(std::move(cut));
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  test_support::write_fuzz_seeds("registration", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto shared = std::make_shared<daemon::RegistrationMemory>(256 * 1024);
  const auto& session = daemon::fuzz::seed_session_id();
  const auto messages = daemon::fuzz::read_fuzz_messages({data, size}, 512);
  if (messages.empty()) return 0;
  const auto bounds = limits(shared);
  const auto now = PluginRegistrationChunks::Clock::now();
  std::uint64_t sequence = 0;
  {
    auto chunks = PluginRegistrationChunks::start(
        daemon::fuzz::fuzz_envelope(messages[0], session, client_source(), stranger(), ++sequence), session,
        accepted(), bounds, now);
    if (!chunks) {
      check(!chunks.error().empty());
      check(shared->in_use() == 0);
      return 0;
    }
    for (std::size_t index = 1; index < messages.size(); ++index) {
      auto added = chunks->add(daemon::fuzz::fuzz_envelope(messages[index], session, client_source(), stranger(), ++sequence),
                               session, now);
      check(chunks->payload_bytes() <= bounds.payload_bytes && chunks->held_bytes() <= bounds.held_bytes);
      if (!added) {
        check(!added.error().empty());
        break;
      }
      if (*added == PluginRegistrationChunks::Progress::more) continue;
      auto completed = chunks->complete(session);
      if (!completed) {
        check(!completed.error().empty());
        break;
      }
      auto reply = protocol::protocol_decode_session_setup(completed->reply_payload);
      check(reply.has_value() && reply->table().session_id() == session);
      check(plugin_bridge::registration_instance_id(completed->registration) ==
            reply->instance_manifest().front().instance_id());
      break;
    }
  }
  check(shared->in_use() == 0);
  return 0;
}
