#pragma once
// A private virtual X server (Xvfb) for GUI tests: the platform's private display, which picks a
// free display number itself, so parallel runs never race for one, and admits only clients with
// its cookie. Stopped when the object goes.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/platform/private_display.hpp"

namespace brindlex::test_support {

class VirtualDisplayServer {
 public:
  VirtualDisplayServer() = default;
  VirtualDisplayServer(const VirtualDisplayServer&) = delete;
  VirtualDisplayServer& operator=(const VirtualDisplayServer&) = delete;
  ~VirtualDisplayServer() { stop(); }

  // Starts a server with a screen of that size, without the extensions named; its display name (":N"), or empty when Xvfb is
  // missing, ends or stays silent.
  std::string start(int width = 1024, int height = 768, std::vector<std::string> disabled_extensions = {}) {
    stop();
    platform::PrivateDisplayOptions options;
    options.width = width;
    options.height = height;
    options.disabled_extensions = std::move(disabled_extensions);
    auto display = platform::PrivateDisplay::start(options);
    if (!display) return {};
    display_.emplace(std::move(*display));
    return display_->name();
  }

  // The authority file a client names in XAUTHORITY; empty when no server runs.
  [[nodiscard]] std::filesystem::path authority_file() const {
    return display_ ? display_->authority_file() : std::filesystem::path();
  }

  bool running() { return display_ && display_->running(); }

  void stop() { display_.reset(); }

 private:
  std::optional<platform::PrivateDisplay> display_;
};

}  // namespace brindlex::test_support
