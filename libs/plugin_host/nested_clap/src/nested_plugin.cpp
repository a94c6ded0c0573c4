/*
 * Takes a CLAP plugin through its life in the order CLAP demands: entry init, creation, plugin
 * init, activation, processing, then the same steps backwards. Each plugin instance shares
 * ownership of its loaded entry, so the entry's deinit cannot run while an instance still holds
 * it. Two flags, active_ and started_, record how far an instance has come, and teardown reads
 * them to undo just the steps that were taken.
 */
#include "brindlex/plugin_host/nested_clap/nested_plugin.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace brindlex::plugin_host::nested_clap {

// Keeps the address of the entry, not a copy, so the struct must outlive this object; holding
// library_ ensures that for an entry that lives inside the library.
LoadedClapEntry::LoadedClapEntry(Construction /*unused*/, const clap_plugin_entry_t& entry,
                                 std::shared_ptr<void> library)
    : library_(std::move(library)), entry_(&entry) {}

namespace {

using Kind = NestedClapError::Kind;

// Some plugins keep what their entry's init allocates and never free it, not even on deinit or
// unload; the sanitizer build's leak check, run when the host exits, would blame the host for it.
bool initialise_entry(const clap_plugin_entry_t& entry, const std::string& bundle_path) {
#if defined(__SANITIZE_ADDRESS__)
  // Lasts until this function returns, so only what this thread allocates during init is left out
  // of the leak check.
  const __lsan::ScopedDisabler the_plugins_own_allocations;
#endif
  return entry.init(bundle_path.c_str());
}

}  // namespace

base::Result<std::shared_ptr<LoadedClapEntry>, NestedClapError> LoadedClapEntry::initialise(
    const clap_plugin_entry_t& entry, const std::string& bundle_path, std::shared_ptr<void> library) {
  // init receives a plain C string, which ends at the first NUL: a path of "a", NUL, "b" would
  // arrive as "a" and name another bundle.
  if (bundle_path.find('\0') != std::string::npos) {
    return std::unexpected(NestedClapError{Kind::invalid_argument, "nested CLAP bundle path is not a C string: it contains a NUL byte"});
  }
  if (!clap_version_is_compatible(entry.clap_version)) {
    return std::unexpected(NestedClapError{Kind::load, "could not initialize nested CLAP entry: incompatible CLAP version"});
  }
  if (entry.init == nullptr || !initialise_entry(entry, bundle_path)) {
    return std::unexpected(NestedClapError{Kind::load, "could not initialize nested CLAP entry: the entry's init failed"});
  }
  // The object is made only after init has succeeded, so the deinit in its destructor is not run
  // for an entry whose init failed.
  return std::make_shared<LoadedClapEntry>(Construction{}, entry, std::move(library));
}

LoadedClapEntry::~LoadedClapEntry() {
  if (entry_->deinit != nullptr) {
    // Members are released after this body ends, so library_ is still held while deinit runs.
    entry_->deinit();
  }
}

NestedPlugin::NestedPlugin(Construction /*unused*/, std::shared_ptr<LoadedClapEntry> entry,
                           std::unique_ptr<NestedClapHost> host)
    : entry_(std::move(entry)), host_(std::move(host)) {}

base::Result<std::shared_ptr<NestedPlugin>, NestedClapError> NestedPlugin::create(
    std::shared_ptr<LoadedClapEntry> entry, const clap_plugin_factory_t& factory, const std::string& plugin_id,
    std::shared_ptr<NestedHostShared> shared) {
  // The object exists before the plugin does because the plugin is given a pointer to the host it
  // owns. It also means that if the plugin's init fails, dropping the object destroys the plugin,
  // as CLAP requires.
  auto nested = std::make_shared<NestedPlugin>(Construction{}, std::move(entry),
                                               std::make_unique<NestedClapHost>(std::move(shared)));
  if (factory.create_plugin == nullptr) {
    return std::unexpected(NestedClapError{Kind::load, "could not create nested CLAP instance: the factory cannot create plugins"});
  }
  nested->plugin_ = factory.create_plugin(&factory, nested->host_->clap_host(), plugin_id.c_str());
  if (nested->plugin_ == nullptr) {
    return std::unexpected(NestedClapError{Kind::load, "could not create nested CLAP instance: the factory returned no plugin"});
  }
  if (nested->plugin_->init == nullptr || !nested->plugin_->init(nested->plugin_)) {
    return std::unexpected(NestedClapError{Kind::load, "could not create nested CLAP instance: the plugin's init failed"});
  }
  return nested;
}

// The order is stop, deactivate, destroy. host_ and entry_ are released only after this body, so
// the plugin can still call its host from destroy.
NestedPlugin::~NestedPlugin() {
  if (plugin_ == nullptr) {
    return;
  }
  if (started_) {
    // CLAP wants stop_processing called on the audio thread. stop_processing() opens no scope of
    // its own, so a caller outside that thread opens one first.
    AudioThreadScope audio;
    stop_processing();
  }
  if (active_) {
    deactivate();
  }
  if (plugin_->destroy != nullptr) {
    plugin_->destroy(plugin_);
  }
}

base::Result<void, NestedClapError> NestedPlugin::activate(double sample_rate, std::uint32_t minimum_frames,
                                                           std::uint32_t maximum_frames) {
  if (active_) {
    return std::unexpected(NestedClapError{Kind::wrong_state, "Plugin was already activated"});
  }
  if (plugin_->activate == nullptr) {
    return std::unexpected(NestedClapError{Kind::plugin, "Plugin's activate function is null"});
  }
  // Set before the call, so active_ already reads true while the plugin's activate runs. A refusal
  // resets it, which permits another try and keeps teardown from deactivating a plugin that never
  // became active.
  active_ = true;
  if (!plugin_->activate(plugin_, sample_rate, minimum_frames, maximum_frames)) {
    active_ = false;
    return std::unexpected(NestedClapError{Kind::plugin, "Unable to activate"});
  }
  return {};
}

// Stops processing first if needed, since CLAP allows deactivation only after that. On an inactive
// plugin it makes no deactivate call.
void NestedPlugin::deactivate() {
  if (started_) {
    AudioThreadScope audio;
    stop_processing();
  }
  if (active_ && plugin_->deactivate != nullptr) {
    plugin_->deactivate(plugin_);
  }
  active_ = false;
}

// The plugin must already be active. A null start_processing counts as success, and started_ stays
// unchanged when the plugin refuses.
bool NestedPlugin::start_processing() noexcept {
  if (plugin_->start_processing != nullptr && !plugin_->start_processing(plugin_)) {
    return false;
  }
  started_ = true;
  return true;
}

// A second call does not reach the plugin, because the first one clears started_ even where the
// plugin has no stop_processing.
void NestedPlugin::stop_processing() noexcept {
  if (started_ && plugin_->stop_processing != nullptr) {
    plugin_->stop_processing(plugin_);
  }
  started_ = false;
}

}  // namespace brindlex::plugin_host::nested_clap
