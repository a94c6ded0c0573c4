/*
 * Finds the one mirror record that matches a binding, connects to its control link and sends
 * messages that must each be accepted before the next. Connecting runs in a fixed order: auth,
 * hello, then capture and focus switched on. Later messages go through the same send-and-wait
 * function, which also renews the time of last acceptance that decides when a heartbeat is due.
 * Nothing here locks; NativeMedia holds its own mutex while it uses the stored connection.
 */
#include "brindlex/native_media/owned_editor.hpp"

#include "brindlex/native_media/loopback.hpp"
#include "brindlex/remote_relay/native_event.hpp"

namespace brindlex::native_media {
namespace {

// A missing member or one of another type matches neither true nor false, so absence is not read
// as false.
bool is_bool(const json::Value& value, bool wanted) { return value.if_bool() != nullptr && *value.if_bool() == wanted; }

json::Value message_of(std::string_view type) {
  json::Value out = json::Value::object();
  out.set("type", type);
  return out;
}

}  // namespace

void OwnedEditorConnection::close() {
  // Makes a second close harmless, which matters because several failure paths may call it.
  if (!connection) return;
  (void)connection->socket().shutdown_write();
  connection.reset();
}

// Takes a start position so that the caller can search on past the first match.
std::optional<std::size_t> find_owned_editor_mirror(const std::vector<json::Value>& records, std::size_t cursor,
                                                    const json::Value& binding) {
  for (std::size_t at = cursor; at < records.size(); ++at) {
    const json::Value& record = records[at];
    if (member_at(record, {"identity"}) == binding && is_bool(member_at(record, {"read_only"}), false) &&
        is_bool(member_at(record, {"isolated_ui"}), true)) {
      return at;
    }
  }
  return std::nullopt;
}

base::Result<OwnedEditorConnection, NativeMediaError> connect_owned_editor(const RecordPlace& place,
                                                                        const json::Value& binding,
                                                                        const base::MonotonicClock& clock) {
  auto records = read_native_media_records(place, kMirrorsFolder);
  if (!records) return std::unexpected(records.error());
  const auto first = find_owned_editor_mirror(*records, 0, binding);
  // Exactly one mirror may match. With matches at 1 and 4, the second search starts at 2, finds 4
  // and the connect is refused, since either could be the wrong editor.
  if (!first || find_owned_editor_mirror(*records, *first + 1, binding)) {
    return std::unexpected(native_media_unavailable());
  }
  const auto* control_url = member_at((*records)[*first], {"control_url"}).if_string();
  if (control_url == nullptr) return std::unexpected(native_media_unavailable());
  auto endpoint = parse_loopback_page_url(*control_url);
  if (!endpoint) return std::unexpected(endpoint.error());

  auto connected = connect_loopback_media(*endpoint, kOwnedEditorTimeout, kOwnedEditorMessageBytes);
  if (!connected) {
    // Only a failed connect keeps its socket error; a failed handshake is reported as unavailable.
    if (connected.error().kind == net::ConnectError::Kind::connect) return std::unexpected(NativeMediaError::of_io(connected.error().net));
    return std::unexpected(native_media_unavailable());
  }
  // The binding is kept with the connection so that send_input can notice when the picture comes
  // from a different endpoint.
  OwnedEditorConnection owned{std::make_unique<net::WebSocketConnection>(std::move(*connected)), clock.now(),
                              binding};
  // Closes the socket properly before each error return once the connection is open.
  auto fail = [&owned]() -> base::Result<OwnedEditorConnection, NativeMediaError> {
    owned.close();
    return std::unexpected(native_media_unavailable());
  };

  json::Value auth = message_of("auth");
  auth.set("token", endpoint->token);
  if (!send_json_text(*owned.connection, auth)) return fail();
  auto hello_event = owned.connection->read();
  if (!hello_event || hello_event->kind != net::WebSocketEvent::Kind::text) return fail();
  const auto hello = parse_text_message(hello_event->text());
  // The hello must repeat what the record promised and also be input_only, which sets this link
  // apart from the observer link of the image lane.
  if (!hello || member_at(*hello, {"identity"}) != binding || member_at(*hello, {"type"}) != json::Value("hello") ||
      !is_bool(member_at(*hello, {"input_only"}), true) || !is_bool(member_at(*hello, {"read_only"}), false) ||
      !is_bool(member_at(*hello, {"isolated_ui"}), true)) {
    return fail();
  }
  // The hello counts as the first sign of life; from here each accepted message renews it.
  owned.last_acceptance = clock.now();
  // Both controls must be accepted, one after the other, before the connection is handed out, so
  // the first input finds them on.
  for (const char* control : {"capture", "focus"}) {
    json::Value message = message_of(control);
    message.set("enabled", true);
    if (!owned_editor_send(owned, message, clock)) return fail();
  }
  return owned;
}

// Sends one message and reads until its input_result. Heartbeats and controls are answered the
// same way as input, so one message at a time may be under way on a connection.
base::Result<void, NativeMediaError> owned_editor_send(OwnedEditorConnection& owned, const json::Value& message,
                                                       const base::MonotonicClock& clock) {
  if (!owned.connection) return std::unexpected(native_media_unavailable());
  net::WebSocketConnection& ws = *owned.connection;
  if (auto sent = send_json_text(ws, message); !sent) return sent;
  const auto deadline = clock.now() + kOwnedEditorTimeout;
  int ignored = 0;
  // Two limits end the wait: the number of unrelated messages and the deadline. A peer that keeps
  // sending status messages cannot hold the caller here forever.
  while (ignored < kIgnorableMessages && clock.now() < deadline) {
    auto event = ws.read();
    if (!event || event->kind != net::WebSocketEvent::Kind::text) return std::unexpected(native_media_unavailable());
    const auto answer = parse_text_message(event->text());
    if (!answer) return std::unexpected(native_media_unavailable());
    const auto* type = member_at(*answer, {"type"}).if_string();
    if (type == nullptr) return std::unexpected(native_media_unavailable());
    if (*type == "input_result") {
      // An explicit refusal is an error as well, and after it the callers close the connection.
      if (!is_bool(member_at(*answer, {"accepted"}), true)) return std::unexpected(native_media_unavailable());
      owned.last_acceptance = clock.now();
      return {};
    }
    if (*type != "status" && *type != "host_focus") return std::unexpected(native_media_unavailable());
    ++ignored;
  }
  return std::unexpected(native_media_unavailable());
}

json::Value native_event_json(const remote_relay::NativeEvent& event) { return remote_relay::native_event_to_map(event); }

}  // namespace brindlex::native_media
