#pragma once
// HTTP/1.1 message heads: a bounded parser of requests and responses and their exact writers.
//
// The parser is strict: lines end in CR LF, header names are tokens, values hold no control
// characters other than TAB, and continuation lines are refused. Header names compare without
// regard to ASCII case; values keep their bytes, trimmed of surrounding spaces and TABs (the
// untrimmed form stays available).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/net/byte_stream.hpp"
#include "brindlex/net/net_error.hpp"

namespace brindlex::net {

struct HttpHeader {
  std::string name;
  std::string value;
  // A parsed value as it arrived, trailing spaces and TABs kept, when that differs from `value`:
  // for callers that must tell "1" from "1 ". Empty otherwise, and for headers made by hand.
  std::string untrimmed_value;
};

// Header lines in the order they arrived or will be written.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  void add(HttpHeader header);
  // Replaces every header of this name by one with this value, at the place of the first.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  [[nodiscard]] const std::string* find(std::string_view name) const;  // the first one
  // The first one's value as it arrived: after the colon and the spaces or TABs that follow it,
  // up to the line end, trailing spaces and TABs included.
  [[nodiscard]] const std::string* find_untrimmed(std::string_view name) const;
  [[nodiscard]] std::size_t count(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> all(std::string_view name) const;
  // True when some header of this name lists `token` in its comma-separated value (ASCII case ignored).
  [[nodiscard]] bool has_token(std::string_view name, std::string_view token) const;

  [[nodiscard]] std::size_t size() const { return lines_.size(); }
  [[nodiscard]] bool empty() const { return lines_.empty(); }
  [[nodiscard]] auto begin() const { return lines_.begin(); }
  [[nodiscard]] auto end() const { return lines_.end(); }

 private:
  std::vector<HttpHeader> lines_;
};

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right);

struct HttpRequestHead {
  std::string method;
  std::string target;     // as sent: "/path?query"
  int minor_version = 1;  // HTTP/1.<minor>
  HttpHeaders headers;

  // The target up to any '?'.
  [[nodiscard]] std::string_view path() const;
  [[nodiscard]] std::optional<std::string_view> query() const;
};

struct HttpResponseHead {
  int status = 200;
  std::string reason;
  int minor_version = 1;
  HttpHeaders headers;
};

// A whole answer that is written as it stands (no header is added).
struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

struct HttpLimits {
  std::size_t max_head_bytes = 8192;  // request or status line, header lines and the empty line
  std::size_t max_header_count = 64;
};

struct HttpError {
  enum class Kind : std::uint8_t {
    malformed,         // detail says what
    head_too_large,
    too_many_headers,
    closed_before_head,  // the peer ended the stream before a whole head arrived
    io,
  };
  Kind kind = Kind::malformed;
  std::string detail;
  NetError io;

  static HttpError of(Kind kind, std::string detail = {});
  [[nodiscard]] std::string text() const;
};

// The length of the head (through the empty line) at the start of `bytes`, once it is complete.
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> bytes);

base::Result<HttpRequestHead, HttpError> parse_request_head(std::string_view head, const HttpLimits& limits = {});
// The forgiving reading of a whole request head (through its empty line), for a server whose
// clients are not held to the grammar: invalid UTF-8 is replaced, the first line's first two words
// (split at white space) are the method and the target and the rest of it is ignored (the version
// is left at 1.1), a line without a colon is skipped, and a header's name is the text before its
// first colon, ASCII-lowercased and not trimmed ("X-Name : v" names "x-name "), its value the text
// after it, trimmed of white space. It never fails; the size of the head is the caller's bound.
HttpRequestHead read_request_head_leniently(std::string_view head);
base::Result<HttpResponseHead, HttpError> parse_response_head(std::string_view head, const HttpLimits& limits = {});

std::string serialize(const HttpRequestHead& head);
std::string serialize(const HttpResponseHead& head);
std::string serialize(const HttpResponse& response);  // head, then body

// The standard reason phrase of a status ("Switching Protocols", "Forbidden", ...), or "".
std::string_view standard_reason(int status);

// A head read from a stream, with whatever bytes followed it in the same reads.
struct ReceivedHead {
  std::string head;
  std::vector<std::uint8_t> rest;
};

// Reads until a whole head arrived, under the stream's time-outs, refusing heads above the limit.
base::Result<ReceivedHead, HttpError> read_head(ByteStream& stream, const HttpLimits& limits = {});

}  // namespace brindlex::net
