/*
 * Loads, checks, updates and saves the JSON document that ties instance keys to plugin and
 * instance identities. Reading goes from JSON through codecs into wire structs of plain UUIDs, and
 * from there into Identity values and an IdentityRegistry that has passed its own construction
 * checks. Parsing puts a size limit in front of that path and the cross-checks of the validate
 * step behind it, and writing validates before it serializes. Resolving an instance changes the
 * caller's document in memory only, so the result lasts only if the caller then writes it out.
 */
#include "brindlex/plugin_host/hosted_bridge/identity_document.hpp"

#include <array>
#include <cassert>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brindlex/json/codec.hpp"
#include "native_id_json.hpp"

namespace brindlex::plugin_host::hosted_bridge {

namespace {

using base::Uuid;
using json::DecodeError;
using json::detail::Token;

// Every identifier position refuses the nil UUID with the protocol's own text.
constexpr std::string_view kNilText = "nil UUID is not a valid identity";

// Only called on UUIDs that the reader has already refused as nil, or on fresh random ones.
Identity identity_of(const Uuid& uuid) {
  auto identity = Identity::make(uuid);
  assert(identity.has_value());
  return *identity;
}

// Adds the nil check to the plain UUID codec. The later conversions through identity_of rely on
// it, since they assert that the UUID is a valid identity. When decode returns false, out may
// already hold the refused value and must not be used.
struct IdentityTextCodec {
  template <class Source>
  static bool decode(Source& source, Uuid& out) {
    if (!json::Codec<Uuid>::decode(source, out)) return false;
    if (out.is_nil()) return source.fail(DecodeError::Kind::custom, std::string(kNilText));
    return true;
  }
  static void encode(json::Writer& writer, const Uuid& value) { writer.string(value.to_string()); }
};

// Object keys arrive as bare text rather than as a JSON value, so IdentityTextCodec cannot read
// them and its nil check is repeated here. out is assigned only once both checks have passed.
template <class Source>
bool parse_identity_key(Source& source, std::string_view text, Uuid& out) {
  auto parsed = Uuid::parse(text, base::UuidForms::all);
  if (!parsed) return source.fail(DecodeError::Kind::uuid, "UUID parsing failed: " + parsed.error().text());
  if (parsed->is_nil()) return source.fail(DecodeError::Kind::custom, std::string(kNilText));
  out = *parsed;
  return true;
}

// An object keyed by identifiers; a key given twice (in any text form) keeps its later value.
template <class T>
struct IdentityKeyMapCodec {
  template <class Source>
  static bool decode(Source& source, std::map<Uuid, T>& out) {
    Token token{};
    if (!source.peek(token)) return false;
    if (token != Token::object) return source.invalid_type("a map");
    if (!source.begin_object()) return false;
    // Decoding replaces the old content of out instead of merging into it.
    out.clear();
    while (true) {
      std::string_view key_text;
      bool has = false;
      if (!source.next_key(key_text, has)) return false;
      if (!has) return true;
      Uuid key;
      if (!parse_identity_key(source, key_text, key)) return false;
      // A fresh value for each member keeps fields of an earlier entry from leaking into the next.
      // An entry that a later duplicate replaces must still decode without error.
      T value{};
      if (!json::Codec<T>::decode(source, value)) return false;
      // emplace would keep the first entry for a repeated key; this call is what lets the later
      // one win.
      out.insert_or_assign(key, std::move(value));
    }
  }
  static void encode(json::Writer& writer, const std::map<Uuid, T>& value) {
    writer.begin_object();
    for (const auto& [key, element] : value) {
      // Keys may be read in several text forms but leave through to_string, so a document that is
      // read and written again can differ in its key spelling.
      writer.key(key.to_string());
      json::Codec<T>::encode(writer, element);
    }
    writer.end_object();
  }
};

// An array of identifiers read as a set: repeats collapse, written in byte order.
struct IdentitySetCodec {
  template <class Source>
  static bool decode(Source& source, std::set<Uuid>& out) {
    Token token{};
    if (!source.peek(token)) return false;
    if (token != Token::array) return source.invalid_type("a sequence");
    if (!source.begin_array()) return false;
    out.clear();
    while (true) {
      bool has = false;
      if (!source.next_element(has)) return false;
      if (!has) return true;
      Uuid element;
      if (!IdentityTextCodec::decode(source, element)) return false;
      // insert ignores an element that is already present, so a repeated identifier is no error
      // here, unlike a repeated native ID in ParameterListCodec.
      out.insert(element);
    }
  }
  static void encode(json::Writer& writer, const std::set<Uuid>& value) {
    writer.begin_array();
    for (const auto& element : value) writer.string(element.to_string());
    writer.end_array();
  }
};

// One element of a plugin's parameter list. The pairs form an array because a native ID is itself
// written as a tagged object, which cannot serve as a JSON object key.
struct ParameterIdentityMappingWire {
  NativeParameterId native_id;
  Uuid parameter_id;
};

// Unknown keys are refused inside a mapping, while the plugin record around it skips them.
auto json_description(json::TypeTag<ParameterIdentityMappingWire>) {
  return json::record<ParameterIdentityMappingWire>(
      "ParameterIdentityMapping", json::UnknownKeys::refuse,
      json::field("native_id", &ParameterIdentityMappingWire::native_id).with_codec<NativeParameterIdCodec>(),
      json::field("parameter_id", &ParameterIdentityMappingWire::parameter_id).with_codec<IdentityTextCodec>());
}

// The array of mappings, every element read before the native identifiers are compared.
struct ParameterListCodec {
  template <class Source>
  static bool decode(Source& source, std::map<NativeParameterId, Uuid>& out) {
    std::vector<ParameterIdentityMappingWire> mappings;
    // Reading the whole array first settles which error is reported: with two equal native IDs
    // followed by a malformed third element, the malformed element is reported and not the
    // duplicate.
    if (!json::Codec<std::vector<ParameterIdentityMappingWire>>::decode(source, mappings)) return false;
    out.clear();
    for (auto& mapping : mappings) {
      // emplace leaves an existing entry alone and returns false in second, which is how a
      // repeated native ID shows. Two native IDs that share one parameter ID pass here and are
      // refused later by IdentityRegistry::make.
      if (!out.emplace(mapping.native_id, mapping.parameter_id).second) {
        return source.fail(DecodeError::Kind::custom,
                           "duplicate native parameter ID " + protocol::native_parameter_id_display(mapping.native_id));
      }
    }
    return true;
  }
  static void encode(json::Writer& writer, const std::map<NativeParameterId, Uuid>& value) {
    writer.begin_array();
    for (const auto& [native_id, parameter_id] : value) {
      json::Codec<ParameterIdentityMappingWire>::encode(writer, ParameterIdentityMappingWire{native_id, parameter_id});
    }
    writer.end_array();
  }
};

// What the registry stores for one plugin; the plugin's own ID is the key of the surrounding map.
// registry_to_wire fills the members by position, so their order matters.
struct PluginIdentityRecordWire {
  Uuid fingerprint;
  std::map<NativeParameterId, Uuid> parameters;
};

auto json_description(json::TypeTag<PluginIdentityRecordWire>) {
  return json::record<PluginIdentityRecordWire>(
      "PluginIdentityRecord", json::UnknownKeys::skip,
      json::field("fingerprint", &PluginIdentityRecordWire::fingerprint).with_codec<IdentityTextCodec>(),
      json::field("parameters", &PluginIdentityRecordWire::parameters).with_codec<ParameterListCodec>());
}

// Links an instance to the source and plugin it belongs to. Decoding only proves that both IDs are
// well formed; that they exist in the registry is checked by IdentityRegistry::make.
struct PluginInstanceIdentityRecordWire {
  Uuid source_id;
  Uuid plugin_id;
};

auto json_description(json::TypeTag<PluginInstanceIdentityRecordWire>) {
  return json::record<PluginInstanceIdentityRecordWire>(
      "PluginInstanceIdentityRecord", json::UnknownKeys::skip,
      json::field("source_id", &PluginInstanceIdentityRecordWire::source_id).with_codec<IdentityTextCodec>(),
      json::field("plugin_id", &PluginInstanceIdentityRecordWire::plugin_id).with_codec<IdentityTextCodec>());
}

// The registry as plain UUID containers, which may still contradict one another. Only
// registry_from_wire turns it into an IdentityRegistry, and there the contradictions are found.
struct IdentityRegistryWire {
  std::set<Uuid> sources;
  std::map<Uuid, PluginIdentityRecordWire> plugins;
  std::map<Uuid, PluginInstanceIdentityRecordWire> instances;
};

auto json_description(json::TypeTag<IdentityRegistryWire>) {
  return json::record<IdentityRegistryWire>(
      "IdentityRegistryWire", json::UnknownKeys::skip,
      json::field("sources", &IdentityRegistryWire::sources).with_codec<IdentitySetCodec>(),
      json::field("plugins", &IdentityRegistryWire::plugins).with_codec<IdentityKeyMapCodec<PluginIdentityRecordWire>>(),
      json::field("instances", &IdentityRegistryWire::instances)
          .with_codec<IdentityKeyMapCodec<PluginInstanceIdentityRecordWire>>());
}

// Copies only the sources, plugins and instances. The registry's lookup indexes are not written,
// because make derives them again on reading.
IdentityRegistryWire registry_to_wire(const IdentityRegistry& registry) {
  IdentityRegistryWire wire;
  for (const auto& source : registry.sources()) wire.sources.insert(source.uuid());
  for (const auto& [plugin_id, plugin] : registry.plugins()) {
    PluginIdentityRecordWire record{plugin.fingerprint.uuid(), {}};
    for (const auto& [native_id, parameter_id] : plugin.parameters) record.parameters.emplace(native_id, parameter_id.uuid());
    wire.plugins.emplace(plugin_id.uuid(), std::move(record));
  }
  for (const auto& [instance_id, instance] : registry.instances()) {
    wire.instances.emplace(instance_id.uuid(),
                           PluginInstanceIdentityRecordWire{instance.source_id.uuid(), instance.plugin_id.uuid()});
  }
  return wire;
}

// Precondition: every UUID in wire has passed the nil check. The loops only convert types; the
// rules between entries, such as one plugin per fingerprint, are left to make at the end.
base::Result<IdentityRegistry, IdentityRegistryError> registry_from_wire(IdentityRegistryWire wire) {
  std::set<Identity> sources;
  for (const auto& source : wire.sources) sources.insert(identity_of(source));
  std::map<Identity, PluginIdentity> plugins;
  for (auto& [plugin_id, record] : wire.plugins) {
    PluginIdentity plugin{identity_of(record.fingerprint), {}};
    for (auto& [native_id, parameter_id] : record.parameters) plugin.parameters.emplace(native_id, identity_of(parameter_id));
    plugins.emplace(identity_of(plugin_id), std::move(plugin));
  }
  std::map<Identity, InstanceIdentity> instances;
  for (const auto& [instance_id, record] : wire.instances) {
    instances.emplace(identity_of(instance_id),
                      InstanceIdentity{identity_of(record.source_id), identity_of(record.plugin_id)});
  }
  return IdentityRegistry::make(std::move(sources), std::move(plugins), std::move(instances));
}

// The registry member: its wire form, then the registry's own construction checks.
struct RegistryCodec {
  // out is assigned only after the registry has been built, so a failed decode leaves it as it
  // was.
  template <class Source>
  static bool decode(Source& source, IdentityRegistry& out) {
    IdentityRegistryWire wire;
    if (!json::Codec<IdentityRegistryWire>::decode(source, wire)) return false;
    auto registry = registry_from_wire(std::move(wire));
    // A contradiction found here becomes a decode error, so hosted_bridge_identity_parse reports
    // it as invalid_document and not as Kind::registry.
    if (!registry) return source.fail(DecodeError::Kind::custom, registry.error().text());
    out = std::move(*registry);
    return true;
  }
  static void encode(json::Writer& writer, const IdentityRegistry& value) {
    json::Codec<IdentityRegistryWire>::encode(writer, registry_to_wire(value));
  }
};

// The plugin ID is also recorded in the registry under the same instance. The two copies must
// agree, which hosted_bridge_identity_validate checks.
struct PersistedHostedInstanceWire {
  Uuid instance_id;
  Uuid plugin_id;
};

auto json_description(json::TypeTag<PersistedHostedInstanceWire>) {
  return json::record<PersistedHostedInstanceWire>(
      "PersistedHostedInstance", json::UnknownKeys::refuse,
      json::field("instance_id", &PersistedHostedInstanceWire::instance_id).with_codec<IdentityTextCodec>(),
      json::field("plugin_id", &PersistedHostedInstanceWire::plugin_id).with_codec<IdentityTextCodec>());
}

// Holds a finished IdentityRegistry instead of its wire form, so once decoding succeeds the
// registry is consistent in itself. The instance keys, the schema version and the links between
// instances and registry are not yet checked at that point.
struct DocumentWire {
  std::uint32_t schema_version = 0;
  Uuid source_id;
  IdentityRegistry registry;
  std::map<std::string, PersistedHostedInstanceWire> instances;
};

auto json_description(json::TypeTag<DocumentWire>) {
  return json::record<DocumentWire>(
      "HostedBridgeIdentityDocument", json::UnknownKeys::refuse,
      json::field("schema_version", &DocumentWire::schema_version),
      json::field("source_id", &DocumentWire::source_id).with_codec<IdentityTextCodec>(),
      json::field("registry", &DocumentWire::registry).with_codec<RegistryCodec>(),
      json::field("instances", &DocumentWire::instances));
}

using Kind = IdentityDocumentError::Kind;

IdentityDocumentError document_error(Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

// The limit counts bytes and not characters, so a letter that takes two bytes in UTF-8 counts
// twice.
bool instance_key_is_valid(std::string_view key) {
  return !key.empty() && key.size() <= kMaxInstanceKeyBytes && key.find('\0') == std::string_view::npos;
}

base::Result<Identity, IdentityDocumentError> random_identity() {
  // A random version 4 UUID is never nil: its version bits are set.
  auto uuid = Uuid::random_v4();
  if (!uuid) return std::unexpected(document_error(Kind::random_identity, uuid.error().text()));
  return identity_of(*uuid);
}

}  // namespace

// The returned text feeds the plugin fingerprint, and saved documents hold those fingerprints.
// Changing a string here may make plugins that are already known look new.
std::string_view adapter_namespace(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::clap: return "clap";
    case AdapterKind::vst3: return "vst3";
    case AdapterKind::vst2: return "vst2";
  }
  // Reached only if kind holds a value outside the listed enumerators.
  return "clap";
}

// For the registry and fingerprint kinds, detail is already the complete message of the inner
// error and needs no prefix. The limits appear here as literal numbers (8388608 is 8 * 1024 *
// 1024), whereas the checks use constants, so both have to change together.
std::string IdentityDocumentError::text() const {
  switch (kind) {
    case Kind::too_large: return "hosted bridge identity document exceeds 8388608 bytes";
    case Kind::invalid_document: return "invalid hosted bridge identity document: " + detail;
    case Kind::unsupported_schema_or_source: return "hosted bridge identity document has an unsupported schema or source";
    case Kind::registry: return detail;
    case Kind::invalid_instance_key: return "hosted bridge instance key must contain 1..=512 non-NUL UTF-8 bytes";
    case Kind::contradicting_bindings: return "hosted bridge instance bindings contradict the identity registry";
    case Kind::unbound_instance: return "hosted bridge identity registry contains an unbound instance";
    case Kind::fingerprint: return detail;
    case Kind::random_identity: return "could not create a random identity: " + detail;
  }
  return {};
}

base::Result<HostedBridgeIdentityDocument, IdentityDocumentError> hosted_bridge_identity_new() {
  auto source_id = random_identity();
  if (!source_id) return std::unexpected(std::move(source_id.error()));
  HostedBridgeIdentityDocument document{kIdentityDocumentSchemaVersion, *source_id, {}, {}};
  // Validation demands that the registry knows the document's own source. Without this call a new
  // document could be neither written nor parsed back.
  document.registry.add_source(*source_id);
  return document;
}

// Decodes without applying the size limit, the schema version check or the binding checks. Use
// hosted_bridge_identity_parse for a document that must satisfy those too.
base::Result<HostedBridgeIdentityDocument, json::DecodeError> hosted_bridge_identity_document_from_json(
    std::string_view bytes) {
  auto wire = json::from_json<DocumentWire>(bytes);
  if (!wire) return std::unexpected(std::move(wire.error()));
  HostedBridgeIdentityDocument document{wire->schema_version, identity_of(wire->source_id), std::move(wire->registry),
                                        {}};
  for (const auto& [key, instance] : wire->instances) {
    document.instances.emplace(key,
                               PersistedHostedInstance{identity_of(instance.instance_id), identity_of(instance.plugin_id)});
  }
  return document;
}

// Serializes whatever it is given, contradictions included; hosted_bridge_identity_write is the
// variant that validates first. The registry is copied into the wire struct, so document stays
// unchanged.
std::string hosted_bridge_identity_document_to_json(const HostedBridgeIdentityDocument& document) {
  DocumentWire wire{document.schema_version, document.source_id.uuid(), document.registry, {}};
  for (const auto& [key, instance] : document.instances) {
    wire.instances.emplace(key, PersistedHostedInstanceWire{instance.instance_id.uuid(), instance.plugin_id.uuid()});
  }
  return json::to_json(wire);
}

base::Result<HostedBridgeIdentityDocument, IdentityDocumentError> hosted_bridge_identity_parse(std::string_view bytes) {
  // Comes before decoding so that oversized input costs no parsing. Input of exactly the limit is
  // still accepted.
  if (bytes.size() > kMaxIdentityDocumentBytes) return std::unexpected(document_error(Kind::too_large));
  auto decoded = hosted_bridge_identity_document_from_json(bytes);
  if (!decoded) return std::unexpected(document_error(Kind::invalid_document, decoded.error().text()));
  HostedBridgeIdentityDocument document = std::move(*decoded);
  if (auto valid = hosted_bridge_identity_validate(document); !valid) return std::unexpected(std::move(valid.error()));
  return document;
}

// Checks the document from the outside in: schema and source, then the registry by itself, then
// each key against the registry, and last the counts. The first failure is returned.
base::Result<void, IdentityDocumentError> hosted_bridge_identity_validate(const HostedBridgeIdentityDocument& document) {
  if (document.schema_version != kIdentityDocumentSchemaVersion || !document.registry.has_source(document.source_id)) {
    return std::unexpected(document_error(Kind::unsupported_schema_or_source));
  }
  // A document can be altered after it was read, so the registry's construction checks run again
  // here.
  if (auto consistent = document.registry.check(); !consistent) {
    return std::unexpected(document_error(Kind::registry, consistent.error().text()));
  }
  std::set<Identity> bound;
  for (const auto& [key, instance] : document.instances) {
    if (!instance_key_is_valid(key)) return std::unexpected(document_error(Kind::invalid_instance_key));
    const auto source = document.registry.instance_source(instance.instance_id);
    const auto plugin = document.registry.instance_plugin(instance.instance_id);
    // The set insertion refuses two keys that share one instance. The null tests must stay ahead
    // of the dereferences, since the lookups return nothing for an instance the registry does not
    // hold.
    if (!bound.insert(instance.instance_id).second || !source || *source != document.source_id || !plugin ||
        *plugin != instance.plugin_id) {
      return std::unexpected(document_error(Kind::contradicting_bindings));
    }
  }
  // Every key now names a different instance that exists in the registry, so equal counts mean
  // none is left over. With A and B registered and only k1 bound to A, 1 differs from 2 and B is
  // unbound. Had k1 and k2 both been allowed to name A, the counts would match and hide B, hence
  // the duplicate check in the loop.
  if (document.instances.size() != document.registry.instances().size()) {
    return std::unexpected(document_error(Kind::unbound_instance));
  }
  return {};
}

base::Result<std::string, IdentityDocumentError> hosted_bridge_identity_write(
    const HostedBridgeIdentityDocument& document) {
  if (auto valid = hosted_bridge_identity_validate(document); !valid) return std::unexpected(std::move(valid.error()));
  std::string bytes = hosted_bridge_identity_document_to_json(document);
  // The size is known only after serializing. The limit is the same as in parsing, so output that
  // passes here is not too large to be read back.
  if (bytes.size() > kMaxIdentityDocumentBytes) return std::unexpected(document_error(Kind::too_large));
  return bytes;
}

base::Result<ResolvedHostedInstance, IdentityDocumentError> hosted_bridge_identity_resolve_instance(
    HostedBridgeIdentityDocument& document, AdapterKind adapter, std::string_view native_plugin_identity,
    std::string_view instance_key) {
  // The key and the fingerprint are checked before anything is changed, so a failure in either
  // leaves the document untouched.
  if (!instance_key_is_valid(instance_key)) return std::unexpected(document_error(Kind::invalid_instance_key));
  auto fingerprint = protocol::plugin_fingerprint_new(adapter_namespace(adapter), native_plugin_identity);
  if (!fingerprint) return std::unexpected(document_error(Kind::fingerprint, fingerprint.error().text()));

  auto& registry = document.registry;
  std::optional<Identity> plugin_id = registry.find_plugin_by_fingerprint(*fingerprint);
  if (!plugin_id) {
    auto fresh = random_identity();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // The binding stays even if a later step fails. The document remains valid then, because a
    // plugin without instances breaks no rule; the next call finds the plugin by its fingerprint
    // and reuses its ID.
    if (auto bound = registry.bind_plugin(*fresh, *fingerprint); !bound) {
      return std::unexpected(document_error(Kind::registry, bound.error().text()));
    }
    plugin_id = *fresh;
  }

  const auto existing = document.instances.find(std::string(instance_key));
  // The same key with the same plugin yields the same instance ID on every call, and nothing in
  // the document changes.
  if (existing != document.instances.end() && existing->second.plugin_id == *plugin_id) {
    return ResolvedHostedInstance{document.source_id, *plugin_id, existing->second.instance_id, std::nullopt};
  }
  // A new key, or a key whose hosted plugin was swapped for another: the key gets a fresh
  // instance. A swapped-out instance is released rather than kept, because every registry instance
  // must stay bound to exactly one key; its plugin and parameter identities stay, so the old plugin
  // comes back under the same identities.
  auto instance_id = random_identity();
  if (!instance_id) return std::unexpected(std::move(instance_id.error()));
  // The plugin has to be bound by now, as bind_instance refuses unknown plugins. Binding the new
  // instance before releasing the old one means that an error here leaves the key's previous
  // binding intact.
  if (auto bound = registry.bind_instance(*instance_id, document.source_id, *plugin_id); !bound) {
    return std::unexpected(document_error(Kind::registry, bound.error().text()));
  }
  std::optional<Identity> released;
  if (existing != document.instances.end()) {
    // The old ID is copied before the entry is overwritten. If the key holds instance I1 of plugin
    // P1 and P2 is now asked for, I2 is bound, I1 is released, the entry becomes I2 with P2, and
    // I1 is returned as released. The registry and the document again hold equally many instances.
    released = existing->second.instance_id;
    registry.release_instance(*released);
    existing->second = PersistedHostedInstance{*instance_id, *plugin_id};
  } else {
    document.instances.emplace(std::string(instance_key), PersistedHostedInstance{*instance_id, *plugin_id});
  }
  return ResolvedHostedInstance{document.source_id, *plugin_id, *instance_id, released};
}

}  // namespace brindlex::plugin_host::hosted_bridge
