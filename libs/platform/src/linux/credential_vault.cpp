/*
 * Stores, reads and deletes secrets in the desktop's Secret Service through libsecret. Entries are
 * keyed either by a service and account pair or by a single target; both forms build an attribute
 * table and share the same store, read and clear helpers. Each helper first checks that a session
 * bus exists, then makes one blocking library call and turns a GError into a VaultError. A store
 * clears matching entries before it writes. Secret bytes held here are overwritten before their
 * memory is given up.
 */
#include "brindlex/platform/credential_vault.hpp"

#include <libsecret/secret.h>
#include <string.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace brindlex::platform {
namespace {

// Entries are matched by their two names alone, so that an entry written by another client of the
// vault under the same names (a keyring tool) is the same entry.
const SecretSchema* schema() {
  // The flag leaves the schema's name out of lookups. The null entry ends the attribute list.
  static const SecretSchema kSchema = {
      "org.brindlex.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// unique_ptr skips the deleter for null, so g_error_free gets real errors only.
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of `raw` and frees it on return, so the message is copied out first. A null
// error becomes a refusal with "unknown failure".
VaultError vault_error(GError* raw) {
  OwnedError error(raw);
  const std::string detail = error && error->message != nullptr ? error->message : "unknown failure";
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return {VaultError::Kind::locked, detail};
  }
  if (error && error->domain == G_IO_ERROR) return {VaultError::Kind::no_service, detail};
  // These codes mean that nothing answers on the bus. Other bus errors come from a service that is
  // there, and count as refusals.
  if (error && error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_FILE_NOT_FOUND ||
       error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_DISCONNECTED)) {
    return {VaultError::Kind::no_service, detail};
  }
  return {VaultError::Kind::refused, detail};
}

// Without a session bus the bus library would try to launch one of its own, a daemon that outlives
// this process: that is refused here, at once, instead.
base::Result<void, VaultError> session_bus_present() {
  // An address in the environment is taken at its word; otherwise the usual socket, "bus" in the
  // runtime folder, must exist.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return {};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  // The overload with an error code does not throw: a folder that cannot be looked into counts as
  // no bus.
  if (runtime != nullptr && *runtime != '\0' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error)) {
    return {};
  }
  return std::unexpected(VaultError{VaultError::Kind::no_service, "no session bus"});
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Must come before the move, which would otherwise give up the old buffer with the secret
    // still in it.
    wipe();
    bytes_ = std::move(other.bytes_);
    // A moved-from container may hold anything, so it is emptied explicitly.
    other.bytes_.clear();
  }
  return *this;
}

// Overwrites before clearing, since afterwards the size would be 0 and nothing would be wiped.
void SecretBytes::wipe() noexcept {
  wipe_bytes(bytes_);
  bytes_.clear();
}

void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
  // The compiler may drop a plain memset of memory that is not read again; explicit_bzero is kept.
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

std::string VaultError::text() const {
  switch (kind) {
    case Kind::no_service: return "no Secret Service is running (" + detail + ")";
    case Kind::locked: return "the credential vault is locked (" + detail + ")";
    case Kind::refused: return "the credential vault refused: " + detail;
  }
  // Reached only by a kind outside the enumeration.
  return "the credential vault failed";
}

namespace {

// One entry's attributes, as the libsecret calls that take them as a table want them. The values
// are views of texts the caller keeps alive for the call.
class Attributes {
 public:
  // Created without destroy functions, so releasing the table frees neither names nor values.
  Attributes() : table_(g_hash_table_new(g_str_hash, g_str_equal)) {}
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  // Keeps a bare pointer into `value`: passing a temporary string would leave it dangling before
  // the library call. Returns itself so that calls can be chained.
  Attributes& add(const char* name, const std::string& value) {
    g_hash_table_insert(table_, const_cast<char*>(name), const_cast<char*>(value.c_str()));
    return *this;
  }
  [[nodiscard]] GHashTable* table() const { return table_; }

 private:
  GHashTable* table_;
};

// Entries named by one text. Their "target" attribute keeps them apart from service and account
// entries.
const SecretSchema* target_schema() {
  static const SecretSchema kSchema = {
      "org.brindlex.Target", SECRET_SCHEMA_DONT_MATCH_NAME, {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Declared ahead because store clears before it writes.
base::Result<bool, VaultError> clear(const SecretSchema* entry_schema, const Attributes& attributes);

base::Result<void, VaultError> store(const SecretSchema* entry_schema, const Attributes& attributes,
                                     std::string_view label, std::span<const std::uint8_t> secret) {
  if (auto bus = session_bus_present(); !bus) return std::unexpected(bus.error());
  // The service replaces only an item of the same schema; one another client stored under the same
  // names (a keyring tool) would stay beside ours and shadow it, so every such item goes first.
  if (auto cleared = clear(entry_schema, attributes); !cleared) return std::unexpected(cleared.error());
  // A view need not end in a zero, which the library's C string does.
  const std::string label_text(label);
  // Passed with its length, so a secret may contain zero bytes.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream");
  // GLib requires the error pointer to be null before the call.
  GError* error = nullptr;
  const gboolean stored = secret_password_storev_binary_sync(entry_schema, attributes.table(), SECRET_COLLECTION_DEFAULT,
                                                             label_text.c_str(), value, nullptr, &error);
  secret_value_unref(value);  // the library wipes its copy
  if (!stored) return std::unexpected(vault_error(error));
  return {};
}

// Three outcomes: the secret, an empty optional when no entry matches, or an error.
base::Result<std::optional<SecretBytes>, VaultError> read(const SecretSchema* entry_schema, const Attributes& attributes) {
  if (auto bus = session_bus_present(); !bus) return std::unexpected(bus.error());
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(entry_schema, attributes.table(), nullptr, &error);
  // A missing entry and a failure both give a null value; only the error tells them apart.
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(vault_error(error));
  }
  if (value == nullptr) return std::optional<SecretBytes>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Must be built before the unref, because `bytes` points into the value.
  SecretBytes secret(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length));
  secret_value_unref(value);
  return std::optional<SecretBytes>(std::move(secret));
}

// Gives true when something was removed and false when nothing matched; the latter is no error, so
// store can call it for a new entry.
base::Result<bool, VaultError> clear(const SecretSchema* entry_schema, const Attributes& attributes) {
  if (auto bus = session_bus_present(); !bus) return std::unexpected(bus.error());
  GError* error = nullptr;
  const gboolean removed = secret_password_clearv_sync(entry_schema, attributes.table(), nullptr, &error);
  // Checked before the result, as FALSE alone can also mean that no entry matched.
  if (error != nullptr) return std::unexpected(vault_error(error));
  return removed != FALSE;
}

}  // namespace

// The table points into `name`, which outlives the blocking call.
base::Result<void, VaultError> vault_store(const VaultEntryName& name, std::string_view label,
                                           std::span<const std::uint8_t> secret) {
  Attributes attributes;
  return store(schema(), attributes.add("service", name.service).add("account", name.account), label, secret);
}

base::Result<std::optional<SecretBytes>, VaultError> vault_read(const VaultEntryName& name) {
  Attributes attributes;
  return read(schema(), attributes.add("service", name.service).add("account", name.account));
}

// False means there was no such entry.
base::Result<bool, VaultError> vault_delete(const VaultEntryName& name) {
  Attributes attributes;
  return clear(schema(), attributes.add("service", name.service).add("account", name.account));
}

// Same path as the pair form, with the one-attribute schema. An existing entry for the target is
// replaced.
base::Result<void, VaultError> vault_store(const VaultTarget& name, std::string_view label,
                                           std::span<const std::uint8_t> secret) {
  Attributes attributes;
  return store(target_schema(), attributes.add("target", name.target), label, secret);
}

base::Result<std::optional<SecretBytes>, VaultError> vault_read(const VaultTarget& name) {
  Attributes attributes;
  return read(target_schema(), attributes.add("target", name.target));
}

// Schema and attribute must be the pair used by the target form of vault_store, or the entry would
// not be found.
base::Result<bool, VaultError> vault_delete(const VaultTarget& name) {
  Attributes attributes;
  return clear(target_schema(), attributes.add("target", name.target));
}

}  // namespace brindlex::platform
