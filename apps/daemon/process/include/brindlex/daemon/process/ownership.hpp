#pragma once
// One daemon per user: the exclusive lock on the lock file proves it, the owner file tells others
// where it listens. The lock is taken first, the endpoint bound second, the owner file written
// last; at stop the owner file goes first and the lock last.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/logging/failure.hpp"
#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/platform/file_lock.hpp"
#include "brindlex/plugin_bridge/daemon_owner.hpp"

namespace brindlex::daemon {

// The record and its codec are shared with the plugin's daemon link.
using plugin_bridge::OwnerMetadata;
using plugin_bridge::kOwnerContract;
using plugin_bridge::kOwnerFileName;
using plugin_bridge::kOwnerMetadataMaxBytes;
using plugin_bridge::kOwnerVersion;

inline constexpr std::string_view kLockFileName = "brindlex-daemon.lock";

struct OwnerLookup {
  enum class Kind : std::uint8_t { absent, unreadable, found };
  Kind kind = Kind::absent;
  std::string reason;      // unreadable
  OwnerMetadata metadata;  // found
};

struct OwnershipRequest {
  std::filesystem::path runtime_directory;
  std::string bind_address;
  std::uint16_t port = 0;
  std::string config_source;
  std::string instance_id;
};

// Held from start to stop. Dropped without release_daemon_ownership, it closes the listener if
// still held, removes the owner file and releases the lock, ignoring errors.
class DaemonOwnership {
 public:
  DaemonOwnership(DaemonOwnership&& other) noexcept;  // leaves `other` inert
  DaemonOwnership& operator=(DaemonOwnership&&) = delete;
  DaemonOwnership(const DaemonOwnership&) = delete;
  DaemonOwnership& operator=(const DaemonOwnership&) = delete;
  ~DaemonOwnership();

  // Hands the reserved listener to the transport; afterwards the ownership no longer holds it.
  std::optional<net::TcpListener> take_listener() { return std::exchange(listener_, std::nullopt); }

  [[nodiscard]] const std::filesystem::path& lock_path() const { return lock_path_; }
  [[nodiscard]] const std::filesystem::path& owner_path() const { return owner_path_; }
  [[nodiscard]] const OwnerMetadata& metadata() const { return metadata_; }
  [[nodiscard]] const OwnerLookup& previous_owner() const { return previous_owner_; }

 private:
  friend base::Result<DaemonOwnership, LifecycleError> acquire_daemon_ownership(const OwnershipRequest& request);
  friend base::Result<void, LifecycleError> release_daemon_ownership(DaemonOwnership& ownership);
  DaemonOwnership(platform::ExclusiveFileLock lock, std::filesystem::path lock_path, std::filesystem::path owner_path)
      : lock_(std::move(lock)), lock_path_(std::move(lock_path)), owner_path_(std::move(owner_path)) {}

  platform::ExclusiveFileLock lock_;
  std::filesystem::path lock_path_;
  std::filesystem::path owner_path_;
  std::optional<net::TcpListener> listener_;
  OwnerMetadata metadata_;
  OwnerLookup previous_owner_;
  bool released_ = false;
};

base::Result<DaemonOwnership, LifecycleError> acquire_daemon_ownership(const OwnershipRequest& request);
// Up to four attempts 10 ms apart, so a daemon that is still writing its file is tolerated.
OwnerLookup read_owner_metadata(const std::filesystem::path& owner_path);
// One attempt: found, absent (nothing there) or the reason it cannot be read.
OwnerLookup read_owner_metadata_once(const std::filesystem::path& owner_path);
// What a second daemon prints about the one that holds the lock, from what its owner file said.
std::string another_daemon_text(const OwnerLookup& lookup, const std::filesystem::path& lock_path,
                                const std::filesystem::path& owner_path);
// Warns once when a dead daemon's owner file was replaced.
void recover_stale_owner_metadata(const Logger& logger, std::string_view instance_id, const OwnerLookup& previous);
base::Result<void, LifecycleError> release_daemon_ownership(DaemonOwnership& ownership);

// Owner-file texts shown to a person: control characters written as \u{..}, invalid UTF-8 replaced,
// so that a planted file cannot drive the terminal.
std::string printable_text(std::string_view text);

}  // namespace brindlex::daemon
