/*
 * Decides whether a WebSocket upgrade is accepted, and under which connection class. The request's
 * path picks the route, the Origin header is judged next, and only then is a place taken on the
 * route's gauge, so a request refused for its origin uses no capacity. The place is held by the
 * slot inside the caller's decision, which links the answer to the shared counters. Subprotocol
 * negotiation comes last and cannot refuse a connection.
 */
#include "brindlex/daemon/transport/upgrade_route.hpp"

#include <algorithm>

namespace brindlex::daemon {
namespace {

// Bytes above 0x7e fail whether char is signed or not: as negative values they fall below 0x20,
// otherwise they exceed the upper bound. Empty text passes.
bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_provider(UpgradeRoute route) {
  return route == UpgradeRoute::preset_provider || route == UpgradeRoute::audition_provider;
}

net::HttpResponse plain_response(int status, std::string body, bool with_type) {
  net::HttpResponse response;
  response.head.status = status;
  response.head.reason = std::string(net::standard_reason(status));
  if (with_type) response.head.headers.add("Content-Type", "text/plain; charset=utf-8");
  // The size must be read before the body is moved away below.
  response.head.headers.add("Content-Length", std::to_string(body.size()));
  response.body = std::move(body);
  return response;
}

}  // namespace

UpgradeRoute upgrade_route_of(std::string_view target) {
  // Without a '?' find gives npos and substr keeps the whole target. The match is exact:
  // "/presets/v1?x=1" is a preset browser, while "/presets/v1/" falls through to live topology.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/presets/v1") return UpgradeRoute::preset_browser;
  if (path == "/preset-provider/v1") return UpgradeRoute::preset_provider;
  if (path == "/auditions/v1") return UpgradeRoute::audition_browser;
  if (path == "/auditions/provider/v1") return UpgradeRoute::audition_provider;
  return UpgradeRoute::live_topology;
}

bool is_loopback_origin_host(std::string_view host) {
  // Only the name ignores case. The bare "::1" serves direct callers, since is_loopback_origin
  // passes an IPv6 host with its brackets.
  return net::equals_ignoring_ascii_case(host, "localhost") || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

bool is_loopback_origin(std::string_view value) {
  constexpr std::string_view kScheme = "http://";
  if (!visible_ascii_or_tab(value) || !value.starts_with(kScheme) || value.size() == kScheme.size()) return false;
  const std::string_view authority = value.substr(kScheme.size());
  if (authority.find_first_of("#/?@") != std::string_view::npos) return false;
  // host [":" port], the host an IP literal in brackets or a name; the port digits only.
  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:5173" close is 4, so host is "[::1]" and rest is ":5173".
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  // A port of no digits passes, as in "localhost:"; "[::1]x" and "localhost:80:90" do not.
  if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
  return is_loopback_origin_host(host);
}

bool ConnectionClassSlot::try_take(std::atomic<std::uint64_t>& gauge, std::uint64_t limit) {
  // A slot holds one place at most, so an earlier one is given back first, even if the new attempt
  // then fails.
  release();
  std::uint64_t seen = gauge.load();
  while (seen < limit) {
    // A failed exchange reloads seen, and the loop tests the limit again. With a limit of 2 and a
    // gauge at 1, two threads may both see 1; one raises it to 2, the other then reads 2 and gets
    // false.
    if (gauge.compare_exchange_weak(seen, seen + 1)) {
      gauge_ = &gauge;
      return true;
    }
  }
  return false;
}

// Clearing the pointer makes a second call harmless to the gauge, which must outlive the slot that
// points to it.
void ConnectionClassSlot::release() {
  if (gauge_ != nullptr) gauge_->fetch_sub(1);
  gauge_ = nullptr;
}

net::HttpResponse origin_forbidden_response() { return plain_response(403, "brindlex:origin_forbidden\n", true); }
net::HttpResponse busy_response() { return plain_response(503, "brindlex:server_busy\n", false); }

net::UpgradeAnswer route_websocket_upgrade(const net::HttpRequestHead& request, net::HttpResponseHead prepared,
                                           UpgradeDecision& decision, const TransportSettings& settings,
                                           TransportCounters& counters) {
  decision.route = upgrade_route_of(request.target);
  const std::size_t origins = request.headers.count("Origin");
  const std::string* origin = request.headers.find("Origin");
  // The count is tested first, so origin is dereferenced only when exactly one header exists. Two
  // Origin headers are refused even if both are loopback.
  const bool origin_passes = origins == 0 || (origins == 1 && is_loopback_origin(*origin));
  // Providers are Brindlex instances, never pages: any Origin on their routes is refused.
  if (!origin_passes || (is_provider(decision.route) && origins != 0)) {
    decision.origin_rejected = true;
    return net::UpgradeAnswer::refuse(origin_forbidden_response());
  }

  bool taken = false;
  switch (decision.route) {
    case UpgradeRoute::live_topology:
      taken = decision.slot.try_take(counters.live_topology_connections, settings.max_websocket_connections);
      break;
    case UpgradeRoute::preset_browser:
    case UpgradeRoute::audition_browser:
      taken = decision.slot.try_take(counters.rpc_connections, settings.max_rpc_browser_connections);
      break;
    case UpgradeRoute::preset_provider:
      taken = decision.slot.try_take(counters.preset_provider_connections,
                                     settings.max_provider_connections_per_service);
      break;
    case UpgradeRoute::audition_provider:
      taken = decision.slot.try_take(counters.audition_provider_connections,
                                     settings.max_provider_connections_per_service);
      break;
  }
  if (!taken) return net::UpgradeAnswer::refuse(busy_response());

  if (decision.route == UpgradeRoute::live_topology) {
    const std::string* offered = request.headers.find("Sec-WebSocket-Protocol");
    // A missing or unprintable offer still leads to an accepted connection, just without a
    // subprotocol.
    if (offered != nullptr && visible_ascii_or_tab(*offered)) {
      std::string_view rest = *offered;
      for (;;) {
        const auto comma = rest.find(',');
        // Takes the comma-separated offers one by one, blanks trimmed and case respected. The
        // first match adds the header once and ends the search; without a comma left, the last
        // offer has been tried.
        if (trimmed(rest.substr(0, comma)) == kLiveTopologySubprotocol) {
          decision.subprotocol_negotiated = true;
          prepared.headers.add("Sec-WebSocket-Protocol", std::string(kLiveTopologySubprotocol));
          break;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return net::UpgradeAnswer::accept(std::move(prepared));
}

}  // namespace brindlex::daemon
