#include "brindlex/knobcaster/publication.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>
#include <variant>

#include "brindlex/json/value.hpp"

namespace brindlex::knobcaster {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

using Failure = std::unexpected<PublicationFailure>;

bool is_hex_revision(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// More than `limit`: a whole second past it, or the same second and any fraction.
bool past(Clock::duration elapsed, std::chrono::seconds limit) { return elapsed > limit; }

}  // namespace

PublicationFailure publication_unavailable() { return {"parameter publication unavailable"}; }

PublicationState::PublicationState(std::shared_ptr<LocalChannel> channel, remote_relay::ParameterState published,
                                   std::optional<remote_relay::ParameterCatalogue> catalogue,
                                   std::optional<std::string> catalogue_revision, Clock::time_point now)
    : channel_(std::move(channel)),
      published_(std::move(published)),
      catalogue_(std::move(catalogue)),
      catalogue_revision_(std::move(catalogue_revision)),
      last_observe_(now),
      last_source_alive_(now) {}

bool PublicationState::catalogue_matches(const session_access::SourceIdentity& identity) const {
  if (!catalogue_) return false;
  const auto& held = catalogue_->identity();
  return held.source == identity.source && held.instance == identity.instance && held.runtime == identity.runtime;
}

void PublicationState::send_cancel() {
  json::Value line = json::Value::object();
  line.set("type", "cancel");
  (void)local_ipc_write(line);
}

// The MIDI relay is not here yet: nothing plays, so there is nothing to cancel.
void PublicationState::drop_midi_peers(std::span<const base::Uuid>) {}
void PublicationState::cancel_midi_bank_requests(std::span<const remote_relay::MidiController>) {}

base::Result<remote_relay::MidiPlaybackState, net::NetError> PublicationState::forward_midi_pattern(
    const base::Uuid&, const remote_relay::MidiCommand&) {
  return remote_relay::MidiPlaybackState::unavailable;
}
std::optional<plugin_bridge::PlaybackClock> PublicationState::midi_playback_clock(const base::Uuid&) {
  return std::nullopt;
}
base::Result<remote_relay::MidiBankReply, net::NetError> PublicationState::forward_midi_bank(
    const base::Uuid&, const remote_relay::MidiBankCommand&) {
  return remote_relay::MidiBankReply{remote_relay::bank_reply::Unavailable{}};
}

void PublicationState::set_published_value(double value, Clock::time_point now) {
  auto updated = remote_relay::ParameterState::make(published_.source(), published_.instance(), published_.runtime(),
                                                    published_.parameter(), published_.label(), value,
                                                    published_.writable());
  if (updated) published_ = std::move(*updated);
  last_observe_ = now;
  last_source_alive_ = now;
}

base::Result<void, PublicationFailure> PublicationState::handle_local(const remote_relay::Local& message,
                                                                      Clock::time_point now) {
  using namespace remote_relay::local;
  return std::visit(
      Overloaded{
          [&](const SourceAlive&) -> base::Result<void, PublicationFailure> {
            last_source_alive_ = now;
            return {};
          },
          [&](const SourcePresence& presence) -> base::Result<void, PublicationFailure> {
            last_source_alive_ = now;
            source_available_ = presence.available;
            if (!presence.available) retained_.clear();
            return {};
          },
          [&](const Catalogue& replaced) -> base::Result<void, PublicationFailure> {
            if (!is_hex_revision(replaced.revision) || !catalogue_) return Failure(publication_unavailable());
            auto assembled = remote_relay::catalogue_from_chunks(catalogue_->identity(), replaced.catalogue.label,
                                                                 replaced.catalogue.chunks);
            if (!assembled) return Failure(PublicationFailure{assembled.error().text()});
            catalogue_ = std::move(*assembled);
            catalogue_revision_ = replaced.revision;
            retained_.clear();
            return {};
          },
          [&](const ValueBatch& batch) -> base::Result<void, PublicationFailure> {
            if (batch.values.size() > kMaxValueBatch) return Failure(publication_unavailable());
            if (!catalogue_revision_ || batch.revision != *catalogue_revision_) return {};
            if (!catalogue_) return Failure(publication_unavailable());
            std::vector<base::Uuid> seen;
            for (const auto& value : batch.values) {
              if (!remote_relay::catalogue_parameter_readable(*catalogue_, value) ||
                  std::find(seen.begin(), seen.end(), value.parameter()) != seen.end()) {
                return Failure(publication_unavailable());
              }
              seen.push_back(value.parameter());
              if (source_available_ && std::binary_search(interest_.begin(), interest_.end(), value.parameter())) {
                retained_.insert_or_assign(value.parameter(), std::make_pair(value, now));
              }
            }
            return {};
          },
          [&](const auto&) -> base::Result<void, PublicationFailure> { return Failure(publication_unavailable()); },
      },
      message);
}

base::Result<void, PublicationFailure> publication_loop(PublicationState& state, remote_relay::RelayPublisher& publisher) {
  using namespace remote_relay::local;
  for (;;) {
    const auto now = Clock::now();
    auto received = state.channel().try_receive();
    if (std::holds_alternative<LocalChannel::Closed>(received)) return Failure(PublicationFailure{"ipc_closed"});
    if (auto* message = std::get_if<remote_relay::Local>(&received)) {
      if (std::holds_alternative<Stop>(*message)) return {};
      if (std::holds_alternative<Start>(*message)) return Failure(PublicationFailure{"ipc_unexpected"});
      if (const auto* observe = std::get_if<Observe>(message)) {
        if (!std::isfinite(observe->value) || observe->value < 0.0 || observe->value > 1.0) {
          return Failure(PublicationFailure{"ipc_unexpected"});
        }
        state.set_published_value(observe->value, now);
      } else if (const auto* observations = std::get_if<Observations>(message)) {
        if (observations->serial > state.serial_counter()) return Failure(PublicationFailure{"ipc_unexpected"});
      } else if (const auto* accepted = std::get_if<Accepted>(message)) {
        if (accepted->serial > state.serial_counter()) return Failure(PublicationFailure{"ipc_unexpected"});
      } else if (std::holds_alternative<LinkCreate>(*message) || std::holds_alternative<LinkStatus>(*message) ||
                 std::holds_alternative<LinkRevoke>(*message)) {
        // The share-link commands are not served by this build.
        return Failure(publication_unavailable());
      } else if (auto handled = state.handle_local(*message, now); !handled) {
        return Failure(std::move(handled.error()));
      }
    }
    if (past(Clock::now() - state.last_source_alive(), kSourceAliveLimit)) {
      return Failure(PublicationFailure{"source_timeout"});
    }
    if (!remote_relay::relay_publisher_poll(publisher, state)) return Failure(PublicationFailure{"relay_poll"});
    std::this_thread::sleep_for(kLoopPeriod);
  }
}

}  // namespace brindlex::knobcaster
