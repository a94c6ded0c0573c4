#pragma once
// The private audition's loopback HTTP server: one request per connection, on "127.0.0.1" and a
// port the system chooses, on the loopback server with its accept thread ("brindlex-audition-http")
// and at most eight connections, each with its thread ("brindlex-audition-request") once its head
// is whole. It serves the audition page and its script, the status object, the private copy's PCM,
// and relays the page's commands to the controller.
//
// Callers are told apart by bearer token: the owner (whose token is in the page URL) and at most one
// guest. Browsers may call: the Host header must name the listener exactly, an Origin header must
// be the listener's own, and every change needs a POST with that Origin.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/net/loopback_server.hpp"
#include "brindlex/plugin_host/audition/session_shared.hpp"
#include "brindlex/plugin_host/audition/setup_error.hpp"

namespace brindlex::plugin_host::audition {

inline constexpr std::size_t kHttpHeadLimit = 16'384;
inline constexpr std::size_t kHttpBodyLimit = 8'192;
inline constexpr std::size_t kHttpConnectionLimit = 8;
inline constexpr char kHttpThreadName[] = "brindlex-audition-http";
inline constexpr char kHttpRequestThreadName[] = "brindlex-audition-request";
inline constexpr char kPermissionError[] = R"({"error":"Private session permission missing or revoked"})";
inline constexpr char kStoppedMessage[] = "Audition stopped; start a new session from REAPER";
inline constexpr char kAuditionBusy[] = "Audition busy; retry";
inline constexpr char kStillRunning[] = "Audition operation still running; check status before retrying";

// 64 lower-case hexadecimal characters from two random version-4 UUIDs.
// no_token when the system gives no random numbers.
[[nodiscard]] base::Result<std::string, AuditionSetupError> audition_make_token();

// The whole answer: the fixed head with "Response" as the reason for every status, then the body.
[[nodiscard]] std::string audition_http_response(int status, std::string_view content_type, std::string_view body);

class AuditionHttpServer {
 public:
  AuditionHttpServer(const AuditionHttpServer&) = delete;
  AuditionHttpServer& operator=(const AuditionHttpServer&) = delete;
  // Stops: the loopback server ends every wait of its threads and joins them.
  ~AuditionHttpServer();

  // "http://127.0.0.1:<port>/#<owner token>".
  [[nodiscard]] const std::string& page_url() const { return page_url_; }
  // "127.0.0.1:<port>".
  [[nodiscard]] const std::string& address() const { return address_; }
  void stop();

 private:
  friend base::Result<std::unique_ptr<AuditionHttpServer>, AuditionSetupError> audition_http_server_start(
      std::shared_ptr<AuditionSessionShared>, std::shared_ptr<AuditionCommandQueue>, std::chrono::milliseconds);
  AuditionHttpServer() = default;
  std::string page_url_;
  std::string address_;
  std::unique_ptr<net::LoopbackServer> server_;
};

// How long a connection may stay silent (or unread) before it is dropped and its slot given back.
inline constexpr std::chrono::milliseconds kAuditionSocketTimeout{2000};

// Makes the owner token, binds, reads the address and starts the loopback server; no_token, listener
// or thread when a step fails (nothing is left running).
[[nodiscard]] base::Result<std::unique_ptr<AuditionHttpServer>, AuditionSetupError> audition_http_server_start(
    std::shared_ptr<AuditionSessionShared> shared, std::shared_ptr<AuditionCommandQueue> commands,
    std::chrono::milliseconds socket_timeout = kAuditionSocketTimeout);

// The page and its script, built into the library.
[[nodiscard]] std::string_view audition_page_html();
[[nodiscard]] std::string_view audition_page_script();

}  // namespace brindlex::plugin_host::audition
