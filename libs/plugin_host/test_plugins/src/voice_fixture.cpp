/*
 * Serves a CLAP plugin that offers one extension whose answers are scripted by the test. The
 * plugin's callbacks find the fixture through plugin_data, and extension() fills the action table
 * from the script. The table's callbacks receive the script as their context, return its results
 * and record in it what the host passed.
 */
#include "brindlex/plugin_host/test_plugins/voice_fixture.hpp"

#include <algorithm>
#include <cstring>

namespace brindlex::plugin_host::test_plugins {
namespace {

const clap_plugin_descriptor_t kVoiceDescriptor = {
    CLAP_VERSION_INIT, "org.brindlex.test.voice", "Test Voice", "Brindlex Tests", "", "", "", "1", "", nullptr,
};

VoiceFixtureScript& script_of(void* context) { return *static_cast<VoiceFixtureScript*>(context); }

}  // namespace

VoiceFixture::VoiceFixture() {
  plugin_.desc = &kVoiceDescriptor;
  plugin_.plugin_data = this;
  plugin_.init = [](const clap_plugin_t*) { return true; };
  plugin_.destroy = [](const clap_plugin_t*) {};
  plugin_.get_extension = [](const clap_plugin_t* p, const char* id) {
    return static_cast<VoiceFixture*>(p->plugin_data)->extension(id);
  };
}

// Refilled on each query, so a change to version, size or a dropped function shows only after the
// host asks again, while the callbacks read the script at call time.
const void* VoiceFixture::extension(const char* id) {
  if (std::strcmp(id, "org.murmelin.actions/1") != 0 || !script_.offered) return nullptr;
  actions_.version = script_.version;
  actions_.size = script_.size;
  actions_.context = script_.without_context ? nullptr : &script_;
  actions_.get_status = script_.without_get_status ? nullptr : +[](void* context, VoiceFixtureStatus* status) -> int32_t {
    VoiceFixtureScript& script = script_of(context);
    // Must come before the assignment, which overwrites the caller's struct_size.
    script.status_size_seen = status->struct_size;
    *status = script.status;
    if (!script.status_keeps_size) status->struct_size = script.status_size;
    return script.status_result;
  };
  actions_.import_voice = script_.without_import ? nullptr
                                                 : +[](void* context, const float* samples, uint32_t count, uint32_t rate) -> int32_t {
    VoiceFixtureScript& script = script_of(context);
    ++script.import_calls;
    script.imported.assign(samples, samples + count);
    script.imported_rate = rate;
    return script.import_result;
  };
  actions_.reserved = script_.without_reserved ? nullptr : +[](void*) {};
  actions_.get_note_map = script_.without_note_map ? nullptr
                                                   : +[](void* context, VoiceFixtureEntry* entries, uint32_t capacity) -> uint32_t {
    VoiceFixtureScript& script = script_of(context);
    script.capacity_seen = capacity;
    // With three entries and a capacity of 2, two are written; the scripted count below can still
    // claim another number.
    const auto written = static_cast<uint32_t>(std::min<std::size_t>(script.note_map.size(), capacity));
    std::copy_n(script.note_map.begin(), written, entries);
    return script.report_count ? script.reported_count : written;
  };
  return &actions_;
}

}  // namespace brindlex::plugin_host::test_plugins
