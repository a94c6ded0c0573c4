// Finding CLAP bundles in the standard folders, and opening one: its library, entry and plugin factory.
#include "brindlex/clap_test_host/test_host.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace brindlex::clap_test_host {

// There is no default case, so a compiler that warns about switches can point out a new Kind
// without a text. The last return serves values outside the enum.
std::string HostError::text() const {
  switch (kind) {
    case Kind::kLoadFailed: return "cannot load the bundle: " + detail;
    case Kind::kNoEntry: return "the bundle exports no clap_entry: " + detail;
    case Kind::kIncompatibleVersion: return "the bundle's CLAP version is incompatible: " + detail;
    case Kind::kInitFailed: return "the bundle's entry init failed: " + detail;
    case Kind::kNoPluginFactory: return "the bundle has no plugin factory: " + detail;
    case Kind::kCreateFailed: return "the factory did not create the plugin: " + detail;
    case Kind::kPluginInitFailed: return "the plugin's init failed: " + detail;
    case Kind::kStateFailed: return "the plugin refused: " + detail;
  }
  return detail;
}

std::vector<std::filesystem::path> system_clap_folders() { return {"/usr/lib/clap"}; }

// The order is CLAP_PATH, then the home folder, then the system folders. Empty items are skipped:
// "/a::/b" gives /a and /b.
std::vector<std::filesystem::path> standard_clap_folders() {
  std::vector<std::filesystem::path> folders;
  if (const char* listed = std::getenv("CLAP_PATH"); listed != nullptr) {
    std::string_view rest(listed);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto item = rest.substr(0, colon);
      if (!item.empty()) folders.emplace_back(item);
      // Without this break the last item would loop forever, since npos + 1 wraps to 0 and nothing
      // would be removed.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    folders.push_back(std::filesystem::path(home) / ".clap");
  }
  for (auto& folder : system_clap_folders()) folders.push_back(std::move(folder));
  return folders;
}

// Looks only at the direct children of each folder. A bundle reached through two listed folders
// appears twice.
std::vector<std::filesystem::path> find_bundles(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::filesystem::path> bundles;
  for (const auto& folder : folders) {
    std::error_code error;
    // With the error code, a folder that is missing or cannot be opened yields no items instead of
    // throwing.
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
      if (item.path().extension() == ".clap" && item.is_regular_file(error)) bundles.push_back(item.path());
    }
  }
  // Directory order is unspecified, so sorting makes the result repeatable. It also mixes the
  // folders, and their order no longer shows.
  std::sort(bundles.begin(), bundles.end());
  return bundles;
}

// ---- Bundle ----------------------------------------------------------------------------------
base::Result<std::unique_ptr<Bundle>, HostError> Bundle::open(const std::filesystem::path& path) {
  // Filled in step by step, so that an early return lets the destructor close the library.
  std::unique_ptr<Bundle> bundle(new Bundle());
  bundle->path_ = path;
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL keeps the
  // symbols of one bundle, clap_entry among them, from serving others.
  bundle->library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (bundle->library_ == nullptr) {
    // Read once and kept, because dlerror clears its message when called.
    const char* reason = dlerror();
    return std::unexpected(HostError{HostError::Kind::kLoadFailed, reason != nullptr ? reason : path.string()});
  }
  bundle->entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(bundle->library_, "clap_entry"));
  if (bundle->entry_ == nullptr) return std::unexpected(HostError{HostError::Kind::kNoEntry, path.string()});
  if (!clap_version_is_compatible(bundle->entry_->clap_version)) {
    return std::unexpected(HostError{HostError::Kind::kIncompatibleVersion, path.string()});
  }
  if (!bundle->entry_->init(path.c_str())) {
    bundle->entry_ = nullptr;  // no deinit after a failed init
    return std::unexpected(HostError{HostError::Kind::kInitFailed, path.string()});
  }
  // Must follow the entry's init, which CLAP requires before any factory is asked for.
  bundle->factory_ = static_cast<const clap_plugin_factory_t*>(bundle->entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (bundle->factory_ == nullptr) return std::unexpected(HostError{HostError::Kind::kNoPluginFactory, path.string()});
  return bundle;
}

// deinit is code inside the library, so it runs before dlclose. Plugins made from this bundle must
// be gone by then.
Bundle::~Bundle() {
  if (entry_ != nullptr) entry_->deinit();
  if (library_ != nullptr) dlclose(library_);
}

// Null if there is no such symbol; otherwise valid only while the bundle is open.
const void* Bundle::exported(const char* name) const { return dlsym(library_, name); }

// The descriptors belong to the bundle, so they must not be used after it closes. Null ones are
// left out.
std::vector<const clap_plugin_descriptor_t*> Bundle::descriptors() const {
  std::vector<const clap_plugin_descriptor_t*> result;
  const uint32_t count = factory_->get_plugin_count(factory_);
  for (uint32_t index = 0; index < count; ++index) {
    if (const auto* descriptor = factory_->get_plugin_descriptor(factory_, index); descriptor != nullptr) {
      result.push_back(descriptor);
    }
  }
  return result;
}

}  // namespace brindlex::clap_test_host
