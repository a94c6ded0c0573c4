#pragma once
// The identity document a hosted bridge keeps with the project, so that every hosted instance
// publishes under the same source, plugin, instance and parameter identities in every session.
// Its bytes are compact JSON; reading is strict and writing is canonical (equal documents give equal
// bytes).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/json/error.hpp"
#include "brindlex/plugin_host/hosted_bridge/identity_registry.hpp"
#include "brindlex/protocol/identity.hpp"

namespace brindlex::plugin_host::hosted_bridge {

inline constexpr std::size_t kMaxIdentityDocumentBytes = 8388608;
inline constexpr std::size_t kMaxInstanceKeyBytes = 512;
inline constexpr std::uint32_t kIdentityDocumentSchemaVersion = 1;

// The kind of adapter that hosts a plugin; its namespace goes into the plugin's fingerprint.
enum class AdapterKind : std::uint8_t { clap = 0, vst3 = 1, vst2 = 2 };
std::string_view adapter_namespace(AdapterKind kind);  // "clap", "vst3", "vst2"

struct PersistedHostedInstance {
  Identity instance_id;
  Identity plugin_id;
  friend bool operator==(const PersistedHostedInstance&, const PersistedHostedInstance&) = default;
};

struct HostedBridgeIdentityDocument {
  std::uint32_t schema_version = kIdentityDocumentSchemaVersion;
  Identity source_id;
  IdentityRegistry registry;
  // Instance keys (the owner's names for its hosted instances) in byte order.
  std::map<std::string, PersistedHostedInstance> instances;
  friend bool operator==(const HostedBridgeIdentityDocument&, const HostedBridgeIdentityDocument&) = default;
};

struct IdentityDocumentError {
  enum class Kind : std::uint8_t {
    too_large,
    invalid_document,  // detail: the JSON reader's text, with its position
    unsupported_schema_or_source,
    registry,  // detail: the registry's text
    invalid_instance_key,
    contradicting_bindings,
    unbound_instance,
    fingerprint,     // detail: the fingerprint's text
    random_identity,  // detail: the system's text
  };
  Kind kind;
  std::string detail;

  [[nodiscard]] std::string text() const;
};

// The JSON form alone: one value with only whitespace around it, every identifier not nil, the
// registry's own construction checks. Any schema version in range decodes; the checks of
// hosted_bridge_identity_validate are not run.
base::Result<HostedBridgeIdentityDocument, json::DecodeError> hosted_bridge_identity_document_from_json(
    std::string_view bytes);
// Compact, canonical: equal documents give equal bytes.
std::string hosted_bridge_identity_document_to_json(const HostedBridgeIdentityDocument& document);

// schema 1, a fresh random source that is the registry's only content, no instance keys.
base::Result<HostedBridgeIdentityDocument, IdentityDocumentError> hosted_bridge_identity_new();

// At most 8 MiB, strict JSON, then validated.
base::Result<HostedBridgeIdentityDocument, IdentityDocumentError> hosted_bridge_identity_parse(std::string_view bytes);

base::Result<void, IdentityDocumentError> hosted_bridge_identity_validate(const HostedBridgeIdentityDocument& document);

// Validated, then written compactly; at most 8 MiB.
base::Result<std::string, IdentityDocumentError> hosted_bridge_identity_write(
    const HostedBridgeIdentityDocument& document);
inline base::Result<std::string, IdentityDocumentError> hosted_bridge_identity_save(
    const HostedBridgeIdentityDocument& document) {
  return hosted_bridge_identity_write(document);
}

struct ResolvedHostedInstance {
  Identity source_id;
  Identity plugin_id;
  Identity instance_id;
  // The key named an instance of another plugin (the user swapped the hosted plugin): that
  // instance was released and the key now names a fresh one.
  std::optional<Identity> released_instance_id;
  friend bool operator==(const ResolvedHostedInstance&, const ResolvedHostedInstance&) = default;
};

// Finds or adds the plugin (by its fingerprint) and the key's instance. A failure leaves the
// document as it was, except that a newly seen plugin stays known.
base::Result<ResolvedHostedInstance, IdentityDocumentError> hosted_bridge_identity_resolve_instance(
    HostedBridgeIdentityDocument& document, AdapterKind adapter, std::string_view native_plugin_identity,
    std::string_view instance_key);

}  // namespace brindlex::plugin_host::hosted_bridge
