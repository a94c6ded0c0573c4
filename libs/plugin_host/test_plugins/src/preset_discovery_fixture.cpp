// A CLAP bundle whose preset-discovery factory plays a scenario: init reads "<bundle>.scenario.json"
// beside the path it is given, so copies of one binary under several names play several scenarios.
// Each get_metadata call, init and deinit are appended to "<bundle>.log".
//
// A call list holds arrays: ["begin", name|null, load_key|null], ["plugin", abi|null, id|null],
// ["creator", text], ["feature", text], ["soundpack", id], ["error"], and ["many", count, filler,
// length, plugin id]: count presets "<provider> <n>" matched to the plugin id, each with a load key
// of "<n>:" and `length` copies of the filler. "{provider}" in a text
// stands for the provider's id, "{file}" for the path offered to get_metadata.
//
// Faults, for the indexer's containment: ["abort"], ["sleep", seconds], ["print", bytes] and
// ["print_error", bytes] (that many "x" on standard output or error), ["thread"] (a thread that
// keeps running the bundle's code after deinit) and ["spawn", command] (a shell command left running
// in the background, which holds whatever the process's streams are).

#include <clap/factory/preset-discovery.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/json/codec.hpp"

namespace {

namespace json = brindlex::json;

// One location a provider declares in init. Without a location text the indexer is handed a null
// pointer, not an empty string.
struct LocationPlan {
  std::uint32_t kind = 0;
  std::optional<std::string> location;
};
inline auto json_description(json::TypeTag<LocationPlan>) {
  return json::record<LocationPlan>("LocationPlan", json::UnknownKeys::refuse, json::field("kind", &LocationPlan::kind),
                                    json::field("location", &LocationPlan::location));
}

struct SoundpackPlan {
  std::string id;
  std::string name;
};
inline auto json_description(json::TypeTag<SoundpackPlan>) {
  return json::record<SoundpackPlan>("SoundpackPlan", json::UnknownKeys::refuse, json::field("id", &SoundpackPlan::id),
                                     json::field("name", &SoundpackPlan::name));
}

using Call = std::vector<std::optional<std::string>>;

struct ProviderPlan {
  std::string id;
  bool init = true;
  // When false, factory_create leaves the get_metadata callback null, so a host meets a provider
  // without one.
  bool has_get_metadata = true;
  bool result = true;       // of get_metadata for a plugin location
  bool file_result = true;  // for a file
  // An entry may be null, which declares a file type whose extension is a null pointer.
  std::vector<std::optional<std::string>> filetypes;
  std::vector<LocationPlan> locations;
  std::vector<SoundpackPlan> soundpacks;
  std::vector<Call> plugin_calls;
  std::vector<Call> file_calls;
};
inline auto json_description(json::TypeTag<ProviderPlan>) {
  using json::field;
  // The JSON key for has_get_metadata is "get_metadata". The defaults here repeat the member
  // initialisers, so a change to one needs the same change to the other.
  return json::record<ProviderPlan>(
      "ProviderPlan", json::UnknownKeys::refuse, field("id", &ProviderPlan::id),
      field("init", &ProviderPlan::init).defaulted(true), field("get_metadata", &ProviderPlan::has_get_metadata).defaulted(true),
      field("result", &ProviderPlan::result).defaulted(true),
      field("file_result", &ProviderPlan::file_result).defaulted(true), field("filetypes", &ProviderPlan::filetypes).defaulted(),
      field("locations", &ProviderPlan::locations).defaulted(), field("soundpacks", &ProviderPlan::soundpacks).defaulted(),
      field("plugin_calls", &ProviderPlan::plugin_calls).defaulted(),
      field("file_calls", &ProviderPlan::file_calls).defaulted());
}

struct Scenario {
  // When false, entry_init still writes its log line, then drops the state and reports failure.
  bool init = true;
  bool get_factory = true;
  std::string factory = "v2";  // "v2", "draft" or "none"
  // Descriptors reported; those past the list repeat its last provider with "-<index>" appended.
  std::optional<std::uint32_t> count;
  std::vector<ProviderPlan> providers;
};
inline auto json_description(json::TypeTag<Scenario>) {
  using json::field;
  return json::record<Scenario>("Scenario", json::UnknownKeys::refuse, field("init", &Scenario::init).defaulted(true),
                                field("get_factory", &Scenario::get_factory).defaulted(true),
                                field("factory", &Scenario::factory).defaulted("v2"), field("count", &Scenario::count),
                                field("providers", &Scenario::providers).defaulted());
}

// The clap member's provider_data points back at the object holding it, so a Provider must stay at
// one address. State keeps each behind a unique_ptr, which lets the vector grow without moving
// them.
struct Provider {
  clap_preset_discovery_provider_t clap{};
  ProviderPlan plan;
  const clap_preset_discovery_indexer_t* indexer = nullptr;
};

// Everything one init sets up and deinit drops. The vectors descriptors and descriptor_ids grow in
// step: entry n of one supplies the id text for entry n of the other.
struct State {
  std::string log_path;
  Scenario scenario;
  std::vector<clap_preset_discovery_provider_descriptor_t> descriptors;
  std::vector<std::string> descriptor_ids;
  std::vector<std::unique_ptr<Provider>> providers;
};
// Null before a successful init and after deinit. log_line and entry_get_factory check for that;
// the factory's own functions do not, so they may be called only in between.
std::unique_ptr<State> state;

void log_line(const std::string& line) {
  if (!state) return;
  // Opened and closed for every line, so the text has left the stream's buffer before the caller
  // goes on, even if the next step is an abort. Append mode keeps the lines of earlier runs.
  std::ofstream log(state->log_path, std::ios::app);
  log << line << '\n';
}

// "{ff}" stands for the byte 0xff, which a JSON text cannot carry: a text that is not UTF-8.
std::string substitute(std::string text, const std::string& provider, const std::string& file) {
  const std::string invalid = "\xff";
  for (const auto& [name, value] : {std::pair<std::string, const std::string*>{"{provider}", &provider},
                                    std::pair<std::string, const std::string*>{"{file}", &file},
                                    std::pair<std::string, const std::string*>{"{ff}", &invalid}}) {
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // is not expanded again and the loop ends.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value->size())) {
      text.replace(at, name.size(), *value);
    }
  }
  return text;
}

ProviderPlan plan_for(std::uint32_t index) {
  const auto& list = state->scenario.providers;
  if (index < list.size()) return list[index];
  // With providers "a" and "b" and a count of 4, index 2 gives "b-2" and index 3 gives "b-3";
  // everything but the id is copied from "b". The list must not be empty here.
  ProviderPlan plan = list.back();
  plan.id += "-" + std::to_string(index);
  return plan;
}

// Declares file types, then locations, then sound packs. The indexer's answers are ignored, so
// init succeeds even when a declaration is refused. The text pointers handed over point into the
// provider's plan.
bool provider_init(const clap_preset_discovery_provider_t* clap) {
  auto* provider = static_cast<Provider*>(clap->provider_data);
  const ProviderPlan& plan = provider->plan;
  // Leaves before anything is declared, so a failing init has no other effect on the indexer.
  if (!plan.init) return false;
  const auto* indexer = provider->indexer;
  for (const auto& extension : plan.filetypes) {
    const clap_preset_discovery_filetype_t filetype{"presets", nullptr, extension ? extension->c_str() : nullptr};
    (void)indexer->declare_filetype(indexer, &filetype);
  }
  for (const auto& location : plan.locations) {
    const clap_preset_discovery_location_t declared{0, "presets", location.kind,
                                                    location.location ? location.location->c_str() : nullptr};
    (void)indexer->declare_location(indexer, &declared);
  }
  for (const auto& pack : plan.soundpacks) {
    const clap_preset_discovery_soundpack_t declared{0, pack.id.c_str(), pack.name.c_str(), nullptr, nullptr, nullptr, nullptr, 0};
    (void)indexer->declare_soundpack(indexer, &declared);
  }
  return true;
}

// Frees nothing: the provider stays in state->providers until the state is reset, so its memory
// outlives the host's destroy call.
void provider_destroy(const clap_preset_discovery_provider_t* /*clap*/) {}

// Replays the plan's call list against the receiver in order. A verb that is unknown, or lacks an
// argument its branch tests for, is skipped without a word.
bool provider_get_metadata(const clap_preset_discovery_provider_t* clap, std::uint32_t kind, const char* location,
                           const clap_preset_discovery_metadata_receiver_t* receiver) {
  auto* provider = static_cast<Provider*>(clap->provider_data);
  const ProviderPlan& plan = provider->plan;
  // A std::string cannot be built from a null pointer, so null becomes empty for "{file}", while
  // the log line tells the two apart with "(null)".
  const std::string file = location != nullptr ? location : "";
  log_line("get_metadata " + plan.id + " " + std::to_string(kind) + " " + (location != nullptr ? file : "(null)"));
  // Any kind other than the plug-in one, even an unknown value, plays the file calls.
  const auto& calls = kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN ? plan.plugin_calls : plan.file_calls;
  for (const Call& call : calls) {
    if (call.empty() || !call[0]) continue;
    std::vector<std::optional<std::string>> texts;
    for (std::size_t index = 1; index < call.size(); ++index) {
      // Null stays null instead of becoming empty text, which lets a scenario hand null pointers
      // to the receiver.
      texts.push_back(call[index] ? std::optional<std::string>(substitute(*call[index], plan.id, file)) : std::nullopt);
    }
    // Pads to four so that the indexes 0 to 3 below are valid. For example, ["plugin", "clap"]
    // becomes "clap" and three absent texts, so second is null. Arguments past the fourth are
    // dropped.
    texts.resize(4);
    // Both pointers refer to strings in texts, so they hold only for this one call of the list.
    // The resize has to come before them, as it may move the strings.
    const char* first = texts[0] ? texts[0]->c_str() : nullptr;
    const char* second = texts[1] ? texts[1]->c_str() : nullptr;
    const std::string& verb = *call[0];
    // The receiver's answer is ignored: the calls after a refused preset are still made, so the
    // host's handling of them is exercised too.
    if (verb == "begin") {
      (void)receiver->begin_preset(receiver, first, second);
    } else if (verb == "plugin") {
      const clap_universal_plugin_id_t id{first, second};
      receiver->add_plugin_id(receiver, &id);
    } else if (verb == "creator") {
      receiver->add_creator(receiver, first);
    } else if (verb == "feature") {
      receiver->add_feature(receiver, first);
    } else if (verb == "soundpack") {
      receiver->set_soundpack_id(receiver, first);
    } else if (verb == "error") {
      receiver->on_error(receiver, 5, "fixture error");
    } else if (verb == "abort") {
      std::abort();
    } else if (verb == "sleep" && texts[0]) {
      // Arguments are held as text, so numbers are converted where they are used and must be
      // written as decimal digits.
      std::this_thread::sleep_for(std::chrono::seconds(std::stoul(*texts[0])));
    } else if ((verb == "print" || verb == "print_error") && texts[0]) {
      std::FILE* stream = verb == "print" ? stdout : stderr;
      const std::string bytes(std::stoul(*texts[0]), 'x');
      std::fwrite(bytes.data(), 1, bytes.size(), stream);
      // Pushes the bytes out now, as buffered output could otherwise be lost if a later call in
      // the list aborts.
      std::fflush(stream);
    } else if (verb == "thread") {
      // The thread captures nothing and touches no state, so resetting the state in deinit does
      // not affect it. Being detached, it has no owner that could join it.
      std::thread([] {
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }).detach();
    } else if (verb == "spawn" && texts[0]) {
      (void)std::system((*texts[0] + " &").c_str());
    } else if (verb == "many" && texts[0] && texts[1] && texts[2] && texts[3]) {
      // For a provider "p", ["many", "2", "ab", "3", "x"] reports "p 0" with key "0:ababab" and "p
      // 1" with key "1:ababab", both matched to plug-in "x". The length counts copies of the
      // filler, not bytes.
      const std::size_t length = std::stoul(*texts[2]);
      const clap_universal_plugin_id_t id{"clap", texts[3]->c_str()};
      for (unsigned long n = 0, count = std::stoul(*texts[0]); n < count; ++n) {
        const std::string name = plan.id + " " + std::to_string(n);
        std::string key = std::to_string(n) + ":";
        for (std::size_t copy = 0; copy < length; ++copy) key += *texts[1];
        (void)receiver->begin_preset(receiver, name.c_str(), key.c_str());
        receiver->add_plugin_id(receiver, &id);
      }
    }
  }
  // The result comes from the plan alone, whatever the receiver answered, so a scenario can report
  // presets and still fail.
  return kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN ? plan.result : plan.file_result;
}

std::uint32_t factory_count(const clap_preset_discovery_factory_t* /*factory*/) {
  // A count in the scenario wins over the list's size in both directions: 1 with three providers
  // shows just the first, and 5 makes plan_for invent two more.
  return state->scenario.count.value_or(static_cast<std::uint32_t>(state->scenario.providers.size()));
}

const clap_preset_discovery_provider_descriptor_t* factory_descriptor(const clap_preset_discovery_factory_t* /*factory*/,
                                                                     std::uint32_t index) {
  // The empty test matters when a count is set without providers: plan_for would have no last
  // entry to copy.
  if (state->scenario.providers.empty() || index >= factory_count(nullptr)) return nullptr;
  // Fills every gap up to the index, so a host may ask in any order: a first request for 3 builds
  // entries 0 to 3.
  while (state->descriptors.size() <= index) {
    const auto next = static_cast<std::uint32_t>(state->descriptors.size());
    state->descriptor_ids.push_back(plan_for(next).id);
    // The id is null only for the moment; the loop below sets it.
    state->descriptors.push_back({CLAP_VERSION_INIT, nullptr, "fixture provider", "Brindlex tests"});
  }
  // The ids' storage is final only once the list stops growing.
  for (std::size_t at = 0; at < state->descriptors.size(); ++at) state->descriptors[at].id = state->descriptor_ids[at].c_str();
  return &state->descriptors[index];
}

const clap_preset_discovery_provider_t* factory_create(const clap_preset_discovery_factory_t* /*factory*/,
                                                       const clap_preset_discovery_indexer_t* indexer, const char* id) {
  // Searches the plans rather than the descriptors built so far, so a host can create a provider
  // without asking for its descriptor first. If two plans share an id, the first one wins.
  for (std::uint32_t index = 0; index < factory_count(nullptr); ++index) {
    ProviderPlan plan = plan_for(index);
    if (plan.id != id) continue;
    auto provider = std::make_unique<Provider>();
    provider->plan = std::move(plan);
    provider->indexer = indexer;
    provider->clap.desc = nullptr;
    provider->clap.provider_data = provider.get();
    provider->clap.init = provider_init;
    provider->clap.destroy = provider_destroy;
    provider->clap.get_metadata = provider->plan.has_get_metadata ? provider_get_metadata : nullptr;
    provider->clap.get_extension = nullptr;
    // Moving the unique_ptr leaves the Provider where it is, so the provider_data set above stays
    // right.
    state->providers.push_back(std::move(provider));
    return &state->providers.back()->clap;
  }
  return nullptr;
}

const clap_preset_discovery_factory_t factory{factory_count, factory_descriptor, factory_create};

// Declared ahead because clap_entry's initialiser needs these functions, while entry_init's body
// needs clap_entry.
const void* entry_get_factory(const char* id);

bool entry_init(const char* path);
void entry_deinit();

}  // namespace

// The entry's layout, writable: a scenario without get_factory takes it away in init, which is
// when a host first finds out.
struct WritableEntry {
  clap_version_t clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

extern "C" {
CLAP_EXPORT WritableEntry clap_entry = {CLAP_VERSION_INIT, entry_init, entry_deinit, entry_get_factory};
}

namespace {

// Loads the scenario and sets up the state, replacing any earlier one. Each failing path resets
// the state, so a false return leaves nothing behind but log lines.
bool entry_init(const char* path) {
  state = std::make_unique<State>();
  // Set before the scenario is read, so that a parse error can already be logged.
  state->log_path = std::string(path) + ".log";
  std::ifstream file(std::string(path) + ".scenario.json");
  // A file that cannot be opened gives empty text here and goes through the same parsing as any
  // other content.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto scenario = json::from_json<Scenario>(text);
  if (!scenario) {
    // Has to come before the reset, because log_line writes nothing without a state.
    log_line("scenario unreadable: " + scenario.error().text());
    state.reset();
    return false;
  }
  state->scenario = std::move(*scenario);
  log_line("init " + std::string(path));
  if (!state->scenario.init) {
    state.reset();
    return false;
  }
  // Assigned in both cases because clap_entry outlives the state: a later init in the same process
  // must put back a pointer that an earlier scenario removed.
  clap_entry.get_factory = state->scenario.get_factory ? entry_get_factory : nullptr;
  return true;
}

void entry_deinit() {
  // Logged while the state still holds the path. After a failed init there is no state, so deinit
  // writes nothing and the reset has no effect.
  log_line("deinit");
  state.reset();
}

const void* entry_get_factory(const char* id) {
  if (!state) return nullptr;
  // Copied into a string so that the comparisons below go by content, not by pointer.
  const std::string wanted = id;
  // Each setting answers to one id only: "draft" returns null for the current id, as "v2" does for
  // the compatibility one. "none", like any other text, matches neither.
  if ((state->scenario.factory == "v2" && wanted == CLAP_PRESET_DISCOVERY_FACTORY_ID) ||
      (state->scenario.factory == "draft" && wanted == CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT)) {
    return &factory;
  }
  return nullptr;
}

}  // namespace
