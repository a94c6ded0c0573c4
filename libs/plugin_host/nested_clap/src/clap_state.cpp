/*
 * Saves and restores a plugin's state through clap.state, and packs parameter values into a small
 * byte format. For state, a context on the caller's stack is reached through the stream's ctx
 * pointer: the plugin calls write_state or read_state while its save or load runs, these note
 * misuse in flags, and the caller judges the flags before the plugin's own answer. The parameter
 * format is separate and shares nothing with the streams.
 */
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <limits>

namespace brindlex::plugin_host::nested_clap {
namespace {

// The flags are set by write_state and not cleared again, so one bad write fails the whole save
// even if later writes succeed.
struct OutputContext {
  std::vector<std::uint8_t> buffer;
  bool overflowed = false;
  bool invalid_write = false;
};

// Only views the caller's bytes, which must stay alive until the plugin's load returns.
struct InputContext {
  std::span<const std::uint8_t> data;
  std::uint64_t position = 0;
  bool invalid_read = false;
};

// Called by the plugin through a C function pointer. It takes a write whole or not at all: the
// answer is size or -1, with no partial count.
std::int64_t CLAP_ABI write_state(const clap_ostream_t* stream, const void* buffer, std::uint64_t size) noexcept {
  if (stream == nullptr || stream->ctx == nullptr) {
    return -1;
  }
  auto& context = *static_cast<OutputContext*>(stream->ctx);
  // Answered before the null test, so an empty write with a null buffer is harmless and sets no
  // flag.
  if (size == 0) {
    return 0;
  }
  if (buffer == nullptr) {
    context.invalid_write = true;
    return -1;
  }
  // Never above the cap, because larger writes are refused, so the subtraction below cannot wrap.
  const std::uint64_t written = context.buffer.size();
  // A write past the cap is refused whole; the plugin may go on, but the save fails in the end.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      size > kClapStateCap - written) {
    context.overflowed = true;
    return -1;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  context.buffer.insert(context.buffer.end(), bytes, bytes + size);
  return static_cast<std::int64_t>(size);
}

// Hands out the state in as many pieces as the plugin asks for. With 10 bytes and requests of 8 it
// answers 8, then 2, then 0.
std::int64_t CLAP_ABI read_state(const clap_istream_t* stream, void* buffer, std::uint64_t size) noexcept {
  if (stream == nullptr || stream->ctx == nullptr) {
    return -1;
  }
  auto& context = *static_cast<InputContext*>(stream->ctx);
  if (size == 0) {
    return 0;
  }
  if (buffer == nullptr) {
    context.invalid_read = true;
    return -1;
  }
  // Zero tells the plugin that the end is reached; it is not an error.
  if (context.position >= context.data.size()) {
    return 0;
  }
  const std::uint64_t count = std::min<std::uint64_t>(size, context.data.size() - context.position);
  std::memcpy(buffer, context.data.data() + context.position, count);
  context.position += count;
  return static_cast<std::int64_t>(count);
}

const clap_plugin_state_t* state_extension(const clap_plugin_t& plugin) {
  return static_cast<const clap_plugin_state_t*>(plugin_extension(plugin, CLAP_EXT_STATE));
}

}  // namespace

std::string ClapStateError::text() const {
  switch (kind) {
    case Kind::no_extension:
      return "plugin does not expose clap.state";
    case Kind::no_save_callback:
      return "clap.state has no save callback";
    case Kind::no_load_callback:
      return "clap.state has no load callback";
    case Kind::save_exceeded:
      return "plugin state save exceeded 8388608 bytes";
    case Kind::invalid_write:
      return "plugin issued an invalid state-output stream write";
    case Kind::save_rejected:
      return "plugin rejected clap.state save";
    case Kind::load_too_long:
      // length is given only with this kind.
      return "plugin state load is " + std::to_string(length) + " bytes; maximum is " +
             std::to_string(kClapStateCap);
    case Kind::invalid_read:
      return "plugin issued an invalid state-input stream read";
    case Kind::load_rejected:
      return "plugin rejected clap.state load";
    case Kind::restore_while_active:
      return "nested CLAP state can only be restored while deactivated";
  }
  return {};
}

// Null stands both for a plugin without get_extension and for an extension it does not offer.
const void* plugin_extension(const clap_plugin_t& plugin, const char* id) {
  if (plugin.get_extension == nullptr) {
    return nullptr;
  }
  return plugin.get_extension(&plugin, id);
}

// The current id is asked for first, and the compat id only if the plugin does not know it.
const clap_plugin_preset_load_t* plugin_preset_load(const clap_plugin_t& plugin) {
  const auto* preset_load = static_cast<const clap_plugin_preset_load_t*>(plugin_extension(plugin, CLAP_EXT_PRESET_LOAD));
  if (preset_load == nullptr) {
    preset_load = static_cast<const clap_plugin_preset_load_t*>(plugin_extension(plugin, CLAP_EXT_PRESET_LOAD_COMPAT));
  }
  return preset_load;
}

base::Result<std::vector<std::uint8_t>, ClapStateError> clap_state_save(const clap_plugin_t& plugin) {
  const clap_plugin_state_t* state = state_extension(plugin);
  if (state == nullptr) {
    return std::unexpected(ClapStateError{ClapStateError::Kind::no_extension});
  }
  if (state->save == nullptr) {
    return std::unexpected(ClapStateError{ClapStateError::Kind::no_save_callback});
  }
  OutputContext context;
  // The stream and its context live only for this call, so the plugin must not keep the pointer
  // after save returns.
  const clap_ostream_t stream{&context, write_state};
  const bool saved = state->save(&plugin, &stream);
  // In this order, so an overflow is reported even when the plugin answered true.
  if (context.overflowed) {
    return std::unexpected(ClapStateError{ClapStateError::Kind::save_exceeded});
  }
  if (context.invalid_write) {
    return std::unexpected(ClapStateError{ClapStateError::Kind::invalid_write});
  }
  if (!saved) {
    return std::unexpected(ClapStateError{ClapStateError::Kind::save_rejected});
  }
  // A member of a local is not moved implicitly on return; without std::move the whole state would
  // be copied.
  return std::move(context.buffer);
}

base::Result<void, ClapStateError> clap_state_load(const clap_plugin_t& plugin, std::span<const std::uint8_t> bytes) {
  // Checked before the plugin is asked anything, so an oversized state never reaches it.
  if (bytes.size() > kClapStateCap) {
    return std::unexpected(ClapStateError{ClapStateError::Kind::load_too_long, bytes.size()});
  }
  const clap_plugin_state_t* state = state_extension(plugin);
  if (state == nullptr) {
    return std::unexpected(ClapStateError{ClapStateError::Kind::no_extension});
  }
  if (state->load == nullptr) {
    return std::unexpected(ClapStateError{ClapStateError::Kind::no_load_callback});
  }
  InputContext context{bytes};
  const clap_istream_t stream{&context, read_state};
  const bool loaded = state->load(&plugin, &stream);
  // An invalid read fails the load even if the plugin answered true. Bytes it left unread are not
  // an error.
  if (context.invalid_read) {
    return std::unexpected(ClapStateError{ClapStateError::Kind::invalid_read});
  }
  if (!loaded) {
    return std::unexpected(ClapStateError{ClapStateError::Kind::load_rejected});
  }
  return {};
}

namespace {
constexpr std::string_view kParameterValuesMagic = "QXPARAMS";
// Four bytes of id and eight of value.
constexpr std::size_t kParameterValueBytes = 12;
}  // namespace

// Writes the magic, a 4-byte count and then the records, all little-endian whatever the host. Two
// values take 8 + 4 + 2 * 12 = 36 bytes.
std::vector<std::uint8_t> parameter_values_encode(std::span<const ParameterValue> values) {
  std::vector<std::uint8_t> bytes(kParameterValuesMagic.begin(), kParameterValuesMagic.end());
  const auto append = [&bytes](std::uint64_t word, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  };
  append(values.size(), 4);
  for (const ParameterValue& value : values) {
    append(value.id, 4);
    // The bits of the double are stored as they are, so a value survives the round trip exactly.
    append(std::bit_cast<std::uint64_t>(value.value), 8);
  }
  return bytes;
}

// Accepts only what parameter_values_encode could have written; a count of zero gives an empty
// list, not nullopt.
std::optional<std::vector<ParameterValue>> parameter_values_decode(std::span<const std::uint8_t> bytes) {
  const std::size_t head = kParameterValuesMagic.size() + 4;
  if (bytes.size() < head || !std::equal(kParameterValuesMagic.begin(), kParameterValuesMagic.end(), bytes.begin())) {
    return std::nullopt;
  }
  const auto read = [&bytes](std::size_t at, int size) {
    std::uint64_t word = 0;
    // Widened first, because the shift goes up to 56 bits, more than an int can take.
    for (int i = 0; i < size; ++i) word |= std::uint64_t{bytes[at + static_cast<std::size_t>(i)]} << (8 * i);
    return word;
  };
  const std::uint64_t count = read(kParameterValuesMagic.size(), 4);
  // The length must match the count exactly: 36 bytes leave 24 after the head, which is 2 records,
  // so a count of 3 is refused. This also keeps reserve below from trusting a count the data does
  // not back.
  if ((bytes.size() - head) % kParameterValueBytes != 0 || (bytes.size() - head) / kParameterValueBytes != count) {
    return std::nullopt;
  }
  std::vector<ParameterValue> values;
  values.reserve(count);
  for (std::size_t at = head; at < bytes.size(); at += kParameterValueBytes) {
    values.push_back({static_cast<clap_id>(read(at, 4)), std::bit_cast<double>(read(at + 4, 8))});
  }
  return values;
}

}  // namespace brindlex::plugin_host::nested_clap
