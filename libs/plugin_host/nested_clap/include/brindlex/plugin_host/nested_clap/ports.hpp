#pragma once
// A nested plugin's audio and note ports, read through clap.audio-ports and clap.note-ports,
// checked against the host's bounds, and what processing derives from them: the note input the
// host drives and the planar buffers of the port layout.

#include <clap/clap.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlex/audio_engine/planar_audio_buffer.hpp"
#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::nested_clap {

inline constexpr std::uint32_t kMaximumPortsPerDirection = 64;
inline constexpr std::uint64_t kMaximumTotalAudioChannels = 256;

enum class PortDirection : std::uint8_t { input, output };

struct NestedAudioPort {
  std::string name;
  std::optional<std::string> port_type;
  std::optional<clap_id> in_place_pair;
  clap_id id = CLAP_INVALID_ID;
  std::uint32_t index = 0;
  std::uint32_t channel_count = 0;
  PortDirection direction = PortDirection::input;
  bool not_main = true;
  bool supports_64_bits = false;
  bool prefers_64_bits = false;
  bool requires_common_sample_size = false;
};

// Dialect codes, from the CLAP bit of the same meaning.
enum class NoteDialect : std::uint8_t { clap = 0, midi = 1, midi_mpe = 2, midi2 = 3 };

struct NestedNotePort {
  std::string name;
  std::vector<NoteDialect> supported_dialects;
  clap_id id = CLAP_INVALID_ID;
  std::uint32_t index = 0;
  PortDirection direction = PortDirection::input;
  std::optional<NoteDialect> preferred_dialect;
};

struct ChosenNoteInput {
  NoteDialect dialect;
  std::uint16_t port_index;
};

struct PortError {
  enum class Kind : std::uint8_t {
    no_count_callback,
    too_many_ports,
    no_get_callback,
    get_rejected,
    invalid_id,
    unknown_flags,
    name_not_terminated,
    name_not_utf8,
    port_type_too_long,
    port_type_not_utf8,
    invalid_supported_dialects,
    invalid_preferred_dialect,
    note_input_index_too_wide,
    note_input_index_beyond_bound,
    no_note_input,
    no_audio_output,
    port_channels_out_of_bounds,
    too_many_channels,
    buffer,
  };
  Kind kind;
  bool note = false;  // which extension: note ports or audio ports
  PortDirection direction = PortDirection::input;
  std::uint64_t value = 0;  // index, bits or channel count, as the text names it
  std::string detail;       // port name, decoding error or buffer error text

  [[nodiscard]] std::string text() const;
};

// Inputs first, then outputs; empty when the plugin has no such extension.
[[nodiscard]] base::Result<std::vector<NestedAudioPort>, PortError> clap_audio_ports_read(const clap_plugin_t& plugin);
[[nodiscard]] base::Result<std::vector<NestedNotePort>, PortError> clap_note_ports_read(const clap_plugin_t& plugin);
// Of the input ports that support `wanted`: one that prefers it beats every other, then the lower
// port index; of equal ones the first in order. Null when no input port supports it.
[[nodiscard]] const NestedNotePort* note_input_port_prefer(std::span<const NestedNotePort> ports, NoteDialect wanted);
// MIDI first, then MIDI MPE, then CLAP: the host drives notes in MIDI by preference.
[[nodiscard]] base::Result<ChosenNoteInput, PortError> nested_note_input_choose(const clap_plugin_t& plugin);

// Buffers and CLAP buffer tables for activation. The tables point into the buffers, so a layout is
// moved, never copied.
class NestedAudioPortLayout {
 public:
  NestedAudioPortLayout(NestedAudioPortLayout&&) noexcept = default;
  NestedAudioPortLayout& operator=(NestedAudioPortLayout&&) noexcept = default;
  NestedAudioPortLayout(const NestedAudioPortLayout&) = delete;
  NestedAudioPortLayout& operator=(const NestedAudioPortLayout&) = delete;
  ~NestedAudioPortLayout() = default;

  [[nodiscard]] std::optional<std::uint32_t> main_input() const { return main_input_; }
  [[nodiscard]] std::uint32_t main_output() const { return main_output_; }
  [[nodiscard]] std::uint64_t input_channels() const { return input_channels_; }
  [[nodiscard]] std::uint64_t output_channels() const { return output_channels_; }
  [[nodiscard]] std::vector<audio_engine::PlanarAudioBuffer>& input_buffers() { return input_buffers_; }
  [[nodiscard]] std::vector<audio_engine::PlanarAudioBuffer>& output_buffers() { return output_buffers_; }
  [[nodiscard]] std::vector<clap_audio_buffer_t>& clap_inputs() { return clap_inputs_; }
  [[nodiscard]] std::vector<clap_audio_buffer_t>& clap_outputs() { return clap_outputs_; }

 private:
  friend base::Result<NestedAudioPortLayout, PortError> nested_audio_port_layout(
      const std::vector<NestedAudioPort>& ports, std::uint64_t maximum_block_frames);
  NestedAudioPortLayout() = default;

  std::optional<std::uint32_t> main_input_;
  std::uint32_t main_output_ = 0;
  std::uint64_t input_channels_ = 0;
  std::uint64_t output_channels_ = 0;
  std::vector<audio_engine::PlanarAudioBuffer> input_buffers_;
  std::vector<audio_engine::PlanarAudioBuffer> output_buffers_;
  std::vector<float*> input_channel_pointers_;
  std::vector<float*> output_channel_pointers_;
  std::vector<clap_audio_buffer_t> clap_inputs_;
  std::vector<clap_audio_buffer_t> clap_outputs_;
};

[[nodiscard]] base::Result<NestedAudioPortLayout, PortError> nested_audio_port_layout(
    const std::vector<NestedAudioPort>& ports, std::uint64_t maximum_block_frames);

}  // namespace brindlex::plugin_host::nested_clap
