#pragma once
// The owned editor connection: a control connection to the editor mirror whose record matches the
// current frame's identity, writable and isolated, through which guests' input reaches the editor.
// Each control message waits (at most 250 ms) for the endpoint to accept it.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/native_media/discovery.hpp"
#include "brindlex/native_media/native_media_state.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/remote_relay/native_event.hpp"

namespace brindlex::native_media {

inline constexpr auto kOwnedEditorTimeout = std::chrono::milliseconds(250);
inline constexpr auto kOwnedEditorHeartbeatAfter = std::chrono::milliseconds(500);
inline constexpr int kIgnorableMessages = 8;
inline constexpr std::size_t kOwnedEditorMessageBytes = 16384;

struct OwnedEditorConnection {
  std::unique_ptr<net::WebSocketConnection> connection;
  MediaClock::time_point last_acceptance;
  json::Value binding;

  // Shuts the stream down and drops it; no close frame.
  void close();
};

// The records' next entry (from `cursor` on) that is this binding's writable, isolated mirror.
[[nodiscard]] std::optional<std::size_t> find_owned_editor_mirror(const std::vector<json::Value>& records,
                                                                  std::size_t cursor, const json::Value& binding);

// Times are read on `clock`, the media's own.
[[nodiscard]] base::Result<OwnedEditorConnection, NativeMediaError> connect_owned_editor(const RecordPlace& place,
                                                                                      const json::Value& binding,
                                                                                      const base::MonotonicClock& clock);
// Sends one control message and waits for its "input_result"; on acceptance the connection's last
// acceptance is now.
[[nodiscard]] base::Result<void, NativeMediaError> owned_editor_send(OwnedEditorConnection& connection,
                                                                  const json::Value& message,
                                                                  const base::MonotonicClock& clock);

// The event as the endpoint takes it: "kind" among its members.
[[nodiscard]] json::Value native_event_json(const remote_relay::NativeEvent& event);

}  // namespace brindlex::native_media
