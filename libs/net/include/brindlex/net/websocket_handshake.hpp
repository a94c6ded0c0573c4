#pragma once
// The WebSocket opening handshake over HTTP/1.1, in both roles.
//
// Server: read the upgrade request, check it, prepare the 101 answer and hand both to the caller's
// hook, which either accepts (possibly adding headers such as a chosen subprotocol) or refuses with
// an exact answer of its own. Client: send the upgrade request and check the answer. The pieces
// without I/O are public too, for callers that drive their own bytes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/net/byte_stream.hpp"
#include "brindlex/net/http.hpp"

namespace brindlex::net {

struct HandshakeError {
  enum class Kind : std::uint8_t {
    http,         // the head could not be read or parsed: see `http`
    bad_request,  // not a valid WebSocket upgrade request (detail says why); nothing was answered
    refused,      // the server's hook answered with `status` instead of 101
    bad_response, // client: the server's answer is not a valid upgrade (detail says why)
    io,           // writing the request or answer failed: see `io`
  };
  Kind kind = Kind::http;
  std::string detail;
  int status = 0;
  HttpError http;
  NetError io;

  static HandshakeError of(Kind kind, std::string detail = {});
  // A time-out or would-block of the stream while the handshake ran.
  [[nodiscard]] bool is_timeout() const;
  [[nodiscard]] std::string text() const;
};

// Base64 of the SHA-1 of the key and the fixed GUID.
std::string websocket_accept_key(std::string_view key);
// A fresh random Sec-WebSocket-Key (16 random bytes in base64).
std::string make_websocket_key();

// Checks method, version, Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key, and
// prepares the 101 answer with its Sec-WebSocket-Accept.
base::Result<HttpResponseHead, HandshakeError> prepare_upgrade_response(const HttpRequestHead& request);

// The values of every Sec-WebSocket-Protocol header, split at commas and trimmed.
std::vector<std::string> requested_subprotocols(const HttpRequestHead& request);

// What the server's hook decides: accept with this 101 answer, or refuse with this exact answer.
struct UpgradeAnswer {
  std::variant<HttpResponseHead, HttpResponse> answer;

  static UpgradeAnswer accept(HttpResponseHead prepared) { return {std::move(prepared)}; }
  static UpgradeAnswer refuse(HttpResponse response) { return {std::move(response)}; }
};

using UpgradeHook = std::function<UpgradeAnswer(const HttpRequestHead& request, HttpResponseHead prepared)>;

struct ServerHandshake {
  HttpRequestHead request;
  HttpResponseHead response;
  std::vector<std::uint8_t> rest;  // bytes that followed the request (the first frames)
};

// The server side for a request that the caller already read (one that also serves plain HTTP on
// the same port): checks it, asks the hook and writes the answer. A refusal is written in full
// before the error returns; a bad request gets no answer.
base::Result<HttpResponseHead, HandshakeError> answer_upgrade(ByteStream& stream, const HttpRequestHead& request,
                                                              const UpgradeHook& hook = {});

// Reads the request and runs answer_upgrade, under the stream's current time-outs. Without a hook every valid
// upgrade is accepted as prepared.
base::Result<ServerHandshake, HandshakeError> server_handshake(ByteStream& stream, const UpgradeHook& hook = {},
                                                               const HttpLimits& limits = {});

struct ClientHandshakeOptions {
  std::string host;            // the Host header value, e.g. "127.0.0.1:8080"
  std::string target = "/";    // path and query
  std::vector<std::string> subprotocols;
  HttpHeaders extra_headers;   // after the standard ones; each replaces a standard header of its name
};

HttpRequestHead make_upgrade_request(const ClientHandshakeOptions& options, std::string_view key);

// Checks the server's answer; the result is the subprotocol it chose, if any. An answer naming a
// subprotocol that was not offered, or any extension, is refused.
base::Result<std::optional<std::string>, HandshakeError> check_upgrade_response(
    const HttpResponseHead& response, std::string_view key, const std::vector<std::string>& offered_subprotocols);

struct ClientHandshake {
  HttpResponseHead response;
  std::optional<std::string> subprotocol;
  std::vector<std::uint8_t> rest;  // bytes that followed the answer (the first frames)
};

base::Result<ClientHandshake, HandshakeError> client_handshake(ByteStream& stream, const ClientHandshakeOptions& options,
                                                               const HttpLimits& limits = {});

}  // namespace brindlex::net
