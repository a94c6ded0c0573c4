/*
 * Builds a small JSON record that names a hosted instance and its process, keeps it on disk for as
 * long as a DawBindingRecord owns it, and reads such records back. daw_binding_write makes the
 * folder, draws a random identity, and passes the finished text to file creation, so a failure at
 * any step returns before a record object exists. The reading side takes only the process id from
 * a file, and a record counts as live while that process exists.
 */
#include "brindlex/plugin_host/hosted_bridge/daw_binding.hpp"

#include <utility>

#include "brindlex/json/value.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/platform/process.hpp"

namespace brindlex::plugin_host::hosted_bridge {

// The process id is written as a bare number, without quotes, because daw_binding_process_id
// accepts only an unsigned JSON value under identity.
std::string daw_binding_document(const DawBindingFields& fields) {
  std::string text;
  text.reserve(320);
  text += R"({"identity":{"binding_only":true,"container_instance":")";
  text += fields.container_instance_id.text();
  text += R"(","instance":")";
  text += fields.instance_id.text();
  text += R"(","process_id":)";
  text += std::to_string(fields.process_id);
  text += R"(,"runtime":")";
  text += fields.runtime_id.to_string();
  text += R"(","source":")";
  text += fields.source_id.text();
  text += R"(","standalone":false},"schema_version":1})";
  return text;
}

DawBindingRecord& DawBindingRecord::operator=(DawBindingRecord&& other) noexcept {
  // The record already held is released before path_ is overwritten, since release() deletes by
  // path_. Without the self check, assigning a record to itself would delete its own file.
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

void DawBindingRecord::release() {
  // A valid file handle is what marks ownership, so a record without one leaves the disk
  // untouched.
  if (!file_.valid()) {
    return;
  }
  // Deleted first, then closed, so that no reader finds a record whose owner has let go of it.
  (void)platform::remove_file_if_present(path_);
  (void)file_.close();
}

std::string DawBindingError::text() const {
  switch (kind) {
    case Kind::folder:
      return "Could not create the DAW bindings folder: " + detail;
    case Kind::random_identity:
      return "Could not create a DAW binding identity: " + detail;
    case Kind::create:
      return "Could not create private DAW binding file: " + detail;
  }
  return {};
}

base::Result<DawBindingRecord, DawBindingError> daw_binding_write(const std::filesystem::path& runtime_directory,
                                                                  const Identity& source_id,
                                                                  const Identity& instance_id,
                                                                  const Identity& container_instance_id,
                                                                  std::uint32_t process_id) {
  const auto folder = runtime_directory / kDawBindingsFolder;
  if (auto made = platform::ensure_private_folder(folder); !made) {
    return std::unexpected(DawBindingError{DawBindingError::Kind::folder, made.error().text()});
  }
  // A new random identity goes into both the file name and the document, so two writes for the
  // same instance get different paths.
  auto runtime_id = base::Uuid::random_v4();
  if (!runtime_id) {
    return std::unexpected(DawBindingError{DawBindingError::Kind::random_identity, runtime_id.error().text()});
  }
  const auto path = folder / (instance_id.text() + "-" + runtime_id->to_string() + ".json");
  const auto document = daw_binding_document({source_id, instance_id, container_instance_id, *runtime_id, process_id});
  auto file = platform::create_private_file_open(path, document);
  if (!file) {
    return std::unexpected(DawBindingError{DawBindingError::Kind::create, file.error().text()});
  }
  return DawBindingRecord(path, std::move(*file));
}

std::optional<std::uint32_t> daw_binding_process_id(const std::filesystem::path& record) {
  // A record is a few hundred bytes; anything much larger is not one.
  auto bytes = platform::read_file_prefix(record, 4096);
  if (!bytes) {
    return std::nullopt;
  }
  auto document = json::parse_value(*bytes);
  if (!document) {
    return std::nullopt;
  }
  const auto* identity = document->find("identity");
  const auto* process = identity == nullptr ? nullptr : identity->find("process_id");
  const auto* number = process == nullptr ? nullptr : process->if_unsigned();
  // The range is checked before narrowing, since 4294967296 would otherwise be cut down to process
  // id 0.
  if (number == nullptr || *number > 0xFFFFFFFFU) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*number);
}

// A record that cannot be read or parsed, or has no usable process id, counts as stale too.
bool daw_binding_is_stale(const std::filesystem::path& record) {
  const auto process = daw_binding_process_id(record);
  return !process.has_value() || !platform::process_exists(*process);
}

}  // namespace brindlex::plugin_host::hosted_bridge
