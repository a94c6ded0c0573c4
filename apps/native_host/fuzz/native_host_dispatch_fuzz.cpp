// Hostile commands for the host's dispatcher and service tick: the input is a stream of framed
// pipe messages, dispatched one by one after a valid "load" of a fake plugin, with a tick after each.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "brindlex/native_host/native_host.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "fake_instrument.hpp"

namespace np = brindlex::plugin_host::native_process;
using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::byte* memory = new (std::align_val_t(64)) std::byte[np::kMappingBytes];
  auto mapping = np::NativeAudioMapping::over({memory, np::kMappingBytes}).value();
  mapping.initialise();

  native_host::FakeEnvironment environment;
  native_host::HostChannels channels;
  channels.send = [](const json::Value&) {};
  channels.owner_ended = [] { return false; };
  channels.read_command = []() -> base::Result<std::optional<json::Value>, np::PipeProtocolError> {
    return std::optional<json::Value>();
  };
  native_host::NativeHost host(mapping, environment, std::move(channels), std::nullopt);

  np::NativeInstrumentState state;
  state.bundle_path = "fake.clap";
  state.plugin_id = "fake";
  state.plugin_name = "Fake";
  state.plugin_version = "1";
  host.dispatch_command(np::load_command(np::native_state_to_var(state).value(), "outer", false));

  np::PipeReceiver receiver;
  std::span<const std::uint8_t> rest(data, size);
  for (int messages = 0; messages < 64; ++messages) {
    rest = rest.subspan(receiver.feed(rest));
    auto message = receiver.next();
    if (!message || !*message) break;
    host.dispatch_command(**message);
    host.service_tick();
  }
  host.teardown();
  return 0;
}
