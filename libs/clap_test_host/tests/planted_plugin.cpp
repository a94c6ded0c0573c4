// A CLAP plugin with one planted fault, for the strict host's own test: its state load tells the
// host to rescan its parameters. The plugin "org.brindlex.planted.inside" does so from inside the
// load; "org.brindlex.planted.later" asks for a callback and rescans from on_main_thread, as it
// should; "org.brindlex.planted.restart" asks for a restart from inside activate.
#include <clap/clap.h>

#include <cstring>
#include <string_view>

namespace {

// The order of the enumerators must match kDescriptors, because create casts the index of the
// matched descriptor straight to a Fault: index 1 becomes later. A value added to only one of the
// two lists would give an id another plugin's fault.
enum class Fault { inside, later, restart };

// One heap object holds both the C struct handed to the host and the state behind it. plugin_data
// points back to the whole object, which is how of() recovers it from the pointer the host passes.
struct Planted {
  clap_plugin_t plugin{};
  const clap_host_t* host = nullptr;
  Fault fault = Fault::inside;
  // Set by a state load and cleared by on_main_thread, so several loads before the next callback
  // end in a single rescan.
  bool rescan_pending = false;
};

Planted& of(const clap_plugin_t* plugin) { return *static_cast<Planted*>(plugin->plugin_data); }

// Asks the host anew at each use and may return null when the host offers no params extension, so
// callers check before they call rescan.
const clap_host_params_t* host_params(const Planted& self) {
  return static_cast<const clap_host_params_t*>(self.host->get_extension(self.host, CLAP_EXT_PARAMS));
}

const clap_plugin_params_t kParams{
    [](const clap_plugin_t*) noexcept -> uint32_t { return 0; },
    [](const clap_plugin_t*, uint32_t, clap_param_info_t*) noexcept { return false; },
    [](const clap_plugin_t*, clap_id, double*) noexcept { return false; },
    [](const clap_plugin_t*, clap_id, double, char*, uint32_t) noexcept { return false; },
    [](const clap_plugin_t*, clap_id, const char*, double*) noexcept { return false; },
    [](const clap_plugin_t*, const clap_input_events_t*, const clap_output_events_t*) noexcept {},
};

// Save writes a single byte and load accepts whatever it is given, since only the notice sent from
// within load matters here.
const clap_plugin_state_t kState{
    [](const clap_plugin_t*, const clap_ostream_t* stream) noexcept {
      const char byte = 'p';
      // The stream returns how many bytes it took, so a refused write or an error makes the save
      // fail.
      return stream->write(stream, &byte, 1) == 1;
    },
    [](const clap_plugin_t* plugin, const clap_istream_t* stream) noexcept {
      char byte = 0;
      // Drains the stream to its end. Both 0 at the end and a negative error stop the loop, and
      // the bytes are ignored, so even an empty state loads.
      while (stream->read(stream, &byte, 1) > 0) {
      }
      Planted& self = of(plugin);
      if (self.fault == Fault::inside) {
        // The host's load call is still on the stack when this rescan reaches it.
        if (const auto* params = host_params(self); params != nullptr) params->rescan(self.host, CLAP_PARAM_RESCAN_VALUES);
      } else {
        // The restart plugin takes this branch too. The flag is set before the request, so the
        // callback finds it whenever it comes.
        self.rescan_pending = true;
        self.host->request_callback(self.host);
      }
      return true;
    },
};

const char* const kFeatures[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, nullptr};
const clap_plugin_descriptor_t kDescriptors[] = {
    {CLAP_VERSION_INIT, "org.brindlex.planted.inside", "Planted inside", "brindlex", "", "", "", "1", "", kFeatures},
    {CLAP_VERSION_INIT, "org.brindlex.planted.later", "Planted later", "brindlex", "", "", "", "1", "", kFeatures},
    {CLAP_VERSION_INIT, "org.brindlex.planted.restart", "Planted restart", "brindlex", "", "", "", "1", "", kFeatures},
};

const clap_plugin_t* create(const clap_host_t* host, const char* id) {
  for (size_t index = 0; index < std::size(kDescriptors); ++index) {
    if (std::strcmp(id, kDescriptors[index].id) != 0) continue;
    // The host owns the result through the returned pointer and frees it by calling destroy.
    auto* created = new Planted;
    created->host = host;
    created->fault = static_cast<Fault>(index);
    clap_plugin_t& p = created->plugin;
    p.desc = &kDescriptors[index];
    p.plugin_data = created;
    p.init = [](const clap_plugin_t*) noexcept { return true; };
    // Frees the whole Planted, the clap_plugin_t inside it included, so the host's pointer is dead
    // after this call.
    p.destroy = [](const clap_plugin_t* plugin) noexcept { delete &of(plugin); };
    p.activate = [](const clap_plugin_t* plugin, double, uint32_t, uint32_t) noexcept {
      Planted& self = of(plugin);
      // The request goes out before activate returns, and activation still succeeds.
      if (self.fault == Fault::restart) self.host->request_restart(self.host);
      return true;
    };
    p.deactivate = [](const clap_plugin_t*) noexcept {};
    p.start_processing = [](const clap_plugin_t*) noexcept { return true; };
    p.stop_processing = [](const clap_plugin_t*) noexcept {};
    p.reset = [](const clap_plugin_t*) noexcept {};
    p.process = [](const clap_plugin_t*, const clap_process_t*) noexcept -> clap_process_status { return CLAP_PROCESS_CONTINUE; };
    p.get_extension = [](const clap_plugin_t*, const char* extension) noexcept -> const void* {
      if (std::string_view(extension) == CLAP_EXT_PARAMS) return &kParams;
      if (std::string_view(extension) == CLAP_EXT_STATE) return &kState;
      return nullptr;
    };
    p.on_main_thread = [](const clap_plugin_t* plugin) noexcept {
      Planted& self = of(plugin);
      // A callback without a load before it must not announce a rescan.
      if (!self.rescan_pending) return;
      self.rescan_pending = false;
      if (const auto* params = host_params(self); params != nullptr) params->rescan(self.host, CLAP_PARAM_RESCAN_VALUES);
    };
    return &created->plugin;
  }
  return nullptr;
}

const clap_plugin_factory_t kFactory{
    [](const clap_plugin_factory_t*) noexcept { return static_cast<uint32_t>(std::size(kDescriptors)); },
    [](const clap_plugin_factory_t*, uint32_t index) noexcept {
      // With three descriptors, indexes 0 to 2 are valid and 3 gives null.
      return index < std::size(kDescriptors) ? &kDescriptors[index] : nullptr;
    },
    [](const clap_plugin_factory_t*, const clap_host_t* host, const char* id) noexcept { return create(host, id); },
};

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT,
    [](const char*) noexcept { return true; },
    []() noexcept {},
    [](const char* id) noexcept -> const void* {
      return std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? &kFactory : nullptr;
    },
};
