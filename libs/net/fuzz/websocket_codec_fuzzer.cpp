// Feeds arbitrary bytes to the codec in either role, whole and in pieces. Both feedings must give the
// same events and the same error, and every message must survive being written by the other role and
// read back.
//
// The pieces are 1 to 64 bytes long, their lengths drawn from the input's first byte. Pieces of one to
// eight bytes throughout made each run cost a receive and a header parse for every few bytes, about
// four fifths of the run; cut points at random still fall inside every header field over the runs.
#include <array>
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

// The lengths of the pieces: whole (seed 0) or drawn by a small xorshift generator.
class PieceLengths {
 public:
  explicit PieceLengths(std::uint32_t seed) : state_(seed) {}
  std::size_t next(std::size_t rest) {
    if (state_ == 0) return rest;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return std::min<std::size_t>(rest, 1 + (state_ & 63));
  }

 private:
  std::uint32_t state_;
};

Run decode(Role role, const CodecSettings& settings, const std::uint8_t* data, std::size_t size, std::uint32_t seed) {
  WebSocketCodec codec(role, settings);
  PieceLengths lengths(seed);
  Run run;
  for (std::size_t offset = 0, step = 0; offset < size && run.error.empty(); offset += step) {
    step = lengths.next(size - offset);
    codec.receive({data + offset, step});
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
  const Run whole = decode(role, settings, data + 1, size - 1, 0);
  const Run pieces = decode(role, settings, data + 1, size - 1, 0x9e3779b9u ^ data[0]);
  if (whole.error != pieces.error || whole.events.size() != pieces.events.size()) std::abort();
  for (std::size_t i = 0; i < whole.events.size(); ++i) {
    if (whole.events[i].payload != pieces.events[i].payload || whole.events[i].kind != pieces.events[i].kind) std::abort();
  }
  // Messages written by the opposite role read back unchanged. A client writer's keys come from the
  // input, not the system: the default source fills a 16 KiB pool from the random device on a
  // codec's first frame, which cost most of each run, and any key must read back the same.
  const std::array<std::uint8_t, 4> key{data[0], 0x5a, 0xa5, static_cast<std::uint8_t>(size)};
  WebSocketCodec writer(role == Role::server ? Role::client : Role::server, {}, [key] { return key; });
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
