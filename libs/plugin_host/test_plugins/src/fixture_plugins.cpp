// The fixture plugins. Written plainly on the CLAP ABI, as a small third-party plugin would be.
#include <clap/clap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brindlex/platform/pipe.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_gui.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_script.hpp"
#include "fixture_presets.hpp"

namespace brindlex::plugin_host::test_plugins {
namespace {

}  // namespace

// Appends a line to the file named by BRINDLEX_FIXTURE_LOG, when set: how a test that loads the
// bundle sees the order of teardown.
void fixture_log(const char* line) {
  if (const char* path = std::getenv("BRINDLEX_FIXTURE_LOG")) {
    // Append mode and closing after each line keep earlier lines and put this one in the file
    // before the next teardown step runs.
    if (std::FILE* file = std::fopen(path, "a")) {
      std::fprintf(file, "%s\n", line);
      std::fclose(file);
    }
  }
}

namespace {

// Test-only: tests create fixtures from one thread.
std::function<void(FixtureScript&)>& next_script() {
  // Holds at most one pending script, put there by script_next_fixture and taken by the next
  // Fixture constructor.
  static std::function<void(FixtureScript&)> script;
  return script;
}

// A row's position is also the index of its current value in Fixture::values_.
struct ParameterSpec {
  clap_id id;
  clap_param_info_flags flags;
  const char* name;
  double minimum;
  double maximum;
  double default_value;
};

// Saved state is the bare values in this order, without ids, so moving or adding a row changes
// what an existing state means. Seven rows make a state of 56 bytes.
constexpr ParameterSpec kEffectParameters[] = {
    {kGain, CLAP_PARAM_IS_AUTOMATABLE, "Gain", -24.0, 6.0, 0.0},
    {kSteps, CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_STEPPED, "Steps", 0.0, 8.0, 2.0},
    {kMode, CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM, "Mode", 0.0, 3.0, 0.0},
    {kBypass, CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_BYPASS, "Bypass", 0.0, 1.0, 0.0},
    {kHidden, CLAP_PARAM_IS_HIDDEN, "Hidden", 0.0, 1.0, 0.5},
    {kMeter, CLAP_PARAM_IS_READONLY, "Meter", 0.0, 1.0, 0.0},
    {kPhase, CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_PERIODIC, "Phase", 0.0, 360.0, 90.0},
};
// Volume has to stay the first row, since process reads it as values_[0].
constexpr ParameterSpec kInstrumentParameters[] = {
    {kInstrumentVolume, CLAP_PARAM_IS_AUTOMATABLE, "Volume", 0.0, 1.0, 0.8},
};
// Indexed by the Mode value cut to an integer, so it needs a name for each step from 0 to 3.
constexpr const char* kModeNames[] = {"Clean", "Warm", "Hot", "Broken"};

// CLAP feature lists end with a null pointer.
const char* const kEffectFeatures[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, "stereo", nullptr};
const char* const kInstrumentFeatures[] = {CLAP_PLUGIN_FEATURE_INSTRUMENT, "synthesizer", nullptr};

// create_plugin picks these by position: 0 is the effect, 1 the instrument and 2 the second
// effect. Keep the order in step with it.
const clap_plugin_descriptor_t kDescriptors[] = {
    {CLAP_VERSION_INIT, kEffectId, "Fixture Effect", "Brindlex Tests", "", "", "", "1.0.0",
     "stereo gain effect with state", kEffectFeatures},
    {CLAP_VERSION_INIT, kInstrumentId, "Fixture Instrument", "Brindlex Tests", "", "", "", "1.0.0",
     "sine instrument with note ports and preset loading", kInstrumentFeatures},
    {CLAP_VERSION_INIT, kSecondEffectId, "", "Brindlex Tests", "", "", "", "", "the effect again, unnamed",
     kEffectFeatures},
};

// The invalid in_place_pair tells the host that this port has no partner for in-place processing.
clap_audio_port_info_t stereo_port(clap_id id, const char* name) {
  clap_audio_port_info_t info{};
  info.id = id;
  std::snprintf(info.name, sizeof(info.name), "%s", name);
  info.flags = CLAP_AUDIO_PORT_IS_MAIN;
  info.channel_count = 2;
  info.port_type = CLAP_PORT_STEREO;
  info.in_place_pair = CLAP_INVALID_ID;
  return info;
}

// One plugin instance. The CLAP struct is a member whose plugin_data points back at the object, so
// the object must not move once built. The factory creates it with new and the plugin's destroy
// callback deletes it; tests steer it meanwhile through script_, which the callbacks read as they
// run.
class Fixture {
 public:
  // Wires the callbacks first, then applies the pending script and the environment, and sets the
  // parameter defaults last. All of it happens before create_plugin returns, so the host's first
  // question already meets the scripted behaviour. Host calls wait for init, because CLAP does not
  // let a plugin query host extensions earlier.
  Fixture(const clap_host_t* host, bool instrument, std::size_t descriptor) : host_(host), instrument_(instrument) {
    plugin_.desc = &kDescriptors[descriptor];
    plugin_.plugin_data = this;
    plugin_.init = [](const clap_plugin_t* p) {
      Fixture& f = *self(p);
      // For hosts in another process: a pipe of the plugin's own, with one byte already in it; with
      // "without-on-fd" the plugin offers no clap.posix-fd-support, so the pipe stays readable.
      if (const char* own = std::getenv("BRINDLEX_FIXTURE_OWN_PIPE");
          own != nullptr && (std::string_view(own) == "1" || std::string_view(own) == "without-on-fd") &&
          f.script_.posix_pipe == nullptr) {
        // Hiding the extension keeps on_fd out of the host's reach, while the descriptor is still
        // registered below.
        if (std::string_view(own) == "without-on-fd") f.script_.hidden_extensions.emplace_back(CLAP_EXT_POSIX_FD_SUPPORT);
        // If no pipe can be made, init still succeeds and simply registers nothing.
        if (auto pipe = platform::make_pipe()) {
          f.own_pipe_.emplace(std::move(*pipe));
          // Points into own_pipe_, which is filled once and lives as long as the script.
          f.script_.posix_pipe = &f.own_pipe_->read;
          const std::uint8_t byte = 'x';
          (void)platform::write_some(f.own_pipe_->write, std::span(&byte, 1));
        }
      }
      // Covers a pipe lent by a test as well as the plugin's own. The outcome is kept in the
      // script rather than failing init, so a host without the extension can still run the plugin.
      if (f.script_.posix_pipe != nullptr) {
        const auto* fds = static_cast<const clap_host_posix_fd_support_t*>(
            f.host_->get_extension(f.host_, CLAP_EXT_POSIX_FD_SUPPORT));
        f.script_.posix_fd_registered = fds != nullptr && fds->register_fd(f.host_, f.script_.posix_pipe->get(),
                                                                           CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR);
      }
      return true;
    };
    plugin_.destroy = [](const clap_plugin_t* p) {
      fixture_log("plugin destroyed");
      Fixture& f = *self(p);
      // Unregisters while the descriptor still exists, so the host is not left polling a number
      // that may be reused. Only the plugin's own pipe is handled here, not one lent by a test.
      if (f.own_pipe_) {
        if (const auto* fds = static_cast<const clap_host_posix_fd_support_t*>(
                f.host_->get_extension(f.host_, CLAP_EXT_POSIX_FD_SUPPORT))) {
          fds->unregister_fd(f.host_, f.own_pipe_->read.get());
        }
      }
      // Called before the delete, so the callback can still read the script.
      if (self(p)->script_.on_destroy) {
        self(p)->script_.on_destroy();
      }
      delete self(p);
    };
    plugin_.activate = [](const clap_plugin_t* p, double rate, std::uint32_t, std::uint32_t) {
      self(p)->script_.activate_calls.fetch_add(1);
      // Needed by process for pitch and decay; the frame limits are ignored.
      self(p)->sample_rate_ = rate;
      return true;
    };
    plugin_.deactivate = [](const clap_plugin_t*) {};
    plugin_.start_processing = [](const clap_plugin_t* p) { return !self(p)->script_.refuse_start_processing; };
    plugin_.stop_processing = [](const clap_plugin_t*) {};
    // Only the oscillator phase restarts; a held key stays held and parameters keep their values.
    plugin_.reset = [](const clap_plugin_t* p) { self(p)->phase_ = 0.0; };
    plugin_.process = [](const clap_plugin_t* p, const clap_process_t* process) {
      return self(p)->process(*process);
    };
    plugin_.get_extension = [](const clap_plugin_t* p, const char* id) { return self(p)->extension(id); };
    plugin_.on_main_thread = [](const clap_plugin_t* p) {
      Fixture& f = *self(p);
      f.script_.main_thread_calls.fetch_add(1);
      // With request_callback_times at 2, the first and second calls each ask for another and the
      // third does not, three calls in all. The counter is left alone while request_callback_again
      // is set.
      if (f.script_.request_callback_again || f.script_.request_callback_times-- > 0) {
        f.host_->request_callback(f.host_);
      }
    };
    // Recording what process saw must not allocate there: the hosting tests count allocations.
    script_.seen_events.reserve(4096);
    // Cleared after use, so the script shapes one fixture and the one after it starts from the
    // defaults.
    if (auto& script = next_script()) {
      script(script_);
      script = nullptr;
    }
    // Read after the script, so the variable wins even if the script set the flag to false.
    if (const char* hang = std::getenv("BRINDLEX_FIXTURE_HANG_IN_PROCESS"); hang != nullptr && std::string_view(hang) == "1") {
      script_.hang_in_process = true;
    }
    // Decided once here: changing the variable later does not add or remove this plugin's editor.
    if (auto gui = fixture_gui_script_from_environment()) gui_ = std::make_unique<FixtureGui>(*gui);
    const auto& specs = parameter_specs();
    for (const ParameterSpec& spec : specs) {
      // Filled in row order, which value_of, own_state and process all rely on.
      values_.push_back(spec.default_value);
    }
  }

  const clap_plugin_t* plugin() const { return &plugin_; }
  FixtureGui* gui() const { return gui_.get(); }

 private:
  static Fixture* self(const clap_plugin_t* plugin) { return static_cast<Fixture*>(plugin->plugin_data); }

  // The plugin's own parameters, whatever the script pretends; the scripted lists are handled in
  // parameter_count and parameter_info.
  std::span<const ParameterSpec> parameter_specs() const {
    if (instrument_) {
      return kInstrumentParameters;
    }
    return kEffectParameters;
  }

  bool hidden(const char* id) const {
    return std::ranges::find(script_.hidden_extensions, std::string(id)) != script_.hidden_extensions.end();
  }

  // Order matters here: the script extension is answered first, so hiding extensions can never cut
  // a test off from its script, and hidden ones are refused before any real answer. The returned
  // tables are static or belong to this object, so the host may use them until destroy. Scripted
  // gaps are written into a table when it is asked for, so a script change needs a new query to
  // show.
  const void* extension(const char* id) {
    if (std::strcmp(id, kFixtureScriptExtension) == 0) {
      return &script_;
    }
    if (hidden(id)) {
      return nullptr;
    }
    if (std::strcmp(id, "org.murmelin.actions/1") == 0 && script_.voice_actions_from != nullptr) {
      return script_.voice_actions_from->get_extension(script_.voice_actions_from, id);
    }
    if (std::strcmp(id, CLAP_EXT_GUI) == 0 && gui_ != nullptr) {
      return gui_->extension();
    }
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) {
      audio_ports_.count = script_.ports_without_count ? nullptr : audio_port_count;
      audio_ports_.get = script_.ports_without_get ? nullptr : audio_port_get;
      return &audio_ports_;
    }
    // An effect has note ports only when the script supplies an input list.
    if (std::strcmp(id, CLAP_EXT_NOTE_PORTS) == 0 && (instrument_ || script_.note_inputs)) {
      note_ports_.count = script_.ports_without_count ? nullptr : note_port_count;
      note_ports_.get = script_.ports_without_get ? nullptr : note_port_get;
      return &note_ports_;
    }
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) {
      if (script_.params_without_flush) {
        // kParams is shared by all fixtures, so the missing flush goes into a copy that belongs to
        // this instance.
        params_without_flush_ = kParams;
        params_without_flush_.flush = nullptr;
        return &params_without_flush_;
      }
      return &kParams;
    }
    if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0 && script_.posix_pipe != nullptr) {
      return &kPosixFd;
    }
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0 && script_.offer_timer_support) {
      timer_support_.on_timer = script_.timer_support_without_on_timer ? nullptr : on_timer;
      return &timer_support_;
    }
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) {
      state_.save = script_.state_without_save ? nullptr : state_save;
      state_.load = script_.state_without_load ? nullptr : state_load;
      return &state_;
    }
    // Answers both the current and the older compatibility id, so hosts that ask for either find
    // it. The effect offers neither.
    if (instrument_ && (std::strcmp(id, CLAP_EXT_PRESET_LOAD) == 0 ||
                        std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT) == 0)) {
      return &kPresetLoad;
    }
    return nullptr;
  }

  // ---- ports -------------------------------------------------------------------------------
  std::vector<clap_audio_port_info_t> audio_ports(bool is_input) const {
    // A scripted list replaces the plugin's own even when it is empty, which is how a test gives a
    // plugin no ports at all.
    if (is_input && script_.audio_inputs) {
      return *script_.audio_inputs;
    }
    if (!is_input && script_.audio_outputs) {
      return *script_.audio_outputs;
    }
    if (is_input && instrument_) {
      return {};
    }
    return {stereo_port(is_input ? 0 : 1, is_input ? "Main In" : "Main Out")};
  }
  std::vector<clap_note_port_info_t> note_ports(bool is_input) const {
    if (is_input && script_.note_inputs) {
      return *script_.note_inputs;
    }
    if (!is_input && script_.note_outputs) {
      return *script_.note_outputs;
    }
    // Of the plugin's own layouts, only the instrument's input side has a note port.
    if (!is_input || !instrument_) {
      return {};
    }
    clap_note_port_info_t info{};
    info.id = 7;
    info.supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
    info.preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
    std::snprintf(info.name, sizeof(info.name), "Notes In");
    return {info};
  }
  // The reported count can disagree with the list on purpose. With audio_port_count at 3 and one
  // real port, audio_port_get succeeds for index 0 and fails for 1 and 2.
  static std::uint32_t audio_port_count(const clap_plugin_t* p, bool is_input) {
    const Fixture& f = *self(p);
    return f.script_.audio_port_count.value_or(static_cast<std::uint32_t>(f.audio_ports(is_input).size()));
  }
  static bool audio_port_get(const clap_plugin_t* p, std::uint32_t index, bool is_input,
                             clap_audio_port_info_t* info) {
    const Fixture& f = *self(p);
    const auto ports = f.audio_ports(is_input);
    // An unset port_get_fails_at equals no index, so by default only the range check refuses.
    if (f.script_.port_get_fails_at == index || index >= ports.size()) {
      return false;
    }
    *info = ports[index];
    return true;
  }
  static std::uint32_t note_port_count(const clap_plugin_t* p, bool is_input) {
    const Fixture& f = *self(p);
    return f.script_.note_port_count.value_or(static_cast<std::uint32_t>(f.note_ports(is_input).size()));
  }
  static bool note_port_get(const clap_plugin_t* p, std::uint32_t index, bool is_input,
                            clap_note_port_info_t* info) {
    const Fixture& f = *self(p);
    const auto ports = f.note_ports(is_input);
    if (f.script_.port_get_fails_at == index || index >= ports.size()) {
      return false;
    }
    *info = ports[index];
    return true;
  }

  // ---- parameters --------------------------------------------------------------------------
  std::uint32_t parameter_count() const {
    // The test's own infos come first, then the generated list, then the built-in parameters.
    // parameter_info and the get_value callback choose in the same order, so the three agree on
    // which list is in force.
    if (script_.parameter_infos) {
      return static_cast<std::uint32_t>(script_.parameter_infos->size());
    }
    return script_.parameter_count.value_or(static_cast<std::uint32_t>(parameter_specs().size()));
  }
  bool parameter_info(std::uint32_t index, clap_param_info_t* info) const {
    if (index >= parameter_count()) {
      return false;
    }
    if (script_.parameter_infos) {
      *info = (*script_.parameter_infos)[index];
      return true;
    }
    *info = clap_param_info_t{};
    // Generated parameters have ids 1000, 1001 and so on, with range 0 to 1 and default 0; the
    // zero fields come from the reset above.
    if (script_.parameter_count) {
      info->id = 1000 + index;
      info->flags = CLAP_PARAM_IS_AUTOMATABLE;
      std::snprintf(info->name, sizeof(info->name), "Extra %u", index);
      info->max_value = 1.0;
      return true;
    }
    const ParameterSpec& spec = parameter_specs()[index];
    info->id = spec.id;
    info->flags = spec.flags;
    std::snprintf(info->name, sizeof(info->name), "%s", spec.name);
    info->min_value = spec.minimum;
    info->max_value = spec.maximum;
    info->default_value = spec.default_value;
    return true;
  }
  // Searches the built-in parameters only and returns null for other ids, scripted ones included.
  // The pointer goes into values_, so writing through it sets the value.
  double* value_of(clap_id id) {
    const auto specs = parameter_specs();
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].id == id) {
        return &values_[i];
      }
    }
    return nullptr;
  }
  // Sends all gestures before all values, so a scripted begin and end pair does not enclose its
  // values. Whether the host took an event is not recorded.
  void emit_events(const clap_output_events_t* out) {
    if (out == nullptr) {
      return;
    }
    for (const auto& gesture : script_.output_gestures) {
      out->try_push(out, &gesture.header);
    }
    for (const auto& value : script_.output_values) {
      out->try_push(out, &value.header);
    }
  }
  // Records each core event for the test and then acts on it. Times are recorded but not used:
  // events take effect before the block is rendered, so a note at frame 100 sounds from frame 0. A
  // call with a list clears the events of the previous one; a null list leaves them.
  void apply_events(const clap_input_events_t* events) {
    if (events == nullptr) {
      return;
    }
    script_.seen_events.clear();
    for (std::uint32_t i = 0; i < events->size(events); ++i) {
      const clap_event_header_t* header = events->get(events, i);
      // Type numbers have a meaning only within their event space, so another space's events
      // cannot be read as these structs.
      if (header->space_id != CLAP_CORE_EVENT_SPACE_ID) {
        continue;
      }
      // Subject -1 and value 0 remain for core event types without a case below.
      FixtureScript::SeenEvent seen{header->type, header->time, -1, 0.0};
      if (header->type == CLAP_EVENT_PARAM_VALUE) {
        const auto* event = reinterpret_cast<const clap_event_param_value_t*>(header);
        seen.subject = event->param_id;
        seen.value = event->value;
      } else if (header->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || header->type == CLAP_EVENT_PARAM_GESTURE_END) {
        seen.subject = reinterpret_cast<const clap_event_param_gesture_t*>(header)->param_id;
      } else if (header->type == CLAP_EVENT_NOTE_ON || header->type == CLAP_EVENT_NOTE_OFF) {
        const auto* event = reinterpret_cast<const clap_event_note_t*>(header);
        seen.subject = event->key;
        seen.value = event->velocity;
      } else if (header->type == CLAP_EVENT_MIDI) {
        const auto* event = reinterpret_cast<const clap_event_midi_t*>(header);
        // The three MIDI bytes are packed into one number: 90 3C 64 in hex becomes 0x903C64.
        seen.subject = event->data[0] << 16 | event->data[1] << 8 | event->data[2];
      }
      script_.seen_events.push_back(seen);
      if (header->type == CLAP_EVENT_PARAM_VALUE) {
        const auto* event = reinterpret_cast<const clap_event_param_value_t*>(header);
        // Values are stored as sent, without clamping, and ids the plugin does not have are
        // skipped.
        if (double* value = value_of(event->param_id)) {
          *value = event->value;
        }
      } else if (header->type == CLAP_EVENT_NOTE_ON) {
        const auto* event = reinterpret_cast<const clap_event_note_t*>(header);
        // There is a single voice, so a new note replaces the held one. The phase runs on, and
        // only the pluck's decay starts again.
        held_key_ = event->key;
        note_frames_ = 0;
      } else if (header->type == CLAP_EVENT_NOTE_OFF) {
        // Releases the single voice whichever key the event names.
        held_key_ = -1;
      } else if (header->type == CLAP_EVENT_MIDI) {
        const auto* event = reinterpret_cast<const clap_event_midi_t*>(header);
        // Masking with 0xF0 drops the channel. A note-on with velocity 0 means note-off in MIDI,
        // so it fails this test and is caught by the 0x90 case in the next branch.
        if ((event->data[0] & 0xF0) == 0x90 && event->data[2] != 0) {
          held_key_ = event->data[1];
          note_frames_ = 0;
        } else if ((event->data[0] & 0xF0) == 0x80 || (event->data[0] & 0xF0) == 0x90) {
          held_key_ = -1;
        }
      }
    }
  }
  static const clap_plugin_params_t kParams;
  clap_plugin_params_t params_without_flush_{};

  // ---- state -------------------------------------------------------------------------------
  std::vector<std::uint8_t> own_state() const {
    // Raw doubles in the machine's byte order, enough for a state that is saved and loaded on the
    // same kind of machine.
    std::vector<std::uint8_t> bytes(values_.size() * sizeof(double));
    std::memcpy(bytes.data(), values_.data(), bytes.size());
    return bytes;
  }
  // Writes in a fixed order: the zero-length write, the null write, then the pieces. write_results
  // follows that order, so a test can match each entry to its write. The returned save_result is
  // the script's choice and does not depend on how the writes went.
  static bool state_save(const clap_plugin_t* p, const clap_ostream_t* stream) {
    Fixture& f = *self(p);
    FixtureScript& script = f.script_;
    script.write_results.clear();
    std::vector<std::uint8_t> bytes =
        script.save_bytes ? std::vector<std::uint8_t>(*script.save_bytes, 0x5A) : f.own_state();
    if (script.save_zero_write) {
      script.write_results.push_back(stream->write(stream, bytes.data(), 0));
    }
    if (script.save_null_write) {
      script.write_results.push_back(stream->write(stream, nullptr, 4));
    }
    // Without a chunk size the whole state goes in one write. For 10 bytes and a chunk of 4 the
    // writes are 4, 4 and 2.
    const std::uint64_t chunk = script.save_chunk == 0 ? std::max<std::uint64_t>(bytes.size(), 1) : script.save_chunk;
    for (std::uint64_t offset = 0; offset < bytes.size(); offset += chunk) {
      const std::uint64_t size = std::min<std::uint64_t>(chunk, bytes.size() - offset);
      script.write_results.push_back(stream->write(stream, bytes.data() + offset, size));
    }
    return script.save_result;
  }
  // Reads the stream first and judges it afterwards, so loaded_bytes and read_results are filled
  // even for a load that is then refused.
  static bool state_load(const clap_plugin_t* p, const clap_istream_t* stream) {
    Fixture& f = *self(p);
    FixtureScript& script = f.script_;
    script.loaded_bytes.clear();
    script.read_results.clear();
    if (script.load_null_read) {
      script.read_results.push_back(stream->read(stream, nullptr, script.load_null_read_size));
    }
    std::uint8_t buffer[4096];
    while (script.loaded_bytes.size() < script.load_read_limit) {
      // Never asks for more than the limit leaves: if reads are filled, a limit of 5000 gives
      // requests of 4096 and 904.
      const std::uint64_t want = std::min<std::uint64_t>(sizeof(buffer), script.load_read_limit - script.loaded_bytes.size());
      const std::int64_t got = stream->read(stream, buffer, want);
      // Recorded before the check, so the closing 0 or negative result is in the list too.
      script.read_results.push_back(got);
      if (got <= 0) {
        break;
      }
      script.loaded_bytes.insert(script.loaded_bytes.end(), buffer, buffer + got);
    }
    // A state of "REFUSE" and a digit n is refused, and so are the n - 1 loads after it: a test
    // that only holds the bundle's path can still make a restore (and the one after) fail.
    if (f.refusals_left_ > 0) {
      // The content is not looked at while refusals remain, so another "REFUSE" state in this
      // stretch does not restart the count.
      --f.refusals_left_;
      return false;
    }
    constexpr std::string_view kRefuse = "REFUSE";
    const std::string_view loaded(reinterpret_cast<const char*>(script.loaded_bytes.data()), script.loaded_bytes.size());
    if (loaded.size() == kRefuse.size() + 1 && loaded.starts_with(kRefuse) && loaded.back() >= '1' && loaded.back() <= '9') {
      // "REFUSE3" leaves 2 here, so this load and the next two fail. "REFUSE1" leaves 0 and fails
      // alone.
      f.refusals_left_ = loaded.back() - '1';
      return false;
    }
    // Values change only when the size fits exactly, 56 bytes for the effect and 8 for the
    // instrument. Other sizes leave them alone, and the result is still load_result.
    if (script.loaded_bytes.size() == f.values_.size() * sizeof(double)) {
      std::memcpy(f.values_.data(), script.loaded_bytes.data(), script.loaded_bytes.size());
    }
    return script.load_result;
  }

  // ---- presets -----------------------------------------------------------------------------
  static bool preset_from_location(const clap_plugin_t* p, std::uint32_t kind, const char* location,
                                   const char* load_key) {
    Fixture& f = *self(p);
    // The sound changes only on the instrument, for the plugin location and a known key; an
    // unknown key keeps the current sound. The atomic store hands the choice from the main thread
    // to process.
    if (f.instrument_ && kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN && load_key != nullptr) {
      for (const FixturePreset& preset : kFixturePresets) {
        if (std::strcmp(load_key, preset.load_key) == 0) f.preset_sound_.store(static_cast<int>(preset.sound));
      }
    }
    const auto* host_presets = static_cast<const clap_host_preset_load_t*>(
        f.host_->get_extension(f.host_, CLAP_EXT_PRESET_LOAD));
    // The host is told with the same kind, location and key it passed in, so it can match the
    // notice to its request.
    if (host_presets != nullptr) {
      host_presets->loaded(f.host_, kind, location, load_key);
    }
    return true;
  }
  static const clap_plugin_preset_load_t kPresetLoad;

  // ---- process -----------------------------------------------------------------------------
  clap_process_status process(const clap_process_t& process) {
    // The counter comes first, so a block that then crashes or hangs is still counted. Relaxed
    // order is enough, as no other data depends on it.
    script_.process_calls.fetch_add(1, std::memory_order_relaxed);
    if (script_.crash_in_process) {
      std::abort();
    }
    while (script_.hang_in_process) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (script_.allocate_in_process) {
      // Allocates the vector object and, for a block with frames, its buffer. The volatile read
      // keeps the compiler from dropping them.
      auto scratch = std::make_unique<std::vector<float>>(process.frames_count);
      volatile float sink = scratch->empty() ? 0.0F : (*scratch)[0];
      (void)sink;
    }
    if (script_.lock_in_process) {
      // Nothing else takes this mutex, so it never waits; the point is that a lock is taken on the
      // audio thread at all.
      std::lock_guard lock(process_mutex_);
    }
    if (script_.register_timer_in_process) {
      const auto* timers = static_cast<const clap_host_timer_support_t*>(
          host_->get_extension(host_, CLAP_EXT_TIMER_SUPPORT));
      clap_id id = 0;
      if (timers != nullptr) {
        timers->register_timer(host_, 100, &id);
      }
    }
    // Input comes before rendering so that this block already uses the new values and notes.
    apply_events(process.in_events);
    emit_events(process.out_events);
    script_.saw_transport = process.transport != nullptr;
    if (process.transport != nullptr) {
      // Copied because the host's struct is only good during the call. A later block without
      // transport leaves this copy in place, so saw_transport tells whether it is current.
      script_.transport = *process.transport;
    }
    if (process.audio_outputs_count == 0) {
      return CLAP_PROCESS_CONTINUE;
    }
    const clap_audio_buffer_t& out = process.audio_outputs[0];
    if (instrument_) {
      const int loaded = preset_sound_.load(std::memory_order_relaxed);
      // Once a preset has been loaded its sound wins over instrument_sound for the rest of the
      // instance's life.
      const InstrumentSound sound = loaded < 0 ? script_.instrument_sound : static_cast<InstrumentSound>(loaded);
      const double volume = values_[0];
      // Key 69 is 440 Hz and each 12 keys double it, so key 81 gives 880. With no key the
      // frequency is 0 and the phase stands still.
      const double frequency = held_key_ < 0 ? 0.0 : 440.0 * std::pow(2.0, (held_key_ - 69) / 12.0);
      for (std::uint32_t frame = 0; frame < process.frames_count; ++frame) {
        double value = std::sin(phase_);
        if (sound == InstrumentSound::noise) {
          noise_ = noise_ * 6364136223846793005ULL + 1442695040888963407ULL;  // a fixed sequence, no allocation
          // The top 53 bits, as many as a double holds exactly, are scaled to 0 up to 1 and then
          // to -1 up to 1. noise_ starts at 1 in each instance, so every run gives the same
          // samples.
          value = static_cast<double>(noise_ >> 11) / 9007199254740992.0 * 2.0 - 1.0;
        } else if (sound == InstrumentSound::pluck) {
          // Falls by a factor of e every twelfth of a second: at 48000 Hz, 4000 frames into the
          // note the level is about 0.37.
          value *= std::exp(-12.0 * static_cast<double>(note_frames_) / sample_rate_);
        }
        const float sample = held_key_ < 0 ? 0.0F : static_cast<float>(volume * value);
        // The phase carries over to the next block, so a held tone continues without a jump.
        phase_ += 2.0 * M_PI * frequency / sample_rate_;
        ++note_frames_;
        for (std::uint32_t channel = 0; channel < out.channel_count; ++channel) {
          out.data32[channel][frame] = sample;
        }
      }
      return CLAP_PROCESS_CONTINUE;
    }
    const bool bypass = *value_of(kBypass) >= 0.5;
    // Converts decibels to a factor: 0 dB gives 1, and -20 dB gives 0.1. value_of cannot return
    // null here, since the effect's table holds both ids.
    const auto gain = static_cast<float>(bypass ? 1.0 : std::pow(10.0, *value_of(kGain) / 20.0));
    const clap_audio_buffer_t* in = process.audio_inputs_count > 0 ? &process.audio_inputs[0] : nullptr;
    for (std::uint32_t channel = 0; channel < out.channel_count; ++channel) {
      for (std::uint32_t frame = 0; frame < process.frames_count; ++frame) {
        // Output channels without a matching input are filled with silence, so the whole output
        // buffer is written.
        const float input = (in != nullptr && channel < in->channel_count) ? in->data32[channel][frame] : 0.0F;
        out.data32[channel][frame] = input * gain;
      }
    }
    return CLAP_PROCESS_CONTINUE;
  }

  clap_plugin_t plugin_{};
  const clap_host_t* host_;
  bool instrument_;
  FixtureScript script_;
  std::unique_ptr<FixtureGui> gui_;
  // One value for each row of parameter_specs, never resized after construction.
  std::vector<double> values_;
  // Loads still to be refused after a "REFUSE" state, counted down by state_load.
  int refusals_left_ = 0;
  clap_plugin_audio_ports_t audio_ports_{};
  clap_plugin_note_ports_t note_ports_{};
  clap_plugin_state_t state_{};
  clap_plugin_timer_support_t timer_support_{};
  static void on_timer(const clap_plugin_t* p, clap_id id) { self(p)->script_.timer_calls.push_back(id); }
  static void on_fd(const clap_plugin_t* p, int fd, clap_posix_fd_flags_t flags) {
    Fixture& f = *self(p);
    f.script_.fd_calls.emplace_back(fd, flags);
    // Takes a byte only when the call names the registered pipe and says it is readable. The zero
    // timeout keeps a mistaken call from blocking the main thread, and the log line appears only
    // when a byte really arrived.
    if ((flags & CLAP_POSIX_FD_READ) != 0 && f.script_.posix_pipe != nullptr && f.script_.posix_pipe->get() == fd) {
      std::uint8_t byte = 0;
      auto read = platform::read_some(*f.script_.posix_pipe, std::span(&byte, 1), std::chrono::milliseconds(0));
      if (read && *read == 1) fixture_log("posix fd readable");
    }
  }
  std::optional<platform::PipeEnds> own_pipe_;
  static constexpr clap_plugin_posix_fd_support_t kPosixFd{on_fd};
  std::mutex process_mutex_;
  // Used until activate gives the real rate.
  double sample_rate_ = 48000.0;
  double phase_ = 0.0;
  // -1 means no key is held; process then writes silence.
  int held_key_ = -1;
  // The sound of the last of the instrument's own presets loaded (main thread), -1 before any.
  std::atomic<int> preset_sound_{-1};
  std::uint64_t note_frames_ = 0;  // since the held note began
  std::uint64_t noise_ = 1;
};

// The functions are matched by position to CLAP's struct: count, info, value, value to text, text
// to value, flush. As the initialiser of a static member, the lambdas may use the class's private
// parts.
const clap_plugin_params_t Fixture::kParams = {
    [](const clap_plugin_t* p) { return self(p)->parameter_count(); },
    [](const clap_plugin_t* p, std::uint32_t index, clap_param_info_t* info) {
      return self(p)->parameter_info(index, info);
    },
    [](const clap_plugin_t* p, clap_id id, double* out) {
      Fixture& f = *self(p);
      // Comes before any id check, so a scripted value is reported even for ids the plugin does
      // not have.
      if (f.script_.reported_value) {
        *out = *f.script_.reported_value;
        return true;
      }
      if (f.script_.parameter_infos) {
        for (const clap_param_info_t& info : *f.script_.parameter_infos) {
          if (info.id == id) {
            *out = info.default_value;
            return true;
          }
        }
        return false;
      }
      if (f.script_.parameter_count) {
        *out = 0.0;
        // With a count of 3, ids 1000 to 1002 succeed with value 0 and other ids fail.
        return id >= 1000 && id < 1000 + *f.script_.parameter_count;
      }
      const double* value = f.value_of(id);
      if (value == nullptr) {
        return false;
      }
      *out = *value;
      return true;
    },
    [](const clap_plugin_t* p, clap_id id, double value, char* out, std::uint32_t capacity) {
      if (self(p)->script_.value_to_text) {
        return self(p)->script_.value_to_text(id, value, out, capacity);
      }
      // The value is cut down, not rounded: 2.7 reads "Hot". The range check keeps the index
      // within the four names.
      if (!self(p)->instrument_ && id == kMode && value >= 0.0 && value < 4.0) {
        std::snprintf(out, capacity, "%s", kModeNames[static_cast<int>(value)]);
      } else {
        std::snprintf(out, capacity, "%.3f", value);
      }
      return true;
    },
    [](const clap_plugin_t*, clap_id, const char* text, double* out) {
      char* end = nullptr;
      *out = std::strtod(text, &end);
      // Succeeds if a number starts the text, so "1.5 dB" gives 1.5, while a mode name such as
      // "Warm" fails.
      return end != text;
    },
    [](const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) {
      self(p)->script_.flush_calls.fetch_add(1);
      // The same path as in process, so a value changed through flush is heard in the next block,
      // and seen_events holds the flush's events.
      self(p)->apply_events(in);
      self(p)->emit_events(out);
    },
};

const clap_plugin_preset_load_t Fixture::kPresetLoad = {preset_from_location};

const clap_plugin_factory_t kFactory = {
    [](const clap_plugin_factory_t*) { return static_cast<std::uint32_t>(std::size(kDescriptors)); },
    [](const clap_plugin_factory_t*, std::uint32_t index) -> const clap_plugin_descriptor_t* {
      // Null past the end, as hosts may probe beyond the count.
      return index < std::size(kDescriptors) ? &kDescriptors[index] : nullptr;
    },
    [](const clap_plugin_factory_t*, const clap_host_t* host, const char* id) -> const clap_plugin_t* {
      if (std::strcmp(id, kEffectId) == 0 || std::strcmp(id, kSecondEffectId) == 0) {
        // Both effects behave alike and differ only in their descriptor. The caller owns the new
        // instance through its destroy callback, which frees it.
        return (new Fixture(host, false, std::strcmp(id, kSecondEffectId) == 0 ? 2 : 0))->plugin();
      }
      if (std::strcmp(id, kInstrumentId) == 0) {
        return (new Fixture(host, true, 1))->plugin();
      }
      return nullptr;
    },
};

const clap_plugin_entry_t kEntry = {
    CLAP_VERSION_INIT,
    [](const char*) { return true; },
    [] { fixture_log("entry deinit"); },
    [](const char* id) -> const void* {
      // The discovery factory has to be offered beside the plugin factory, so a host can list the
      // instrument's presets without creating a plugin.
      if (std::strcmp(id, CLAP_PRESET_DISCOVERY_FACTORY_ID) == 0) return &fixture_preset_discovery();
      return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;
    },
};

}  // namespace

const clap_plugin_entry_t& fixture_entry() { return kEntry; }

// Valid for fixture plugins only, because plugin_data is cast without a check. The editor belongs
// to the plugin and goes with it.
FixtureGui* fixture_gui_of(const clap_plugin_t* plugin) { return static_cast<Fixture*>(plugin->plugin_data)->gui(); }

// Replaces a script still waiting, so two calls before a creation leave only the second; an empty
// function cancels it.
void script_next_fixture(std::function<void(FixtureScript&)> script) { next_script() = std::move(script); }

}  // namespace brindlex::plugin_host::test_plugins
