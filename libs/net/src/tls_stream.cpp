// The TLS stream: the handshake over a TcpStream, then reading and writing records through it.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/net/tls.hpp"
#include "brindlex/platform/socket.hpp"
#include "tls_shared.hpp"

namespace brindlex::net {
namespace {

using detail::configuration_error;
using detail::library_words;

using Clock = std::chrono::steady_clock;

// The most plaintext in one record.
constexpr std::size_t kRecordBytes = 16384;

constexpr const char* kHandshake = "TLS handshake";

bool is_soft(const NetError& error) {
  return error.kind == IoErrorKind::would_block || error.kind == IoErrorKind::timed_out ||
         error.kind == IoErrorKind::stopped;
}

}  // namespace

// The TLS library reads and writes through a BIO of ours that calls the TcpStream, so the socket's
// waits, time-outs and stop signal hold inside the library's calls. Records that the socket does
// not take are kept here rather than refused: the library then never sees a half-written record,
// and a write's count means the bytes are encrypted and ours to deliver.
struct TlsStream::State {
  explicit State(TcpStream tcp) : socket(std::move(tcp)) {}
  ~State() {
    SSL_free(ssl);  // frees the BIO too
    BIO_meth_free(method);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  TcpStream socket;
  BIO_METHOD* method = nullptr;
  SSL* ssl = nullptr;
  std::vector<std::uint8_t> pending;  // records the socket has not taken yet, from pending_start on
  std::size_t pending_start = 0;
  std::vector<std::uint8_t> coalesced;  // a small header joined to its payload in one record
  // What the socket last reported inside the library's call, for the caller to receive unchanged.
  std::optional<NetError> socket_error;
  // The socket could not take more during this call: later records wait without touching it, so
  // one call never waits for the socket's time-out more than once.
  bool stalled = false;
  bool end_of_stream = false;
  bool close_notify_sent = false;
  // During a write the records gather in `pending` and leave in one socket write at its end: a
  // large write would otherwise cost one system call (and wake the reader once) per record.
  bool collecting = false;

  [[nodiscard]] std::size_t pending_bytes() const { return pending.size() - pending_start; }

  void begin_call() {
    ERR_clear_error();
    socket_error.reset();
    stalled = false;
  }

  // Writes out waiting records until none is left or the socket fails.
  base::Result<void, NetError> push() {
    while (pending_bytes() > 0) {
      auto written = socket.write(std::span(pending).subspan(pending_start));
      if (!written) return std::unexpected(written.error());
      if (*written == 0) return std::unexpected(NetError::of(IoErrorKind::write_zero, "write"));
      pending_start += *written;
    }
    pending.clear();
    pending_start = 0;
    return {};
  }

  void keep(std::span<const std::uint8_t> records) {
    if (pending_start > 0 && pending_start == pending.size()) {
      pending.clear();
      pending_start = 0;
    }
    pending.insert(pending.end(), records.begin(), records.end());
  }

  // ---- the BIO's side

  int bio_write(std::span<const std::uint8_t> records) {
    if (collecting) {
      keep(records);
      return static_cast<int>(records.size());
    }
    if (stalled || pending_bytes() > 0) {
      keep(records);
      if (stalled) return static_cast<int>(records.size());
      if (auto pushed = push(); !pushed) {
        socket_error = pushed.error();
        if (!is_soft(pushed.error())) return -1;
        stalled = true;
      }
      return static_cast<int>(records.size());
    }
    auto written = socket.write(records);
    if (!written) {
      socket_error = written.error();
      if (!is_soft(written.error())) return -1;
      stalled = true;
      keep(records);
    } else if (*written < records.size()) {
      keep(records.subspan(*written));
    }
    return static_cast<int>(records.size());
  }

  int bio_read(BIO* bio, std::span<std::uint8_t> into) {
    auto count = socket.read(into);
    if (!count) {
      socket_error = count.error();
      if (is_soft(count.error())) BIO_set_retry_read(bio);
      return -1;
    }
    if (*count == 0) end_of_stream = true;
    return static_cast<int>(*count);
  }

  long bio_flush(BIO* bio) {
    if (stalled) {
      BIO_set_retry_write(bio);
      return 0;
    }
    if (auto pushed = push(); !pushed) {
      socket_error = pushed.error();
      if (is_soft(pushed.error())) {
        stalled = true;
        BIO_set_retry_write(bio);
      }
      return 0;
    }
    return 1;
  }

  // ---- writing

  // Pushes what waits from earlier calls; the room for new records, or the reason there is none.
  base::Result<std::size_t, NetError> room_for_records() {
    if (pending_bytes() > 0) {
      if (auto pushed = push(); !pushed) {
        if (!is_soft(pushed.error())) return std::unexpected(pushed.error());
        socket_error = pushed.error();
        stalled = true;
      }
    }
    if (pending_bytes() >= kPendingRecordLimit) {
      return std::unexpected(socket_error.value_or(NetError::of(IoErrorKind::would_block, "write")));
    }
    return kPendingRecordLimit - pending_bytes();
  }

  // Encrypts `bytes` into records that wait in `pending`.
  // Inlined by request: GCC's own choice for the send path changes with whatever else the file holds.
  [[gnu::always_inline]] base::Result<std::size_t, NetError> encrypt(std::span<const std::uint8_t> bytes) {
    collecting = true;
    std::size_t written = 0;
    const int result = SSL_write_ex(ssl, bytes.data(), bytes.size(), &written);
    collecting = false;
    if (result != 1) return std::unexpected(failure(result, "write"));
    return written;
  }

  // The end of a write: its records go out in one socket write, unless the socket already said
  // in this call that it takes nothing now. Only a broken socket fails the write.
  base::Result<std::size_t, NetError> sent(std::size_t taken) {
    if (!stalled) {
      if (auto pushed = push(); !pushed && !is_soft(pushed.error())) return std::unexpected(pushed.error());
    }
    return taken;
  }

  // ---- mapping the library's outcome

  // The failure of an SSL call that returned `result` during `operation`.
  NetError failure(int result, const char* operation) {
    const int error = SSL_get_error(ssl, result);
    switch (error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        return socket_error.value_or(NetError::of(IoErrorKind::would_block, operation));
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return NetError::of(IoErrorKind::closed_cleanly, operation);
      case SSL_ERROR_SSL: {
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return socket_error.value_or(NetError::with_detail(IoErrorKind::unexpected_end, operation,
                                                             "the peer ended the connection without a TLS close_notify"));
        }
        if (socket_error && !is_soft(*socket_error)) {
          ERR_clear_error();
          return *socket_error;
        }
        return NetError::with_detail(IoErrorKind::invalid_data, operation, library_words());
      }
      default:
        ERR_clear_error();
        if (socket_error) return *socket_error;
        if (end_of_stream) {
          return NetError::with_detail(IoErrorKind::unexpected_end, operation,
                                       "the peer ended the connection without a TLS close_notify");
        }
        return NetError::of(IoErrorKind::other, operation);
    }
  }
};

namespace {

TlsStream::State* state_of(BIO* bio) { return static_cast<TlsStream::State*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  return state_of(bio)->bio_write({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
}

int bio_read(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  return state_of(bio)->bio_read(bio, {reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(length)});
}

long bio_control(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      BIO_clear_retry_flags(bio);
      return state_of(bio)->bio_flush(bio);
    case BIO_CTRL_EOF: return state_of(bio)->end_of_stream ? 1 : 0;
    case BIO_CTRL_WPENDING: return static_cast<long>(state_of(bio)->pending_bytes());
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

// Which verification failure a certificate error is.
TlsError::Kind verification_kind(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return TlsError::Kind::certificate_expired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return TlsError::Kind::certificate_not_yet_valid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return TlsError::Kind::host_mismatch;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return TlsError::Kind::unknown_issuer;
    default: return TlsError::Kind::certificate_rejected;
  }
}

// Runs the handshake in blocking mode under `timeout` on top of the socket's own limits, then gives
// the socket back its mode and deadline.
base::Result<void, TlsError> handshake(TlsStream::State& state, Timeout timeout) {
  TcpStream& socket = state.socket;
  const auto previous_deadline = socket.deadline();
  const bool was_nonblocking = socket.is_nonblocking();
  if (timeout) {
    const auto limit = Clock::now() + *timeout;
    socket.set_deadline(previous_deadline ? std::min(*previous_deadline, limit) : limit);
  }
  if (was_nonblocking) {
    if (auto blocking = socket.set_nonblocking(false); !blocking) {
      return std::unexpected(TlsError{TlsError::Kind::io, blocking.error()});
    }
  }
  state.begin_call();
  const int result = SSL_do_handshake(state.ssl);
  std::optional<TlsError> failed;
  if (result != 1) {
    const long verified = SSL_get_verify_result(state.ssl);
    NetError error = state.failure(result, kHandshake);
    if (verified != X509_V_OK) {
      failed = TlsError{verification_kind(verified),
                        NetError::with_detail(IoErrorKind::invalid_data, kHandshake,
                                              std::string("certificate verify failed: ") +
                                                  X509_verify_cert_error_string(verified))};
    } else if (error.kind == IoErrorKind::invalid_data) {
      failed = TlsError{TlsError::Kind::protocol, std::move(error)};
    } else {
      if (error.kind == IoErrorKind::closed_cleanly || error.kind == IoErrorKind::other) {
        error = NetError::with_detail(IoErrorKind::unexpected_end, kHandshake,
                                      "the peer ended the connection during the TLS handshake");
      }
      failed = TlsError{TlsError::Kind::io, std::move(error)};
    }
  }
  socket.set_deadline(previous_deadline);
  if (was_nonblocking) (void)socket.set_nonblocking(true);  // it was non-blocking a moment ago
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

base::Result<std::unique_ptr<TlsStream::State>, TlsError> new_state(TcpStream socket, SSL_CTX* context) {
  ERR_clear_error();
  auto state = std::make_unique<TlsStream::State>(std::move(socket));
  state->method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brindlex tcp stream");
  if (state->method == nullptr || BIO_meth_set_write(state->method, bio_write) != 1 ||
      BIO_meth_set_read(state->method, bio_read) != 1 || BIO_meth_set_ctrl(state->method, bio_control) != 1) {
    return std::unexpected(configuration_error(library_words()));
  }
  state->ssl = SSL_new(context);
  BIO* bio = state->ssl != nullptr ? BIO_new(state->method) : nullptr;
  if (bio == nullptr) return std::unexpected(configuration_error(library_words()));
  BIO_set_data(bio, state.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(state->ssl, bio, bio);
  // A write that failed may be retried from the caller's queue, which moves as it grows.
  SSL_set_mode(state->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return state;
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

base::Result<TlsStream, TlsError> TlsStream::connect(TcpStream socket, const TlsConnectOptions& options) {
  if (!is_tls_server_name(options.server_name)) {
    return std::unexpected(TlsError{TlsError::Kind::server_name,
                                    NetError::with_detail(IoErrorKind::invalid_input, kHandshake,
                                                          "not a valid TLS server name")});
  }
  std::shared_ptr<const TlsClientConfig> config = options.config;
  if (!config) {
    auto built_in = TlsClientConfig::with_public_roots();
    if (!built_in) return std::unexpected(built_in.error());
    config = std::move(*built_in);
  }
  auto state = new_state(std::move(socket), config->context_->context);
  if (!state) return std::unexpected(state.error());
  SSL* ssl = (*state)->ssl;
  const bool ip = platform::is_ip_literal(options.server_name);
  X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
  // Server name indication carries DNS names only; an address is still verified.
  const bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(verify, options.server_name.c_str()) == 1
                        : SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                   const_cast<char*>(options.server_name.c_str())) == 1 &&
                              SSL_set1_host(ssl, options.server_name.c_str()) == 1;
  if (!named) return std::unexpected(configuration_error(library_words()));
  SSL_set_connect_state(ssl);
  if (auto done = handshake(**state, options.handshake_timeout); !done) return std::unexpected(done.error());
  return TlsStream(std::move(*state));
}

base::Result<TlsStream, TlsError> TlsStream::accept(TcpStream socket, const TlsServerConfig& config,
                                                    Timeout handshake_timeout) {
  auto state = new_state(std::move(socket), config.context_->context);
  if (!state) return std::unexpected(state.error());
  SSL_set_accept_state((*state)->ssl);
  if (auto done = handshake(**state, handshake_timeout); !done) return std::unexpected(done.error());
  return TlsStream(std::move(*state));
}

base::Result<std::size_t, NetError> TlsStream::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  State& state = *state_;
  state.begin_call();
  // A non-blocking owner may only read until it sends again: records left behind by a write must
  // not wait for that, or both ends could wait for each other. Pushing costs no wait here.
  if (state.pending_bytes() > 0 && state.socket.is_nonblocking()) {
    if (auto pushed = state.push(); !pushed && !is_soft(pushed.error())) return std::unexpected(pushed.error());
    state.begin_call();
  }
  std::size_t count = 0;
  const int result = SSL_read_ex(state.ssl, into.data(), into.size(), &count);
  if (result == 1) return count;
  NetError error = state.failure(result, "read");
  if (error.kind == IoErrorKind::closed_cleanly) return 0;
  return std::unexpected(std::move(error));
}

base::Result<std::size_t, NetError> TlsStream::read_two(std::span<std::uint8_t> first, std::span<std::uint8_t> second) {
  if (first.empty()) return read(second);
  auto count = read(first);
  if (!count || *count < first.size() || second.empty() || SSL_pending(state_->ssl) <= 0) return count;
  // The rest of a record already decrypted costs no socket read.
  std::size_t more = 0;
  if (SSL_read_ex(state_->ssl, second.data(), second.size(), &more) != 1) {
    ERR_clear_error();
    more = 0;
  }
  return *count + more;
}

base::Result<std::size_t, NetError> TlsStream::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  State& state = *state_;
  state.begin_call();
  auto room = state.room_for_records();
  if (!room) return std::unexpected(room.error());
  auto taken = state.encrypt(bytes.first(std::min(bytes.size(), *room)));
  if (!taken) return taken;
  return state.sent(*taken);
}

base::Result<std::size_t, NetError> TlsStream::write_two(std::span<const std::uint8_t> first,
                                                         std::span<const std::uint8_t> second) {
  if (first.empty() || second.empty()) return write(first.empty() ? second : first);
  if (first.size() >= kRecordBytes) return write(first);
  State& state = *state_;
  state.begin_call();
  auto room = state.room_for_records();
  if (!room) return std::unexpected(room.error());
  // A frame's header alone would cost a record of its own: it shares one with the payload's start.
  const std::size_t joined = std::min(second.size(), kRecordBytes - first.size());
  std::vector<std::uint8_t>& buffer = state.coalesced;
  buffer.assign(first.begin(), first.end());
  buffer.insert(buffer.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(joined));
  auto taken = state.encrypt(std::span<const std::uint8_t>(buffer).first(std::min(buffer.size(), *room)));
  if (!taken) return taken;
  std::size_t total = *taken;
  if (total == buffer.size() && total < *room && joined < second.size()) {
    const auto rest = second.subspan(joined);
    // Whatever this part meets shows again on the next call; what is taken so far stands.
    if (auto more = state.encrypt(rest.first(std::min(rest.size(), *room - total)))) total += *more;
  }
  return state.sent(total);
}

base::Result<void, NetError> TlsStream::flush() {
  state_->begin_call();
  return state_->push();
}

base::Result<void, NetError> TlsStream::shutdown_write() {
  State& state = *state_;
  state.begin_call();
  // A connection that failed has no close_notify to send; the TCP side still ends. After a
  // would_block the next call only pushes what is left.
  if (!state.close_notify_sent) {
    state.close_notify_sent = true;
    if (SSL_shutdown(state.ssl) < 0) ERR_clear_error();
  }
  if (auto pushed = state.push(); !pushed) return pushed;
  return state.socket.shutdown_write();
}

TcpStream& TlsStream::socket() { return state_->socket; }

TlsSession TlsStream::session() const {
  TlsSession session;
  session.version = SSL_get_version(state_->ssl);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(state_->ssl)) {
    if (const char* name = SSL_CIPHER_standard_name(cipher)) session.cipher_suite = name;
  }
  if (const char* group = SSL_group_to_name(state_->ssl, SSL_get_negotiated_group(state_->ssl))) session.group = group;
  return session;
}

std::size_t TlsStream::pending_record_bytes() const { return state_->pending_bytes(); }

}  // namespace brindlex::net
