/*
 * Serves an audition session over HTTP on a loopback port: two pages that need no token, and every
 * other target for a caller whose bearer token is the owner's or the current guest's.
 * audition_http_server_start binds the port, builds one constant ServerContext and gives the
 * routes to the loopback server, whose connections end up in serve_caller. That function
 * identifies the caller, then takes answer_get for reads or answer_post for changes. Handlers
 * share the session through atomics and through locks for the status, the guest token and the
 * proposal. Commands are not carried out here: they go into a queue, and the handler waits for the
 * reply.
 */
#include "brindlex/plugin_host/audition/http_server.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/net/loopback_server.hpp"
#include "brindlex/plugin_host/audition/command.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using namespace std::chrono_literals;

// Shorter than the reply wait on purpose of order: a command queued at second 0 has its deadline
// at 8 s while the handler listens until about 10 s, so an answer given right at the deadline can
// still reach the caller.
constexpr auto kCommandDeadline = 8s;
constexpr auto kReplyWait = 10s;
constexpr char kTextPlain[] = "text/plain";
constexpr char kJson[] = "application/json";
constexpr char kOctets[] = "application/octet-stream";

// What the routes share.
struct ServerContext {
  std::shared_ptr<AuditionSessionShared> shared;
  std::shared_ptr<AuditionCommandQueue> commands;
  std::string address;
  // Scheme and address without a trailing slash, because /invite appends "/#" and the guest token
  // to it.
  std::string origin;
  // Fixed for the life of the server and so read without a lock, unlike the guest token, which
  // /invite, /revoke and /stop change while requests run.
  std::string owner_token;
};

std::string json_error(std::string_view text) {
  json::Value object = json::Value::object();
  object.set("error", text);
  return json::value_to_json(object);
}

std::string json_answer(const AuditionReply& reply) {
  return reply ? audition_http_response(200, kJson, json::value_to_json(*reply))
               : audition_http_response(409, kJson, json_error(reply.error().text()));
}

std::string json_object(std::string_view key, json::Value value) {
  json::Value object = json::Value::object();
  object.set(key, std::move(value));
  return audition_http_response(200, kJson, json::value_to_json(object));
}

// An unsigned decimal with an optional leading plus sign; anything else reads as the largest cursor.
std::uint64_t media_cursor(std::string_view target) {
  // "/audio?after=+12" gives 12. "/audio?after=12&x=1" stops at the '&', so the end check fails
  // and the result is the largest value; a number too big for 64 bits ends the same way.
  const std::size_t at = target.find("after=");
  std::string_view text = at == std::string_view::npos ? std::string_view() : target.substr(at + 6);
  // std::from_chars takes no plus sign itself. One is removed, so "++5" still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::numeric_limits<std::uint64_t>::max();
  return value;
}

std::optional<std::uint64_t> content_length(const net::HttpRequestHead& head) {
  const std::string* text = head.headers.find("Content-Length");
  // A missing length and a malformed one both come back as no value, and serve_caller answers both
  // with 413. Signs are refused here, even the plus that media_cursor lets through.
  if (text == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::uint64_t milliseconds_since_start(const PrivateRendererState& renderer) {
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(renderer.clock->now() - renderer.time_base).count();
  // A clock reading before time_base would turn into a huge number when cast to unsigned, so it
  // counts as 0.
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

// The new guest, or none: the old guest's capture permission and listening go, and so does a
// pending proposal.
void withdraw_guest(AuditionSessionShared& shared) {
  // The exchange lets one caller see the permission as true, so two withdrawals at once raise the
  // generation a single time. Without a granted permission the ingress is left as it is.
  if (shared.guest_capture_permission.exchange(false)) {
    if (shared.ingress) {
      shared.ingress->capture_armed.store(false);
      shared.ingress->follow_armed.store(false);
      // audition_recorder_feed stamps this number on its blocks, so those queued for the old guest
      // differ from those recorded after the withdrawal.
      shared.ingress->generation.fetch_add(1);
    }
  }
  // Runs even when no capture permission was granted, since a guest can listen without one. The
  // first false means the guest, as caller.owner does in the /listen route.
  audition_set_listening(shared, false, false);
}

void drop_proposal(AuditionSessionShared& shared) {
  const std::scoped_lock hold(shared.proposal_lock);
  shared.proposal.state.reset();
}

// Filled in by serve_caller before routing. A route that sees owner as false is dealing with a
// holder of the guest token, because other callers have been answered 403 by then.
struct Caller {
  bool owner = false;
  std::string token;
};

std::string answer_get(const ServerContext& context, const net::HttpRequestHead& head, const Caller& caller) {
  AuditionSessionShared& shared = *context.shared;
  if (head.target == "/status") {
    json::Value status;
    {
      // The lock covers just the copy. The per-caller fields below are set on that copy, so one
      // caller's "owner" does not show up in the shared status, and the JSON is written without
      // holding the lock.
      const std::scoped_lock hold(shared.status_lock);
      status = shared.status;
    }
    status.set("owner", caller.owner);
    status.set("can_capture", caller.owner || shared.guest_capture_permission.load());
    status.set("stopped", shared.stopped.load());
    return audition_http_response(200, kJson, json::value_to_json(status));
  }
  const bool media = head.target.starts_with("/media-audio?after=");
  // An unknown GET target ends here with 403, while an unknown POST target gets the 404 at the end
  // of answer_post.
  if (!media && !head.target.starts_with("/audio?after=")) {
    return audition_http_response(403, kTextPlain, "Origin required for mutation");
  }
  const std::uint64_t cursor = media_cursor(head.target);
  PrivateRendererState& renderer = *shared.renderer;
  // A stopped session, listening turned off and a missing capture all give an empty 204, the same
  // as having no chunk after the cursor. The client cannot tell these apart from the audio answer;
  // /status shows whether the session is stopped.
  if (shared.stopped.load() || !renderer.listening.load() || !shared.capture) {
    return audition_http_response(204, kOctets, "");
  }
  // Stored after the check above, so polling a session that is stopped or not listening does not
  // refresh the mark.
  renderer.keep_alive_ms.store(milliseconds_since_start(renderer));
  auto chunk = outbound::outbound_audio_read_after(shared.capture->reader(), cursor, {}, {});
  if (!chunk) {
    return audition_http_response(204, kOctets, "");
  }
  // Sized once and written in place: a chunk is up to 9,600 samples, which a byte at a time
  // pushed onto the body took longer than the rest of the request.
  std::string body((media ? 16 : 8) + 2 * chunk->samples.size(), '\0');
  char* out = body.data();
  auto put64 = [&out](std::uint64_t value) {
    // Lowest byte first whatever the host's byte order: 258 goes out as 02 01 followed by six zero
    // bytes.
    for (int byte = 0; byte < 8; ++byte) *out++ = static_cast<char>((value >> (8 * byte)) & 0xFF);
  };
  put64(chunk->cursor);
  if (media) put64(chunk->start_frame);
  for (const std::int16_t sample : chunk->samples) {
    // Shifting the unsigned form keeps the sign bit from spreading. A sample of -2 becomes 0xFFFE
    // and is sent as FE FF.
    const auto bits = static_cast<std::uint16_t>(sample);
    *out++ = static_cast<char>(bits & 0xFF);
    *out++ = static_cast<char>(bits >> 8);
  }
  return audition_http_response(200, kOctets, body);
}

std::string answer_post(const ServerContext& context, const net::HttpRequestHead& head, const Caller& caller,
                        std::string_view body) {
  AuditionSessionShared& shared = *context.shared;
  // The owner's operations come before the stopped check, so /stop, /invite and /revoke still
  // answer once the session has stopped. A guest who posts to them falls through to the 409 or 404
  // below.
  if (caller.owner && head.target == "/stop") {
    shared.stop();
    {
      const std::scoped_lock hold(shared.guest_token_lock);
      // An empty token stands for no guest. serve_caller refuses it, so the guest's next request
      // gets 403.
      shared.guest_token.clear();
    }
    audition_listening_off(shared);
    return json_object("stopped", true);
  }
  // Inviting and revoking share one path: the present guest's rights go first, then its token is
  // replaced, by a new one for /invite or by an empty one for /revoke.
  if (caller.owner && (head.target == "/invite" || head.target == "/revoke")) {
    withdraw_guest(shared);
    std::string token;
    if (head.target == "/invite") {
      auto made = audition_make_token();
      if (!made) return audition_http_response(409, kJson, json_error(made.error().text()));
      token = std::move(*made);
    }
    {
      const std::scoped_lock hold(shared.guest_token_lock);
      shared.guest_token = token;
    }
    drop_proposal(shared);
    // Browsers keep the part after '#' to themselves, so the token does not appear in the page
    // request's target. It has to come back in the Authorization header of later requests.
    return head.target == "/invite" ? json_object("url", context.origin + "/#" + token) : json_object("revoked", true);
  }
  if (shared.stopped.load()) {
    return audition_http_response(409, kJson, json_error(kStoppedMessage));
  }
  if (head.target == "/listen") {
    bool enabled = false;
    // Anything but a JSON object whose "enabled" is the boolean true turns listening off; an empty
    // or broken body does so without an error.
    if (auto parsed = json::parse_value(body)) {
      const json::Value* member = parsed->find("enabled");
      enabled = member != nullptr && member->if_bool() != nullptr && *member->if_bool();
    }
    // Refreshed before listening is switched on, so the mark is recent from the moment listening
    // starts.
    shared.renderer->keep_alive_ms.store(milliseconds_since_start(*shared.renderer));
    audition_set_listening(shared, caller.owner, enabled);
    return json_object("listening", enabled);
  }
  if (head.target == "/command") {
    auto command = audition_command_from_json(body);
    if (!command) return audition_http_response(409, kJson, json_error(kInvalidAuditionCommand));
    auto [sender, receiver] = audition_reply_channel();
    // A queue that does not take the command gives an immediate 409 instead of holding the
    // request. The sender travels with the command, and the receiver stays here for the wait
    // below.
    if (!context.commands->try_push(
            AuditionCommandRequest{sender, caller.token, std::move(*command), shared.clock->now() + kCommandDeadline, caller.owner})) {
      return audition_http_response(409, kJson, json_error(kAuditionBusy));
    }
    // Holds this connection's worker for up to ten seconds, and with it one of the limited places
    // for connections. A timeout reports that the command is still running; it does not take the
    // command back.
    const auto reply = receiver.wait_for(kReplyWait);
    if (!reply) return audition_http_response(409, kJson, json_error(kStillRunning));
    return json_answer(*reply);
  }
  return audition_http_response(404, kTextPlain, "Unknown operation");
}

void record_failure(AuditionSessionShared& shared, const std::string& text) {
  const std::scoped_lock hold(shared.status_lock);
  // Once the status is final, later connection failures leave it alone. Before that, a newer
  // failure replaces the older text.
  if (!shared.status_final) shared.status.set("connection_error", text);
}

// Writes the answer; a failure to is the connection's failure.
void answer(const ServerContext& context, net::LoopbackConnection& connection, std::string_view text) {
  if (auto sent = connection.answer(text); !sent) record_failure(*context.shared, sent.error().text());
}

// Refused before any route: a chunked body is never read.
bool chunked(const ServerContext& context, net::LoopbackConnection& connection) {
  // The header's presence is enough, whatever its value, because serve_caller reads a body by its
  // Content-Length.
  if (connection.request().headers.find("Transfer-Encoding") == nullptr) return false;
  answer(context, connection, audition_http_response(403, kTextPlain, "Origin rejected"));
  return true;
}

// Every request but the two pages: the caller by its token, then the route.
void serve_caller(const ServerContext& context, net::LoopbackConnection& connection) {
  if (chunked(context, connection)) return;
  const net::HttpRequestHead& head = connection.request();
  Caller caller;
  if (const std::string* authorization = head.headers.find("Authorization");
      authorization != nullptr && authorization->size() >= 7 && authorization->starts_with("Bearer ")) {
    caller.token = authorization->substr(7);
  }
  // The comparison takes the same time wherever two tokens first differ, so timing does not reveal
  // how much of a guess was right.
  caller.owner = !caller.token.empty() && base::constant_time_equal(std::string_view(caller.token),
                                                                    std::string_view(context.owner_token));
  if (!caller.owner) {
    std::string guest;
    {
      const std::scoped_lock hold(context.shared->guest_token_lock);
      guest = context.shared->guest_token;
    }
    // With no guest invited the stored token is empty, and so is the token of a request without an
    // Authorization header. The empty check keeps those two from matching.
    if (guest.empty() || !base::constant_time_equal(std::string_view(guest), std::string_view(caller.token))) {
      answer(context, connection, audition_http_response(403, kJson, kPermissionError));
      return;
    }
  }
  if (head.method == "GET") {
    answer(context, connection, answer_get(context, head, caller));
    return;
  }
  // The admission policy compares an Origin when there is one but lets a request without it
  // through. Demanding the header here completes that rule for changes: a POST must name this
  // listener's own origin.
  if (head.method != "POST" || head.headers.find("Origin") == nullptr) {
    answer(context, connection, audition_http_response(403, kTextPlain, "Origin required for mutation"));
    return;
  }
  const std::optional<std::uint64_t> length = content_length(head);
  // Checked before the body is read, so the limit also bounds the read. A POST without content
  // must still say Content-Length: 0.
  if (!length || *length > kHttpBodyLimit) {
    answer(context, connection, audition_http_response(413, kTextPlain, "Request too large"));
    return;
  }
  auto body = connection.read_body(static_cast<std::size_t>(*length));
  if (!body) {
    record_failure(*context.shared, body.error().text());
    return;
  }
  if (!*body) return;  // the peer closed early: no answer, no record
  answer(context, connection, answer_post(context, head, caller, **body));
}

// GET "/" and GET "/app.js", without a token; the same path with a query is any other target.
net::LoopbackRoute page_route(std::shared_ptr<const ServerContext> context, std::string path, std::string_view type,
                              std::string_view body) {
  net::LoopbackRoute route;
  route.path = std::move(path);
  route.method = "GET";
  // type and body are captured as views, not copies, so the text a caller passes must live as long
  // as the route.
  route.handler = [context = std::move(context), path = route.path, type, body](net::LoopbackConnection& connection) {
    if (connection.request().target != path) return serve_caller(*context, connection);
    if (chunked(*context, connection)) return;
    answer(*context, connection, audition_http_response(200, type, body));
  };
  return route;
}

}  // namespace

// Joins two random UUIDs without their dashes: 2 x 32 = 64 hexadecimal characters, of which
// version 4 leaves 2 x 122 = 244 bits random. If either UUID fails there is no token at all, not a
// shorter one.
base::Result<std::string, AuditionSetupError> audition_make_token() {
  std::string token;
  for (int part = 0; part < 2; ++part) {
    auto uuid = base::Uuid::random_v4();
    if (!uuid) {
      return std::unexpected(AuditionSetupError{AuditionSetupError::Kind::no_token, uuid.error().text()});
    }
    for (const char c : uuid->to_string()) {
      if (c != '-') token.push_back(c);
    }
  }
  return token;
}

std::string audition_http_response(int status, std::string_view content_type, std::string_view body) {
  constexpr std::string_view kRest =
      "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
      "no-referrer\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
      "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'\r\n\r\n";
  const std::string code = std::to_string(status);
  const std::string length = std::to_string(body.size());
  // The 64 in the reservation covers the fixed text outside kRest, which is 9 + 25 + 18 = 52
  // characters.
  std::string out;
  // One allocation for the whole answer, an audio chunk's 19 KB included.
  out.reserve(64 + code.size() + content_type.size() + length.size() + kRest.size() + body.size());
  out += "HTTP/1.1 ";
  out += code;
  out += " Response\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: ";
  out += length;
  out += kRest;
  out += body;
  return out;
}

AuditionHttpServer::~AuditionHttpServer() { stop(); }

void AuditionHttpServer::stop() {
  // server_ is still null when the start fails after the object was made, and the destructor comes
  // through here then too.
  if (server_) server_->stop();
}

base::Result<std::unique_ptr<AuditionHttpServer>, AuditionSetupError> audition_http_server_start(
    std::shared_ptr<AuditionSessionShared> shared, std::shared_ptr<AuditionCommandQueue> commands,
    std::chrono::milliseconds socket_timeout) {
  auto token = audition_make_token();
  if (!token) return std::unexpected(token.error());
  // Port 0 lets the system pick a free port, which is why the address is read back before the page
  // URL and the origin can be built.
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0), 64);
  using Kind = AuditionSetupError::Kind;
  if (!listener) return std::unexpected(AuditionSetupError{Kind::listener, listener.error().text()});
  auto local = listener->local_address();
  if (!local) return std::unexpected(AuditionSetupError{Kind::listener, local.error().text()});
  std::unique_ptr<AuditionHttpServer> server(new AuditionHttpServer());
  server->address_ = local->to_string();
  server->page_url_ = "http://" + server->address_ + "/#" + *token;
  // shared is copied here, not moved, because on_event below still takes it.
  auto context = std::make_shared<const ServerContext>(
      ServerContext{shared, std::move(commands), server->address_, "http://" + server->address_, *token});

  net::LoopbackServerOptions options;
  options.accept_thread_name = kHttpThreadName;
  options.worker_name = [](std::uint64_t) { return std::string(kHttpRequestThreadName); };
  // Eight connections at most, those whose head is still arriving included; the ninth is closed unanswered.
  options.max_workers = kHttpConnectionLimit;
  options.at_ceiling = net::AtCeiling::close;
  options.ceiling_counts_heads = true;
  options.head_limits.max_head_bytes = kHttpHeadLimit;
  options.head_limits.max_header_count = kHttpHeadLimit;  // only the head's size bounds its lines
  // A page's head is read as it comes; only the header checks below refuse one.
  options.head_reading = net::HeadReading::lenient;
  options.head_time = socket_timeout;
  options.read_timeout = socket_timeout;
  options.write_timeout = socket_timeout;
  const std::string rejected = audition_http_response(403, kTextPlain, "Origin rejected");
  options.refusals.repeated = rejected;
  options.refusals.host = rejected;
  options.refusals.origin = rejected;
  options.refusals.head_too_large = audition_http_response(413, kTextPlain, "Request too large");
  options.on_event = [shared = std::move(shared)](const net::LoopbackEvent& event) {
    // A head that stopped arriving is a read's failure; a peer that closed early leaves no record.
    if (event.kind == net::LoopbackEvent::Kind::head_dropped && event.error.kind == net::HttpError::Kind::io) {
      record_failure(*shared, event.error.io.text());
    }
  };
  // A page may call, but only as this listener's own origin, and a browser never names a header twice.
  net::AdmissionPolicy admission;
  admission.exact_host = true;
  admission.origin = net::OriginRule::own_if_present;
  admission.single_headers = {"Host", "Origin", "Authorization", "Content-Length"};
  std::vector<net::LoopbackRoute> routes{
      page_route(context, "/", "text/html; charset=utf-8", audition_page_html()),
      page_route(context, "/app.js", "text/javascript; charset=utf-8", audition_page_script())};
  // Path and method stay unset, which makes this the route for whatever the two page routes leave
  // over, their own paths with a query included.
  net::LoopbackRoute rest;
  rest.handler = [context](net::LoopbackConnection& connection) { serve_caller(*context, connection); };
  routes.push_back(std::move(rest));
  // Done once the list is complete, so the pages and the general route get the same header checks.
  for (net::LoopbackRoute& route : routes) route.admission = admission;
  auto started = net::LoopbackServer::start_on(std::move(*listener), std::move(options), std::move(routes));
  if (!started) return std::unexpected(AuditionSetupError{Kind::thread, started.error().text()});
  server->server_ = std::move(*started);
  return server;
}

}  // namespace brindlex::plugin_host::audition
