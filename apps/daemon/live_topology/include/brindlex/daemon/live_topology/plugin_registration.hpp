#pragma once
// A plugin instance's registration on a live-topology connection: its session.setup,
// parameter.manifest and state.snapshot chunks, assembled in order on the connection's worker
// thread and bounded in count, in wire bytes, in what their decoded form holds and in time before
// anything is validated, then checked against the plugin bridge contract. Nothing here reaches the
// authority; the caller registers the completed registration and sends the reply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/authority/authority_state.hpp"
#include "brindlex/daemon/live_topology/live_topology_session.hpp"
#include "brindlex/daemon/live_topology/registration_memory.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"

namespace brindlex::daemon {

// What one registering connection may make the daemon hold before the registration is checked.
struct RegistrationLimits {
  std::size_t chunks_per_kind = 65536;
  // Sum of the accepted chunks' payloads. Far above any real registration (65,536 descriptors fit
  // in well under this), far below the 3 x 65,536 x 2 KiB the chunk counts alone would allow.
  std::uint64_t payload_bytes = std::uint64_t{64} << 20;
  // What the decoded chunks hold on the heap. Decoding multiplies the wire bytes (about 5.6 times
  // for ordinary descriptors, more for crafted ones), so this, not the wire total, bounds memory.
  // 65,536 ordinary descriptors with their snapshot hold about a third of it.
  std::uint64_t held_bytes = std::uint64_t{64} << 20;
  // Each registration holds this much on its own; beyond it, it draws from `shared`, so that an
  // ordinary plugin's registration is never refused for what other connections hold.
  std::uint64_t own_bytes = std::uint64_t{1} << 20;
  // None: only the bounds of each registration apply.
  std::shared_ptr<RegistrationMemory> shared{};
  // From the first session.setup to the last chunk; a peer that keeps dripping chunks just inside
  // the idle rule cannot keep a half-built registration alive for ever.
  std::chrono::milliseconds time_limit{60'000};
};

// True when the envelope names the connection's session and the client's source and is a causal
// root (its origin is itself).
bool envelope_bound_to(const protocol::MessageEnvelope& envelope, const protocol::Identity& session_id,
                       const protocol::Identity& client_source_id);

class PluginRegistrationChunks {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase : std::uint8_t { setup, manifest, snapshot };
  enum class Progress : std::uint8_t { more, complete };

  // Registration start with the first, bound session.setup. An error is the detail of the
  // connection's structured close.
  static base::Result<PluginRegistrationChunks, std::string> start(const protocol::MessageEnvelope& first,
                                                                   const protocol::Identity& session_id,
                                                                   const AcceptedClientTransport& accepted,
                                                                   RegistrationLimits limits, Clock::time_point now);

  // One further frame while the registration is in progress. `complete` once the snapshot
  // entries cover the manifests' parameters. An error is the close detail; the chunks are then of
  // no further use.
  base::Result<Progress, std::string> add(const protocol::MessageEnvelope& envelope,
                                          const protocol::Identity& session_id, Clock::time_point now);

  struct Completed {
    PluginRegistration registration;
    std::vector<std::uint8_t> reply_payload;  // the canonical session.setup answered to the plugin
  };
  // Validation of a complete registration: the contract, the session it names, and the reply's
  // payload. An error is the close detail.
  [[nodiscard]] base::Result<Completed, std::string> complete(const protocol::Identity& session_id) const;

  // When the registration must have completed; the session loop closes a silent peer then too.
  [[nodiscard]] Clock::time_point deadline() const { return started_ + limits_.time_limit; }
  // "plugin registration exceeded its time limit"
  static std::string time_limit_text();

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] const protocol::Identity& client_source_id() const { return client_source_id_; }
  [[nodiscard]] const protocol::NegotiatedTransport& negotiated() const { return negotiated_; }
  // The reply's origin: the first session.setup's source and message id.
  [[nodiscard]] protocol::MessageOrigin first_origin() const { return {first_source_id_, first_message_id_}; }
  [[nodiscard]] std::uint64_t payload_bytes() const { return payload_bytes_; }
  // What the decoded chunks hold, as counted against `held_bytes`.
  [[nodiscard]] std::uint64_t held_bytes() const { return held_bytes_; }
  // "plugin registration exceeded its bounded memory"
  static std::string held_bytes_text();
  // "plugin registrations in progress exceeded the daemon's shared memory bound"
  static std::string shared_memory_text();
  [[nodiscard]] std::size_t manifest_entries() const { return manifest_entries_; }
  [[nodiscard]] std::size_t snapshot_entries() const { return snapshot_entries_; }

 private:
  PluginRegistrationChunks(protocol::SessionSetup first, const AcceptedClientTransport& accepted,
                           const protocol::MessageEnvelope& envelope, RegistrationLimits limits,
                           Clock::time_point now);
  base::Result<Progress, std::string> add_snapshot(const protocol::MessageEnvelope& envelope);
  // Counts `bytes` more as held, drawing from the shared memory what goes beyond the own bytes.
  base::Result<void, std::string> hold(std::uint64_t bytes);

  // What this registration has drawn from the shared memory; given back when it ends.
  class SharedDraw {
   public:
    SharedDraw() = default;
    explicit SharedDraw(std::shared_ptr<RegistrationMemory> memory) : memory_(std::move(memory)) {}
    SharedDraw(SharedDraw&& other) noexcept
        : memory_(std::move(other.memory_)), drawn_(std::exchange(other.drawn_, 0)) {}
    SharedDraw& operator=(SharedDraw&& other) noexcept;
    SharedDraw(const SharedDraw&) = delete;
    SharedDraw& operator=(const SharedDraw&) = delete;
    ~SharedDraw();
    [[nodiscard]] bool take(std::uint64_t bytes);

   private:
    std::shared_ptr<RegistrationMemory> memory_;
    std::uint64_t drawn_ = 0;
  };

  Phase phase_ = Phase::setup;
  std::vector<protocol::SessionSetup> session_setups_;
  std::vector<protocol::ParameterManifest> manifests_;
  std::vector<protocol::StateSnapshot> snapshots_;
  protocol::Identity client_source_id_;
  protocol::NegotiatedTransport negotiated_;
  protocol::Identity first_source_id_;
  protocol::Identity first_message_id_;
  RegistrationLimits limits_;
  Clock::time_point started_;
  std::uint64_t payload_bytes_ = 0;
  std::uint64_t held_bytes_ = 0;
  SharedDraw shared_draw_;
  std::size_t manifest_entries_ = 0;
  std::size_t snapshot_entries_ = 0;
};

}  // namespace brindlex::daemon
