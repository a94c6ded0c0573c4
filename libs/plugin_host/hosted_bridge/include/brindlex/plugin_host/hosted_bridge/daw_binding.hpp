#pragma once
// The DAW binding record: a small owner-only file in "daw-bindings" of the runtime directory that
// tells other programs of the user that a hosted instance lives inside a Brindlex instance of a
// DAW process. It exists while its bridge lives. This system cannot have the file vanish with its
// last handle, so a record left by a process that was killed stays behind; its "process_id" names a
// process that no longer exists, which is how a reader tells it is stale.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/descriptor.hpp"
#include "brindlex/plugin_host/hosted_bridge/identity_registry.hpp"
#include "brindlex/protocol/identity.hpp"

namespace brindlex::plugin_host::hosted_bridge {

inline constexpr std::string_view kDawBindingsFolder = "daw-bindings";

struct DawBindingFields {
  Identity source_id;
  Identity instance_id;
  Identity container_instance_id;
  base::Uuid runtime_id;
  std::uint32_t process_id = 0;
};

// The record's exact bytes: compact JSON, keys sorted.
std::string daw_binding_document(const DawBindingFields& fields);

// A written record: deletes its file, then closes it, when it goes.
class DawBindingRecord {
 public:
  DawBindingRecord(std::filesystem::path path, platform::Descriptor file)
      : path_(std::move(path)), file_(std::move(file)) {}
  DawBindingRecord(DawBindingRecord&&) noexcept = default;
  DawBindingRecord& operator=(DawBindingRecord&&) noexcept;
  DawBindingRecord(const DawBindingRecord&) = delete;
  DawBindingRecord& operator=(const DawBindingRecord&) = delete;
  ~DawBindingRecord() { release(); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  void release();
  std::filesystem::path path_;
  platform::Descriptor file_;
};

struct DawBindingError {
  enum class Kind : std::uint8_t { folder, random_identity, create };
  Kind kind;
  std::string detail;
  [[nodiscard]] std::string text() const;
};

// Creates the folder (owner-only) and the record "<instance>-<runtime>.json" with a fresh runtime
// UUID, for the DAW process `process_id`.
base::Result<DawBindingRecord, DawBindingError> daw_binding_write(const std::filesystem::path& runtime_directory,
                                                                  const Identity& source_id,
                                                                  const Identity& instance_id,
                                                                  const Identity& container_instance_id,
                                                                  std::uint32_t process_id);

// A record's "process_id", or nothing when the file cannot be read as a record.
std::optional<std::uint32_t> daw_binding_process_id(const std::filesystem::path& record);
// True when the record names a process that no longer exists (or cannot be read as a record).
bool daw_binding_is_stale(const std::filesystem::path& record);

}  // namespace brindlex::plugin_host::hosted_bridge
