// Feeds arbitrary bytes to the codec in either role, whole and in small pieces. Both feedings must
// give the same events and the same error, and every message must survive being written by the other
// role and read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "brindlex/net/websocket_codec.hpp"

using namespace brindlex::net;

namespace {

struct Run {
  std::vector<WebSocketEvent> events;
  std::string error;
};

Run decode(Role role, const CodecSettings& settings, const std::uint8_t* data, std::size_t size, std::size_t step) {
  WebSocketCodec codec(role, settings);
  Run run;
  for (std::size_t offset = 0; offset < size && run.error.empty(); offset += step) {
    codec.receive({data + offset, std::min(step, size - offset)});
    for (;;) {
      auto event = codec.next_event();
      if (!event) {
        run.error = event.error().text();
        break;
      }
      if (!*event) break;
      run.events.push_back(std::move(**event));
    }
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Role role = (data[0] & 1) != 0 ? Role::client : Role::server;
  CodecSettings settings;
  settings.max_frame_bytes = 1u << (4 + (data[0] >> 1 & 7));
  settings.max_message_bytes = settings.max_frame_bytes * 2;
  settings.accept_unmasked_frames = (data[0] & 0x10) != 0;
  const std::size_t step = 1 + (data[0] >> 5);
  const Run whole = decode(role, settings, data + 1, size - 1, size);
  const Run pieces = decode(role, settings, data + 1, size - 1, step);
  if (whole.error != pieces.error || whole.events.size() != pieces.events.size()) std::abort();
  for (std::size_t i = 0; i < whole.events.size(); ++i) {
    if (whole.events[i].payload != pieces.events[i].payload || whole.events[i].kind != pieces.events[i].kind) std::abort();
  }
  // Messages written by the opposite role read back unchanged.
  WebSocketCodec writer(role == Role::server ? Role::client : Role::server, {});
  WebSocketCodec reader(role, {});
  for (const auto& event : whole.events) {
    if (!event.is_data()) continue;
    const auto kind = event.kind == WebSocketEvent::Kind::text ? MessageKind::text : MessageKind::binary;
    if (!writer.send_message(kind, event.payload)) std::abort();
    reader.receive(writer.pending_output());
    writer.consume_output(writer.pending_output().size());
    auto again = reader.next_event();
    if (!again || !*again || (*again)->payload != event.payload || (*again)->kind != event.kind) std::abort();
  }
  return 0;
}
