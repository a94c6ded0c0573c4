#pragma once
// One admitted loopback connection of a mirror listener, to its end: either one of the built-in
// pages over plain HTTP/1.1, or a WebSocket on "/media" that authenticates with a session token
// within 500 ms, gets a hello and then runs the client session. Every listener runs on the
// loopback server: its head must be whole within 500 ms and under 4,096 bytes, the Host header
// must name the listener exactly, and the WebSocket Origin must be the listener's own origin.
//
// Every way a connection ends comes back as a MirrorHttpError whose text is short ("HTTP bound",
// "HTTP timeout", "Host rejected", "Mirror handshake rejected", "Mirror authentication rejected",
// the reader's and the session's texts, or an I/O description); the media listener keeps that text
// as the state's previous failure for the next hello.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/net/loopback_server.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/plugin_host/native_mirror/client_session.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

namespace brindlex::plugin_host::native_mirror {

// One built-in text resource: the request line that names it (byte for byte), its type and body.
struct MirrorResource {
  std::string_view request_line;  // "GET / HTTP/1.1"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::string_view body;
};

// What a listener hands each of its connections.
struct MirrorEndpoint {
  std::string host;          // "127.0.0.1:<port>": the only Host accepted, and the origin's authority
  std::string access_token;  // 64 hexadecimal digits: admits a client without input control
  std::string label;         // at most 200 characters
  bool isolated_ui = false;
  std::shared_ptr<MirrorState> state;
  std::shared_ptr<const net::StopSignal> stop;
  std::optional<base::MonotonicInstant> deadline;
  std::optional<MirrorIdentity> identity;    // absent for a standalone session
  std::optional<std::string> control_token;  // admits a client with input control
  // What the token's limit, the session's deadline and its time-outs are kept on; the steady clock
  // when none is given.
  std::shared_ptr<const base::MonotonicClock> clock;
  std::span<const MirrorResource> resources;  // the pages this server answers
};

inline constexpr std::size_t kMirrorHeadBytes = 4095;  // a head of 4,096 bytes or more is "HTTP bound"
inline constexpr std::chrono::milliseconds kMirrorHeadLimit{500};
inline constexpr std::chrono::milliseconds kMirrorAuthLimit{500};
inline constexpr std::size_t kMirrorClientMessageBytes = 2048;
inline constexpr std::size_t kMirrorUnsentBytes = kMirrorMaxFrameBytes + 1024;  // 7,681,048

// The status line, seven headers, an empty line and the body.
[[nodiscard]] std::string mirror_resource_response(const MirrorResource& resource);

// Why a connection ended other than normally.
struct MirrorHttpError {
  enum class Kind : std::uint8_t {
    http_bound,                // "HTTP bound": the head too large, malformed or cut short, or no room for it
    http_timeout,              // "HTTP timeout": the head not whole in time
    host_rejected,             // "Host rejected"
    handshake_rejected,        // "Mirror handshake rejected"
    authentication_rejected,   // "Mirror authentication rejected"
    invalid_utf8,              // "invalid utf-8 sequence at byte " then `byte`
    io_failed,                 // a page, the head or the hello not moved: the I/O error in `detail`
    client_failed,             // the reader or the client session ended it: `client`'s text
  };
  Kind kind = Kind::http_bound;
  std::size_t byte = 0;      // invalid_utf8: the offset of the first bad byte in the head
  std::string detail;
  MirrorClientError client;  // client_failed

  static MirrorHttpError of(Kind kind, std::string detail = {}) { return {kind, 0, std::move(detail), {}}; }
  [[nodiscard]] std::string text() const;
  friend bool operator==(const MirrorHttpError&, const MirrorHttpError&) = default;
};

// Runs the connection to its end; the socket closes with it.
[[nodiscard]] base::Result<void, MirrorHttpError> mirror_http_connection(net::LoopbackConnection& connection,
                                                                         const MirrorEndpoint& endpoint);

// The error of a connection that the server ended before it reached a handler (http_timeout,
// http_bound, host_rejected, handshake_rejected, invalid_utf8, io_failed) on the listener whose
// address is `host`; none for the events that end no connection.
[[nodiscard]] std::optional<MirrorHttpError> mirror_refusal_error(const net::LoopbackEvent& event, std::string_view host);

// The loopback server every mirror listener runs: the options (the head's bound and time, the
// socket's waits, every refusal closed unanswered) and its one route, which hands each connection
// whose head parsed to `serve` (mirror_http_connection checks its Host). The caller sets the threads
// and the ceiling.
struct MirrorServerSetup {
  net::LoopbackServerOptions options;
  std::vector<net::LoopbackRoute> routes;
};
[[nodiscard]] MirrorServerSetup mirror_server_setup(std::function<void(net::LoopbackConnection&)> serve);

}  // namespace brindlex::plugin_host::native_mirror
