/*
 * Reads, parses, looks up and writes HTTP/1.x heads. Bytes from a stream are gathered until the
 * empty line that ends the head; the head then goes to a strict parser for requests or responses,
 * and both share one routine that splits lines and fills the headers. A separate lenient reader
 * takes what it can from a request head and reports no errors. The parsed heads own copies of
 * their text, while several lookups return views or pointers into the object they are called on,
 * valid only while it stays unchanged.
 */
#include "brindlex/net/http.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "brindlex/base/text.hpp"

namespace brindlex::net {
namespace {

// Changes ASCII letters only, so comparisons do not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// strchr also matches the terminating zero of its string, so a zero byte has to be excluded
// separately.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Takes an unsigned char so that bytes from 0x80 up pass as large values; as a signed char they
// would be negative and fail the range test.
bool is_field_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Wider than the space and tab that trim_spaces removes; only the lenient reader uses this set.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_white(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

// The next word of `text` (split at white space), taken off its front; empty when none is left.
std::string_view take_word(std::string_view& text) {
  text = trim_white(text);
  std::size_t end = 0;
  while (end < text.size() && !is_white(text[end])) ++end;
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

HttpError malformed(std::string detail) { return HttpError::of(HttpError::Kind::malformed, std::move(detail)); }

// The length test comes first because text[7] is read directly. The result is the minor version:
// "HTTP/1.1" gives 1, and "HTTP/2.0" is an error.
base::Result<int, HttpError> parse_version(std::string_view text) {
  if (text.size() != 8 || !text.starts_with("HTTP/1.") || text[7] < '0' || text[7] > '9') {
    return std::unexpected(malformed("unsupported HTTP version"));
  }
  return text[7] - '0';
}

// Splits the head into its first line and header lines, checking the limits.
base::Result<std::string_view, HttpError> parse_lines(std::string_view head, const HttpLimits& limits,
                                                      HttpHeaders& headers) {
  if (head.size() > limits.max_head_bytes) return std::unexpected(HttpError::of(HttpError::Kind::head_too_large));
  if (!head.ends_with("\r\n\r\n")) return std::unexpected(malformed("head does not end with an empty line"));
  // Only one of the two final line ends is removed. What remains still ends in CR LF, so the find
  // in the loop succeeds for every line and end + 2 stays within the text.
  head.remove_suffix(2);
  std::string_view first;
  bool is_first = true;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // The line was cut at the first CR LF pair, so a CR or LF still inside it stands alone.
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) {
      return std::unexpected(malformed("bare CR or LF in the head"));
    }
    // The first line is returned unchecked, even when empty; the callers validate it as a request
    // or status line.
    if (is_first) {
      first = line;
      is_first = false;
      continue;
    }
    if (line.empty() || line.front() == ' ' || line.front() == '\t') {
      return std::unexpected(malformed("header continuation lines are not accepted"));
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(malformed("header line without a name"));
    const std::string_view name = line.substr(0, colon);
    // A blank is not a token character, so "Host : x", with a space before the colon, is refused
    // here too.
    if (!std::all_of(name.begin(), name.end(), is_token_char)) {
      return std::unexpected(malformed("invalid header name"));
    }
    const std::string_view value = trim_spaces(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), [](char c) { return is_field_char(static_cast<unsigned char>(c)); })) {
      return std::unexpected(malformed("control character in a header value"));
    }
    // Tested before adding, so exactly max_header_count headers are accepted and the next one
    // fails.
    if (headers.size() == limits.max_header_count) return std::unexpected(HttpError::of(HttpError::Kind::too_many_headers));
    std::string_view untrimmed = line.substr(colon + 1);
    // For a value of blanks alone find_first_not_of returns npos; the min turns that into removing
    // the whole text.
    untrimmed.remove_prefix(std::min(untrimmed.find_first_not_of(" \t"), untrimmed.size()));
    // The untrimmed form loses its leading blanks but keeps trailing ones, and is stored only when
    // it differs. For "Name:  ab " the value is "ab" and the untrimmed form "ab "; for "Name: ab"
    // the latter stays empty.
    headers.add(HttpHeader{std::string(name), std::string(value),
                           untrimmed.size() != value.size() ? std::string(untrimmed) : std::string()});
  }
  return first;
}

// Ends with the empty line, so nothing more can be added to the head afterwards. The trimmed value
// is written, not the untrimmed one.
void append_headers(std::string& out, const HttpHeaders& headers) {
  for (const auto& header : headers) {
    out += header.name;
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

// The sizes are compared first because this form of std::equal would read past the end of a
// shorter right side.
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

// Keeps any header of the same name already present; use set to replace it.
void HttpHeaders::add(std::string name, std::string value) {
  lines_.push_back({std::move(name), std::move(value), {}});
}

void HttpHeaders::add(HttpHeader header) { lines_.push_back(std::move(header)); }

// The first match keeps its position and its spelling of the name and takes the new value; later
// matches are erased. Without a match the header goes to the end.
void HttpHeaders::set(std::string_view name, std::string value) {
  auto first = std::find_if(lines_.begin(), lines_.end(),
                            [&](const HttpHeader& header) { return equals_ignoring_ascii_case(header.name, name); });
  if (first == lines_.end()) {
    lines_.push_back({std::string(name), std::move(value), {}});
    return;
  }
  first->value = std::move(value);
  // A leftover untrimmed form would make find_untrimmed return the old value.
  first->untrimmed_value.clear();
  lines_.erase(std::remove_if(first + 1, lines_.end(),
                              [&](const HttpHeader& header) { return equals_ignoring_ascii_case(header.name, name); }),
               lines_.end());
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(lines_, [&](const HttpHeader& header) { return equals_ignoring_ascii_case(header.name, name); });
}

// Returns the first match, or null when there is none. The pointer leads into the stored header,
// so do not keep it across a change to the headers.
const std::string* HttpHeaders::find(std::string_view name) const {
  for (const auto& header : lines_) {
    if (equals_ignoring_ascii_case(header.name, name)) return &header.value;
  }
  return nullptr;
}

const std::string* HttpHeaders::find_untrimmed(std::string_view name) const {
  for (const auto& header : lines_) {
    if (equals_ignoring_ascii_case(header.name, name)) {
      // An empty untrimmed form means that no trailing blanks were cut, so the plain value serves
      // for both.
      return header.untrimmed_value.empty() ? &header.value : &header.untrimmed_value;
    }
  }
  return nullptr;
}

std::size_t HttpHeaders::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const HttpHeader& header) { return equals_ignoring_ascii_case(header.name, name); }));
}

// The views point into the stored headers, in their order, and must not outlive them or a change
// to them.
std::vector<std::string_view> HttpHeaders::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& header : lines_) {
    if (equals_ignoring_ascii_case(header.name, name)) values.emplace_back(header.value);
  }
  return values;
}

// Treats repeated headers as one list. For "keep-alive, Upgrade" the first pass compares
// "keep-alive", the second "Upgrade" without its leading space. Whole items are compared, ignoring
// ASCII case, so "Upgrade2" does not match "upgrade".
bool HttpHeaders::has_token(std::string_view name, std::string_view token) const {
  for (std::string_view value : all(name)) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      if (equals_ignoring_ascii_case(trim_spaces(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Without a question mark find gives npos and substr returns the whole target. The view points
// into target.
std::string_view HttpRequestHead::path() const {
  const std::string_view view = target;
  return view.substr(0, view.find('?'));
}

// Tells a missing query from an empty one: "/a" gives nullopt, "/a?" an empty view and "/a?x=1"
// gives "x=1".
std::optional<std::string_view> HttpRequestHead::query() const {
  const std::string_view view = target;
  const auto mark = view.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return view.substr(mark + 1);
}

HttpError HttpError::of(Kind kind, std::string detail) {
  HttpError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}

std::string HttpError::text() const {
  switch (kind) {
    case Kind::malformed: return "malformed HTTP head: " + detail;
    case Kind::head_too_large: return "HTTP head exceeds its size limit";
    case Kind::too_many_headers: return "HTTP head has too many header lines";
    case Kind::closed_before_head: return "connection closed before a complete HTTP head";
    case Kind::io: return io.text();
  }
  return "HTTP error";
}

// Returns the offset just past the empty line, which is the head's length when the search starts
// at its first byte: "A\r\n\r\n" gives 5.
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  const auto found = std::search(bytes.begin(), bytes.end(), std::begin(kEnd), std::end(kEnd));
  if (found == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(found - bytes.begin()) + 4;
}

base::Result<HttpRequestHead, HttpError> parse_request_head(std::string_view head, const HttpLimits& limits) {
  HttpRequestHead request;
  auto first = parse_lines(head, limits, request.headers);
  if (!first) return std::unexpected(first.error());
  const std::string_view line = *first;
  // For "GET /chat HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from 4
  // and the version starts at 10. Exactly two spaces are allowed.
  const auto space1 = line.find(' ');
  // When the first space is missing, npos is passed on; npos + 1 would wrap to 0 and restart the
  // search at the beginning.
  const auto space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos) {
    return std::unexpected(malformed("invalid request line"));
  }
  const std::string_view method = line.substr(0, space1);
  const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
    return std::unexpected(malformed("invalid request method"));
  }
  // Accepts the visible ASCII characters 0x21 to 0x7E; other bytes have to arrive percent-encoded.
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
      })) {
    return std::unexpected(malformed("invalid request target"));
  }
  auto version = parse_version(line.substr(space2 + 1));
  if (!version) return std::unexpected(version.error());
  request.method = method;
  request.target = target;
  request.minor_version = *version;
  return request;
}

// Applies no limits and never returns an error: missing words become empty strings and header
// lines without a colon are skipped. The version is not read, so minor_version keeps its default.
HttpRequestHead read_request_head_leniently(std::string_view head) {
  const std::string text = base::replace_invalid_utf8(head);
  HttpRequestHead request;
  // The views below point into the local text; what goes into the request is copied out of it.
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    if (first) {
      first = false;
      std::string_view words = line;
      // Each call takes its word off the front of words, so the method must be taken before the
      // target.
      request.method = take_word(words);
      request.target = take_word(words);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Names are stored in lower case here, whereas the strict parser keeps their spelling.
    std::transform(name.begin(), name.end(), name.begin(), lower);
    request.headers.add(std::move(name), std::string(trim_white(line.substr(colon + 1))));
  }
  return request;
}

base::Result<HttpResponseHead, HttpError> parse_response_head(std::string_view head, const HttpLimits& limits) {
  HttpResponseHead response;
  auto first = parse_lines(head, limits, response.headers);
  if (!first) return std::unexpected(first.error());
  const std::string_view line = *first;
  // "HTTP/1.1 101 Switching Protocols"; the reason may be empty.
  if (line.size() < 12 || line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
    return std::unexpected(malformed("invalid status line"));
  }
  auto version = parse_version(line.substr(0, 8));
  if (!version) return std::unexpected(version.error());
  const std::string_view code = line.substr(9, 3);
  int status = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
  // from_chars stops at the first character that is not a digit, so the end must be checked as
  // well: "10x" would otherwise pass as 10. It does accept a minus sign, but the lower bound
  // refuses such values. Codes 100 to 999 remain.
  if (error != std::errc{} || end != code.data() + code.size() || status < 100) {
    return std::unexpected(malformed("invalid status code"));
  }
  response.status = status;
  response.minor_version = *version;
  response.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
  return response;
}

std::string serialize(const HttpRequestHead& head) {
  std::string out = head.method + " " + head.target + " HTTP/1." + std::to_string(head.minor_version) + "\r\n";
  append_headers(out, head.headers);
  return out;
}

// The space after the status is written even when the reason is empty, a form that
// parse_response_head accepts.
std::string serialize(const HttpResponseHead& head) {
  std::string out = "HTTP/1." + std::to_string(head.minor_version) + " " + std::to_string(head.status) + " " +
                    head.reason + "\r\n";
  append_headers(out, head.headers);
  return out;
}

// The body follows the head unchanged, and no header describing its length is added here.
std::string serialize(const HttpResponse& response) { return serialize(response.head) + response.body; }

// The views refer to string literals and stay valid for the whole run; a status not listed gives
// an empty reason.
std::string_view standard_reason(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// Reads until the head is whole and returns bytes that came after it as rest, since they are
// already gone from the stream. On an error, including a time-out of the stream, the bytes read so
// far are discarded.
base::Result<ReceivedHead, HttpError> read_head(ByteStream& stream, const HttpLimits& limits) {
  std::vector<std::uint8_t> buffer;
  std::size_t searched = 0;
  for (;;) {
    const std::size_t used = buffer.size();
    buffer.resize(used + 2048);
    auto count = stream.read({buffer.data() + used, 2048});
    if (!count) {
      HttpError error = HttpError::of(HttpError::Kind::io);
      error.io = count.error();
      return std::unexpected(std::move(error));
    }
    // Cuts the buffer back to what really arrived; otherwise the search would run over the unused
    // zero bytes, and the next read would leave a gap.
    buffer.resize(used + *count);
    if (*count == 0) return std::unexpected(HttpError::of(HttpError::Kind::closed_before_head));
    // Resume the search three bytes back, in case the empty line straddles two reads.
    const std::size_t from = searched >= 3 ? searched - 3 : 0;
    // If 100 bytes ended in "\r\n\r", the search resumes at 97. A "\n" as the next byte gives an
    // end of 4 and a head length of 101.
    if (auto end = find_head_end(std::span(buffer).subspan(from))) {
      const std::size_t head_length = from + *end;
      if (head_length > limits.max_head_bytes) return std::unexpected(HttpError::of(HttpError::Kind::head_too_large));
      ReceivedHead received;
      received.head.assign(reinterpret_cast<const char*>(buffer.data()), head_length);
      received.rest.assign(buffer.begin() + static_cast<std::ptrdiff_t>(head_length), buffer.end());
      return received;
    }
    searched = buffer.size();
    // Reaching the limit without an end is already too much, because the rest of the empty line
    // would push the head beyond it.
    if (buffer.size() >= limits.max_head_bytes) return std::unexpected(HttpError::of(HttpError::Kind::head_too_large));
  }
}

}  // namespace brindlex::net
