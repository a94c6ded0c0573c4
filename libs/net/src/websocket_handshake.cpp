/*
 * Carries out the opening HTTP exchange of a WebSocket connection for both the server and the
 * client side, over a ByteStream supplied by the caller. The server path reads and parses a
 * request head, checks it, lets an optional hook accept or refuse, and writes the answer. The
 * client path makes a key, sends the request, then checks the reply against that same key and the
 * subprotocols it offered. Failures from the stream, from HTTP parsing and from the handshake
 * rules all end up in one HandshakeError, whose kind tells which other fields carry meaning.
 */
#include "brindlex/net/websocket_handshake.hpp"

#include <array>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/random.hpp"

namespace brindlex::net {
namespace {

// Fixed by the WebSocket protocol (RFC 6455). Both peers must append exactly this text, or their
// accept values will not match.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

HandshakeError bad_request(std::string detail) {
  return HandshakeError::of(HandshakeError::Kind::bad_request, std::move(detail));
}
HandshakeError bad_response(std::string detail) {
  return HandshakeError::of(HandshakeError::Kind::bad_response, std::move(detail));
}
// Keeps the HTTP error whole inside the new one, so that text() and is_timeout() can still look
// into it.
HandshakeError from_http(HttpError error) {
  HandshakeError made = HandshakeError::of(HandshakeError::Kind::http);
  made.http = std::move(error);
  return made;
}
HandshakeError from_io(NetError error) {
  HandshakeError made = HandshakeError::of(HandshakeError::Kind::io);
  made.io = std::move(error);
  return made;
}

// The span views the caller's characters without copying them, so the text must outlive it. That
// is why callers hold the serialized message in a named local during write_all.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends to out, so several header values can be gathered into one list. Spaces and tabs around
// items are trimmed and empty items dropped: "chat, ,superchat" adds "chat" and "superchat".
void split_list(std::string_view value, std::vector<std::string>& out) {
  while (true) {
    const auto comma = value.find(',');
    // With no comma left, find gives npos and substr takes the whole remainder, so the last item
    // is handled before the loop returns.
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

HandshakeError HandshakeError::of(Kind kind, std::string detail) {
  HandshakeError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

// A timeout can sit at two depths: directly in io when a write or flush failed, or inside http
// when reading the head failed. Both must be tested.
bool HandshakeError::is_timeout() const {
  return (kind == Kind::io && io.is_timeout()) || (kind == Kind::http && http.kind == HttpError::Kind::io && http.io.is_timeout());
}

std::string HandshakeError::text() const {
  switch (kind) {
    case Kind::http: return "WebSocket handshake failed: " + http.text();
    case Kind::bad_request: return "WebSocket handshake failed: " + detail;
    case Kind::refused: return "WebSocket handshake refused with HTTP status " + std::to_string(status);
    case Kind::bad_response: return "WebSocket handshake failed: " + detail;
    case Kind::io: return "WebSocket handshake failed: " + io.text();
  }
  // Reached only if kind holds a value outside the enumerators above.
  return "WebSocket handshake failed";
}

// Hashes the key as the base64 text that was sent, not as its decoded bytes. The 20-byte SHA-1
// digest becomes 28 base64 characters.
std::string websocket_accept_key(std::string_view key) {
  std::string joined(key);
  joined += kAcceptGuid;
  const auto digest = base::sha1(joined);
  return base::base64_encode(digest);
}

// Sixteen bytes encode to 24 base64 characters, the length that prepare_upgrade_response requires
// after decoding.
std::string make_websocket_key() {
  std::array<std::uint8_t, 16> nonce{};
  if (!base::fill_random(nonce)) {
    // The key only proves that the server speaks WebSocket; it need not be secret.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  return base::base64_encode(nonce);
}

// Only checks the request and builds the 101 head; nothing is written to a stream, so
// answer_upgrade can still pass the result to a hook.
base::Result<HttpResponseHead, HandshakeError> prepare_upgrade_response(const HttpRequestHead& request) {
  if (request.method != "GET") return std::unexpected(bad_request("upgrade request method is not GET"));
  if (request.minor_version < 1) return std::unexpected(bad_request("upgrade request is not HTTP/1.1"));
  if (!request.headers.has_token("Connection", "upgrade")) {
    return std::unexpected(bad_request("Connection header does not name upgrade"));
  }
  if (!request.headers.has_token("Upgrade", "websocket")) {
    return std::unexpected(bad_request("Upgrade header does not name websocket"));
  }
  const std::string* version = request.headers.find("Sec-WebSocket-Version");
  // The null test must come first because the next one dereferences the pointer. The count rejects
  // a repeated header even if its first value is 13.
  if (version == nullptr || *version != "13" || request.headers.count("Sec-WebSocket-Version") != 1) {
    return std::unexpected(bad_request("Sec-WebSocket-Version is not 13"));
  }
  const std::string* key = request.headers.find("Sec-WebSocket-Key");
  if (key == nullptr || request.headers.count("Sec-WebSocket-Key") != 1) {
    return std::unexpected(bad_request("Sec-WebSocket-Key is missing"));
  }
  // Decoded only to check the length. The accept value below is computed from the original header
  // text.
  const auto nonce = base::base64_decode(*key);
  if (!nonce || nonce->size() != 16) return std::unexpected(bad_request("Sec-WebSocket-Key is not 16 bytes in base64"));

  HttpResponseHead response;
  response.status = 101;
  response.reason = std::string(standard_reason(101));
  response.headers.add("Connection", "Upgrade");
  response.headers.add("Upgrade", "websocket");
  response.headers.add("Sec-WebSocket-Accept", websocket_accept_key(*key));
  return response;
}

std::vector<std::string> requested_subprotocols(const HttpRequestHead& request) {
  std::vector<std::string> names;
  for (const std::string_view value : request.headers.all("Sec-WebSocket-Protocol")) split_list(value, names);
  return names;
}

// An error from prepare_upgrade_response returns before anything is written, so the peer has
// received no reply at that point.
base::Result<HttpResponseHead, HandshakeError> answer_upgrade(ByteStream& stream, const HttpRequestHead& request,
                                                              const UpgradeHook& hook) {
  auto prepared = prepare_upgrade_response(request);
  if (!prepared) return std::unexpected(prepared.error());
  // An empty hook means acceptance. The prepared head is moved out here, so prepared must not be
  // read afterwards.
  UpgradeAnswer answer = hook ? hook(request, std::move(*prepared)) : UpgradeAnswer::accept(std::move(*prepared));
  if (auto* refusal = std::get_if<HttpResponse>(&answer.answer)) {
    const std::string bytes = serialize(*refusal);
    if (auto written = stream.write_all(bytes_of(bytes)); !written) return std::unexpected(from_io(written.error()));
    (void)stream.flush();
    // A refusal that was written successfully still counts as an error for the caller, who must
    // not go on to WebSocket frames. If the write fails, the caller gets an io error instead of
    // refused.
    HandshakeError error = HandshakeError::of(HandshakeError::Kind::refused);
    error.status = refusal->head.status;
    return std::unexpected(std::move(error));
  }
  auto& response = std::get<HttpResponseHead>(answer.answer);
  const std::string bytes = serialize(response);
  if (auto written = stream.write_all(bytes_of(bytes)); !written) return std::unexpected(from_io(written.error()));
  if (auto flushed = stream.flush(); !flushed) return std::unexpected(from_io(flushed.error()));
  // The reference points into answer, so the explicit move avoids copying the head into the
  // result.
  return std::move(response);
}

base::Result<ServerHandshake, HandshakeError> server_handshake(ByteStream& stream, const UpgradeHook& hook,
                                                               const HttpLimits& limits) {
  auto received = read_head(stream, limits);
  if (!received) return std::unexpected(from_http(std::move(received.error())));
  auto request = parse_request_head(received->head, limits);
  if (!request) return std::unexpected(from_http(std::move(request.error())));
  auto response = answer_upgrade(stream, *request, hook);
  if (!response) return std::unexpected(std::move(response.error()));
  // The rest from read_head goes to the caller with both heads, and must be consumed before
  // reading the stream again.
  return ServerHandshake{std::move(*request), std::move(*response), std::move(received->rest)};
}

HttpRequestHead make_upgrade_request(const ClientHandshakeOptions& options, std::string_view key) {
  HttpRequestHead request;
  request.method = "GET";
  request.target = options.target.empty() ? "/" : options.target;
  request.headers.add("Host", options.host);
  request.headers.add("Connection", "Upgrade");
  request.headers.add("Upgrade", "websocket");
  request.headers.add("Sec-WebSocket-Version", "13");
  request.headers.add("Sec-WebSocket-Key", std::string(key));
  if (!options.subprotocols.empty()) {
    std::string list;
    // The separator goes before each name except the first, so "chat" and "superchat" give "chat,
    // superchat".
    for (const auto& name : options.subprotocols) list += (list.empty() ? "" : ", ") + name;
    request.headers.add("Sec-WebSocket-Protocol", list);
  }
  for (const auto& header : options.extra_headers) request.headers.set(header.name, header.value);
  return request;
}

base::Result<std::optional<std::string>, HandshakeError> check_upgrade_response(
    const HttpResponseHead& response, std::string_view key, const std::vector<std::string>& offered_subprotocols) {
  // Checked first, so that an ordinary HTTP reply such as 404 is reported as refused with its
  // status rather than as a header error.
  if (response.status != 101) {
    HandshakeError error = HandshakeError::of(HandshakeError::Kind::refused);
    error.status = response.status;
    return std::unexpected(std::move(error));
  }
  if (!response.headers.has_token("Upgrade", "websocket")) {
    return std::unexpected(bad_response("Upgrade header does not name websocket"));
  }
  if (!response.headers.has_token("Connection", "upgrade")) {
    return std::unexpected(bad_response("Connection header does not name upgrade"));
  }
  const std::string* accept = response.headers.find("Sec-WebSocket-Accept");
  // Recomputes the value from the key that was sent, so key must be the exact text placed in the
  // request.
  if (accept == nullptr || *accept != websocket_accept_key(key)) {
    return std::unexpected(bad_response("Sec-WebSocket-Accept does not match the key"));
  }
  if (response.headers.find("Sec-WebSocket-Extensions") != nullptr) {
    return std::unexpected(bad_response("server chose an extension that was not offered"));
  }
  const std::string* chosen = response.headers.find("Sec-WebSocket-Protocol");
  // A server may ignore the offer: no header is success with an empty optional, even when
  // subprotocols were offered.
  if (chosen == nullptr) return std::optional<std::string>();
  if (response.headers.count("Sec-WebSocket-Protocol") != 1 ||
      std::find(offered_subprotocols.begin(), offered_subprotocols.end(), *chosen) == offered_subprotocols.end()) {
    return std::unexpected(bad_response("server chose a subprotocol that was not offered"));
  }
  return std::optional<std::string>(*chosen);
}

base::Result<ClientHandshake, HandshakeError> client_handshake(ByteStream& stream, const ClientHandshakeOptions& options,
                                                               const HttpLimits& limits) {
  const std::string key = make_websocket_key();
  const std::string request = serialize(make_upgrade_request(options, key));
  if (auto written = stream.write_all(bytes_of(request)); !written) return std::unexpected(from_io(written.error()));
  // Must precede read_head: a request still held in a buffer would leave both sides waiting for
  // each other.
  if (auto flushed = stream.flush(); !flushed) return std::unexpected(from_io(flushed.error()));
  auto received = read_head(stream, limits);
  if (!received) return std::unexpected(from_http(std::move(received.error())));
  auto response = parse_response_head(received->head, limits);
  if (!response) return std::unexpected(from_http(std::move(response.error())));
  auto subprotocol = check_upgrade_response(*response, key, options.subprotocols);
  if (!subprotocol) return std::unexpected(subprotocol.error());
  return ClientHandshake{std::move(*response), std::move(*subprotocol), std::move(received->rest)};
}

}  // namespace brindlex::net
