#include "brindlex/plugin_host/native_mirror/mirror_server.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "brindlex/base/digest.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/net/http.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/base/text.hpp"

namespace brindlex::plugin_host::native_mirror {

namespace {

constexpr std::string_view kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

constexpr std::string_view kLimitationsDawInput =
    "Opt-in DAW private editor and owned popups. Input and output audio require separate approval. Audio processing "
    "stays direct in the DAW. No host shutdown, desktop capture or global input injection. GPU-only surfaces and "
    "external dialogs may be unsupported.";
constexpr std::string_view kLimitationsDawReadOnly =
    "Read-only DAW-owned editor image; separately approved instance output audio. No popup capture, native input or "
    "host shutdown. FX window may be closed.";
constexpr std::string_view kLimitationsStandalone =
    "Owned editor and private-worker popups only. Popup edges outside the editor are clipped. GPU-only surfaces and "
    "external dialogs may be unsupported. Text is composed in the browser. No desktop capture or global input "
    "injection.";

using Kind = MirrorHttpError::Kind;

std::unexpected<MirrorHttpError> failure(Kind kind, std::string detail = {}) {
  return std::unexpected(MirrorHttpError::of(kind, std::move(detail)));
}

MirrorHttpError invalid_utf8_at(std::size_t byte) {
  MirrorHttpError error = MirrorHttpError::of(Kind::invalid_utf8);
  error.byte = byte;
  return error;
}

std::unexpected<MirrorHttpError> client_failure(MirrorClientError client) {
  MirrorHttpError error = MirrorHttpError::of(Kind::client_failed);
  error.client = std::move(client);
  return std::unexpected(std::move(error));
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Remaining time before `deadline` at `now`, at most `cap`, at least 1 ms so that a wait never
// means "forever".
std::chrono::milliseconds wait_until(base::MonotonicInstant deadline, base::MonotonicInstant now,
                                     std::chrono::milliseconds cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  return std::clamp(left, std::chrono::milliseconds(1), cap);
}

std::string hello_text(const MirrorEndpoint& endpoint, base::MonotonicInstant now, const std::optional<MirrorIdentity>& identity,
                       bool control, bool observer, const std::optional<std::string>& previous_failure) {
  json::Writer writer;
  writer.begin_object();
  writer.key("audio_supported");
  writer.boolean(identity.has_value() && !observer);
  writer.key("expires_in_seconds");
  if (endpoint.deadline) {
    const auto left = *endpoint.deadline - now;
    writer.integer(left.count() <= 0 ? std::int64_t{0}
                                     : std::chrono::duration_cast<std::chrono::seconds>(left).count());
  } else {
    writer.null();
  }
  writer.key("identity");
  if (identity) {
    json::write_value(writer, identity->identity);
  } else {
    writer.null();
  }
  writer.key("input_only");
  writer.boolean(control);
  writer.key("isolated_ui");
  writer.boolean(endpoint.isolated_ui);
  writer.key("label");
  writer.string(endpoint.label);
  writer.key("limitations");
  writer.string(!identity                                         ? kLimitationsStandalone
                : identity->kind == MirrorSessionKind::daw_input ? kLimitationsDawInput
                                                                  : kLimitationsDawReadOnly);
  writer.key("max_height");
  writer.integer(kMirrorMaxHeight);
  writer.key("max_width");
  writer.integer(kMirrorMaxWidth);
  writer.key("observer");
  writer.boolean(observer);
  writer.key("previous_failure");
  if (previous_failure) {
    writer.string(*previous_failure);
  } else {
    writer.null();
  }
  writer.key("read_only");
  writer.boolean(identity.has_value() && identity->kind == MirrorSessionKind::daw_read_only);
  writer.key("type");
  writer.string("hello");
  writer.end_object();
  return writer.take();
}

net::HttpLimits mirror_head_limits() {
  net::HttpLimits limits;
  limits.max_head_bytes = kMirrorHeadBytes;
  limits.max_header_count = kMirrorHeadBytes;  // only the head's size bounds its lines
  return limits;
}

// The trimmed value of the first line whose text before its first colon is "host" in any ASCII
// case; lines split at LF, a CR before it dropped.
std::optional<std::string_view> first_host_line(std::string_view head) {
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon != 4 || !net::equals_ignoring_ascii_case(line.substr(0, colon), "host")) continue;
    return base::trim_white_space(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Steps 3 and 4 on a head as it arrived: its text must be UTF-8, then its Host the listener's.
std::optional<MirrorHttpError> head_refusal(std::string_view head, const net::HttpHeaders* parsed,
                                            std::string_view host) {
  if (const auto bad = base::first_invalid_utf8(head)) return invalid_utf8_at(*bad);
  if (first_host_line(head) != host) return MirrorHttpError::of(Kind::host_rejected);
  // A second Host is refused as well: which of two names the listener is for no one can tell.
  if (parsed != nullptr && parsed->count("Host") != 1) return MirrorHttpError::of(Kind::host_rejected);
  return std::nullopt;
}

// Steps 2 to 5: the head's text and the pages. False means: go on to the handshake.
base::Result<bool, MirrorHttpError> serve_page(net::LoopbackConnection& connection, const MirrorEndpoint& endpoint) {
  const net::HttpRequestHead& request = connection.request();
  if (auto refused = head_refusal(connection.raw_head(), &request.headers, endpoint.host)) {
    return std::unexpected(std::move(*refused));
  }
  // An upgrade request is never a page request, even on a page's request line, so that it meets
  // the handshake's path check.
  if (request.headers.find("Upgrade") != nullptr) return false;
  // The request line as it came, byte for byte.
  std::string_view line = connection.raw_head().substr(0, connection.raw_head().find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  for (const MirrorResource& resource : endpoint.resources) {
    if (line != resource.request_line) continue;
    if (auto written = connection.answer(mirror_resource_response(resource)); !written) {
      return failure(Kind::io_failed, written.error().text());
    }
    return true;
  }
  return false;
}

}  // namespace

std::string MirrorHttpError::text() const {
  switch (kind) {
    case Kind::http_bound: return "HTTP bound";
    case Kind::http_timeout: return "HTTP timeout";
    case Kind::host_rejected: return "Host rejected";
    case Kind::handshake_rejected: return "Mirror handshake rejected";
    case Kind::authentication_rejected: return "Mirror authentication rejected";
    case Kind::invalid_utf8: return "invalid utf-8 sequence at byte " + std::to_string(byte);
    case Kind::io_failed: return detail;
    case Kind::client_failed: return client.text();
  }
  return detail;
}

std::string mirror_resource_response(const MirrorResource& resource) {
  std::string response = "HTTP/1.1 200 OK\r\nContent-Type: ";
  response += resource.content_type;
  response += "\r\nContent-Length: ";
  response += std::to_string(resource.body.size());
  response +=
      "\r\nConnection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: ";
  response += kSecurityPolicy;
  response += "\r\n\r\n";
  response += resource.body;
  return response;
}

base::Result<void, MirrorHttpError> mirror_http_connection(net::LoopbackConnection& client, const MirrorEndpoint& endpoint) {
  // 1: the socket's waits end on the session's stop.
  if (endpoint.stop) client.stream().set_stop_signal(endpoint.stop);

  // 2-5.
  auto served = serve_page(client, endpoint);
  if (!served) return std::unexpected(std::move(served.error()));
  if (*served) return {};

  // 6: the upgrade, on "/media" from this listener's own origin only.
  net::CodecSettings settings;
  settings.max_frame_bytes = kMirrorClientMessageBytes;
  settings.max_message_bytes = kMirrorClientMessageBytes;
  settings.max_write_backlog = kMirrorUnsentBytes;
  const std::string origin = "http://" + endpoint.host;
  const net::UpgradeHook hook = [&](const net::HttpRequestHead& request, net::HttpResponseHead prepared) {
    const std::string* sent_origin = request.headers.find("Origin");
    if (request.target != "/media" || sent_origin == nullptr || !is_visible_ascii(*sent_origin) ||
        *sent_origin != origin) {
      net::HttpResponse refusal;
      refusal.head.status = 403;
      refusal.head.reason = std::string(net::standard_reason(403));
      refusal.body = "Origin/path rejected";
      return net::UpgradeAnswer::refuse(std::move(refusal));
    }
    return net::UpgradeAnswer::accept(std::move(prepared));
  };
  // The page server reads heads the forgiving way; an upgrade is held to the grammar.
  auto strict = net::parse_request_head(client.raw_head(), mirror_head_limits());
  if (!strict) return failure(Kind::handshake_rejected);
  auto accepted = client.upgrade(*strict, settings, hook);
  if (!accepted) return failure(Kind::handshake_rejected);
  net::WebSocketConnection& connection = *accepted;

  // 7: the token, within 500 ms of the upgrade. These paths close without a close frame. Each read
  // waits at most 250 ms, so that the deadline is looked at on the session's clock between them.
  const std::shared_ptr<const base::MonotonicClock> clock = endpoint.clock ? endpoint.clock : base::steady_clock();
  const base::MonotonicInstant auth_deadline = clock->now() + kMirrorAuthLimit;
  bool control = false;
  for (bool admitted = false; !admitted;) {
    const base::MonotonicInstant now = clock->now();
    if ((endpoint.stop && endpoint.stop->stop_requested()) || now >= auth_deadline) {
      return failure(Kind::authentication_rejected);
    }
    connection.socket().set_read_timeout(wait_until(auth_deadline, now, std::chrono::milliseconds(250)));
    auto read = mirror_ws_read_message(connection);
    if (!read) return client_failure(std::move(read.error()));
    if (!*read) continue;
    const auto* auth = std::get_if<AuthMessage>(&**read);
    if (auth == nullptr) return failure(Kind::authentication_rejected);
    // Both comparisons always run, each in constant time, so timing tells nothing about either token.
    const bool is_control = endpoint.control_token && base::constant_time_equal(auth->token, *endpoint.control_token);
    const bool is_access = base::constant_time_equal(auth->token, endpoint.access_token);
    if (!is_control && !is_access) return failure(Kind::authentication_rejected);
    control = is_control;
    admitted = true;
  }

  // 8-9: the poll tick, then the hello.
  connection.socket().set_read_timeout(kMirrorReadPoll);
  std::optional<MirrorIdentity> identity = endpoint.identity;
  if (identity && control) identity->kind = MirrorSessionKind::daw_input;
  const bool observer = endpoint.state->linked();
  std::optional<std::string> previous_failure = endpoint.state->lock()->previous_failure;
  if (auto sent = connection.send_text(hello_text(endpoint, clock->now(), identity, control, observer, previous_failure)); !sent) {
    return failure(Kind::io_failed, sent.error().text());
  }

  // 10: the client session on a freshly reset state.
  MirrorClientContext context;
  context.connection = &connection;
  context.stop = endpoint.stop;
  context.deadline = endpoint.deadline;
  context.state = endpoint.state;
  context.control = control;
  if (identity) context.audio_ids = mirror_audio_ids(identity->identity);
  context.identity = std::move(identity);
  context.clock = clock;
  {
    auto lock = endpoint.state->lock();
    mirror_connection_reset(lock);
  }
  auto result = mirror_client_session(context);

  // 11.
  // After the peer's own close our answer is already queued, and only needs to go out.
  if (!result) {
    if (!connection.close(net::CloseFrame{net::close_code::internal_error,
                                          std::string(base::first_characters(result.error().text(), 100))})) {
      (void)connection.flush();
    }
    return client_failure(std::move(result.error()));
  }
  if (!connection.close()) (void)connection.flush();
  return {};
}

std::optional<MirrorHttpError> mirror_refusal_error(const net::LoopbackEvent& event, std::string_view host) {
  using Event = net::LoopbackEvent::Kind;
  if (event.kind == Event::head_dropped) {
    if (event.made_way) return MirrorHttpError::of(Kind::http_bound);
    switch (event.error.kind) {
      case net::HttpError::Kind::io:
        if (event.error.io.is_timeout()) return MirrorHttpError::of(Kind::http_timeout);
        return MirrorHttpError::of(Kind::io_failed, event.error.io.text());
      case net::HttpError::Kind::head_too_large:
      case net::HttpError::Kind::closed_before_head:
      case net::HttpError::Kind::too_many_headers:
      case net::HttpError::Kind::malformed:
        return MirrorHttpError::of(Kind::http_bound);
    }
  }
  if (event.kind != Event::refused) return std::nullopt;
  if (event.refusal == net::Refusal::malformed) {
    // The head's text and its Host are looked at first, as for a head that parses; what is wrong
    // with it after them is the handshake's to refuse.
    if (auto refused = head_refusal(event.head, nullptr, host)) return refused;
    return MirrorHttpError::of(Kind::handshake_rejected);
  }
  return MirrorHttpError::of(Kind::host_rejected);
}

MirrorServerSetup mirror_server_setup(std::function<void(net::LoopbackConnection&)> serve) {
  MirrorServerSetup setup;
  net::LoopbackServerOptions& options = setup.options;
  options.head_limits = mirror_head_limits();
  // Every whole head reaches the handler, which reads its Host and request line as they came.
  options.head_reading = net::HeadReading::lenient;
  options.head_time = kMirrorHeadLimit;
  options.read_timeout = std::chrono::milliseconds(250);
  options.write_timeout = std::chrono::milliseconds(2000);
  options.no_delay = true;
  // The head's Host is checked by the handler, after its text (mirror_http_connection).
  net::LoopbackRoute route;
  route.handler = std::move(serve);
  setup.routes.push_back(std::move(route));
  return setup;
}

}  // namespace brindlex::plugin_host::native_mirror
