/*
 * Collects the regular files under a preset location whose extension was declared, depth first and
 * in name order. An explicit stack takes the place of recursion, which keeps depth and pending
 * entries under fixed limits. The budget is passed by reference, so several walks can draw on one
 * allowance. The partial flag is only ever raised here, so the caller sets its starting value.
 */
#include "brindlex/plugin_host/clap_presets/preset_walk.hpp"

#include <algorithm>

#include "brindlex/platform/directory_entries.hpp"

namespace brindlex::plugin_host::clap_presets {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_ignoring_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct Pending {
  std::string path;
  std::size_t depth = 0;
};

}  // namespace

bool preset_file_matches(std::string_view file_name, std::span<const std::string> extensions) {
  if (extensions.empty()) return false;
  const std::size_t dot = file_name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".fxp" has none, and only an empty
  // declared extension, which accepts every file, matches it.
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view extension = has_extension ? file_name.substr(dot + 1) : std::string_view();
  for (const std::string& declared : extensions) {
    if (declared.empty()) return true;
    if (has_extension && ascii_equal_ignoring_case(declared, extension)) return true;
  }
  return false;
}

std::vector<std::string> walk_preset_location(std::string_view root, std::span<const std::string> extensions,
                                              std::uint32_t& budget, bool& partial) {
  std::vector<std::string> found;
  std::vector<Pending> stack;
  stack.push_back({std::string(root), 0});
  bool at_root = true;
  while (!stack.empty()) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    // Each entry taken costs one, folders and unmatched files included. Using the last unit on the
    // last entry does not make the result partial.
    if (budget == 0) {
      partial = true;
      break;
    }
    --budget;
    // The declared root may itself be a link to the plugin's folder; below it no link is followed,
    // so the walk stays inside what the root holds.
    const bool follow = at_root;
    at_root = false;
    const auto kind = platform::path_kind(entry.path, follow);
    if (!kind) {
      partial = true;
      continue;
    }
    if (*kind == platform::PathKind::link) continue;
    if (*kind == platform::PathKind::directory) {
      // The root has depth 0. Files at the limit are still looked at, but folders there are not
      // opened.
      if (entry.depth >= kWalkDepthLimit) {
        partial = true;
        continue;
      }
      auto listing = platform::DirectoryEntries::open(entry.path, follow);
      if (!listing) {
        partial = true;
        continue;
      }
      std::vector<std::string> names;
      while (auto name = listing->next()) {
        if (!*name) {
          partial = true;
          continue;
        }
        // Keeps no more names than the remaining budget could visit, and bounds the memory held by
        // a huge folder. Names read before the cut are still walked.
        if (names.size() >= budget || names.size() + stack.size() > kWalkPendingLimit) {
          partial = true;
          break;
        }
        names.push_back(std::move(**name));
      }
      std::sort(names.begin(), names.end());
      const std::string prefix = entry.path.ends_with('/') ? entry.path : entry.path + "/";
      // Pushed in reverse because the stack gives back the last one first: "a" is taken before
      // "b", and everything inside a folder "a" comes before "b" too.
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        stack.push_back({prefix + *name, entry.depth + 1});
      }
      continue;
    }
    if (*kind == platform::PathKind::regular_file && preset_file_matches(file_name_of(entry.path), extensions)) {
      found.push_back(std::move(entry.path));
    }
  }
  return found;
}

}  // namespace brindlex::plugin_host::clap_presets
