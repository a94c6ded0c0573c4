#pragma once
// A private virtual X server (Xvfb) for GUI tests: it picks a free display number itself and says
// which once it listens, so parallel runs never race for one. Stopped when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace brindlex::test_support {

class VirtualDisplayServer {
 public:
  VirtualDisplayServer() = default;
  VirtualDisplayServer(const VirtualDisplayServer&) = delete;
  VirtualDisplayServer& operator=(const VirtualDisplayServer&) = delete;
  ~VirtualDisplayServer() { stop(); }

  // Starts a server; its display name (":N"), or empty when Xvfb is missing, ends or stays silent.
  std::string start() {
    stop();
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    ::fcntl(pipe_ends[0], F_SETFD, FD_CLOEXEC);
    const std::string fd_text = std::to_string(pipe_ends[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                          "-noreset", nullptr};
    if (::posix_spawnp(&server_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) server_ = 0;
    ::close(pipe_ends[1]);
    const std::string number = server_ != 0 ? read_display_number(pipe_ends[0]) : std::string();
    ::close(pipe_ends[0]);
    if (number.empty()) {
      stop();
      return {};
    }
    return ":" + number;
  }

  bool running() {
    if (server_ != 0 && ::waitpid(server_, nullptr, WNOHANG) != 0) server_ = 0;  // ended and reaped
    return server_ != 0;
  }

  void stop() {
    if (server_ == 0) return;
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
    server_ = 0;
  }

 private:
  // The decimal number and line end that Xvfb writes, or empty when it ends or stays silent.
  static std::string read_display_number(int fd) {
    std::string number;
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 20'000) != 1) return {};
      char c = 0;
      if (::read(fd, &c, 1) != 1) return {};
      if (c == '\n') return number;
      if (c < '0' || c > '9') return {};
      number += c;
    }
  }

  pid_t server_ = 0;
};

}  // namespace brindlex::test_support
