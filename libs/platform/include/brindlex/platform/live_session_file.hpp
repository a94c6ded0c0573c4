#pragma once
// A small owner-only file that tells other programs where a live session listens, and that must
// not outlive the session: created new (0600, never through a file or link already there), held
// open under a shared lock for the session's life, and removed at stop, at a normal exit of the
// process and from its fatal-signal handlers. A process killed outright leaves the file behind,
// so a reader tells a stale file by its lock: nobody holds it any more.

#include <filesystem>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/descriptor.hpp"

namespace brindlex::platform {

struct LiveSessionSlot;  // where the fatal-signal handlers find the path

class LiveSessionFile {
 public:
  // The folder must already be private (see private_files.hpp). Any number of files may be live
  // in one process at a time. The first create puts the fatal-signal handlers in place, once.
  static base::Result<LiveSessionFile, base::SystemError> create(const std::filesystem::path& path,
                                                                 std::string_view content);
  LiveSessionFile(LiveSessionFile&& other) noexcept;
  LiveSessionFile& operator=(LiveSessionFile&& other) noexcept;
  LiveSessionFile(const LiveSessionFile&) = delete;
  LiveSessionFile& operator=(const LiveSessionFile&) = delete;
  // Removes the file when it still holds exactly what this object wrote, then lets go of it.
  ~LiveSessionFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const std::string& content() const { return content_; }

 private:
  LiveSessionFile(std::filesystem::path path, std::string content, Descriptor file, LiveSessionSlot* slot)
      : path_(std::move(path)), content_(std::move(content)), file_(std::move(file)), slot_(slot) {}
  void finish() noexcept;

  std::filesystem::path path_;
  std::string content_;
  Descriptor file_;
  LiveSessionSlot* slot_ = nullptr;
};

// True while some process holds the file's shared lock; false for a stale file.
[[nodiscard]] base::Result<bool, base::SystemError> live_session_file_is_held(const std::filesystem::path& path);

}  // namespace brindlex::platform
