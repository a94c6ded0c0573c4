#include "brindlex/plugin_host/audition/http_server.hpp"

#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/socket.hpp"
#include "brindlex/platform/thread_set.hpp"
#include "brindlex/plugin_host/audition/command.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kAcceptPause{5};
constexpr auto kCommandDeadline = 8s;
constexpr auto kReplyWait = 10s;
constexpr char kTextPlain[] = "text/plain";
constexpr char kJson[] = "application/json";
constexpr char kOctets[] = "application/octet-stream";

// What a connection shares with the accept thread.
struct ServerContext {
  std::shared_ptr<AuditionSessionShared> shared;
  std::shared_ptr<AuditionCommandQueue> commands;
  std::string address;
  std::string origin;
  std::string owner_token;
  std::chrono::milliseconds socket_timeout;
};

struct IoFailure {
  std::string text;
};

// Waits up to the socket time-out for the socket to be ready, as a blocking socket with that
// time-out would.
base::Result<void, IoFailure> wait_for(const platform::Descriptor& socket, platform::Interest interest,
                                       std::chrono::milliseconds timeout, const char* what) {
  auto ready = platform::wait_ready(socket, interest, timeout, nullptr);
  if (!ready) return std::unexpected(IoFailure{ready.error().text()});
  if (*ready != platform::WaitOutcome::ready) return std::unexpected(IoFailure{std::string(what) + " timed out"});
  return {};
}

base::Result<void, IoFailure> send_all(const platform::Descriptor& socket, std::string_view bytes,
                                       std::chrono::milliseconds timeout) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto wrote = platform::send(
        socket, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + sent, bytes.size() - sent));
    if (!wrote) {
      if (wrote.error().kind != platform::SocketError::Kind::would_block) return std::unexpected(IoFailure{wrote.error().text()});
      if (auto ready = wait_for(socket, platform::Interest::writable, timeout, "write"); !ready) return std::unexpected(ready.error());
      continue;
    }
    sent += *wrote;
  }
  return {};
}

// Reads one chunk of at most 2,048 bytes onto the buffer: false when the peer closed.
base::Result<bool, IoFailure> read_chunk(const platform::Descriptor& socket, std::string& buffer,
                                         std::chrono::milliseconds timeout) {
  for (;;) {
    std::uint8_t chunk[kHttpReadChunk];
    auto got = platform::receive(socket, chunk);
    if (got) {
      buffer.append(reinterpret_cast<const char*>(chunk), *got);
      return *got > 0;
    }
    if (got.error().kind != platform::SocketError::Kind::would_block) return std::unexpected(IoFailure{got.error().text()});
    if (auto ready = wait_for(socket, platform::Interest::readable, timeout, "read"); !ready) return std::unexpected(ready.error());
  }
}

std::string json_error(std::string_view text) {
  json::Value object = json::Value::object();
  object.set("error", text);
  return json::value_to_json(object);
}

std::string json_answer(const AuditionReply& reply) {
  return reply ? audition_http_response(200, kJson, json::value_to_json(*reply))
               : audition_http_response(409, kJson, json_error(reply.error()));
}

std::string json_object(std::string_view key, json::Value value) {
  json::Value object = json::Value::object();
  object.set(key, std::move(value));
  return audition_http_response(200, kJson, json::value_to_json(object));
}

// An unsigned decimal with an optional leading plus sign; anything else reads as the largest cursor.
std::uint64_t media_cursor(std::string_view target) {
  const std::size_t at = target.find("after=");
  std::string_view text = at == std::string_view::npos ? std::string_view() : target.substr(at + 6);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::numeric_limits<std::uint64_t>::max();
  return value;
}

std::optional<std::uint64_t> content_length(const AuditionHttpHead& head) {
  for (const AuditionHttpHeader& header : head.headers) {
    if (header.name == "content-length") {
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(header.value.data(), header.value.data() + header.value.size(), value);
      if (header.value.empty() || error != std::errc() || end != header.value.data() + header.value.size()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

const std::string* header_value(const AuditionHttpHead& head, std::string_view name) {
  for (const AuditionHttpHeader& header : head.headers) {
    if (header.name == name) return &header.value;
  }
  return nullptr;
}

std::uint64_t milliseconds_since_start(const PrivateRendererState& renderer) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - renderer.time_base).count();
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

// The new guest, or none: the old guest's capture permission and listening go, and so does a
// pending proposal.
void withdraw_guest(AuditionSessionShared& shared) {
  if (shared.guest_capture_permission.exchange(false)) {
    if (shared.ingress) {
      shared.ingress->capture_armed.store(false);
      shared.ingress->follow_armed.store(false);
      shared.ingress->generation.fetch_add(1);
    }
  }
  audition_set_listening(shared, false, false);
}

void drop_proposal(AuditionSessionShared& shared) {
  const std::scoped_lock hold(shared.proposal_lock);
  shared.proposal.state.reset();
}

struct Caller {
  bool owner = false;
  std::string token;
};

std::string answer_get(const ServerContext& context, const AuditionHttpHead& head, const Caller& caller) {
  AuditionSessionShared& shared = *context.shared;
  if (head.target == "/status") {
    json::Value status;
    {
      const std::scoped_lock hold(shared.status_lock);
      status = shared.status;
    }
    status.set("owner", caller.owner);
    status.set("can_capture", caller.owner || shared.guest_capture_permission.load());
    status.set("stopped", shared.stopped.load());
    return audition_http_response(200, kJson, json::value_to_json(status));
  }
  const bool media = head.target.starts_with("/media-audio?after=");
  if (!media && !head.target.starts_with("/audio?after=")) {
    return audition_http_response(403, kTextPlain, "Origin required for mutation");
  }
  const std::uint64_t cursor = media_cursor(head.target);
  PrivateRendererState& renderer = *shared.renderer;
  if (shared.stopped.load() || !renderer.listening.load() || !shared.capture) {
    return audition_http_response(204, kOctets, "");
  }
  renderer.keep_alive_ms.store(milliseconds_since_start(renderer));
  auto chunk = outbound::outbound_audio_read_after(shared.capture->reader(), cursor, {}, {});
  if (!chunk) {
    return audition_http_response(204, kOctets, "");
  }
  std::string body;
  auto put64 = [&body](std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) body.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
  };
  put64(chunk->cursor);
  if (media) put64(chunk->start_frame);
  for (const std::int16_t sample : chunk->samples) {
    const auto bits = static_cast<std::uint16_t>(sample);
    body.push_back(static_cast<char>(bits & 0xFF));
    body.push_back(static_cast<char>(bits >> 8));
  }
  return audition_http_response(200, kOctets, body);
}

std::string answer_post(const ServerContext& context, const AuditionHttpHead& head, const Caller& caller,
                        std::string_view body) {
  AuditionSessionShared& shared = *context.shared;
  if (caller.owner && head.target == "/stop") {
    shared.stopped.store(true);
    {
      const std::scoped_lock hold(shared.guest_token_lock);
      shared.guest_token.clear();
    }
    audition_listening_off(shared);
    return json_object("stopped", true);
  }
  if (caller.owner && (head.target == "/invite" || head.target == "/revoke")) {
    withdraw_guest(shared);
    std::string token;
    if (head.target == "/invite") {
      auto made = audition_make_token();
      if (!made) return audition_http_response(409, kJson, json_error(made.error()));
      token = std::move(*made);
    }
    {
      const std::scoped_lock hold(shared.guest_token_lock);
      shared.guest_token = token;
    }
    drop_proposal(shared);
    return head.target == "/invite" ? json_object("url", context.origin + "/#" + token) : json_object("revoked", true);
  }
  if (shared.stopped.load()) {
    return audition_http_response(409, kJson, json_error(kStoppedMessage));
  }
  if (head.target == "/listen") {
    bool enabled = false;
    if (auto parsed = json::parse_value(body)) {
      const json::Value* member = parsed->find("enabled");
      enabled = member != nullptr && member->if_bool() != nullptr && *member->if_bool();
    }
    shared.renderer->keep_alive_ms.store(milliseconds_since_start(*shared.renderer));
    audition_set_listening(shared, caller.owner, enabled);
    return json_object("listening", enabled);
  }
  if (head.target == "/command") {
    auto command = audition_command_from_json(body);
    if (!command) return audition_http_response(409, kJson, json_error(kInvalidAuditionCommand));
    auto [sender, receiver] = audition_reply_channel();
    if (!context.commands->try_push(
            AuditionCommandRequest{sender, caller.token, std::move(*command), Clock::now() + kCommandDeadline, caller.owner})) {
      return audition_http_response(409, kJson, json_error(kAuditionBusy));
    }
    const auto reply = receiver.wait_for(kReplyWait);
    if (!reply) return audition_http_response(409, kJson, json_error(kStillRunning));
    return json_answer(*reply);
  }
  return audition_http_response(404, kTextPlain, "Unknown operation");
}

// One request: the head, its checks, the caller, the route. Nothing when the connection ends without
// an answer.
base::Result<std::optional<std::string>, IoFailure> serve(const ServerContext& context, const platform::Descriptor& socket) {
  std::string buffer;
  buffer.reserve(4096);
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (buffer.size() > kHttpHeadLimit) return std::optional(audition_http_response(413, kTextPlain, "Request too large"));
    auto more = read_chunk(socket, buffer, context.socket_timeout);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<std::string>();
    const std::size_t found = buffer.find("\r\n\r\n");
    if (found != std::string::npos) head_end = found + 4;
  }
  const AuditionHttpHead head = audition_http_head_parse(std::string_view(buffer).substr(0, head_end));
  for (const char* once : {"host", "origin", "authorization", "content-length"}) {
    std::size_t count = 0;
    for (const AuditionHttpHeader& header : head.headers) count += header.name == once ? 1 : 0;
    if (count > 1) return std::optional(audition_http_response(403, kTextPlain, "Origin rejected"));
  }
  const std::string* host = header_value(head, "host");
  const std::string* origin = header_value(head, "origin");
  if (host == nullptr || *host != context.address || (origin != nullptr && *origin != context.origin) ||
      header_value(head, "transfer-encoding") != nullptr) {
    return std::optional(audition_http_response(403, kTextPlain, "Origin rejected"));
  }
  if (head.method == "GET" && head.target == "/") {
    return std::optional(audition_http_response(200, "text/html; charset=utf-8", audition_page_html()));
  }
  if (head.method == "GET" && head.target == "/app.js") {
    return std::optional(audition_http_response(200, "text/javascript; charset=utf-8", audition_page_script()));
  }
  Caller caller;
  if (const std::string* authorization = header_value(head, "authorization");
      authorization != nullptr && authorization->size() >= 7 && authorization->starts_with("Bearer ")) {
    caller.token = authorization->substr(7);
  }
  caller.owner = !caller.token.empty() && base::constant_time_equal(std::string_view(caller.token),
                                                                    std::string_view(context.owner_token));
  if (!caller.owner) {
    std::string guest;
    {
      const std::scoped_lock hold(context.shared->guest_token_lock);
      guest = context.shared->guest_token;
    }
    if (guest.empty() || !base::constant_time_equal(std::string_view(guest), std::string_view(caller.token))) {
      return std::optional(audition_http_response(403, kJson, kPermissionError));
    }
  }
  if (head.method == "GET") {
    return std::optional(answer_get(context, head, caller));
  }
  if (head.method != "POST" || origin == nullptr) {
    return std::optional(audition_http_response(403, kTextPlain, "Origin required for mutation"));
  }
  const std::optional<std::uint64_t> length = content_length(head);
  if (!length || *length > kHttpBodyLimit) {
    return std::optional(audition_http_response(413, kTextPlain, "Request too large"));
  }
  while (buffer.size() < head_end + *length) {
    auto more = read_chunk(socket, buffer, context.socket_timeout);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<std::string>();
  }
  return std::optional(answer_post(context, head, caller, std::string_view(buffer).substr(head_end, *length)));
}

void record_failure(AuditionSessionShared& shared, const std::string& text) {
  const std::scoped_lock hold(shared.status_lock);
  if (!shared.status_final) shared.status.set("connection_error", text);
}

void audition_http_connection(const ServerContext& context, platform::Descriptor socket) {
  if (auto nagle = platform::set_no_delay(socket, true); !nagle) {
    record_failure(*context.shared, nagle.error().text());
    return;
  }
  auto answer = serve(context, socket);
  if (!answer) {
    record_failure(*context.shared, answer.error().text);
    return;
  }
  if (*answer) {
    if (auto sent = send_all(socket, **answer, context.socket_timeout); !sent) record_failure(*context.shared, sent.error().text);
  }
}

void audition_http_accept_loop(const ServerContext& context, const platform::Descriptor& listener,
                               const std::atomic<bool>& stop) {
  platform::ThreadSet connections;
  while (!stop.load()) {
    connections.reap();
    auto accepted = platform::accept_tcp(listener);
    if (!accepted) {
      if (accepted.error().kind != platform::SocketError::Kind::would_block) break;
      // At most 5 ms, so the stop flag is seen as soon as a plain pause would; a connection that
      // arrives meanwhile is taken at once rather than after the rest of the pause.
      (void)platform::wait_ready(listener, platform::Interest::readable, kAcceptPause, nullptr);
      continue;
    }
    if (!accepted->peer.is_loopback() || connections.running() >= kHttpConnectionLimit) {
      continue;  // closed with no answer
    }
    (void)connections.start(kHttpRequestThreadName, [&context, socket = std::move(accepted->descriptor)]() mutable {
      audition_http_connection(context, std::move(socket));
    });
  }
  connections.join_all();
}

}  // namespace

std::optional<AuditionHttpHeader> audition_http_header_split(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return AuditionHttpHeader{std::move(name), std::string(base::trim_white_space(line.substr(colon + 1)))};
}

AuditionHttpHead audition_http_head_parse(std::string_view head) {
  const std::string text = base::replace_invalid_utf8(head);
  AuditionHttpHead parsed;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (first) {
      first = false;
      std::vector<std::string_view> words;
      std::size_t at = 0;
      while (at < line.size() && words.size() < 2) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t word = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > word) words.push_back(line.substr(word, at - word));
      }
      if (!words.empty()) parsed.method = words[0];
      if (words.size() > 1) parsed.target = words[1];
    } else if (auto header = audition_http_header_split(line)) {
      parsed.headers.push_back(std::move(*header));
    }
    start = end + 2;
  }
  return parsed;
}

base::Result<std::string, std::string> audition_make_token() {
  std::string token;
  for (int part = 0; part < 2; ++part) {
    auto uuid = base::Uuid::random_v4();
    if (!uuid) return std::unexpected(uuid.error().text());
    for (const char c : uuid->to_string()) {
      if (c != '-') token.push_back(c);
    }
  }
  return token;
}

std::string audition_http_response(int status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Response\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(body.size());
  out +=
      "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
      "no-referrer\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
      "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'\r\n\r\n";
  out += body;
  return out;
}

AuditionHttpServer::~AuditionHttpServer() { stop(); }

void AuditionHttpServer::stop() {
  stop_->store(true);
  if (accept_thread_ && accept_thread_->joinable()) accept_thread_->join();
  accept_thread_.reset();
}

base::Result<std::unique_ptr<AuditionHttpServer>, std::string> audition_http_server_start(
    std::shared_ptr<AuditionSessionShared> shared, std::shared_ptr<AuditionCommandQueue> commands,
    std::chrono::milliseconds socket_timeout) {
  auto endpoint = platform::IpEndpoint::from_numeric_host("127.0.0.1", 0);
  auto listener = platform::listen_tcp(*endpoint, 64);
  if (!listener) return std::unexpected(listener.error().text());
  auto local = platform::local_endpoint(*listener);
  if (!local) return std::unexpected(local.error().text());
  auto token = audition_make_token();
  if (!token) return std::unexpected(token.error());
  std::unique_ptr<AuditionHttpServer> server(new AuditionHttpServer());
  server->address_ = "127.0.0.1:" + std::to_string(local->port());
  server->page_url_ = "http://" + server->address_ + "/#" + *token;
  auto context = std::make_shared<ServerContext>(
      ServerContext{std::move(shared), std::move(commands), server->address_, "http://" + server->address_, *token,
                    socket_timeout});
  auto thread = platform::start_named_thread(
      kHttpThreadName, [context, listener = std::move(*listener), stop = server->stop_]() {
        audition_http_accept_loop(*context, listener, *stop);
      });
  if (!thread) return std::unexpected(thread.error().text());
  server->accept_thread_.emplace(std::move(*thread));
  return server;
}

}  // namespace brindlex::plugin_host::audition
