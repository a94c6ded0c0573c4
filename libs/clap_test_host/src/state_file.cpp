/*
 * Replaces a file with a span of bytes in one atomic write and turns a platform failure into a
 * message naming the file.
 */
#include "brindlex/clap_test_host/state_file.hpp"

#include <string_view>

#include "brindlex/platform/private_files.hpp"

namespace brindlex::clap_test_host {

base::Result<void, std::string> write_state_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  // Borrows the bytes without copying; the explicit size keeps embedded zeros.
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = platform::write_file_atomically(file, content); !written) {
    return std::unexpected("cannot write " + file.string() + ": " + written.error().text());
  }
  return {};
}

}  // namespace brindlex::clap_test_host
