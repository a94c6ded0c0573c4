// The child that the process, pipe and mapping tests start. One mode per run:
//   descriptors              prints the numbers of its open descriptors, space-separated
//   exit <code>              exits with <code>
//   sleep                    sleeps until killed
//   ignore-terminate         ignores termination requests, says "ready", sleeps until killed
//   leave-group              moves into its parent's process group, says "ready", sleeps until killed
//   grandchild               forks a child that stays in its process group, prints its id, sleeps
//   check-mapping <fd> <n>   maps the block at <fd> of <n> bytes, checks the pattern the test wrote
//                            (byte i is i * 7 mod 251) and prints "intact" or "damaged at <i>"
//   echo <in> <out>          copies what arrives on <in> to <out> until the end of <in>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlex/platform/shared_memory.hpp"

namespace {

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "descriptors") {
    std::string list;
    for (int number = 0; number < 4096; ++number) {
      if (::fcntl(number, F_GETFD) >= 0) list += (list.empty() ? "" : " ") + std::to_string(number);
    }
    std::printf("%s\n", list.c_str());
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep") sleep_forever();
  if (mode == "ignore-terminate") {
    ::signal(SIGTERM, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);
    sleep_forever();
  }
  if (mode == "leave-group") {
    if (::setpgid(0, ::getpgid(::getppid())) != 0) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    sleep_forever();
  }
  if (mode == "grandchild") {
    const pid_t child = ::fork();
    if (child == 0) sleep_forever();
    if (child < 0) return 3;
    std::printf("%d\n", static_cast<int>(child));
    std::fflush(stdout);
    sleep_forever();
  }
  if (mode == "check-mapping" && argc == 4) {
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    auto mapping = brindlex::platform::SharedMemory::open(brindlex::platform::Descriptor(std::atoi(argv[2])), size);
    if (!mapping) {
      std::printf("%s\n", mapping.error().text().c_str());
      return 1;
    }
    const auto bytes = mapping->bytes();
    for (std::size_t index = 0; index < bytes.size(); ++index) {
      if (bytes[index] != static_cast<std::byte>(index * 7 % 251)) {
        std::printf("damaged at %zu\n", index);
        return 1;
      }
    }
    std::printf("intact\n");
    return 0;
  }
  if (mode == "echo" && argc == 4) {
    const int in = std::atoi(argv[2]);
    const int out = std::atoi(argv[3]);
    char buffer[65536];
    for (;;) {
      const auto count = ::read(in, buffer, sizeof buffer);
      if (count <= 0) return count == 0 ? 0 : 1;
      for (ssize_t done = 0; done < count;) {
        const auto written = ::write(out, buffer + done, static_cast<std::size_t>(count - done));
        if (written <= 0) return 1;
        done += written;
      }
    }
  }
  return 2;
}
