#pragma once
// One accepted loopback connection of a mirror listener, to its end: either one of the built-in
// pages over plain HTTP/1.1, or a WebSocket on "/media" that authenticates with a session token
// within 500 ms, gets a hello and then runs the client session. The handler trusts nothing beyond
// the listener's loopback check: the Host header must name the listener exactly and the WebSocket
// Origin must be the listener's own origin.
//
// Every way a connection ends comes back as a short text ("HTTP bound", "HTTP timeout", "Host
// rejected", "Mirror handshake rejected", "Mirror authentication rejected", the reader's and the
// session's texts, or an I/O description); the media listener keeps it as the state's previous
// failure for the next hello.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/tcp.hpp"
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
  std::shared_ptr<const base::MonotonicClock> clock;
  std::span<const MirrorResource> resources;  // the pages this server answers
};

inline constexpr std::size_t kMirrorHeadPeekBytes = 4096;
inline constexpr std::chrono::milliseconds kMirrorHeadLimit{500};
inline constexpr std::chrono::milliseconds kMirrorAuthLimit{500};
inline constexpr std::size_t kMirrorClientMessageBytes = 2048;
inline constexpr std::size_t kMirrorUnsentBytes = kMirrorMaxFrameBytes + 1024;  // 7,681,048

// What the head wait makes of the bytes peeked so far.
enum class MirrorHeadScan : std::uint8_t {
  incomplete,  // no CR LF CR LF yet: peek again
  bound,       // nothing pending (the peer closed) or 4096 bytes or more: "HTTP bound"
  complete,
};
struct MirrorHeadScanResult {
  MirrorHeadScan scan = MirrorHeadScan::incomplete;
  std::size_t head_bytes = 0;  // complete: the head up to and including its CR LF CR LF
};
[[nodiscard]] MirrorHeadScanResult mirror_scan_request_head(std::span<const std::uint8_t> peeked);

// The value of the first line whose name is "host" in any ASCII case, trimmed; it must equal the
// endpoint's host byte for byte.
[[nodiscard]] bool mirror_host_accepted(std::string_view head, std::string_view host);

// The status line, seven headers, an empty line and the body.
[[nodiscard]] std::string mirror_resource_response(const MirrorResource& resource);

// Runs the connection to its end and closes the socket in every case.
[[nodiscard]] base::Result<void, std::string> mirror_http_connection(net::TcpStream stream,
                                                                     const MirrorEndpoint& endpoint);

}  // namespace brindlex::plugin_host::native_mirror
