#include "brindlex/preset_indexer/indexer.hpp"

#include <atomic>
#include <filesystem>
#include <optional>

#include "brindlex/base/text.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/plugin_host/clap_presets/discovery.hpp"
#include "brindlex/plugin_host/presets/native_catalog_scan.hpp"

namespace brindlex::preset_indexer {
namespace {

namespace presets = plugin_host::presets;

std::string json_text(std::string_view text) { return json::to_json(std::string(text)); }

std::string sample_entry(const presets::NativePreset& item) {
  std::string tags;
  for (const auto& tag : item.metadata.tags) tags += (tags.empty() ? "" : ",") + json_text(tag);
  return json_text(item.name) + " {tags=[" + tags + "] creator=" + json_text(item.metadata.creator) +
         " folder=" + json_text(item.metadata.folder) + " sound_tags=" + std::to_string(item.metadata.sound_tags) + "}";
}

// What the program writes goes through these, so that a write that fails (a reader that went away)
// is a failure of the run, and nothing a loaded plugin prints reaches the streams.
using Streams = platform::PrivateStandardStreams;

int report(const Streams& streams, std::string_view line, int status) {
  return streams.write_output(line) ? status : 2;
}

int report_failure(const Streams& streams, std::string_view text) {
  (void)streams.write_error(std::string(text) + "\n");
  return 2;
}

// Unloading a plugin that left threads behind could bring the process down before it reports: the
// process ends with the plugin still loaded, once its entry's deinit has run.
[[noreturn]] void discovery(const Streams& streams, const std::string& bundle, const std::string& native_id,
                            const std::optional<std::string>& hosted_module) {
  auto catalog = plugin_host::clap_presets::discover_clap_presets(bundle, native_id, hosted_module,
                                                                   plugin_host::clap_presets::LibraryLifetime::keep_until_exit);
  if (!catalog) platform::exit_immediately(report_failure(streams, catalog.error().text()));
  // A result that could not be written whole is a failure, never a success with a cut catalogue.
  platform::exit_immediately(report(streams, presets::native_preset_catalog_to_json(*catalog) + "\n", 0));
}

int self_test(const Streams& streams, const std::string& bundle, const std::string& native_id) {
  const auto program = platform::current_executable_path();
  if (!program) return report_failure(streams, "could not find the preset indexer's own program file");
  const std::atomic<bool> cancel{false};
  const auto catalog = presets::scan_native_catalog(*program, bundle, native_id, std::nullopt, cancel);
  if (!catalog) return report_failure(streams, catalog.error().text());
  return report(streams, self_test_summary(*catalog), 0);
}

}  // namespace

IndexerMode indexer_mode(std::span<const std::string> arguments) {
  if (arguments.size() == 3 && arguments[0] == "--check") return IndexerMode::self_test;
  if (arguments.size() == 1) return arguments[0] == "--capabilities" ? IndexerMode::capabilities : IndexerMode::usage;
  if (arguments.size() == 2 || arguments.size() == 3) return IndexerMode::discovery;
  return IndexerMode::usage;
}

std::string self_test_summary(const presets::NativePresetCatalog& catalog) {
  std::size_t described = 0;
  for (const auto& item : catalog.items) {
    if (!item.metadata.tags.empty() || !item.metadata.folder.empty()) ++described;
  }
  std::string sample;
  for (std::size_t index = 0; index < std::min<std::size_t>(4, catalog.items.size()); ++index) {
    sample += (index == 0 ? "" : ", ") + sample_entry(catalog.items[index]);
  }
  return std::string("supported=") + (catalog.supported ? "true" : "false") +
         " partial=" + (catalog.partial ? "true" : "false") + " presets=" + std::to_string(catalog.items.size()) +
         " first=" + (catalog.items.empty() ? std::string("(none)") : json_text(catalog.items.front().name)) +
         " described=" + std::to_string(described) + " metadata_sample=[" + sample + "]\n";
}

int indexer_main(std::span<const std::string> arguments) {
  // A reader that went away makes a write fail, which is reported, instead of ending the process.
  (void)platform::ignore_broken_pipe_signal();
  (void)platform::ensure_standard_streams_open();
  const auto streams = Streams::take();
  if (!streams) {
    platform::write_standard_error(streams.error().text() + "\n");
    return 2;
  }
  // The native id is text (it is printed in the catalogue); the paths are used as given.
  switch (indexer_mode(arguments)) {
    case IndexerMode::capabilities: return report(*streams, kCapabilityLine, 0);
    case IndexerMode::self_test: return self_test(*streams, arguments[1], base::replace_invalid_utf8(arguments[2]));
    case IndexerMode::discovery:
      discovery(*streams, arguments[0], base::replace_invalid_utf8(arguments[1]),
                arguments.size() == 3 ? std::optional<std::string>(arguments[2]) : std::nullopt);
    case IndexerMode::usage: break;
  }
  return report_failure(*streams, kUsageLine.substr(0, kUsageLine.size() - 1));
}

}  // namespace brindlex::preset_indexer
