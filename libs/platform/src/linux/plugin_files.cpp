/*
 * Turns the path of a CLAP or VST3 plug-in into the path of the library to load, after checking
 * that this is a regular file. A CLAP path is the library itself; a VST3 path is a folder walked
 * one step at a time, each opened relative to the one before, so that a folder renamed meanwhile
 * does not change where the walk goes. The descriptors serve only the check: callers get a path,
 * not an open file.
 */
#include "brindlex/platform/plugin_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include "brindlex/platform/descriptor.hpp"

namespace brindlex::platform {
namespace {

using Kind = PluginLibraryError::Kind;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A link at the last step reads as ELOOP with O_NOFOLLOW, and a file opened as a folder as ENOTDIR:
// both are the wrong kind of file, not a failure of the file system.
PluginLibraryError open_failure(int code) {
  if (code == ELOOP || code == ENOTDIR) return PluginLibraryError{Kind::not_regular};
  return PluginLibraryError{Kind::io, base::SystemError{"open", code}};
}

base::Result<Descriptor, PluginLibraryError> open_step(int folder, const char* name, bool directory) {
  // O_NOFOLLOW covers the last part of `name` only; links earlier in a full path are followed.
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
  Descriptor step(openat(folder, name, flags));
  if (!step.valid()) return std::unexpected(open_failure(errno));
  return step;
}

base::Result<void, PluginLibraryError> require_regular(const Descriptor& file) {
  struct stat status {};
  // Asked of the open file, not of its path, so the answer is about the very file that was opened.
  // A folder named x.clap opens without error and is turned away here.
  if (fstat(file.get(), &status) != 0) return std::unexpected(PluginLibraryError{Kind::io, base::SystemError{"inspect", errno}});
  if (!S_ISREG(status.st_mode)) return std::unexpected(PluginLibraryError{Kind::not_regular});
  return {};
}

#if defined(__x86_64__)
constexpr const char* kMachineFolder = "x86_64-linux";
#elif defined(__aarch64__)
constexpr const char* kMachineFolder = "aarch64-linux";
#else
constexpr const char* kMachineFolder = "unknown-linux";
#endif

}  // namespace

std::string PluginLibraryError::text() const {
  switch (kind) {
    case Kind::wrong_form:
      return "not a CLAP or VST3 plug-in path";
    case Kind::not_regular:
      return "plug-in library is not a regular file";
    case Kind::io:
      return "plug-in library: " + system.text();
  }
  return {};
}

base::Result<std::filesystem::path, PluginLibraryError> plugin_library_binary(const std::filesystem::path& path) {
  const std::string extension = lower(path.extension().string());
  const std::string stem = path.stem().string();
  // A trailing slash or a bare ".clap" leaves no extension, so both are refused.
  if ((extension != ".clap" && extension != ".vst3") || stem.empty()) {
    return std::unexpected(PluginLibraryError{Kind::wrong_form});
  }
  if (extension == ".clap") {
    auto file = open_step(AT_FDCWD, path.c_str(), false);
    if (!file) return std::unexpected(file.error());
    if (auto regular = require_regular(*file); !regular) return std::unexpected(regular.error());
    return path;
  }
  auto bundle = open_step(AT_FDCWD, path.c_str(), true);
  if (!bundle) return std::unexpected(bundle.error());
  auto contents = open_step(bundle->get(), "Contents", true);
  if (!contents) return std::unexpected(contents.error());
  auto machine = open_step(contents->get(), kMachineFolder, true);
  if (!machine) return std::unexpected(machine.error());
  // The stem keeps its case, only the extension is compared in lower case: on x86-64, /p/Foo.VST3
  // gives /p/Foo.VST3/Contents/x86_64-linux/Foo.so.
  const std::string binary_name = stem + ".so";
  auto binary = open_step(machine->get(), binary_name.c_str(), false);
  if (!binary) return std::unexpected(binary.error());
  if (auto regular = require_regular(*binary); !regular) return std::unexpected(regular.error());
  return path / "Contents" / kMachineFolder / binary_name;
}

std::filesystem::path system_clap_folder() { return "/usr/lib/clap"; }

}  // namespace brindlex::platform
