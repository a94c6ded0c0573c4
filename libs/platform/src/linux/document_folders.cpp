/*
 * Works out where documents and shared data live from environment variables, read through the
 * lookup the caller passes in. Relative paths are dropped wherever they come from.
 * documents_folder tries its sources in a fixed order and the first absolute path wins: the
 * variable itself, the user-dirs.dirs file, then "Documents" in the home folder.
 */
#include "brindlex/platform/document_folders.hpp"

#include <fstream>
#include <string>

#include "brindlex/platform/file_read.hpp"

namespace brindlex::platform {
namespace {

std::optional<std::filesystem::path> absolute_variable(const EnvironmentLookup& lookup, std::string_view name) {
  const auto value = lookup(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The value of `XDG_DOCUMENTS_DIR="..."` in a user-dirs.dirs file, "$HOME" expanded.
std::optional<std::filesystem::path> user_dirs_entry(const std::filesystem::path& file, const std::string& home) {
  // Only the first 64 KiB are searched. A file that is missing or cannot be read counts as having
  // no entry, so the caller goes on to its fallback.
  auto content = read_file_prefix(file, 65536, FileKind::regular);
  if (!content) return std::nullopt;
  std::string_view rest(*content);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view kPrefix = "XDG_DOCUMENTS_DIR=\"";
    // The match runs from the line's first character to its last, so a commented or indented line,
    // or one with blanks after the closing quote, is passed over.
    if (!line.starts_with(kPrefix) || !line.ends_with('"')) continue;
    // The prefix has 19 characters. A line ending in "$HOME/Docs" plus its quote has 30, so 30 -
    // 19 - 1 = 10 characters remain, and with the home /home/u they become /home/u/Docs.
    std::string value(line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1));
    if (value.starts_with("$HOME")) {
      if (home.empty()) return std::nullopt;
      value = home + value.substr(5);
    }
    std::filesystem::path path(value);
    if (path.is_absolute()) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> documents_folder(const EnvironmentLookup& lookup) {
  if (auto explicit_folder = absolute_variable(lookup, "XDG_DOCUMENTS_DIR")) return explicit_folder;
  const std::string home = lookup(kHomeVariable).value_or("");
  std::optional<std::filesystem::path> config = absolute_variable(lookup, "XDG_CONFIG_HOME");
  // Used when XDG_CONFIG_HOME is unset, empty or relative.
  if (!config && !home.empty()) config = std::filesystem::path(home) / ".config";
  if (config) {
    if (auto entry = user_dirs_entry(*config / "user-dirs.dirs", home)) return entry;
  }
  if (home.empty() || !std::filesystem::path(home).is_absolute()) return std::nullopt;
  return std::filesystem::path(home) / "Documents";
}

std::optional<std::filesystem::path> program_data_folder(const EnvironmentLookup& lookup) {
  return absolute_variable(lookup, "PROGRAMDATA");
}

std::vector<std::filesystem::path> shared_data_folders(const EnvironmentLookup& lookup) {
  std::string_view entries = "/usr/local/share:/usr/share";
  const auto value = lookup("XDG_DATA_DIRS");
  // An unset or empty variable means the default pair. A list with nothing but relative entries
  // does not: it gives an empty result.
  if (value && !value->empty()) entries = *value;
  std::vector<std::filesystem::path> folders;
  while (!entries.empty()) {
    const std::size_t end = entries.find(':');
    const std::filesystem::path entry(entries.substr(0, end));
    entries = end == std::string_view::npos ? std::string_view() : entries.substr(end + 1);
    // A relative entry has no meaning here: the variable's rules say to ignore it.
    if (entry.is_absolute()) folders.push_back(entry);
  }
  return folders;
}

}  // namespace brindlex::platform
