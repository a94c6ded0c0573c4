#pragma once
// Thread names. The operating system keeps at most 15 bytes of a thread's name; we keep the full
// name for our own logs and give the system the longest prefix that fits without splitting a
// character.

#include <cstddef>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

inline constexpr std::size_t kOsThreadNameBytes = 15;

// The name the operating system is given for `full_name`.
std::string os_thread_name(std::string_view full_name);

// Names the calling thread: the full name for current_thread_name(), the cut for the system.
base::Result<void, base::SystemError> set_current_thread_name(std::string_view full_name);
// The full name given to set_current_thread_name on this thread, or empty.
std::string_view current_thread_name();
// The name the operating system holds for the calling thread.
std::string current_os_thread_name();

// Starts a thread that names itself first and then runs `body`. A thread that cannot be started
// is a value, not an exception.
template <class Body>
base::Result<std::jthread, base::SystemError> start_named_thread(std::string name, Body&& body) {
  try {
    return std::jthread(
        [thread_name = std::move(name), run = std::forward<Body>(body)](std::stop_token stop) mutable {
          (void)set_current_thread_name(thread_name);
          if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
            run(std::move(stop));
          } else {
            run();
          }
        });
  } catch (const std::system_error& error) {
    return std::unexpected(base::SystemError{"start thread", error.code().value()});
  } catch (const std::exception&) {
    return std::unexpected(base::SystemError{"start thread", 12});  // ENOMEM
  }
}

}  // namespace brindlex::platform
