/*
 * Reads a CLAP plugin's audio and note ports into checked lists, picks the note input to drive,
 * and lays out the audio buffers for processing. Both readers append inputs before outputs, and
 * the first malformed port ends the reading with a PortError, which carries the facts that its
 * text() later puts into words. The note choice searches the note list by a fixed order of
 * dialects. The layout takes the audio list, checks its channel counts, then makes one buffer per
 * port and ties the CLAP buffer tables to them through one pointer array per direction.
 */
#include "brindlex/plugin_host/nested_clap/ports.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "brindlex/base/hex.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/nested_clap/clap_state.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = PortError::Kind;

// Another bit in a port's flags fails the whole read, so a further flag has to be listed here
// before ports that carry it are accepted.
constexpr std::uint32_t kKnownAudioPortFlags = CLAP_AUDIO_PORT_IS_MAIN | CLAP_AUDIO_PORT_SUPPORTS_64BITS |
                                               CLAP_AUDIO_PORT_PREFERS_64BITS |
                                               CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE;
constexpr std::size_t kPortTypeBound = 256;

std::string direction_text(PortDirection direction) {
  return direction == PortDirection::input ? "Input" : "Output";
}

std::string utf8_error(std::string_view text) {
  const auto offset = base::first_invalid_utf8(text);
  return "invalid sequence at byte " + std::to_string(offset.value_or(0));
}

// The note argument selects between note-port and audio-port wording. Errors whose text needs no
// direction or value can leave the defaults.
std::unexpected<PortError> fail(Kind kind, bool note, PortDirection direction = PortDirection::input,
                                std::uint64_t value = 0, std::string detail = {}) {
  return std::unexpected(PortError{kind, note, direction, value, std::move(detail)});
}

// A fixed name field: NUL within it, then UTF-8.
base::Result<std::string, PortError> read_name(const char (&field)[CLAP_NAME_SIZE], bool note) {
  // The search stays inside the field, and the view built from the result excludes the terminator.
  const void* end = std::memchr(field, 0, CLAP_NAME_SIZE);
  if (end == nullptr) {
    return fail(Kind::name_not_terminated, note);
  }
  const std::string_view name(field, static_cast<std::size_t>(static_cast<const char*>(end) - field));
  if (!base::is_valid_utf8(name)) {
    return fail(Kind::name_not_utf8, note, PortDirection::input, 0, utf8_error(name));
  }
  return std::string(name);
}

// Each set bit becomes the dialect whose code is the bit's position, lowest first: 0b0101 gives
// codes 0 and 2. Bits from 4 upwards are ignored, which is why read_note_direction refuses them
// before calling this.
std::vector<NoteDialect> dialects_of(std::uint32_t bits) {
  std::vector<NoteDialect> dialects;
  for (std::uint8_t code = 0; code < 4; ++code) {
    if ((bits & (1U << code)) != 0) {
      dialects.push_back(static_cast<NoteDialect>(code));
    }
  }
  return dialects;
}

base::Result<void, PortError> read_audio_direction(const clap_plugin_t& plugin, const clap_plugin_audio_ports_t& ports,
                                                   PortDirection direction, std::vector<NestedAudioPort>& out) {
  const bool is_input = direction == PortDirection::input;
  // The count callback is needed even by a plugin without ports, while get is looked at only once
  // there is a port to read.
  if (ports.count == nullptr) {
    return fail(Kind::no_count_callback, false);
  }
  const std::uint32_t count = ports.count(&plugin, is_input);
  // The bound holds for inputs and outputs separately and is checked before a port is fetched.
  if (count > kMaximumPortsPerDirection) {
    return fail(Kind::too_many_ports, false);
  }
  for (std::uint32_t index = 0; index < count; ++index) {
    if (ports.get == nullptr) {
      return fail(Kind::no_get_callback, false);
    }
    clap_audio_port_info_t info{};
    // Presets for a plugin that returns true without filling everything in: an untouched id is
    // refused below, and an untouched in_place_pair means no partner, where a plain 0 could be
    // taken for the port with id 0.
    info.id = CLAP_INVALID_ID;
    info.port_type = nullptr;
    info.in_place_pair = CLAP_INVALID_ID;
    if (!ports.get(&plugin, index, is_input, &info)) {
      return fail(Kind::get_rejected, false, direction, index);
    }
    if (info.id == CLAP_INVALID_ID) {
      return fail(Kind::invalid_id, false, direction, index);
    }
    if ((info.flags & ~kKnownAudioPortFlags) != 0) {
      return fail(Kind::unknown_flags, false, direction, index, base::hex_number(info.flags & ~kKnownAudioPortFlags));
    }
    auto name = read_name(info.name, false);
    if (!name) {
      return std::unexpected(name.error());
    }
    std::optional<std::string> port_type;
    if (info.port_type != nullptr) {
      // The type is a bare pointer without a size, so the scan stops after 257 bytes. A length of
      // 256 is accepted, while 257 means no terminator was found in that space.
      const std::size_t length = strnlen(info.port_type, kPortTypeBound + 1);
      if (length > kPortTypeBound) {
        return fail(Kind::port_type_too_long, false);
      }
      const std::string_view type(info.port_type, length);
      if (!base::is_valid_utf8(type)) {
        return fail(Kind::port_type_not_utf8, false, direction, 0, utf8_error(type));
      }
      // An empty type is stored like a null one, as nullopt, so readers of the port have a single
      // case for "no type".
      if (!type.empty()) {
        port_type = std::string(type);
      }
    }
    NestedAudioPort port;
    port.name = std::move(*name);
    port.port_type = std::move(port_type);
    if (info.in_place_pair != CLAP_INVALID_ID) {
      port.in_place_pair = info.in_place_pair;
    }
    port.id = info.id;
    port.index = index;
    port.channel_count = info.channel_count;
    port.direction = direction;
    // The flag is stored negated, so a port is a main port when not_main is false;
    // nested_audio_port_layout relies on this.
    port.not_main = (info.flags & CLAP_AUDIO_PORT_IS_MAIN) == 0;
    port.supports_64_bits = (info.flags & CLAP_AUDIO_PORT_SUPPORTS_64BITS) != 0;
    port.prefers_64_bits = (info.flags & CLAP_AUDIO_PORT_PREFERS_64BITS) != 0;
    port.requires_common_sample_size = (info.flags & CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE) != 0;
    out.push_back(std::move(port));
  }
  return {};
}

base::Result<void, PortError> read_note_direction(const clap_plugin_t& plugin, const clap_plugin_note_ports_t& ports,
                                                  PortDirection direction, std::vector<NestedNotePort>& out) {
  const bool is_input = direction == PortDirection::input;
  if (ports.count == nullptr) {
    return fail(Kind::no_count_callback, true);
  }
  const std::uint32_t count = ports.count(&plugin, is_input);
  if (count > kMaximumPortsPerDirection) {
    return fail(Kind::too_many_ports, true);
  }
  for (std::uint32_t index = 0; index < count; ++index) {
    if (ports.get == nullptr) {
      return fail(Kind::no_get_callback, true);
    }
    clap_note_port_info_t info{};
    // An id the plugin leaves untouched is refused below instead of being read as 0.
    info.id = CLAP_INVALID_ID;
    if (!ports.get(&plugin, index, is_input, &info)) {
      return fail(Kind::get_rejected, true, direction, index);
    }
    if (info.id == CLAP_INVALID_ID) {
      return fail(Kind::invalid_id, true, direction, index);
    }
    auto name = read_name(info.name, true);
    if (!name) {
      return std::unexpected(name.error());
    }
    // With four dialect bits, 1 to 15 are the non-empty combinations. Zero would be a port that
    // understands nothing, and 16 or more has a bit that dialects_of would drop silently.
    if (info.supported_dialects < 1 || info.supported_dialects > 15) {
      return fail(Kind::invalid_supported_dialects, true, direction, info.supported_dialects);
    }
    std::optional<NoteDialect> preferred;
    // Zero means no preference and is not an error. Otherwise exactly one of the four bits must be
    // set, and its position is the dialect code: 4 gives code 2, while 6 is refused because it has
    // two bits.
    if (info.preferred_dialect != 0) {
      if (info.preferred_dialect > 15 || !std::has_single_bit(info.preferred_dialect)) {
        return fail(Kind::invalid_preferred_dialect, true, direction, info.preferred_dialect);
      }
      preferred = static_cast<NoteDialect>(std::countr_zero(info.preferred_dialect));
    }
    out.push_back(NestedNotePort{std::move(*name), dialects_of(info.supported_dialects), info.id, index,
                                 direction, preferred});
  }
  return {};
}

}  // namespace

std::string PortError::text() const {
  const std::string ports = note ? "note-ports" : "audio-ports";
  const std::string noun = note ? "note" : "audio";
  // The meaning of value depends on the kind: a port index for the rejected, invalid-id and
  // unknown-flags cases, the raw bits for the dialect cases, and the channel total for
  // too_many_channels.
  switch (kind) {
    case Kind::no_count_callback:
      return ports + " extension has no count callback";
    case Kind::too_many_ports:
      return "plugin advertised more than 64 ports in one direction";
    case Kind::no_get_callback:
      return ports + " extension has no get callback";
    case Kind::get_rejected:
      return ports + " get rejected index " + std::to_string(value);
    case Kind::invalid_id:
      return noun + " " + direction_text(direction) + " index " + std::to_string(value) +
             " returned CLAP_INVALID_ID";
    case Kind::unknown_flags:
      return noun + " " + direction_text(direction) + " index " + std::to_string(value) +
             " returned unknown flags 0x" + detail;
    case Kind::name_not_terminated:
      return noun + " port name is not NUL-terminated within 256 bytes";
    case Kind::name_not_utf8:
      return noun + " port name is not UTF-8: " + detail;
    case Kind::port_type_too_long:
      return "audio port type exceeds 256 bytes";
    case Kind::port_type_not_utf8:
      return "audio port type is not UTF-8: " + detail;
    case Kind::invalid_supported_dialects:
      return "note port returned invalid supported dialect bits 0x" + base::hex_number(value);
    case Kind::invalid_preferred_dialect:
      return "note port returned invalid preferred dialect bits 0x" + base::hex_number(value);
    case Kind::note_input_index_too_wide:
      return "plugin note input index does not fit the bounded host";
    case Kind::note_input_index_beyond_bound:
      return "plugin note input index " + std::to_string(value) + " exceeds the 64-port bound";
    case Kind::no_note_input:
      return "plugin exposes no MIDI- or CLAP-capable note input port";
    case Kind::no_audio_output:
      return "plugin exposes no audio output port";
    case Kind::port_channels_out_of_bounds:
      return "plugin port '" + detail + "' exceeds the 64-channel bound";
    case Kind::too_many_channels:
      return "plugin exposes " + std::to_string(value) + " audio channels; maximum is 256";
    case Kind::buffer:
      return detail;
  }
  // Each case above returns, so this is reached only by a kind that is not listed.
  return {};
}

// A plugin without the extension gives an empty list, not an error; whether that is acceptable is
// decided later, in nested_audio_port_layout.
base::Result<std::vector<NestedAudioPort>, PortError> clap_audio_ports_read(const clap_plugin_t& plugin) {
  std::vector<NestedAudioPort> ports;
  const auto* extension = static_cast<const clap_plugin_audio_ports_t*>(plugin_extension(plugin, CLAP_EXT_AUDIO_PORTS));
  if (extension == nullptr) {
    return ports;
  }
  for (PortDirection direction : {PortDirection::input, PortDirection::output}) {
    if (auto read = read_audio_direction(plugin, *extension, direction, ports); !read) {
      return std::unexpected(read.error());
    }
  }
  // An in-place partner must exist on the other side with the same channel count.
  for (NestedAudioPort& port : ports) {
    if (!port.in_place_pair) {
      continue;
    }
    // The test reads only direction, id and channel count, which this loop does not change, so
    // clearing one port's pair cannot alter the result for another. The partner need not point
    // back. A stereo input paired with a mono output loses its pair but stays in the list.
    const bool partner = std::ranges::any_of(ports, [&port](const NestedAudioPort& other) {
      return other.direction != port.direction && other.id == *port.in_place_pair &&
             other.channel_count == port.channel_count;
    });
    if (!partner) {
      port.in_place_pair.reset();
    }
  }
  return ports;
}

base::Result<std::vector<NestedNotePort>, PortError> clap_note_ports_read(const clap_plugin_t& plugin) {
  std::vector<NestedNotePort> ports;
  const auto* extension = static_cast<const clap_plugin_note_ports_t*>(plugin_extension(plugin, CLAP_EXT_NOTE_PORTS));
  if (extension == nullptr) {
    return ports;
  }
  for (PortDirection direction : {PortDirection::input, PortDirection::output}) {
    if (auto read = read_note_direction(plugin, *extension, direction, ports); !read) {
      return std::unexpected(read.error());
    }
  }
  return ports;
}

// Among the input ports that support the wanted dialect, one that also prefers it wins, and the
// lower index breaks ties. If port 0 supports it but prefers another and port 2 prefers it, port 2
// is chosen. The result is null without a match and otherwise points into ports, so it is valid
// only as long as that list.
const NestedNotePort* note_input_port_prefer(std::span<const NestedNotePort> ports, NoteDialect wanted) {
  const NestedNotePort* chosen = nullptr;
  for (const NestedNotePort& port : ports) {
    if (port.direction != PortDirection::input || std::ranges::find(port.supported_dialects, wanted) ==
                                                      port.supported_dialects.end()) {
      continue;
    }
    // An empty preference compares unequal, so a port without one ranks the same as a port that
    // prefers another dialect.
    const bool prefers = port.preferred_dialect == wanted;
    const bool chosen_prefers = chosen != nullptr && chosen->preferred_dialect == wanted;
    if (chosen == nullptr || (prefers && !chosen_prefers) ||
        (prefers == chosen_prefers && port.index < chosen->index)) {
      chosen = &port;
    }
  }
  return chosen;
}

base::Result<ChosenNoteInput, PortError> nested_note_input_choose(const clap_plugin_t& plugin) {
  auto ports = clap_note_ports_read(plugin);
  if (!ports) {
    return std::unexpected(ports.error());
  }
  // This order outranks a port's own preference: a port that supports both MIDI and CLAP and
  // prefers CLAP is still driven with MIDI. A later dialect is tried only when no input port
  // supports the earlier ones.
  for (NoteDialect dialect : {NoteDialect::midi, NoteDialect::midi_mpe, NoteDialect::clap}) {
    const NestedNotePort* chosen = note_input_port_prefer(*ports, dialect);
    if (chosen == nullptr) {
      continue;
    }
    if (chosen->index > std::numeric_limits<std::uint16_t>::max()) {
      return fail(Kind::note_input_index_too_wide, true);
    }
    if (chosen->index >= kMaximumPortsPerDirection) {
      return fail(Kind::note_input_index_beyond_bound, true, PortDirection::input, chosen->index);
    }
    return ChosenNoteInput{dialect, static_cast<std::uint16_t>(chosen->index)};
  }
  return fail(Kind::no_note_input, true);
}

base::Result<NestedAudioPortLayout, PortError> nested_audio_port_layout(const std::vector<NestedAudioPort>& ports,
                                                                        std::uint64_t maximum_block_frames) {
  const auto is_output = [](const NestedAudioPort& port) { return port.direction == PortDirection::output; };
  // At least one output port is required, while a plugin without audio inputs is accepted.
  if (std::ranges::none_of(ports, is_output)) {
    return fail(Kind::no_audio_output, false);
  }
  // The whole list is checked before the first buffer is made, so an oversized layout fails
  // without allocating. The total spans both directions: two stereo inputs and one stereo output
  // count as 6.
  std::uint64_t total = 0;
  for (PortDirection direction : {PortDirection::input, PortDirection::output}) {
    for (const NestedAudioPort& port : ports) {
      if (port.direction != direction) {
        continue;
      }
      if (port.channel_count < 1 || port.channel_count > audio_engine::kMaximumPortChannels) {
        return fail(Kind::port_channels_out_of_bounds, false, direction, port.channel_count, port.name);
      }
      total += port.channel_count;
    }
  }
  if (total > kMaximumTotalAudioChannels) {
    return fail(Kind::too_many_channels, false, PortDirection::input, total);
  }

  NestedAudioPortLayout layout;
  for (PortDirection direction : {PortDirection::input, PortDirection::output}) {
    const bool input = direction == PortDirection::input;
    auto& buffers = input ? layout.input_buffers_ : layout.output_buffers_;
    auto& pointers = input ? layout.input_channel_pointers_ : layout.output_channel_pointers_;
    auto& tables = input ? layout.clap_inputs_ : layout.clap_outputs_;
    std::optional<std::uint32_t> main;
    std::optional<std::uint32_t> first;
    std::uint64_t channels = 0;
    for (const NestedAudioPort& port : ports) {
      if (port.direction != direction) {
        continue;
      }
      // The position counts ports of this direction only, and it is what the main input and output
      // fields hold, so it indexes the buffers and tables of its side.
      const auto position = static_cast<std::uint32_t>(buffers.size());
      first = first.value_or(position);
      // The first port flagged as main wins and later ones are ignored. When none is flagged, the
      // first port of the direction takes the role.
      if (!main && !port.not_main) {
        main = position;
      }
      auto buffer = audio_engine::PlanarAudioBuffer::make(port.channel_count, maximum_block_frames);
      if (!buffer) {
        return fail(Kind::buffer, false, direction, 0, buffer.error().text());
      }
      buffers.push_back(std::move(*buffer));
      channels += port.channel_count;
    }
    // The pointer arrays are filled only once every buffer sits where it stays.
    pointers.reserve(channels);
    for (auto& buffer : buffers) {
      // Zero-initialized, so data64 stays null and the plugin is offered 32-bit samples only.
      // data32 is filled in by the loop that follows.
      clap_audio_buffer_t table{};
      table.channel_count = static_cast<std::uint32_t>(buffer.channel_count());
      for (std::uint64_t channel = 0; channel < buffer.channel_count(); ++channel) {
        pointers.push_back(buffer.channel_data(channel));
      }
      tables.push_back(table);
    }
    std::size_t offset = 0;
    for (auto& table : tables) {
      // Set once the pointer array is complete, since growth could move its storage and leave
      // data32 dangling; for the same reason nothing may be added to it afterwards. Each table
      // gets its own slice: a stereo port followed by a mono one gives offsets 0 and 2.
      table.data32 = pointers.data() + offset;
      offset += table.channel_count;
    }
    if (input) {
      layout.input_channels_ = channels;
      // The main input stays empty when there are no input ports. The main output has a position
      // in every case, because the check at the top demands an output port, so the final 0 below
      // is not relied on.
      layout.main_input_ = main ? main : first;
    } else {
      layout.output_channels_ = channels;
      layout.main_output_ = main.value_or(first.value_or(0));
    }
  }
  return layout;
}

}  // namespace brindlex::plugin_host::nested_clap
