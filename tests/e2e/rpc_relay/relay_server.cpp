// The relay's four routes served over real loopback WebSocket connections, each on its own thread,
// for the end-to-end tests with independent peers: prints "PORT <n>", one "OUTCOME <route> <result>"
// line per finished connection, and stops (as the daemon does) when its standard input ends.

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/daemon/relay_websocket.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/websocket.hpp"

namespace {

using namespace std::chrono_literals;
using namespace brindlex;

std::mutex output_mutex;

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

void serve(daemon::RelayServices& services, net::TcpStream stream, const std::shared_ptr<net::StopSignal>& stop) {
  auto owned = std::make_unique<net::TcpStream>(std::move(stream));
  owned->set_read_timeout(2000ms);
  owned->set_write_timeout(2000ms);
  // As the transport does: a stop ends the socket's waits at once.
  owned->set_stop_signal(stop);
  std::optional<daemon::RelayRoute> route;
  auto connection = net::WebSocketConnection::accept(
      std::move(owned), net::CodecSettings{.max_frame_bytes = 8192, .max_message_bytes = 8192},
      [&](const net::HttpRequestHead& request, net::HttpResponseHead prepared) {
        route = daemon::relay_route_for_path(request.path());
        if (!route) {
          net::HttpResponse refused;
          refused.head.status = 404;
          refused.head.reason = "Not Found";
          return net::UpgradeAnswer::refuse(std::move(refused));
        }
        return net::UpgradeAnswer::accept(std::move(prepared));
      });
  if (!connection || !route) return;
  connection->socket().set_read_timeout(50ms);
  const auto outcome = daemon::serve_relay_route(services, *route, *connection, *stop);
  say("OUTCOME " + std::string(daemon::relay_closing_name(*route)) + " " +
      (outcome.normal ? std::string("clean") : "fault: " + outcome.error));
}

}  // namespace

int main() {
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  if (!listener) {
    std::cerr << "relay_server: " << listener.error().text() << "\n";
    return 1;
  }
  listener->set_accept_timeout(50ms);
  say("PORT " + std::to_string(listener->local_address().value().port()));

  daemon::RelayServices services;
  auto stop = net::StopSignal::make();
  if (!stop) return 1;
  std::jthread input_watch([signal = *stop] {
    for (std::string line; std::getline(std::cin, line);) {
    }
    signal->request_stop();
  });
  {
    std::vector<std::jthread> workers;
    while (!(*stop)->stop_requested()) {
      auto accepted = listener->accept();
      if (!accepted) continue;  // the accept poll's time-out
      workers.emplace_back([&services, signal = *stop, stream = std::move(accepted->stream)]() mutable {
        serve(services, std::move(stream), signal);
      });
    }
  }
  say("STOPPED");
  return 0;
}
