#include "brindlex/remote_relay/to_publisher.hpp"

#include <utility>

#include "brindlex/json/rules.hpp"
#include "brindlex/json/value.hpp"

namespace brindlex::remote_relay {

namespace {

// A "request" read with its guest request and grant left as plain JSON.
struct RequestEnvelope {
  base::Uuid peer;
  base::Uuid serial;
  json::Value request;
  json::Value grant;
};
inline auto json_description(json::TypeTag<RequestEnvelope>) {
  using json::field;
  return json::record<RequestEnvelope>("Request", json::UnknownKeys::refuse, field("peer", &RequestEnvelope::peer),
                                       field("serial", &RequestEnvelope::serial),
                                       field("request", &RequestEnvelope::request),
                                       field("grant", &RequestEnvelope::grant).defaulted());
}
struct EnvelopePing {};
using Envelope = std::variant<RequestEnvelope, EnvelopePing>;
inline auto json_description(json::TypeTag<Envelope>) {
  // Only the "request" tag matters here; any other readable message was read by the full reader.
  return json::tagged<Envelope>("ToPublisher", "type", json::variant<RequestEnvelope>("request"),
                                json::unit_variant<EnvelopePing>("ping"));
}

}  // namespace

base::Result<ToPublisher, RelayError> to_publisher_decode(MessageKind kind, std::string_view payload) {
  if (kind != MessageKind::text || payload.size() > kMaxRelayMessageBytes) return std::unexpected(RelayError{});
  auto message = json::from_json<ToPublisher>(payload, json::kRelayRules);
  if (!message) return std::unexpected(RelayError{});
  return std::move(*message);
}

base::Result<std::variant<ToPublisher, UnreadableRequest>, RelayError> to_publisher_decode(
    MessageKind kind, std::string_view payload, UnreadableGuestRequest policy) {
  auto message = to_publisher_decode(kind, payload);
  if (message) return std::variant<ToPublisher, UnreadableRequest>(std::move(*message));
  if (policy == UnreadableGuestRequest::refuse_message || kind != MessageKind::text ||
      payload.size() > kMaxRelayMessageBytes) {
    return std::unexpected(RelayError{});
  }
  auto envelope = json::from_json<Envelope>(payload, json::kRelayRules);
  const auto* request = envelope ? std::get_if<RequestEnvelope>(&*envelope) : nullptr;
  if (request == nullptr) return std::unexpected(RelayError{});
  // The envelope reads; only when the guest request is what fails does the peer alone pay for it.
  if (!json::from_value<GuestRequest>(request->request, json::kRelayRules)) {
    return std::variant<ToPublisher, UnreadableRequest>(UnreadableRequest{request->peer, request->serial});
  }
  return std::unexpected(RelayError{});
}

}  // namespace brindlex::remote_relay
