// knobcaster: publishes one source of the local controller to the remote relay.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "brindlex/knobcaster/publisher_main.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/signals.hpp"

int main(int argc, char** argv) {
  // A closed standard output or a reset relay must come back as a failed write, not a signal.
  (void)brindlex::platform::ignore_broken_pipe_signal();
  (void)brindlex::platform::ensure_standard_streams_open();
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const int code = brindlex::knobcaster::publisher_main(arguments);
  // The one way out: every worker of the publication has been joined, every line was written
  // unbuffered; the detached reader may still sit in a read of standard input, so the process
  // ends without running static destructors under it.
  std::_Exit(code);
}
