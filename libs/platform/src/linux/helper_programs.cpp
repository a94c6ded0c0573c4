/*
 * Finds the helper programs that go with the suite. A table row per helper says which variable can
 * override its place, which folder it is installed in and which files it needs.
 * helper_program_place only computes where a helper belongs, without looking at the disk, while
 * find_helper_program checks what is there and lists the paths it missed. In both a set override
 * wins over the table, and base_folder is then not consulted.
 */
#include "brindlex/platform/helper_programs.hpp"

#include <system_error>

#include "brindlex/platform/private_files.hpp"

namespace brindlex::platform {
namespace {

// One row of the install table.
struct HelperRow {
  // Names the environment variable that can replace the program's path; without one, the helper
  // cannot be overridden.
  std::optional<std::string_view> variable;
  // When set, an override is returned without checking that the file exists.
  bool override_taken_as_is = false;
  bool in_plugin_folder = false;  // else in the suite's sharing folder of the local data folder
  // The program's places, first found first; files it needs beside it.
  std::vector<std::filesystem::path> programs;
  std::vector<std::filesystem::path> files;
  // The program found in the folder must also pass check_trusted_program. An override is returned
  // before that check.
  bool trusted_only = false;
};

HelperRow row_of(HelperProgram helper) {
  switch (helper) {
    case HelperProgram::native_host:
      return {kNativeHostVariable, false, false, {std::filesystem::path(kNativeHostProgram)}, {}, false};
    case HelperProgram::preset_indexer:
      return {kPresetIndexerVariable,
              true,
              true,
              {std::filesystem::path("sharing") / kPresetIndexerProgram, std::filesystem::path("bin") / kPresetIndexerProgram},
              {},
              true};
    case HelperProgram::share_worker:
      return {std::nullopt, false, false, {"node"}, {"src/plugin-share-worker.mjs", "runtime.json"}, false};
  }
  return {};
}

// The folder the row's relative paths start from.
base::Result<std::filesystem::path, HelperLookupError> base_folder(const HelperRow& row, const HelperPlaces& places) {
  // The plugin folder comes from the caller and may be unknown, whereas the other base is worked
  // out from the environment. Either failure is reported as no_place, which is distinct from a
  // program that is not installed.
  if (row.in_plugin_folder) {
    if (!places.plugin_folder) {
      return std::unexpected(
          HelperLookupError{HelperLookupError::Kind::no_place, "the folder of Brindlex's own file is unknown", {}, {}});
    }
    return *places.plugin_folder;
  }
  auto local = local_data_folder(places.environment);
  if (!local) return std::unexpected(HelperLookupError{HelperLookupError::Kind::no_place, local.error().text(), {}, {}});
  return suite_folder(*local) / "sharing";
}

std::optional<std::filesystem::path> named_by_override(const HelperRow& row, const HelperPlaces& places) {
  if (!row.variable) return std::nullopt;
  auto named = places.environment(*row.variable);
  // An empty variable counts as unset, so the table's place applies.
  if (!named || named->empty()) return std::nullopt;
  return std::filesystem::path(std::u8string(named->begin(), named->end()));
}

// Joined as text, "folder/relative", so that the paths read as the command line shows them.
std::filesystem::path joined(const std::filesystem::path& folder, const std::filesystem::path& relative) {
  return std::filesystem::path(folder.string() + "/" + relative.string());
}

// An error while looking, such as a folder that may not be searched, gives false like a missing
// file does.
bool is_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

}  // namespace

std::optional<std::string_view> helper_override_variable(HelperProgram helper) { return row_of(helper).variable; }

base::Result<std::filesystem::path, UserFolderError> installed_daemon_place(const EnvironmentLookup& environment) {
  auto folder = user_programs_folder(environment);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / kDaemonProgram;
}

base::Result<HelperLocation, HelperLookupError> helper_program_place(HelperProgram helper, const HelperPlaces& places) {
  const HelperRow row = row_of(helper);
  if (auto named = named_by_override(row, places)) return HelperLocation{*named, {}};
  auto folder = base_folder(row, places);
  if (!folder) return std::unexpected(folder.error());
  // Takes the first listed place even if a later one holds the program. front needs a row with at
  // least one program, which each helper's row has.
  HelperLocation location{joined(*folder, row.programs.front()), {}};
  for (const auto& file : row.files) location.files.push_back(joined(*folder, file));
  return location;
}

base::Result<HelperLocation, HelperLookupError> find_helper_program(HelperProgram helper, const HelperPlaces& places) {
  const HelperRow row = row_of(helper);
  if (auto named = named_by_override(row, places)) {
    // The result of an override has no files: those in the row are neither checked nor listed.
    if (row.override_taken_as_is || is_file(*named)) return HelperLocation{*named, {}};
    return std::unexpected(HelperLookupError{HelperLookupError::Kind::not_installed, {}, {*named}, row.variable});
  }
  auto folder = base_folder(row, places);
  if (!folder) return std::unexpected(folder.error());
  // Gathers each path that was not found, so that the error can name them together.
  HelperLookupError missing{HelperLookupError::Kind::not_installed, {}, {}, std::nullopt};
  std::optional<std::filesystem::path> program;
  for (const auto& candidate : row.programs) {
    const std::filesystem::path path = joined(*folder, candidate);
    std::error_code ignored;
    // Anything in a trusted-only place counts as there: the trust check names what is wrong with it.
    const bool there = row.trusted_only ? std::filesystem::exists(path, ignored) : is_file(path);
    if (!there) {
      missing.looked_for.push_back(path);
      continue;
    }
    if (row.trusted_only) {
      // The first candidate that exists decides. If it fails the check the search ends with an
      // error, and a later place is not tried in its stead.
      if (auto trusted = check_trusted_program(path); !trusted) {
        return std::unexpected(
            HelperLookupError{HelperLookupError::Kind::untrusted, trusted.error().text(), {path}, std::nullopt});
      }
    }
    program = path;
    break;
  }
  // Misses before the hit no longer matter. If the indexer is absent from "sharing" but found in
  // "bin", the "sharing" path must go, or the final check would take it for a missing file.
  if (program) missing.looked_for.clear();
  HelperLocation location{program.value_or(std::filesystem::path()), {}};
  // Runs even when no program was found, so the error also names the missing files beside it. For
  // the share worker that can be up to three paths.
  for (const auto& file : row.files) {
    const std::filesystem::path path = joined(*folder, file);
    if (!is_file(path)) missing.looked_for.push_back(path);
    location.files.push_back(path);
  }
  if (!program || !missing.looked_for.empty()) return std::unexpected(std::move(missing));
  return location;
}

}  // namespace brindlex::platform
