// A hosted plugin's saved state as the nested host reads it back: any bytes are a "QXSTATE"
// document or a refusal with its text; a document read writes back to the same bytes; its payload
// reaches the nested plugin through clap.state whole, however the plugin reads it, and what the
// plugin writes on a save comes back whole, or is refused above the 8 MiB bound.
#include <clap/clap.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brindlex/plugin_host/nested_clap/clap_state.hpp"
#include "brindlex/plugin_host/presets/plugin_state.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::plugin_host::nested_clap;
using namespace brindlex::plugin_host::presets;

void check(bool condition) {
  if (!condition) std::abort();
}

// A nested plugin that reads and writes its state in pieces whose lengths come from the input.
struct PiecewisePlugin {
  std::span<const std::uint8_t> lengths;  // one byte per read or write: its length, 0 meaning 1
  std::size_t next_length = 0;
  std::vector<std::uint8_t> loaded;
  std::span<const std::uint8_t> to_save;
  clap_plugin_state_t state{&PiecewisePlugin::save, &PiecewisePlugin::load};
  clap_plugin_t plugin{};

  PiecewisePlugin() {
    plugin.plugin_data = this;
    plugin.get_extension = [](const clap_plugin_t* self, const char* id) -> const void* {
      return std::string_view(id) == CLAP_EXT_STATE ? &of(self).state : nullptr;
    };
  }
  static PiecewisePlugin& of(const clap_plugin_t* self) { return *static_cast<PiecewisePlugin*>(self->plugin_data); }
  std::size_t piece() {
    if (lengths.empty()) return 4096;
    const std::size_t length = std::max<std::size_t>(1, lengths[next_length++ % lengths.size()]);
    return length * 37;
  }
  static bool load(const clap_plugin_t* self, const clap_istream_t* stream) {
    auto& plugin = of(self);
    for (;;) {
      std::vector<std::uint8_t> buffer(plugin.piece());
      const std::int64_t read = stream->read(stream, buffer.data(), buffer.size());
      if (read < 0) return false;
      if (read == 0) return true;
      check(static_cast<std::size_t>(read) <= buffer.size());
      plugin.loaded.insert(plugin.loaded.end(), buffer.begin(), buffer.begin() + read);
    }
  }
  static bool save(const clap_plugin_t* self, const clap_ostream_t* stream) {
    auto& plugin = of(self);
    std::span<const std::uint8_t> rest = plugin.to_save;
    while (!rest.empty()) {
      const std::size_t length = std::min(plugin.piece(), rest.size());
      const std::int64_t written = stream->write(stream, rest.data(), length);
      if (written <= 0) return false;
      check(static_cast<std::size_t>(written) <= length);
      rest = rest.subspan(static_cast<std::size_t>(written));
    }
    return true;
  }
};

PluginStateBytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The tests' documents: a CLAP plugin with and without its version, a VST3 one, an empty payload.
std::vector<test_support::FuzzSeed> seeds() {
  std::vector<test_support::FuzzSeed> list;
  const auto add = [&](PluginFormat format, std::string_view id, std::optional<std::string_view> version,
                       std::string_view payload) {
    auto state = plugin_state_new(format, bytes_of(id), version ? std::optional(bytes_of(*version)) : std::nullopt,
                                  bytes_of(payload));
    list.push_back(plugin_state_encode(state.value()).value());
  };
  add(PluginFormat::Clap, "com.zamaudio.ZamEQ2", "4.1", "opaque state bytes");
  add(PluginFormat::Clap, "org.example.fixture", std::nullopt, std::string(5000, 'x'));
  add(PluginFormat::Vst3, "0123456789ABCDEF0123456789ABCDEF", "1.0.0", "");
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  test_support::write_fuzz_seeds("plugin-state", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  PiecewisePlugin plugin;
  plugin.lengths = input.first(std::min<std::size_t>(size, 8));
  auto decoded = plugin_state_decode(input);
  if (!decoded) {
    check(!decoded.error().text().empty());
  } else {
    const auto encoded = plugin_state_encode(*decoded);
    check(encoded.has_value() && std::ranges::equal(*encoded, input));
    const auto loaded = clap_state_load(plugin.plugin, decoded->payload());
    check(loaded.has_value() && plugin.loaded == decoded->payload());
  }
  // What a plugin writes on a save: the input itself, in pieces.
  plugin.to_save = input;
  const auto saved = clap_state_save(plugin.plugin);
  check(saved.has_value() && std::ranges::equal(*saved, input));
  return 0;
}
