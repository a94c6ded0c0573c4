#pragma once
// The suite's helper programs and where the install puts each: the one lookup that the programs
// starting them use, so that an installed suite needs no variable and a variable only moves one.
//
//   helper           installed at                                      override
//   native host      <local data>/Brindlex/sharing/brindlex-native-host  BRINDLEX_NATIVE_HOST_EXECUTABLE
//   preset indexer   <plugin folder>/sharing/brindlex-preset-indexer,    BRINDLEX_PRESET_WORKER
//                    else <plugin folder>/bin/brindlex-preset-indexer
//   share worker     <local data>/Brindlex/sharing/node, running          none
//                    src/plugin-share-worker.mjs with runtime.json
//
// The plugin folder is the folder of the plugin file that starts the helper; the preset indexer
// found there must be a program nobody but the user (or root) could have put there.
//
// brindlex-daemon is installed at ~/.local/bin/brindlex-daemon. No program of ours starts it; the
// plugin names it to the user when no daemon answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/user_folders.hpp"

namespace brindlex::platform {

enum class HelperProgram : std::uint8_t { native_host, preset_indexer, share_worker };

inline constexpr std::string_view kNativeHostVariable = "BRINDLEX_NATIVE_HOST_EXECUTABLE";
inline constexpr std::string_view kPresetIndexerVariable = "BRINDLEX_PRESET_WORKER";
inline constexpr std::string_view kNativeHostProgram = "brindlex-native-host";
inline constexpr std::string_view kPresetIndexerProgram = "brindlex-preset-indexer";
inline constexpr std::string_view kDaemonProgram = "brindlex-daemon";

// Where the install puts brindlex-daemon; nothing on disk is looked at.
[[nodiscard]] base::Result<std::filesystem::path, UserFolderError> installed_daemon_place(
    const EnvironmentLookup& environment = read_process_environment);

// What the lookup reads: the environment, and the folder of the plugin file that starts the helper
// (nothing when that is unknown).
struct HelperPlaces {
  EnvironmentLookup environment = read_process_environment;
  std::optional<std::filesystem::path> plugin_folder;
};

// A helper program, and the files it runs that come first on its command line (the share worker's
// script and its runtime.json).
struct HelperLocation {
  std::filesystem::path program;
  std::vector<std::filesystem::path> files;
};

struct HelperLookupError {
  enum class Kind : std::uint8_t {
    no_place,       // the folder it is installed in cannot be named
    not_installed,  // nothing at the places looked at
    untrusted,      // there, but not fit to be started on the user's behalf
  };
  Kind kind = Kind::not_installed;
  // no_place: why the folder cannot be named; untrusted: what is wrong with the program.
  std::string reason;
  // not_installed: every path looked for that is missing, in the table's order; untrusted: the
  // program found.
  std::vector<std::filesystem::path> looked_for;
  // The override variable, when it named the path.
  std::optional<std::string_view> variable;
};

// The helper's override variable, if it has one.
[[nodiscard]] std::optional<std::string_view> helper_override_variable(HelperProgram helper);

// Where the helper is, by the table alone: the override's value when it is set and not empty, else
// the first installed place; nothing on disk is looked at.
[[nodiscard]] base::Result<HelperLocation, HelperLookupError> helper_program_place(HelperProgram helper,
                                                                                  const HelperPlaces& places = {});

// The helper as installed: the override when it is set and not empty (the preset indexer's is
// taken as it is, the native host's must be a file), else the first place of the table where a
// file is (the share worker needs all three of its files).
[[nodiscard]] base::Result<HelperLocation, HelperLookupError> find_helper_program(HelperProgram helper,
                                                                                 const HelperPlaces& places = {});

}  // namespace brindlex::platform
