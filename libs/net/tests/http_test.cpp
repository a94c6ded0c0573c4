/*
 * Pins down HTTP/1.1 head handling from outside: bytes go in as literals, and parsed fields, error
 * kinds or serialized bytes are compared exactly. The strict parser gives a result that must be
 * tested before use, while the lenient reader returns a head directly. Headers are looked up
 * without regard to case, and a lookup that finds nothing yields a null pointer. The last test
 * reads heads from a real loopback connection, where bytes after the head go back to the caller.
 */
#include "brindlex/net/http.hpp"

#include <gtest/gtest.h>

#include "brindlex/net/tcp.hpp"

namespace brindlex::net {
namespace {

using namespace std::chrono_literals;

TEST(HttpHead, ParsesRequestsStrictly) {
  // The two Connection fields differ in case and stay two entries, so has_token has to search
  // both. It compares whole list items without regard to case: "Upgrade \t" matches "upgrade" once
  // the blanks are gone, but "keep" does not match "keep-alive".
  const auto parsed = parse_request_head(
      "GET /presets/v1?x=1 HTTP/1.1\r\nHost: 127.0.0.1:7\r\nX-Empty:\r\nConnection:  keep-alive, Upgrade \t\r\n"
      "connection: other\r\n\r\n");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->method, "GET");
  EXPECT_EQ(parsed->path(), "/presets/v1");
  EXPECT_EQ(parsed->query(), "x=1");
  EXPECT_EQ(parsed->minor_version, 1);
  EXPECT_EQ(*parsed->headers.find("host"), "127.0.0.1:7");
  EXPECT_EQ(*parsed->headers.find("X-EMPTY"), "");
  EXPECT_EQ(parsed->headers.count("Connection"), 2u);
  EXPECT_TRUE(parsed->headers.has_token("Connection", "upgrade"));
  EXPECT_TRUE(parsed->headers.has_token("Connection", "other"));
  EXPECT_FALSE(parsed->headers.has_token("Connection", "keep"));

  // Each row spoils one thing in an otherwise plain head, so a loosened rule shows up as a failing
  // row. A line starting with a blank is a folded continuation, and a line feed without its
  // carriage return does not end a line.
  const struct {
    const char* head;
    HttpError::Kind kind;
  } refused[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n", HttpError::Kind::malformed},  // no empty line
      {"GET /  HTTP/1.1\r\n\r\n", HttpError::Kind::malformed},
      {"GET / HTTP/2.0\r\n\r\n", HttpError::Kind::malformed},
      {"GET / HTTP/1.1 x\r\n\r\n", HttpError::Kind::malformed},
      {"G(T / HTTP/1.1\r\n\r\n", HttpError::Kind::malformed},
      {"GET / HTTP/1.1\r\nHost a\r\n\r\n", HttpError::Kind::malformed},
      {"GET / HTTP/1.1\r\nBad Name: a\r\n\r\n", HttpError::Kind::malformed},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", HttpError::Kind::malformed},
      {"GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n", HttpError::Kind::malformed},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", HttpError::Kind::malformed},
      {"GET /\x7f HTTP/1.1\r\n\r\n", HttpError::Kind::malformed},
  };
  for (const auto& c : refused) {
    const auto result = parse_request_head(c.head);
    ASSERT_FALSE(result) << c.head;
    EXPECT_EQ(result.error().kind, c.kind) << c.head;
  }
}

// Heads the strict parser refuses, read the forgiving way.
TEST(HttpHead, ReadsAnyHeadLeniently) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    std::string head;
    std::string method;
    std::string target;
    Headers headers;
  } cases[] = {
      {"two spaces, no version", "GET  /a\r\nHost: h\r\n\r\n", "GET", "/a", {{"host", "h"}}},
      {"more words after the version", "get /b HTTP/1.1 x\r\n\r\n", "get", "/b", {}},
      {"a line without a colon", "GET / HTTP/1.1\r\nno colon\r\nX: 1\r\n\r\n", "GET", "/", {{"x", "1"}}},
      {"names lowercased, not trimmed", "GET / HTTP/1.1\r\nX-Name : v \r\n\tY:\t w\r\nZ::\r\n\r\n", "GET", "/",
       {{"x-name ", "v"}, {"\ty", "w"}, {"z", ":"}}},
      {"a bare line feed and a control character", "GET / HTTP/1.1\r\nA: b\nC: d\x01\r\n\r\n", "GET", "/",
       {{"a", "b\nC: d\x01"}}},
      {"invalid UTF-8", "GET /\xff HTTP/1.1\r\nX: \xfe\r\n\r\n", "GET", "/\xEF\xBF\xBD", {{"x", "\xEF\xBF\xBD"}}},
      {"an empty first line", "\r\nHost: h\r\n\r\n", "", "", {{"host", "h"}}},
  };
  for (const auto& c : cases) {
    const HttpRequestHead read = read_request_head_leniently(c.head);
    EXPECT_EQ(read.method, c.method) << c.name;
    EXPECT_EQ(read.target, c.target) << c.name;
    Headers headers;
    for (const HttpHeader& header : read.headers) headers.emplace_back(header.name, header.value);
    EXPECT_EQ(headers, c.headers) << c.name;
  }
}

// A grant that counts only when its value is exactly "1" must see what the peer really sent.
TEST(HttpHead, KeepsTheUntrimmedValueBesideTheTrimmedOne) {
  // Blanks before the value are removed in both forms; blanks after it are removed in the trimmed
  // form alone. So "1 " gives "1" and "1 ", which lets a caller comparing the untrimmed form with
  // "1" turn it down. A value made of blanks is empty in both.
  const struct {
    const char* line;
    const char* value;
    const char* untrimmed;
  } cases[] = {
      {"x-brindlex-media-lane: 1", "1", "1"},
      {"x-brindlex-media-lane:1", "1", "1"},
      {"x-brindlex-media-lane: \t 1", "1", "1"},
      {"x-brindlex-media-lane: 1 ", "1", "1 "},
      {"x-brindlex-media-lane:1\t", "1", "1\t"},
      {"x-brindlex-media-lane: a b  ", "a b", "a b  "},
      {"x-brindlex-media-lane:   ", "", ""},
  };
  for (const auto& c : cases) {
    const auto parsed =
        parse_response_head(std::string("HTTP/1.1 101 Switching Protocols\r\n") + c.line + "\r\n\r\n");
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(*parsed->headers.find("X-Brindlex-Media-Lane"), c.value) << c.line;
    EXPECT_EQ(*parsed->headers.find_untrimmed("X-Brindlex-Media-Lane"), c.untrimmed) << c.line;
  }
  HttpHeaders made;
  made.add("A", "1");
  EXPECT_EQ(*made.find_untrimmed("a"), "1");
  EXPECT_EQ(made.find_untrimmed("b"), nullptr);
  auto parsed = parse_request_head("GET / HTTP/1.1\r\nA: 1 \r\n\r\n").value();
  // Parsing left "1 " as the untrimmed form. Replacing the value has to replace that form too, or
  // find_untrimmed would go on returning what the peer sent.
  parsed.headers.set("A", "2");
  EXPECT_EQ(*parsed.headers.find_untrimmed("A"), "2") << "a replaced value is the new one";
}

TEST(HttpHead, EnforcesSizeAndHeaderCountLimits) {
  // At most 64 bytes of head and 2 headers. The head with three headers is 36 bytes long, so the
  // count is what refuses it; the large one has a single header but 16 + 3 + 60 + 4 = 83 bytes, so
  // the size does.
  const HttpLimits limits{64, 2};
  EXPECT_TRUE(parse_request_head("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", limits));
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", limits).error().kind,
            HttpError::Kind::too_many_headers);
  const std::string large = "GET / HTTP/1.1\r\nA: " + std::string(60, 'x') + "\r\n\r\n";
  EXPECT_EQ(parse_request_head(large, limits).error().kind, HttpError::Kind::head_too_large);
}

TEST(HttpHead, ParsesResponsesAndWritesExactBytes) {
  const auto parsed = parse_response_head("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 21\r\n\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, 503);
  EXPECT_EQ(parsed->reason, "Service Unavailable");
  EXPECT_EQ(parse_response_head("HTTP/1.1 200\r\n\r\n")->reason, "");
  EXPECT_FALSE(parse_response_head("HTTP/1.1 20 OK\r\n\r\n"));
  EXPECT_FALSE(parse_response_head("HTTP/1.1 abc OK\r\n\r\n"));

  HttpResponse busy;
  busy.head.status = 503;
  busy.head.reason = std::string(standard_reason(503));
  busy.head.headers.add("Connection", "close");
  busy.head.headers.add("Content-Type", "text/plain; charset=utf-8");
  busy.head.headers.add("Content-Length", "21");
  // The body is 21 bytes including its line feed, matching the Content-Length added by hand above.
  // With a head of 116 bytes that makes the 137 checked below.
  busy.body = "brindlex:server_busy\n";
  const std::string bytes = serialize(busy);
  EXPECT_EQ(bytes,
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 21\r\n\r\nbrindlex:server_busy\n");
  EXPECT_EQ(bytes.size(), 137u);

  HttpHeaders headers;
  headers.add("Origin", "a");
  headers.add("X", "1");
  headers.add("origin", "b");
  // set replaces the first match in place, keeps the name as it was first written, and removes the
  // later match: three entries become two, and "Origin" still comes first, now with "c".
  headers.set("ORIGIN", "c");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.begin()->name, "Origin");
  EXPECT_EQ(headers.begin()->value, "c");
}

TEST(HttpHead, ReadsAHeadFromAStreamAndKeepsWhatFollows) {
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0)).value();
  auto client = TcpStream::connect(listener.local_address().value(), 1000ms).value();
  auto server = std::move(listener.accept().value().stream);
  server.set_read_timeout(1000ms);
  // The zero byte is appended separately, since a string built from a literal ends at the first
  // zero. The sizes are 25 bytes through the Host line, 2 for the empty line and 2 that follow the
  // head.
  const std::string sent = std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n\x81") + std::string(1, '\0');
  // Two writes, split inside the empty line.
  ASSERT_TRUE(client.write_all({reinterpret_cast<const std::uint8_t*>(sent.data()), 25}));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client.write_all({reinterpret_cast<const std::uint8_t*>(sent.data()) + 25, sent.size() - 25}));
  const auto received = read_head(server);
  ASSERT_TRUE(received) << received.error().text();
  EXPECT_EQ(received->head, sent.substr(0, sent.size() - 2));
  EXPECT_EQ(received->rest, (std::vector<std::uint8_t>{0x81, 0x00}));

  // A head that does not end within the limit, and a peer that leaves early.
  const std::string endless = "GET / HTTP/1.1\r\nA: " + std::string(200, 'x');
  // 16 + 3 + 200 = 219 bytes with no empty line, so the 128-byte limit is passed before an end can
  // be found.
  ASSERT_TRUE(client.write_all({reinterpret_cast<const std::uint8_t*>(endless.data()), endless.size()}));
  EXPECT_EQ(read_head(server, HttpLimits{128, 8}).error().kind, HttpError::Kind::head_too_large);
  ASSERT_TRUE(client.shutdown_write());
  // Half-closing lets the server read to the end of the stream. Whether or not bytes of the
  // endless head are left over, no empty line comes, so the result is closed_before_head.
  auto drained = read_head(server);
  EXPECT_EQ(drained.error().kind, HttpError::Kind::closed_before_head);
}

}  // namespace
}  // namespace brindlex::net
