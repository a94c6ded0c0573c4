#pragma once
// Test-only CLAP plugins for the hosting tests: a stereo effect with clap.state and every parameter
// kind, and an instrument with note ports and clap.preset-load. Each instance carries a script
// through which a test makes it misbehave: odd port layouts, bad values, huge parameter lists,
// oversize or broken state streams, locks, allocations or a crash inside process. The script is
// reached through the plugin's own extension kFixtureScriptExtension, so the same code works for
// a plugin created in-process and for one loaded from the built bundle.

#include <clap/clap.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/platform/descriptor.hpp"

namespace brindlex::plugin_host::test_plugins {

inline constexpr char kEffectId[] = "org.brindlex.test.effect";
inline constexpr char kInstrumentId[] = "org.brindlex.test.instrument";
// A second effect, with an empty name: makes the bundle ambiguous for an insert that names no id.
inline constexpr char kSecondEffectId[] = "org.brindlex.test.effect-b";
inline constexpr char kFixtureScriptExtension[] = "org.brindlex.test-script/1";

// The effect's parameters, in order.
enum EffectParameter : clap_id {
  kGain = 1,      // -24..6 dB, continuous, automatable
  kSteps = 2,     // 0..8, stepped
  kMode = 3,      // 0..3, enumerated: "Clean", "Warm", "Hot", "Broken"
  kBypass = 4,    // 0..1, bypass
  kHidden = 5,    // hidden
  kMeter = 6,     // read-only
  kPhase = 7,     // 0..360, periodic
};
inline constexpr clap_id kInstrumentVolume = 1;

// What the instrument plays while a key is held: a sine at the key's pitch, white noise, or the
// sine fading away as a plucked string does.
enum class InstrumentSound : std::uint8_t { sine, noise, pluck };

// The instrument's own presets, which the bundle's preset-discovery factory lists in the plug-in's
// location under these load keys: loading one makes the instrument play its sound.
struct FixturePreset {
  const char* name;
  const char* load_key;
  InstrumentSound sound;
};
inline constexpr FixturePreset kFixturePresets[] = {
    {"Plucked tone", "fixture:pluck", InstrumentSound::pluck},
    {"Held noise", "fixture:noise", InstrumentSound::noise},
};
inline constexpr char kFixturePresetProviderId[] = "org.brindlex.test.presets";

struct FixtureScript {
  InstrumentSound instrument_sound = InstrumentSound::sine;
  // Port layouts as the plugin reports them; unset means the plugin's own.
  std::optional<std::vector<clap_audio_port_info_t>> audio_inputs;
  std::optional<std::vector<clap_audio_port_info_t>> audio_outputs;
  std::optional<std::vector<clap_note_port_info_t>> note_inputs;
  std::optional<std::vector<clap_note_port_info_t>> note_outputs;
  // An index at which the port get functions answer false (both kinds, both directions).
  std::optional<std::uint32_t> port_get_fails_at;
  // A count the audio-ports (or note-ports) count function reports instead of the list's size.
  std::optional<std::uint32_t> audio_port_count;
  std::optional<std::uint32_t> note_port_count;

  // When set, the voice instrument's actions extension is answered as this plugin answers it.
  const clap_plugin_t* voice_actions_from = nullptr;
  // Extensions the plugin pretends not to have, and functions left null in the ones it has.
  std::vector<std::string> hidden_extensions;
  bool state_without_save = false;
  bool state_without_load = false;
  bool ports_without_count = false;
  bool ports_without_get = false;
  bool params_without_flush = false;

  // Parameters: a list of this many extra plain parameters (ids from 1000) replaces the effect's
  // own when set, e.g. 16385 of them.
  std::optional<std::uint32_t> parameter_count;
  // get_value answers this instead of the true value (NaN, out of range).
  std::optional<double> reported_value;
  // A parameter list of the test's own: the infos as reported, with get_value answering the info's
  // default unless reported_value is set.
  std::optional<std::vector<clap_param_info_t>> parameter_infos;
  // Replaces value_to_text when set.
  std::function<bool(clap_id, double, char*, std::uint32_t)> value_to_text;

  // State save: the bytes written are the plugin's own state unless save_bytes is set, in pieces
  // of save_chunk bytes (0: one piece). save_null_write issues one write from a null buffer.
  std::optional<std::uint64_t> save_bytes;
  std::uint64_t save_chunk = 0;
  bool save_null_write = false;
  bool save_zero_write = false;
  bool save_result = true;
  // State load: load_null_read issues one read into a null buffer of size load_null_read_size.
  bool load_null_read = false;
  std::uint64_t load_null_read_size = 1;
  bool load_result = true;
  std::uint64_t load_read_limit = UINT64_MAX;  // stop reading after this many bytes

  // Inside process.
  bool allocate_in_process = false;
  bool lock_in_process = false;
  bool crash_in_process = false;
  // Never returns from process (a hung plugin). Also set for every instance created while
  // BRINDLEX_FIXTURE_HANG_IN_PROCESS is "1", for hosts in another process.
  bool hang_in_process = false;
  bool register_timer_in_process = false;  // a lock-taking host call from the audio thread
  // Emitted through the output events of every process call and flush.
  std::vector<clap_event_param_value_t> output_values;
  std::vector<clap_event_param_gesture_t> output_gestures;
  std::atomic<int> flush_calls{0};
  std::atomic<int> activate_calls{0};
  std::function<void()> on_destroy;  // called when the host destroys the plugin
  // Main-thread duties: calls counted; each on_main_thread may ask for the next one.
  std::atomic<int> main_thread_calls{0};
  bool request_callback_again = false;
  int request_callback_times = 0;  // asks again from this many more calls
  bool offer_timer_support = true;
  bool timer_support_without_on_timer = false;
  std::vector<clap_id> timer_calls;
  // The read end of a pipe the plugin registers at init through clap.posix-fd-support; each on_fd
  // is recorded (descriptor number, flags) and takes one byte when the pipe is readable.
  const platform::Descriptor* posix_pipe = nullptr;
  bool posix_fd_registered = false;
  std::vector<std::pair<int, std::uint32_t>> fd_calls;
  // Input events seen by the last process call or flush: (type, param id or key, value or velocity).
  struct SeenEvent {
    std::uint16_t type;
    std::uint32_t time;
    std::int64_t subject;
    double value;
  };
  std::vector<SeenEvent> seen_events;
  bool saw_transport = false;
  clap_event_transport_t transport{};  // the last one process received
  bool refuse_start_processing = false;

  // What the plugin saw, for the test to check.
  std::vector<std::uint8_t> loaded_bytes;
  std::vector<std::int64_t> read_results;   // every read's return value during the last load
  std::vector<std::int64_t> write_results;  // every write's return value during the last save
  std::atomic<int> process_calls{0};
};

// The entry of the fixtures, for tests that create them in-process without loading the bundle.
// The entry of the fixtures' bundle: the plugin factory, and the preset-discovery factory with the
// instrument's presets.
const clap_plugin_entry_t& fixture_entry();

// Appends a line to the file that BRINDLEX_FIXTURE_LOG names, when it is set.
void fixture_log(const char* line);

// A script applied to the next fixture plugin created in this process, before its host can read
// anything of it (ports, parameters); for misbehaviour a host sees at creation.
void script_next_fixture(std::function<void(FixtureScript&)> script);

// The script of a fixture plugin (null for any other plugin).
inline FixtureScript* fixture_script(const clap_plugin_t* plugin) {
  return static_cast<FixtureScript*>(const_cast<void*>(plugin->get_extension(plugin, kFixtureScriptExtension)));
}

}  // namespace brindlex::plugin_host::test_plugins
