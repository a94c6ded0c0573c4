/*
 * Lets one daemon at a time own a runtime directory. An exclusive file lock decides who the owner
 * is; the JSON owner file beside it just tells others whom to contact and proves nothing by
 * itself. Acquiring goes from folder to lock, then to the previous record, the listening socket
 * and finally the new record. Giving up closes the listener, removes the record and unlocks, in
 * that order. A daemon that finds the lock held reads the record to explain who is running.
 */
#include "brindlex/daemon/process/ownership.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include "brindlex/base/text.hpp"
#include "brindlex/daemon/process/config.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/socket.hpp"

namespace brindlex::daemon {
namespace {

// Four attempts with a pause before each but the first wait 30 ms in total, apart from the time
// spent reading.
constexpr int kOwnerReadAttempts = 4;
constexpr std::chrono::milliseconds kOwnerReadPause{10};

std::string os_text(int code) { return std::strerror(code); }

std::string quoted_path(const std::filesystem::path& path) { return "`" + platform::path_text(path) + "`"; }

// A system clock set before 1970 gives a negative count, which is recorded as 0 because the cast
// would turn it into a huge number.
std::uint64_t unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// One attempt at reading the owner file: found, absent (nothing there), or a reason.
OwnerLookup read_owner_once(const std::filesystem::path& owner_path) {
  // Asks for one byte more than the bound, so that a file of exactly the permitted size can be
  // told from one that is too long.
  auto bytes = platform::read_file_prefix(owner_path, kOwnerMetadataMaxBytes + 1);
  if (!bytes) {
    // A missing file counts as absent only when the open itself fails for that reason. Other
    // failures are unreadable and carry a reason, because something may well be there.
    if (bytes.error().operation == "open") {
      if (bytes.error().code == platform::kNoSuchFileCode) {
        return {};
      }
      return {OwnerLookup::Kind::unreadable, "could not open metadata: " + os_text(bytes.error().code), {}};
    }
    return {OwnerLookup::Kind::unreadable, "could not read metadata: " + os_text(bytes.error().code), {}};
  }
  if (bytes->size() > kOwnerMetadataMaxBytes) {
    return {OwnerLookup::Kind::unreadable,
            "metadata exceeds the " + std::to_string(kOwnerMetadataMaxBytes) + "-byte read bound",
            {}};
  }
  auto metadata = plugin_bridge::owner_metadata_from_json(*bytes);
  if (!metadata) {
    return {OwnerLookup::Kind::unreadable, "metadata is not valid owner JSON: " + metadata.error().text(), {}};
  }
  // The contract and version are checked before any field is relied on, since the same fields
  // could mean something else in another format.
  if (metadata->contract != kOwnerContract || metadata->version != kOwnerVersion) {
    return {OwnerLookup::Kind::unreadable,
            "unsupported owner contract `" + metadata->contract + "` version " + std::to_string(metadata->version),
            {}};
  }
  // Valid JSON can still carry zeros or an empty endpoint. Such a record could not tell the user
  // which process to stop or where to connect, so it is not accepted as found.
  if (metadata->pid == 0 || metadata->port == 0 || metadata->endpoint.empty()) {
    return {OwnerLookup::Kind::unreadable, "owner metadata is missing required process or endpoint values", {}};
  }
  return {OwnerLookup::Kind::found, {}, std::move(*metadata)};
}

// Called when the lock is known to be held, so each variant says that another daemon exists,
// whatever the lookup gave. A missing record is taken to mean that the daemon is still starting.
// Paths and record fields go through printable_text, because control characters in them could
// otherwise change what the terminal shows.
std::string another_daemon_message(const OwnerLookup& lookup, const std::filesystem::path& lock_path,
                                   const std::filesystem::path& owner_path) {
  const std::string lock = printable_text(platform::path_text(lock_path));
  const std::string owner = printable_text(platform::path_text(owner_path));
  switch (lookup.kind) {
    case OwnerLookup::Kind::found: {
      const auto& record = lookup.metadata;
      const std::string pid = std::to_string(record.pid);
      return "another Brindlex daemon is already running.\n  PID: " + pid +
             "\n  Endpoint: " + printable_text(record.endpoint) +
             "\n  Configuration: " + printable_text(record.config_source) +
             "\n  Profile: " + printable_text(record.profile) + "\n  Ownership lock: " + lock +
             "\nConnect: use the existing WebSocket endpoint shown above.\nReplace: stop PID " + pid +
             " gracefully from its launcher or terminal (Ctrl+C), wait for it to exit, then run this command again. "
             "Brindlex did not terminate, replace, or steal ownership from the live daemon.";
    }
    case OwnerLookup::Kind::unreadable:
      return "another Brindlex daemon holds `" + lock + "`, but its owner metadata at `" + owner +
             "` could not be read: " + printable_text(lookup.reason) +
             ".\nConnect: inspect the first daemon's startup output for its endpoint.\nReplace: stop the running "
             "daemon gracefully, wait for it to exit, then retry. Do not delete or steal its live lock.";
    case OwnerLookup::Kind::absent:
      break;
  }
  return "another Brindlex daemon holds `" + lock + "` and is still starting, but owner metadata is not available at `" +
         owner +
         "` yet.\nConnect: retry after startup completes to obtain its endpoint.\nReplace: stop the running daemon "
         "gracefully, wait for it to exit, then retry. Do not delete or steal its live lock.";
}

// Failing to create or inspect the folder is named as such. The remaining kinds mean the folder
// was examined and found unsuitable, so they share the "use" wording and error.detail() tells them
// apart.
LifecycleError folder_error(const std::filesystem::path& directory, const platform::PrivateFolderError& error) {
  using Kind = platform::PrivateFolderError::Kind;
  switch (error.kind) {
    case Kind::create:
      return LifecycleError::operation_failed("create runtime directory " + quoted_path(directory), error.detail());
    case Kind::inspect:
      return LifecycleError::operation_failed("inspect runtime directory " + quoted_path(directory), error.detail());
    case Kind::not_directory:
    case Kind::foreign_owner:
    case Kind::writable_by_others:
    case Kind::open_to_others:
      break;
  }
  return LifecycleError::operation_failed("use runtime directory " + quoted_path(directory), error.detail());
}

}  // namespace

std::string printable_text(std::string_view text) {
  const std::string valid = base::replace_invalid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t offset = 0;
  while (offset < valid.size()) {
    const auto decoded = base::decode_utf8_at(valid, offset);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && base::is_control(decoded->code_point)) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "\\u{";
      const auto code = static_cast<std::uint32_t>(decoded->code_point);
      // The high digit is left out when it would be zero. Two digits are enough, as Unicode's
      // control characters end at U+009F.
      if (code >= 0x10) {
        out += kDigits[(code >> 4) & 0xF];
      }
      out += kDigits[code & 0xF];
      out += "}";
    } else {
      out.append(valid, offset, length);
    }
    offset += length;
  }
  return out;
}

// Marks the source as released, so that its destructor does nothing; otherwise it would delete the
// owner file now belonging to the new object. The listener is exchanged for nullopt because a
// moved-from optional still counts as holding a value.
DaemonOwnership::DaemonOwnership(DaemonOwnership&& other) noexcept
    : lock_(std::move(other.lock_)),
      lock_path_(std::move(other.lock_path_)),
      owner_path_(std::move(other.owner_path_)),
      listener_(std::exchange(other.listener_, std::nullopt)),
      metadata_(std::move(other.metadata_)),
      previous_owner_(std::move(other.previous_owner_)),
      released_(std::exchange(other.released_, true)) {}

// Cleans up after early returns, in the same order as release_daemon_ownership but dropping
// errors, since a destructor has no way to return them. When acquisition fails after the lock was
// taken, for example on an occupied port, this also removes a record left by an earlier daemon.
DaemonOwnership::~DaemonOwnership() {
  if (released_) {
    return;
  }
  listener_.reset();
  (void)platform::remove_file_if_present(owner_path_);
  (void)lock_.release();
}

OwnerLookup read_owner_metadata_once(const std::filesystem::path& owner_path) { return read_owner_once(owner_path); }

std::string another_daemon_text(const OwnerLookup& lookup, const std::filesystem::path& lock_path,
                                const std::filesystem::path& owner_path) {
  return another_daemon_message(lookup, lock_path, owner_path);
}

// Retries both a missing and an unreadable record, as either can be seen while another daemon is
// starting. A found record is returned at once.
OwnerLookup read_owner_metadata(const std::filesystem::path& owner_path) {
  std::optional<std::string> latest_reason;
  for (int attempt = 0; attempt < kOwnerReadAttempts; ++attempt) {
    if (attempt > 0) {
      // Another daemon is writing its record: nothing but the time tells when it is done.
      base::steady_clock()->sleep_for(kOwnerReadPause);
    }
    auto lookup = read_owner_once(owner_path);
    if (lookup.kind == OwnerLookup::Kind::found) {
      return lookup;
    }
    if (lookup.kind == OwnerLookup::Kind::unreadable) {
      latest_reason = std::move(lookup.reason);
    }
  }
  // The latest reason outlasts later attempts that found nothing: one unreadable attempt followed
  // by three absent ones is still reported as unreadable, because that tells the user more.
  if (latest_reason) {
    return {OwnerLookup::Kind::unreadable, std::move(*latest_reason), {}};
  }
  return {};
}

// On success the caller holds the lock, a bound listener and a published record. On failure after
// the lock was taken, the local ownership object undoes whatever had been done.
base::Result<DaemonOwnership, LifecycleError> acquire_daemon_ownership(const OwnershipRequest& request) {
  const auto& directory = request.runtime_directory;
  // Must come first, because both the lock and the owner file live in this folder.
  if (auto folder = platform::ensure_private_folder(directory); !folder) {
    return std::unexpected(folder_error(directory, folder.error()));
  }
  const auto lock_path = directory / kLockFileName;
  const auto owner_path = directory / kOwnerFileName;

  auto lock = platform::ExclusiveFileLock::try_acquire(lock_path);
  if (!lock) {
    switch (lock.error().kind) {
      case platform::FileLockError::Kind::open:
        return std::unexpected(
            LifecycleError::operation_failed("open singleton lock " + quoted_path(lock_path), lock.error().detail()));
      case platform::FileLockError::Kind::lock:
        return std::unexpected(LifecycleError::operation_failed("acquire singleton lock " + quoted_path(lock_path),
                                                                lock.error().detail()));
      case platform::FileLockError::Kind::held_elsewhere:
        break;
    }
    // A lock held elsewhere is the expected sign of a running daemon. The retrying read is used
    // because that daemon may have taken its lock but not yet published its record.
    const auto running = read_owner_metadata(owner_path);
    return std::unexpected(LifecycleError::another_daemon(another_daemon_message(running, lock_path, owner_path)));
  }

  // From here on the lock is ours; leaving early drops the ownership, which cleans up.
  DaemonOwnership ownership(std::move(*lock), lock_path, owner_path);
  // The old record has to be read before it is overwritten below. Checking for existence first
  // avoids the retry pauses on an ordinary start with no leftover file. The link itself is
  // examined, not its target, so a dangling symbolic link also counts as present.
  std::error_code status_error;
  if (std::filesystem::exists(std::filesystem::symlink_status(owner_path, status_error)) && !status_error) {
    ownership.previous_owner_ = read_owner_metadata(owner_path);
  }

  // Host names such as `localhost` are refused here, before an address is built or a socket
  // opened.
  if (!platform::is_ip_literal(request.bind_address)) {
    return std::unexpected(LifecycleError::endpoint_unavailable(
        request.bind_address + ":" + std::to_string(request.port),
        "bind address is not an IP literal: invalid IP address syntax"));
  }
  auto address = net::SocketAddress::from_host(request.bind_address, request.port);
  if (!address) {
    return std::unexpected(LifecycleError::endpoint_unavailable(
        request.bind_address + ":" + std::to_string(request.port),
        "bind address is not an IP literal: " + address.error().text()));
  }
  auto listener = net::TcpListener::bind(*address);
  if (!listener) {
    // Code 0 means there is no system error number to translate, so the listener's own text is
    // used.
    const int code = listener.error().code;
    const std::string reason = code != 0 ? os_text(code) : listener.error().text();
    return std::unexpected(LifecycleError::endpoint_unavailable(
        address->to_string(),
        reason +
            ". The per-user singleton lock was acquired, so this endpoint is occupied or unavailable independently "
            "of another Brindlex daemon. Stop the process using it, or change `daemon.port` / "
            "`BRINDLEX_DAEMON_PORT`, then retry"));
  }
  // The record below takes its address and port from the bound socket, not from the request, so it
  // names what clients can really connect to.
  auto local = listener->local_address();
  if (!local) {
    return std::unexpected(LifecycleError::operation_failed("read the reserved listener address",
                                                            local.error().code != 0 ? os_text(local.error().code)
                                                                                    : local.error().text()));
  }
  // Handed to the ownership before the remaining steps, so that a failure in one of them closes
  // the socket together with the rest of the cleanup.
  ownership.listener_ = std::move(*listener);

  OwnerMetadata& metadata = ownership.metadata_;
  metadata.contract = kOwnerContract;
  metadata.version = kOwnerVersion;
  metadata.instance_id = request.instance_id;
  metadata.pid = platform::current_process_id();
  metadata.ownership_scope = "os_user";
  metadata.profile = "default";
  metadata.bind_address = local->host_text();
  metadata.port = local->port();
  metadata.endpoint = "ws://" + local->to_string();
  metadata.config_source = request.config_source;
  metadata.started_unix_ms = unix_millis_now();
  metadata.capabilities.assign(plugin_bridge::daemon_capabilities.begin(), plugin_bridge::daemon_capabilities.end());

  auto document = plugin_bridge::owner_metadata_to_json(metadata);
  if (!document) {
    return std::unexpected(LifecycleError::operation_failed("publish owner metadata", document.error().text()));
  }
  // Written beside the target and renamed over it, so that a reader sees a whole file or none.
  if (auto written = platform::write_file_atomically(owner_path, *document); !written) {
    // The name of the failed operation shows whether the file could not be created or a later step
    // failed, and this picks the wording of the error.
    const bool creating = written.error().operation.starts_with("create ");
    return std::unexpected(LifecycleError::operation_failed(
        (creating ? "create owner metadata " : "publish owner metadata ") + quoted_path(owner_path),
        os_text(written.error().code)));
  }
  // Moves the ownership into the result. The local object is left marked as released, so its
  // destructor does not undo the acquisition.
  return ownership;
}

// Reports on a record left by an earlier daemon; it changes no files, as the acquisition has
// already replaced the record. The instance_id passed in is that of the new daemon, while the old
// one is logged as stale_instance_id.
void recover_stale_owner_metadata(const Logger& logger, std::string_view instance_id, const OwnerLookup& previous) {
  switch (previous.kind) {
    case OwnerLookup::Kind::absent:
      return;
    case OwnerLookup::Kind::found:
      logger.warn(kDaemonTarget, "the OS lock was free, so stale owner metadata was safely replaced",
                  {{"correlation_id", instance_id},
                   {"event", "stale_metadata_recovered"},
                   {"stale_owner_pid", previous.metadata.pid},
                   {"stale_endpoint", previous.metadata.endpoint},
                   {"stale_instance_id", previous.metadata.instance_id}});
      return;
    case OwnerLookup::Kind::unreadable:
      logger.warn(kDaemonTarget, "the OS lock was free, so unreadable stale owner metadata was safely replaced",
                  {{"correlation_id", instance_id}, {"event", "stale_metadata_recovered"}, {"detail", previous.reason}});
      return;
  }
}

// A second call does nothing and succeeds. The flag is set before the work starts, so the
// destructor does not repeat the steps even when some of them failed.
base::Result<void, LifecycleError> release_daemon_ownership(DaemonOwnership& ownership) {
  if (ownership.released_) {
    return {};
  }
  ownership.released_ = true;
  std::vector<std::string> failures;
  ownership.listener_.reset();
  // The record is removed while the lock is still held. After unlocking, another daemon could
  // publish its own record at the same path, and this call would delete that one instead. A
  // failure here is noted and the lock is released all the same.
  if (auto removed = platform::remove_file_if_present(ownership.owner_path_); !removed) {
    failures.push_back("could not remove " + quoted_path(ownership.owner_path_) + ": " + os_text(removed.error().code));
  }
  if (auto unlocked = ownership.lock_.release(); !unlocked) {
    failures.push_back("could not release " + quoted_path(ownership.lock_path_) + ": " +
                       os_text(unlocked.error().code));
  }
  if (failures.empty()) {
    return {};
  }
  // Both failures are reported together, joined as "could not remove ...; could not release ...",
  // so that the first does not hide the second.
  std::string joined;
  for (const auto& failure : failures) {
    if (!joined.empty()) {
      joined += "; ";
    }
    joined += failure;
  }
  return std::unexpected(LifecycleError::cleanup_incomplete(joined));
}

}  // namespace brindlex::daemon
