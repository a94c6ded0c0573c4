/*
 * Works out per-user folders from environment variables fetched through a lookup the caller
 * supplies. The data folder prefers its own variable and falls back to the home folder, while the
 * programs folder starts from the home folder directly. The last three functions only append names
 * to a data folder passed in. Nothing here creates a folder or checks that one exists.
 */
#include "brindlex/platform/user_folders.hpp"

#include <cstdlib>

namespace brindlex::platform {

std::optional<std::string> read_process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string UserFolderError::text() const {
  return "environment variable `" + variable + "` is unavailable";
}

namespace {

// $HOME, made absolute against the current folder.
base::Result<std::filesystem::path, UserFolderError> home_folder(const EnvironmentLookup& lookup) {
  const auto home = lookup(kHomeVariable);
  if (!home || home->empty()) {
    return std::unexpected(UserFolderError{std::string(kHomeVariable)});
  }
  std::filesystem::path home_path(*home);
  // With the current folder /srv, a value of `me` becomes /srv/me. If the current folder cannot be
  // read, the error names the home variable.
  if (!home_path.is_absolute()) {
    std::error_code error;
    auto current = std::filesystem::current_path(error);
    if (error) {
      return std::unexpected(UserFolderError{std::string(kHomeVariable)});
    }
    home_path = current / home_path;
  }
  return home_path;
}

}  // namespace

base::Result<std::filesystem::path, UserFolderError> local_data_folder(const EnvironmentLookup& lookup) {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored like an unset one.
  if (const auto data_home = lookup(kDataHomeVariable); data_home && !data_home->empty()) {
    std::filesystem::path candidate(*data_home);
    if (candidate.is_absolute()) {
      return candidate;
    }
  }
  auto home = home_folder(lookup);
  if (!home) return std::unexpected(std::move(home.error()));
  // A home of /home/u gives /home/u/.local/share.
  return *home / ".local" / "share";
}

base::Result<std::filesystem::path, UserFolderError> user_programs_folder(const EnvironmentLookup& lookup) {
  auto home = home_folder(lookup);
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / ".local" / "bin";
}

std::filesystem::path suite_folder(const std::filesystem::path& local_data) { return local_data / "Brindlex"; }

std::filesystem::path runtime_folder(const std::filesystem::path& local_data) {
  return suite_folder(local_data) / "run";
}

std::filesystem::path audition_library_folder(const std::filesystem::path& local_data) {
  return suite_folder(local_data) / "library";
}

}  // namespace brindlex::platform
