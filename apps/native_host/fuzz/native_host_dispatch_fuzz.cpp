// Hostile commands for the host's dispatcher and service tick: the input is a stream of framed
// pipe messages, dispatched one by one after a valid "load" of a fake plugin, with a tick after each.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "brindlex/native_host/native_host.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "fake_instrument.hpp"

namespace np = brindlex::plugin_host::native_process;
using namespace brindlex;

namespace {

// The mapping is made and initialised once: clearing its 24 MB took three quarters of every run.
// Each run starts from the initial contents of everything but the slots' samples and the images'
// pixels, which a host reads only from a block an adapter submitted or an image it drew itself:
// nothing submits here and the fake plugin has no editor, so no run can read what another left there.
class ReusedMapping {
 public:
  ReusedMapping() : memory_(new (std::align_val_t(64)) std::byte[np::kMappingBytes]) {
    mapping().initialise();
    std::size_t from = 0;
    for (const auto& [offset, bytes] : bulk_areas()) {
      keep(from, offset - from);
      from = offset + bytes;
    }
    keep(from, np::kMappingBytes - from);
  }

  np::NativeAudioMapping mapping() const { return np::NativeAudioMapping::over({memory_, np::kMappingBytes}).value(); }

  // Back to the contents initialise() wrote, outside the bulk areas.
  void restore() const {
    for (const Kept& kept : kept_) std::memcpy(memory_ + kept.offset, kept.initial.data(), kept.initial.size());
  }

 private:
  struct Kept {
    std::size_t offset;
    std::vector<std::byte> initial;
  };

  // (offset, bytes) of the sample and pixel areas, in address order.
  static std::vector<std::pair<std::size_t, std::size_t>> bulk_areas() {
    std::vector<std::pair<std::size_t, std::size_t>> areas;
    for (std::size_t slot = 0; slot < np::kSlotCount; ++slot) {
      areas.emplace_back(offsetof(np::NativeAudioMappingLayout, slots) + slot * sizeof(np::NativeAudioSlot) +
                             offsetof(np::NativeAudioSlot, samples),
                         sizeof(np::NativeAudioSlot::samples));
    }
    for (std::size_t image : {offsetof(np::NativeAudioMappingLayout, image_a), offsetof(np::NativeAudioMappingLayout, image_b)}) {
      areas.emplace_back(image + offsetof(np::NativeEditorImage, pixels), sizeof(np::NativeEditorImage::pixels));
    }
    return areas;
  }

  void keep(std::size_t offset, std::size_t bytes) {
    kept_.push_back({offset, std::vector<std::byte>(memory_ + offset, memory_ + offset + bytes)});
  }

  std::byte* memory_;
  std::vector<Kept> kept_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ReusedMapping reused;
  reused.restore();
  const np::NativeAudioMapping mapping = reused.mapping();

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
