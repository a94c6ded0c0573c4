/*
 * Keeps the calling thread's full name in a thread-local string and hands the system a copy cut to
 * its limit, so that a thread can read back both its own full name and the shorter one.
 */
#include "brindlex/platform/thread_name.hpp"

#include <pthread.h>

#include <array>

#include "brindlex/base/text.hpp"

namespace brindlex::platform {
namespace {

thread_local std::string full_thread_name;

}  // namespace

std::string os_thread_name(std::string_view full_name) {
  return std::string(base::truncate_utf8(full_name, kOsThreadNameBytes));
}

base::Result<void, base::SystemError> set_current_thread_name(std::string_view full_name) {
  // Stored before the system call, so the full name is kept even when that call fails.
  full_thread_name.assign(full_name);
  const std::string cut = os_thread_name(full_name);
  if (const int code = pthread_setname_np(pthread_self(), cut.c_str()); code != 0) {
    return std::unexpected(base::SystemError{"name thread", code});
  }
  return {};
}

std::string_view current_thread_name() { return full_thread_name; }

std::string current_os_thread_name() {
  std::array<char, kOsThreadNameBytes + 1> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) {
    return {};
  }
  return std::string(buffer.data());
}

}  // namespace brindlex::platform
