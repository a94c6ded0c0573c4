/*
 * Collects a plugin's registration from several messages, under limits on time, wire bytes, chunk
 * counts and decoded memory. A caller begins with start, feeds each later envelope to add until it
 * reports complete, then calls complete to validate the chunks together and get the reply payload.
 * Chunks must arrive as session setups, then manifests, then snapshots, and the phase only moves
 * forward. Decoded memory is charged to the registration's own allowance first and beyond that to
 * a pool shared between registrations. The share drawn from the pool goes back when the collecting
 * object is destroyed.
 */
#include "brindlex/daemon/live_topology/plugin_registration.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brindlex/plugin_bridge/chunking.hpp"
#include "brindlex/plugin_bridge/registration.hpp"

namespace brindlex::daemon {
namespace {

using protocol::MessageType;

// The reply and every chunk stay within one live-topology payload.
constexpr std::uint64_t kPayloadBound = 2048;

bool same_bytes(const protocol::Identity& identity, const protocol::Identity& other) {
  return identity.bytes() == other.bytes();
}

// What a decoded chunk holds on the heap, as near as its containers tell: each block's bytes and
// the allocator's header. A crafted payload (many empty texts in a list, say) decodes to far more
// than its wire bytes, so this is what the memory bounds count.
constexpr std::uint64_t kBlockHeader = 16;

// A short text lives inside the string object and costs no heap block, so it counts as zero. The
// capacity of an empty string tells where that ends. If it is 15, a text with capacity 30 counts
// 30 + 1 for the terminator + 16 for the header, which is 47.
std::uint64_t held(const std::string& text) {
  static const std::size_t in_place = std::string().capacity();
  return text.capacity() > in_place ? text.capacity() + 1 + kBlockHeader : 0;
}
std::uint64_t held(const protocol::ParameterChoice& choice) { return held(choice.label()); }
// Declared ahead of the vector template on purpose. The item types live in another namespace, so
// the template finds only the overloads declared before it; without this line, descriptors in a
// list would silently count as having no heap of their own.
std::uint64_t held(const protocol::ParameterDescriptor& descriptor);
std::uint64_t held(const protocol::SourceManifestEntry& entry) { return held(entry.name()); }
std::uint64_t held(const protocol::PluginManifestEntry& entry) { return held(entry.name()); }
std::uint64_t held(const protocol::PluginInstanceManifestEntry& entry) { return held(entry.name()); }

template <class Item>
std::uint64_t held(const std::vector<Item>& items) {
  // Capacity is counted, not size, because spare slots are allocated too. The slots cover the
  // items themselves, and the loop below adds what each item holds elsewhere. An item type without
  // a held overload adds nothing more.
  std::uint64_t total = items.capacity() == 0 ? 0 : items.capacity() * sizeof(Item) + kBlockHeader;
  if constexpr (requires(const Item& item) { held(item); }) {
    for (const auto& item : items) total += held(item);
  }
  return total;
}
template <class Item>
std::uint64_t held(const std::optional<Item>& item) {
  return item ? held(*item) : 0;
}

std::uint64_t held(const protocol::ParameterDescriptor& descriptor) {
  const auto& fields = descriptor.fields();
  std::uint64_t total = held(fields.name) + held(fields.short_name) + held(fields.module_path) +
                        held(fields.semantic_path) + held(fields.unit) + held(fields.control_hint.unknown_text) +
                        held(fields.semantic_tags);
  // Only the alternatives of these two variants that own heap blocks are added; the rest already
  // count through the descriptor's own slot in its list.
  if (const auto* text = std::get_if<std::string>(&fields.native_id)) total += held(*text);
  if (const auto* enumerated = std::get_if<protocol::EnumeratedKind>(&fields.value_kind)) {
    total += held(enumerated->choices);
  }
  return total;
}

// The handle table's lookup indexes are its own; they hold one entry per assignment.
std::uint64_t held(const protocol::SessionSetup& setup) {
  const auto& table = setup.table();
  const auto index = [](std::size_t entries, std::size_t entry_bytes) {
    return entries == 0 ? 0 : entries * entry_bytes + kBlockHeader;
  };
  return held(table.sources()) + held(table.instances()) + held(table.parameters()) +
         index(table.sources().size(), sizeof(protocol::Identity) + sizeof(std::uint32_t)) +
         index(table.instances().size(), sizeof(protocol::Identity) + sizeof(std::uint32_t)) +
         index(table.parameters().size(), sizeof(protocol::ParameterAddress) + sizeof(std::uint32_t)) +
         held(setup.source_manifest()) + held(setup.plugin_manifest()) + held(setup.instance_manifest());
}
std::uint64_t held(const protocol::ParameterManifest& manifest) { return held(manifest.parameters()); }
std::uint64_t held(const protocol::StateSnapshot& snapshot) { return held(snapshot.parameters()); }

// A chunk kept in its list: what it holds, and its place in the list counted twice, for the
// room a growing list keeps spare.
template <class Chunk>
std::uint64_t held_in_list(const Chunk& chunk) {
  return held(chunk) + 2 * sizeof(Chunk);
}

}  // namespace

// Reserves bytes for a registration, or changes nothing and returns false. Comparing with the room
// left avoids an overflow in used + bytes: with capacity 100 and 70 in use, 30 is granted and 31
// refused. A failed exchange reloads used, so the room is checked again against the newest value.
// Relaxed order is enough because the counter guards no other data.
bool RegistrationMemory::take(std::uint64_t bytes) {
  std::uint64_t used = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > capacity_ - used) return false;
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

// The amount must have been taken before; returning more than is in use would wrap the unsigned
// counter.
void RegistrationMemory::give_back(std::uint64_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

// Returns this object's own draw before taking over the other's. The other is left with zero
// drawn, so its destructor cannot give the same bytes back a second time.
PluginRegistrationChunks::SharedDraw& PluginRegistrationChunks::SharedDraw::operator=(SharedDraw&& other) noexcept {
  if (this != &other) {
    if (memory_) memory_->give_back(drawn_);
    memory_ = std::move(other.memory_);
    drawn_ = std::exchange(other.drawn_, 0);
  }
  return *this;
}

PluginRegistrationChunks::SharedDraw::~SharedDraw() {
  if (memory_) memory_->give_back(drawn_);
}

// Without a shared pool there is nothing to draw from and the request succeeds. The drawn total
// grows only after the pool agrees, so it matches what the destructor must return.
bool PluginRegistrationChunks::SharedDraw::take(std::uint64_t bytes) {
  if (!memory_) return true;
  if (!memory_->take(bytes)) return false;
  drawn_ += bytes;
  return true;
}

std::string PluginRegistrationChunks::held_bytes_text() { return "plugin registration exceeded its bounded memory"; }
std::string PluginRegistrationChunks::shared_memory_text() {
  return "plugin registrations in progress exceeded the daemon's shared memory bound";
}

// Charges decoded memory to this registration. held_bytes_ changes only on success, so it stays
// within the limit and the subtraction in the first check cannot wrap.
base::Result<void, std::string> PluginRegistrationChunks::hold(std::uint64_t bytes) {
  if (bytes > limits_.held_bytes - held_bytes_) return std::unexpected(held_bytes_text());
  const auto beyond_own = [&](std::uint64_t total) { return total > limits_.own_bytes ? total - limits_.own_bytes : 0; };
  // Only the growth beyond the own allowance comes from the pool. With own_bytes 100 and 80 held,
  // a charge of 50 draws 130 - 100 = 30; a further 20 then draws 50 - 30 = 20.
  const std::uint64_t drawn = beyond_own(held_bytes_ + bytes) - beyond_own(held_bytes_);
  if (drawn > 0 && !shared_draw_.take(drawn)) return std::unexpected(shared_memory_text());
  held_bytes_ += bytes;
  return {};
}

// Ties a message to its connection. The origin must repeat the envelope's own source and message
// ids, so a message that carries another message's origin is refused.
bool envelope_bound_to(const protocol::MessageEnvelope& envelope, const protocol::Identity& session_id,
                       const protocol::Identity& client_source_id) {
  return same_bytes(envelope.session_id, session_id) && same_bytes(envelope.source_id, client_source_id) &&
         same_bytes(envelope.origin.source_id, envelope.source_id) &&
         same_bytes(envelope.origin.message_id, envelope.message_id);
}

std::string PluginRegistrationChunks::time_limit_text() { return "plugin registration exceeded its time limit"; }

// Counts the first payload's wire bytes but does not charge its decoded size, since that can fail
// and a constructor cannot return the error; start does it. The shared draw reads limits_, so
// limits_ must be declared before it in the class.
PluginRegistrationChunks::PluginRegistrationChunks(protocol::SessionSetup first, const AcceptedClientTransport& accepted,
                                                   const protocol::MessageEnvelope& envelope, RegistrationLimits limits,
                                                   Clock::time_point now)
    : client_source_id_(accepted.client_source_id),
      negotiated_(accepted.negotiated),
      first_source_id_(envelope.source_id),
      first_message_id_(envelope.message_id),
      limits_(limits),
      started_(now),
      payload_bytes_(envelope.payload.size()),
      shared_draw_(limits_.shared) {
  session_setups_.push_back(std::move(first));
}

base::Result<PluginRegistrationChunks, std::string> PluginRegistrationChunks::start(
    const protocol::MessageEnvelope& first, const protocol::Identity& session_id,
    const AcceptedClientTransport& accepted, RegistrationLimits limits, Clock::time_point now) {
  auto setup = protocol::protocol_decode_session_setup(first.payload);
  if (!setup) return std::unexpected(setup.error().text());
  if (!same_bytes(setup->table().session_id(), session_id)) {
    return std::unexpected(std::string("plugin session.setup payload session is not bound to the connection"));
  }
  if (first.payload.size() > limits.payload_bytes) {
    return std::unexpected(std::string("plugin registration exceeded its bounded byte total"));
  }
  // Measured before the move on the next line, which would leave the setup emptied and the charge
  // too small.
  const std::uint64_t setup_held = held_in_list(*setup);
  PluginRegistrationChunks chunks(std::move(*setup), accepted, first, std::move(limits), now);
  if (auto holding = chunks.hold(setup_held); !holding) return std::unexpected(std::move(holding.error()));
  return chunks;
}

base::Result<PluginRegistrationChunks::Progress, std::string> PluginRegistrationChunks::add(
    const protocol::MessageEnvelope& envelope, const protocol::Identity& session_id, Clock::time_point now) {
  if (!envelope_bound_to(envelope, session_id, client_source_id_)) {
    return std::unexpected(std::string("plugin registration identity is not bound to the accepted connection"));
  }
  // Both bounds come before decoding: what is refused is never held.
  if (now > deadline()) return std::unexpected(time_limit_text());
  // start refuses a first payload above the limit and each later one passes this check, so
  // payload_bytes_ stays within the limit and the subtraction cannot wrap.
  if (envelope.payload.size() > limits_.payload_bytes - payload_bytes_) {
    return std::unexpected(std::string("plugin registration exceeded its bounded byte total"));
  }
  const auto type = envelope.message_type;
  // Called only once a chunk has been stored, so a refused chunk does not use up the byte total.
  const auto accept_bytes = [&] { payload_bytes_ += envelope.payload.size(); };
  switch (phase_) {
    case Phase::setup:
      if (type == MessageType::SessionSetup) {
        auto setup = protocol::protocol_decode_session_setup(envelope.payload);
        if (!setup) return std::unexpected(setup.error().text());
        if (session_setups_.size() >= limits_.chunks_per_kind) {
          return std::unexpected(std::string("plugin session.setup exceeded its bounded chunk count"));
        }
        if (auto holding = hold(held_in_list(*setup)); !holding) return std::unexpected(std::move(holding.error()));
        session_setups_.push_back(std::move(*setup));
        accept_bytes();
        return Progress::more;
      }
      // Leaves the switch for the shared manifest code below. A snapshot is refused here, which
      // means that at least one manifest entry is known before the first snapshot is accepted.
      if (type == MessageType::ParameterManifest) break;
      return std::unexpected(
          std::string("plugin registration requires session.setup chunks followed by parameter.manifest"));
    case Phase::manifest:
      if (type == MessageType::ParameterManifest) break;
      if (type == MessageType::StateSnapshot) return add_snapshot(envelope);
      return std::unexpected(
          std::string("plugin registration requires parameter.manifest chunks followed by state.snapshot"));
    case Phase::snapshot:
      if (type == MessageType::StateSnapshot) return add_snapshot(envelope);
      return std::unexpected(
          std::string("plugin registration requires state.snapshot chunks after parameter.manifest"));
  }
  // A parameter.manifest in phase setup or manifest.
  auto manifest = protocol::protocol_decode_parameter_manifest(envelope.payload);
  if (!manifest) return std::unexpected(manifest.error().text());
  if (manifest->parameters().empty()) return std::unexpected(std::string("plugin parameter.manifest chunk is empty"));
  if (manifests_.size() >= limits_.chunks_per_kind) {
    return std::unexpected(std::string("plugin parameter.manifest exceeded its bounded chunk count"));
  }
  // Charged after the other checks, so none of them can fail with memory already charged, and
  // before the move, while the chunk still holds its contents.
  if (auto holding = hold(held_in_list(*manifest)); !holding) return std::unexpected(std::move(holding.error()));
  manifest_entries_ += manifest->parameters().size();
  manifests_.push_back(std::move(*manifest));
  phase_ = Phase::manifest;
  accept_bytes();
  return Progress::more;
}

base::Result<PluginRegistrationChunks::Progress, std::string> PluginRegistrationChunks::add_snapshot(
    const protocol::MessageEnvelope& envelope) {
  auto snapshot = protocol::protocol_decode_state_snapshot(envelope.payload);
  if (!snapshot) return std::unexpected(snapshot.error().text());
  const auto entries = snapshot->parameters().size();
  if (entries == 0) return std::unexpected(std::string("plugin state.snapshot chunk is empty"));
  if (snapshots_.size() >= limits_.chunks_per_kind) {
    return std::unexpected(std::string("plugin state.snapshot exceeded its bounded chunk count"));
  }
  // Entries are matched by number only. With 5 manifest entries, a snapshot of 3 leaves room for
  // 2, so a next chunk of 2 completes the registration and one of 3 is refused. Once complete, any
  // further snapshot fails, since empty chunks are refused above.
  if (entries > manifest_entries_ - snapshot_entries_) {
    return std::unexpected(std::string("plugin state.snapshot exceeds its parameter manifest"));
  }
  if (auto holding = hold(held_in_list(*snapshot)); !holding) return std::unexpected(std::move(holding.error()));
  snapshot_entries_ += entries;
  snapshots_.push_back(std::move(*snapshot));
  payload_bytes_ += envelope.payload.size();
  phase_ = Phase::snapshot;
  return snapshot_entries_ == manifest_entries_ ? Progress::complete : Progress::more;
}

// Call after add or add_snapshot has reported complete. It leaves the collected chunks in place,
// so their memory stays charged until this object goes away.
base::Result<PluginRegistrationChunks::Completed, std::string> PluginRegistrationChunks::complete(
    const protocol::Identity& session_id) const {
  auto registration = plugin_bridge::validate_plugin_registration(session_setups_, manifests_, snapshots_);
  if (!registration) return std::unexpected(registration.error().text());
  // The earlier checks cover the first setup's payload and the envelopes of later messages; this
  // one covers the session of the merged result.
  if (!same_bytes(registration->session().table().session_id(), session_id)) {
    return std::unexpected(std::string("plugin registration payload session is not bound to the connection"));
  }
  auto payloads = plugin_bridge::chunk_plugin_registration(*registration, kPayloadBound);
  if (!payloads) return std::unexpected(payloads.error().text());
  // The registration is cut again into chunks within kPayloadBound, and the first setup chunk
  // becomes the reply. Its payload belongs to the chunk list, so moving the registration into the
  // result does not disturb it.
  const auto setup = std::ranges::find(*payloads, MessageType::SessionSetup, &plugin_bridge::RegistrationChunk::message_type);
  if (setup == payloads->end()) return std::unexpected(plugin_bridge::PluginBridgeError::wrong_topology().text());
  return Completed{std::move(*registration), std::move(setup->payload)};
}

}  // namespace brindlex::daemon
