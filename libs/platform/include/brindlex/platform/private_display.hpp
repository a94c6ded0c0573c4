#pragma once
// A private X display: an Xvfb server of our own on a display number it picks free, reachable only
// through its local socket and only with the cookie in its owner-only authority file. For editors
// that must be shown and captured without reaching the user's screen.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/child_process.hpp"

namespace brindlex::platform {

struct PrivateDisplayOptions {
  std::uint32_t width = 1600;
  std::uint32_t height = 1200;
  std::uint32_t depth = 24;
  // The folder in which the display's own folder (0700, holding the authority file) is made;
  // nothing: the system's temporary folder.
  std::optional<std::filesystem::path> parent_folder;
  std::chrono::milliseconds start_timeout{20'000};
  // Extensions the server leaves out, as a server that lacks them would ("Composite").
  std::vector<std::string> disabled_extensions;
};

struct PrivateDisplayError {
  enum class Kind : std::uint8_t {
    missing_server,  // no Xvfb on the search path
    setup,           // the authority file or its folder could not be made
    start,           // the server could not be started
    ended,           // the server ended before it served
    timed_out,       // the server did not serve in time
  };
  Kind kind = Kind::start;
  std::string detail;

  // "Xvfb is not installed", "private display: <detail>", ...
  [[nodiscard]] std::string text() const;
};

class PrivateDisplay {
 public:
  using Cookie = std::array<std::uint8_t, 16>;

  // Starts the server and returns once it accepts a client with the cookie.
  static base::Result<PrivateDisplay, PrivateDisplayError> start(const PrivateDisplayOptions& options = {});

  PrivateDisplay(PrivateDisplay&& other) noexcept;
  PrivateDisplay& operator=(PrivateDisplay&& other) noexcept;
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  ~PrivateDisplay();

  // ":N", for DISPLAY.
  [[nodiscard]] const std::string& name() const { return name_; }
  // The authority file holding the cookie, for XAUTHORITY.
  [[nodiscard]] const std::filesystem::path& authority_file() const { return authority_file_; }
  [[nodiscard]] const Cookie& cookie() const { return cookie_; }

  // Whether the server still runs.
  [[nodiscard]] bool running();
  // Stops the server with its process group and removes the authority file and its folder.
  void stop();

 private:
  PrivateDisplay(std::optional<ChildProcess> server, std::string name, std::filesystem::path folder, Cookie cookie)
      : server_(std::move(server)),
        name_(std::move(name)),
        folder_(std::move(folder)),
        authority_file_(folder_ / "authority"),
        cookie_(cookie) {}

  std::optional<ChildProcess> server_;
  std::string name_;
  std::filesystem::path folder_;
  std::filesystem::path authority_file_;
  Cookie cookie_{};
};

// Whether a client that presents `cookie` (or none, when it is nothing) is let in by `display`.
bool x_display_admits(const std::string& display, const std::optional<PrivateDisplay::Cookie>& cookie);

}  // namespace brindlex::platform
