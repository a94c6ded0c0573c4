// Feeds arbitrary bytes to a TLS client's handshake as everything the server sent, then ends the
// connection: the client must fail with an error value (nothing random can pass verification
// against the built-in roots), without crashing, leaking or waiting past its deadline.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "brindlex/net/tls.hpp"

using namespace brindlex::net;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  TcpListener listener = TcpListener::bind(SocketAddress::loopback_v4(0)).value();
  SocketAddress address = listener.local_address().value();
  std::shared_ptr<const TlsClientConfig> config = TlsClientConfig::with_public_roots().value();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  // More than the socket's buffer could hold before the client reads; no handshake flight is larger.
  if (size > 65536) return 0;
  auto client = TcpStream::connect(fixture.address, 2000ms);
  if (!client) std::abort();
  fixture.listener.set_accept_timeout(2000ms);
  auto server = fixture.listener.accept();
  if (!server) std::abort();
  // Resets instead of orderly closes leave no connection waiting out its time on the loopback.
  (void)client->set_reset_on_close();
  (void)server->stream.set_reset_on_close();
  server->stream.set_write_timeout(2000ms);
  if (!server->stream.write_all({data, size}) || !server->stream.shutdown_write()) std::abort();

  TlsConnectOptions options;
  options.server_name = "relay.example";
  options.config = fixture.config;
  options.handshake_timeout = 5000ms;
  client->set_read_timeout(5000ms);
  auto secured = TlsStream::connect(std::move(*client), options);
  if (secured) std::abort();
  // A time-out would mean the client waited for bytes after the server had ended its side.
  if (secured.error().net.kind == IoErrorKind::timed_out || secured.error().text().empty()) std::abort();
  return 0;
}
