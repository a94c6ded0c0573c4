#pragma once
// A test plugin that offers the voice instrument's actions extension "org.murmelin.actions/1", laid
// out here from the plugin's side (independently of the host's declaration), with a script that
// makes it answer as a test needs: another version or size, entries left out, refusals, odd
// statuses and note maps.

#include <clap/clap.h>

#include <cstdint>
#include <vector>

namespace brindlex::plugin_host::test_plugins {

struct VoiceFixtureStatus {
  uint32_t struct_size;
  uint32_t analysis_state;
  uint64_t bank_generation;
  uint32_t mapped_note_count;
  uint32_t error_code;
  float progress;
  float capture_seconds;
};

struct VoiceFixtureEntry {
  uint8_t note;
  uint8_t source_note;
  uint8_t variant_count;
  uint8_t enabled_variant_count;
};

struct VoiceFixtureScript {
  // The extension as offered.
  bool offered = true;
  uint32_t version = 1;
  uint32_t size = 48;
  bool without_context = false;
  bool without_get_status = false;
  bool without_import = false;
  bool without_reserved = false;
  bool without_note_map = false;

  // Answers.
  int32_t import_result = 1;
  int32_t status_result = 1;
  VoiceFixtureStatus status{32, 2, 7, 3, 0, 0.5F, 1.25F};
  bool status_keeps_size = true;    // false: the plugin writes status_size over struct_size
  uint32_t status_size = 36;
  std::vector<VoiceFixtureEntry> note_map;
  bool report_count = false;        // true: get_note_map returns reported_count whatever it wrote
  uint32_t reported_count = 0;

  // What the plugin saw.
  std::vector<float> imported;
  uint32_t imported_rate = 0;
  int import_calls = 0;
  uint32_t status_size_seen = 0;    // struct_size as the host passed it in
  uint32_t capacity_seen = 0;
};

// One plugin, created in-process; get_extension answers the actions as the script says.
class VoiceFixture {
 public:
  VoiceFixture();
  VoiceFixture(const VoiceFixture&) = delete;
  VoiceFixture& operator=(const VoiceFixture&) = delete;

  const clap_plugin_t& plugin() const { return plugin_; }
  VoiceFixtureScript& script() { return script_; }

 private:
  struct Actions {
    uint32_t version;
    uint32_t size;
    void* context;
    int32_t (*get_status)(void*, VoiceFixtureStatus*);
    int32_t (*import_voice)(void*, const float*, uint32_t, uint32_t);
    void (*reserved)(void*);
    uint32_t (*get_note_map)(void*, VoiceFixtureEntry*, uint32_t);
  };
  static_assert(sizeof(Actions) == 48);

  const void* extension(const char* id);

  clap_plugin_t plugin_{};
  VoiceFixtureScript script_;
  Actions actions_{};
};

}  // namespace brindlex::plugin_host::test_plugins
