// Bytes from the other process: whatever arrives on a pipe goes through the receive buffer and the
// reader, and every object that comes out through the instrument state decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "brindlex/plugin_host/native_process/instrument_state.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"

using namespace brindlex::plugin_host::native_process;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PipeReceiver receiver;
  std::span<const std::uint8_t> rest(data, size);
  // In two pieces, as a pipe may hand them over.
  const std::size_t half = rest.size() / 2;
  (void)receiver.feed(rest.first(half));
  for (std::span<const std::uint8_t> piece : {rest.subspan(half), std::span<const std::uint8_t>()}) {
    (void)receiver.feed(piece);
    for (;;) {
      auto message = receiver.next();
      if (!message || !*message) break;
      (void)native_state_from_var(**message);
      if (const auto* state = (*message)->find("state")) (void)native_state_from_var(*state);
    }
  }
  return 0;
}
