#pragma once
// The file a headless host saves an instance's state to, as a DAW saves a project: the new bytes go
// to a temporary file beside it that is renamed over the old one, so that a save that fails part-way
// (a full disk) leaves the previous file whole.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::clap_test_host {

// "cannot write <file>: <the system's words>" when it fails.
[[nodiscard]] base::Result<void, std::string> write_state_file(const std::filesystem::path& file,
                                                               std::span<const std::uint8_t> bytes);

}  // namespace brindlex::clap_test_host
