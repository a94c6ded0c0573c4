#pragma once
// The running process: its id, its environment in the order the system lists it, its standard
// input, and the exit that skips every cleanup.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/descriptor.hpp"

namespace brindlex::platform {

std::uint32_t current_process_id();

// The absolute path of this process's program file, or none when the system cannot tell.
std::optional<std::filesystem::path> current_executable_path();

// Whether a process with this id exists now (one we may not signal still counts as existing).
bool process_exists(std::uint32_t process_id);

// Opens the null device on whichever of standard input, output and error is closed, so that no
// file this process opens later lands on one of them (a lock file written to by a stray print).
// Call first thing in main.
base::Result<void, base::SystemError> ensure_standard_streams_open();

// Every entry of the environment as (name, value), in the system's order; an entry without "="
// has an empty value.
std::vector<std::pair<std::string, std::string>> process_environment_entries();

// One read of standard input into `buffer`: the byte count, 0 at end of input. Interrupted reads
// are retried.
base::Result<std::size_t, base::SystemError> read_standard_input(std::span<char> buffer);

// Write all of `text` to standard output or standard error, unbuffered, in as few writes as the
// system allows; a failed write is dropped (there is nowhere left to report it).
void write_standard_output(std::string_view text);
void write_standard_error(std::string_view text);
// The same for a caller that must know whether all of it went out.
base::Result<void, base::SystemError> write_standard_output_checked(std::string_view text);

// No core file is written for this process, and no other process of the user may read its memory
// (it is no longer dumpable): for programs that hold secrets.
base::Result<void, base::SystemError> disable_core_dumps();

// This process's standard output and error set apart from code it loads: descriptors 1 and 2 are
// copied to private ones (kept from children) and then pointed at the null device, so that what a
// loaded library prints lands nowhere and only what is written through these reaches the streams.
// Unlike write_standard_output, a failed write is reported.
class PrivateStandardStreams {
 public:
  static base::Result<PrivateStandardStreams, base::SystemError> take();
  [[nodiscard]] base::Result<void, base::SystemError> write_output(std::string_view text) const;
  [[nodiscard]] base::Result<void, base::SystemError> write_error(std::string_view text) const;

 private:
  PrivateStandardStreams(Descriptor output, Descriptor error) : output_(std::move(output)), error_(std::move(error)) {}
  Descriptor output_;
  Descriptor error_;
};

// Ends the process at once with `status`: no destructors, no exit handlers, no flushing.
[[noreturn]] void exit_immediately(int status);

}  // namespace brindlex::platform
