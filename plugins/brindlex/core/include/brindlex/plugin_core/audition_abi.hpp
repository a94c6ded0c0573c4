#pragma once
// The C++ side of the audition's C functions (audition.h): the one reading of their text
// arguments, where the audition library lives, and how the MIDI station finds the daemon.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/user_folders.hpp"
#include "brindlex/plugin_core/audition.h"
#include "brindlex/plugin_host/audition/ingress.hpp"
#include "brindlex/plugin_host/audition/provider_connection.hpp"

namespace brindlex::plugin_core {

inline constexpr std::size_t kAuditionTextLimit = 32768;
inline constexpr std::string_view kAuditionDirectoryVariable = "BRINDLEX_AUDITION_DIRECTORY";

// Null gives "Missing audition argument", more than 32,768 bytes "Audition argument too long",
// anything but UTF-8 "Invalid UTF-8". The scan for the NUL stops after 32,769 bytes.
[[nodiscard]] base::Result<std::string_view, std::string> abi_text_argument(const char* text);

// BRINDLEX_AUDITION_DIRECTORY when set, else "Brindlex/library" in the per-user data folder; it
// must be absolute.
[[nodiscard]] base::Result<std::filesystem::path, std::string> audition_library_directory(
    const platform::EnvironmentLookup& lookup = platform::read_process_environment);

// The daemon's owner file and endpoint in this runtime directory, the one discovery the plugin has,
// with the check that our own user serves the port.
[[nodiscard]] plugin_host::audition::ProviderLocate daemon_provider_locate(std::filesystem::path runtime_directory);

// For diagnostics and the tests: the blocks a recorder refused, and the station behind a handle
// (null for a null handle).
[[nodiscard]] std::uint64_t audition_recorder_dropped_blocks(const BrindlexAuditionRecorder* recorder);
// The C handle of a recorder whose ingress another owner holds (a test's own, without a session);
// released with brindlex_audition_recorder_free.
[[nodiscard]] BrindlexAuditionRecorder* audition_recorder_handle(plugin_host::audition::AuditionRecorder recorder);
[[nodiscard]] plugin_host::audition::MidiStation* audition_station_of(BrindlexMidiStation* station);

}  // namespace brindlex::plugin_core
