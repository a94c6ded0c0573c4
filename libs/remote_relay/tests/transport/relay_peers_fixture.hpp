/*
 * Gives tests two outside parties: short-lived certificates made by running openssl, and a Node.js
 * relay child process driven over pipes. The fixture class skips or fails a test before its body
 * runs, according to whether the programs exist and the certificates were made. A secure relay
 * takes its certificate from the same once-made set, whose root is also registered as the client's
 * trust. Commands go to the child as one JSON object per line, and its output comes back as lines
 * that are buffered, parsed and, when they are not the awaited event, held for a later call. Check
 * started() before using the port or URL.
 */
#pragma once
// The relay's outside parties for the transport and publisher tests: certificates made with the
// openssl program, and the npm "ws" relay of node_relay.mjs, read event by event and scripted.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/json/value.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/remote_relay/relay_test_trust.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::remote_relay::relay_peers {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True only when the program started, ended within 30 seconds and reported success. A launch
// failure, a failed wait and a missing status all come back as plain false, so callers can chain
// steps with &&.
inline bool run_openssl(const std::vector<std::string>& arguments) {
  platform::ProgramLaunch launch;
  launch.program = BRINDLEX_OPENSSL_EXECUTABLE;
  launch.arguments = arguments;
  auto child = platform::ChildProcess::start(launch);
  if (!child) return false;
  auto status = child->wait(30000ms);
  return status && *status && (*status)->succeeded();
}

// Made once with the openssl program: a root, a server certificate for 127.0.0.1, one from an
// outside root and one for another name.
struct Certificates {
  // Must stay declared before dir, whose initialiser reads the folder's path; members are
  // initialised in declaration order.
  test_support::TemporaryFolder folder{"relay-certs"};
  std::string dir = folder.path().string() + "/";
  bool made = false;

  std::string file(std::string_view name) const { return dir + std::string(name); }

  // Self-signs a P-256 root valid for two days. The -nodes option leaves the key without a
  // passphrase, so openssl never stops to ask for one. The results are name.pem and name.key, the
  // two files issue() looks for under its root argument.
  bool make_root(const std::string& name) {
    return run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", file(name + ".key"), "-out", file(name + ".pem"), "-days", "2", "-subj",
                        "/CN=" + name});
  }
  // Needs make_root(root) to have succeeded first. It writes the extension file, then a key and
  // signing request, then has the root sign the request; a failed request stops the signing.
  bool issue(const std::string& root, const std::string& name, const std::string& alt_name) {
    // The stream is a temporary, destroyed at the end of this statement, so the extension file is
    // flushed and closed before openssl reads it.
    std::ofstream(file(name + ".ext")) << "subjectAltName=" << alt_name
                                       << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    return run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        file(name + ".key"), "-out", file(name + ".csr"), "-subj", "/CN=" + name}) &&
           run_openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file(root + ".pem"), "-CAkey",
                        file(root + ".key"), "-CAcreateserial", "-out", file(name + ".pem"), "-days", "2", "-extfile",
                        file(name + ".ext")});
  }

  bool make_all() {
    // Roots come first because issue() signs with their files. "stranger" has the right address
    // but the outside root, and "elsewhere" has the right root but another name, so each differs
    // from "server" in one respect.
    if (!(make_root("root") && make_root("outside") && issue("root", "server", "IP:127.0.0.1") &&
          issue("outside", "stranger", "IP:127.0.0.1") && issue("root", "elsewhere", "DNS:relay.elsewhere.test"))) {
      return false;
    }
    // Only root.pem is registered as trusted; the outside root is left out, which is what makes
    // "stranger" a certificate from an unknown issuer.
    std::ifstream in(file("root.pem"));
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return relay_test_trust_use(pem);
  }

  static const Certificates& get() {
    static Certificates certificates;
    // A static initialiser runs once, so the first caller pays for the openssl runs and later
    // callers share the outcome. A failure is remembered in made and not tried again.
    static const bool once = certificates.made = certificates.make_all();
    (void)once;
    return certificates;
  }
};

class RelayPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without
    // either program reports a skip, whereas certificates that could not be made count as a
    // failure.
    if (std::string_view(BRINDLEX_NODE_EXECUTABLE).empty() || std::string_view(BRINDLEX_OPENSSL_EXECUTABLE).empty()) {
      GTEST_SKIP() << "Node.js or openssl is not installed";
    }
    ASSERT_TRUE(Certificates::get().made);
  }
};

// The npm "ws" relay (node_relay.mjs), read event by event and scripted through its standard input.
class NodeRelay {
 public:
  // Each early return leaves port_ at 0, which is how started() reports that the relay could not
  // be launched.
  NodeRelay(bool secure, const std::vector<std::string>& options) : secure_(secure) {
    platform::ProgramLaunch launch;
    launch.program = BRINDLEX_NODE_EXECUTABLE;
    launch.arguments = {BRINDLEX_RELAY_FIXTURE};
    if (secure) {
      const auto& certificates = Certificates::get();
      launch.arguments.insert(launch.arguments.end(), {"--cert", certificates.file("server.pem"), "--key",
                                                       certificates.file("server.key")});
    }
    launch.arguments.insert(launch.arguments.end(), options.begin(), options.end());
    auto input = platform::make_pipe();
    auto output = platform::make_pipe();
    if (!input || !output) return;
    // The child gets the read end of one pipe and the write end of the other; the opposite ends
    // are kept below as input_ and output_. Standard error is inherited, so the script's
    // complaints show up in the test's own output.
    launch.descriptors.standard_input = platform::StandardStream::from(input->read);
    launch.descriptors.standard_output = platform::StandardStream::from(output->write);
    launch.descriptors.standard_error = platform::StandardStream::inherit();
    auto child = platform::ChildProcess::start(launch);
    if (!child) return;
    child_.emplace(std::move(*child));
    input_ = std::move(input->write);
    output_ = std::move(output->read);
    // The first line must announce the port: "PORT 8123" gives substr(5) "8123" and port 8123. Any
    // other first line is consumed and port_ stays 0.
    const auto line = read_line(20s);
    if (line && line->starts_with("PORT ")) port_ = std::stoi(line->substr(5));
  }

  [[nodiscard]] bool started() const { return port_ != 0; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return std::string(secure_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Has the relay send a text message, or a WebSocket ping, on connection `conn`.
  void send_text(int conn, std::string_view text) {
    // The text goes in as a JSON string, so quotes and line breaks in it are escaped and the
    // command stays on one line: connection 2 and text hi give {"conn":2,"text":"hi"}.
    std::string line = "{\"conn\":" + std::to_string(conn) + ",\"text\":";
    json::append_string(line, text);
    line += "}\n";
    write_line(line);
  }
  void send_ping(int conn) { write_line("{\"conn\":" + std::to_string(conn) + ",\"ping\":true}\n"); }
  // Stops reading connection `conn`, so that its sender's socket fills up, and reads it again.
  void pause(int conn) { write_line("{\"conn\":" + std::to_string(conn) + ",\"pause\":true}\n"); }
  void resume(int conn) { write_line("{\"conn\":" + std::to_string(conn) + ",\"resume\":true}\n"); }

  // The next event, or a null value after the time-out.
  json::Value next(std::chrono::milliseconds timeout = 20s) {
    // Null also stands for the end of the relay's output and for a line that is not valid JSON,
    // which is consumed. Events set aside by next_of() are not looked at here.
    const auto line = read_line(timeout);
    if (!line) return {};
    auto value = json::parse_value(*line);
    return value ? std::move(*value) : json::Value{};
  }
  // The next event of this kind on this connection; others are kept for later.
  json::Value next_of(std::string_view event, std::int64_t conn, std::chrono::milliseconds timeout = 20s) {
    // Held events are older than anything still unread, so they are tried first, and the wait is
    // skipped on a match.
    if (auto kept = take_held(event, conn)) return std::move(*kept);
    json::Value found;
    // Each look reads for a while of its own, never past the limit by much.
    const auto look = std::min(timeout, std::chrono::milliseconds(100));
    (void)test_support::eventually(
        [&] {
          auto value = next(look);
          // An empty look is not the end of the wait; with the default 20 seconds, reads come in
          // slices of at most 100 ms until the limit.
          if (value.is_null()) return false;
          if (matches(value, event, conn)) {
            found = std::move(value);
            return true;
          }
          // Kept in arrival order, so a test may wait for events in a different order from the one
          // in which the relay reported them.
          held_.push_back(std::move(value));
          return false;
        },
        timeout, std::chrono::milliseconds(0));
    return found;
  }
  // An event already read, without waiting.
  std::optional<json::Value> take_held(std::string_view event, std::int64_t conn) {
    for (auto kept = held_.begin(); kept != held_.end(); ++kept) {
      if (matches(*kept, event, conn)) {
        json::Value found = std::move(*kept);
        held_.erase(kept);
        return found;
      }
    }
    return std::nullopt;
  }

  static std::string text_of(const json::Value& value, std::string_view key) {
    const auto* member = value.find(key);
    return member && member->if_string() ? *member->if_string() : std::string();
  }
  // An absent or non-numeric "conn" gives -1, which equals no real connection number.
  static std::int64_t conn_of(const json::Value& value) {
    const auto* member = value.find("conn");
    return member && member->if_unsigned() ? static_cast<std::int64_t>(*member->if_unsigned()) : -1;
  }

 private:
  // A negative conn acts as a wildcard and matches the event on whichever connection it came;
  // otherwise the numbers must be equal.
  static bool matches(const json::Value& value, std::string_view event, std::int64_t conn) {
    return text_of(value, "event") == event && (conn < 0 || conn_of(value) == conn);
  }
  void write_line(const std::string& line) {
    (void)platform::write_all(input_, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}, 5000ms);
  }
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a line arriving in several pieces shares one time-out instead
    // of restarting it with each read.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Looked at before the clock, so a complete line already buffered is returned even with a
      // zero time-out. Bytes after the line break stay for the next call, since one read may carry
      // several events.
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !output_.valid()) return std::nullopt;
      std::uint8_t chunk[4096];
      auto count = platform::read_some(output_, chunk, left);
      if (!count) {
        if (count.error().kind == platform::PipeError::Kind::timed_out) return std::nullopt;
        return std::nullopt;
      }
      // Zero bytes means the relay closed its output; a last line without a line break is not
      // returned.
      if (*count == 0) return std::nullopt;
      buffered_.append(reinterpret_cast<const char*>(chunk), *count);
    }
  }

  bool secure_ = false;
  std::optional<platform::ChildProcess> child_;
  platform::Descriptor input_;
  platform::Descriptor output_;
  std::string buffered_;
  int port_ = 0;
  std::vector<json::Value> held_;
};

// Keeps the order and any repeated names, as a list of pairs rather than a map. An upgrade event
// without a "headers" array gives an empty list, while each entry in the array is expected to hold
// two strings.
inline std::vector<std::pair<std::string, std::string>> headers_of(const json::Value& upgrade) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (const auto* list = upgrade.find("headers"); list && list->if_array()) {
    for (const auto& pair : *list->if_array()) {
      const auto& items = *pair.if_array();
      headers.emplace_back(*items[0].if_string(), *items[1].if_string());
    }
  }
  return headers;
}


}  // namespace brindlex::remote_relay::relay_peers
