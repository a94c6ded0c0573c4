/*
 * Checks raw TOML text before it is parsed and words the problems found in it for a person. The
 * bounds check scans plain characters and needs no parser, so it can run first. The other
 * functions work on what toml++ has already produced: nodes, keys and source regions.
 * DocumentErrors keeps a view of the text, not a copy, so the text must outlive it and be the same
 * text the regions were taken from.
 */
#include "config_document.hpp"

#include <algorithm>

#include "brindlex/base/number_text.hpp"
#include "brindlex/base/text.hpp"

namespace brindlex::daemon::config_document {
namespace {

// An excerpt line longer than this is cut to the neighbourhood of its column.
constexpr std::size_t kMaxExcerptBytes = 240;
// Bytes kept before the column in a cut excerpt. The whole window is twice this, 160 bytes, and
// string values in type errors are cut at the same length.
constexpr std::size_t kExcerptContextBytes = 80;
// The TOML reader recurses per dotted key part and per nesting level: far more of either than any
// configuration needs would exhaust the stack, so a document beyond these is refused before it is parsed.
constexpr std::size_t kMaxKeyParts = 64;
constexpr std::size_t kMaxNesting = 64;

}  // namespace

// Parts are counted as dots since the last separator, starting from 1, so a key with 63 dots
// passes and the 64th dot refuses it. Dots in numbers are counted too, but `=` and `,` reset the
// count, so `a.b = 1.5` reaches 2 twice and not 3.
std::optional<std::string> beyond_parser_bounds(std::string_view document) {
  std::size_t parts = 1;
  std::size_t depth = 0;
  for (std::size_t at = 0; at < document.size(); ++at) {
    const char c = document[at];
    if (c == '#') {
      // The jump lands on the newline, and the loop then steps past it, so the reset that a
      // newline normally causes has to be done here.
      at = document.find('\n', at);
      if (at == std::string_view::npos) break;
      parts = 1;
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::size_t quotes = document.substr(at, 3) == std::string(3, c) ? 3 : 1;
      const std::string close(quotes, c);
      std::size_t end = at + quotes;
      // Basic strings have escapes; literal ones end at the first closing quote.
      while (end < document.size() && document.compare(end, quotes, close) != 0) {
        // An escape is stepped over as two bytes, so the quote in `\"` does not end the string.
        // This can carry the position one past the end, which the `>=` test below allows for.
        end += (c == '"' && document[end] == '\\') ? 2 : 1;
      }
      if (end >= document.size()) return std::nullopt;  // unterminated: the reader reports it
      // Stops on the last closing quote, because the loop's own increment moves past it.
      at = end + quotes - 1;
      continue;
    }
    switch (c) {
      case '.':
        if (++parts > kMaxKeyParts) return "a key has more than " + std::to_string(kMaxKeyParts) + " dotted parts";
        break;
      case '[':
      case '{':
        if (++depth > kMaxNesting) return "tables and arrays nest deeper than " + std::to_string(kMaxNesting) + " levels";
        parts = 1;
        break;
      case ']':
      case '}':
        // A stray closing bracket is ignored; subtracting from zero would wrap the unsigned depth
        // to a huge number and refuse the next opening bracket.
        if (depth > 0) --depth;
        parts = 1;
        break;
      case '=':
      case ',':
      case '\n':
        parts = 1;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Each cast gives a pointer when the node has that type and null otherwise. What remains after all
// the tests is a date, a time or a date-time, and these share one name.
std::string unexpected_value(const toml::node& node) {
  if (const auto* integer = node.as_integer()) {
    return "integer `" + std::to_string(integer->get()) + "`";
  }
  if (const auto* floating = node.as_floating_point()) {
    std::string number = base::shortest_text(floating->get());
    // A whole number such as 3.0 may be written as "3", which would read like an integer, so ".0"
    // is added. Exponents, "inf" and "nan" contain one of the listed letters and stay as they are.
    if (number.find_first_of(".eEinN") == std::string::npos) {
      number += ".0";
    }
    return "floating point `" + number + "`";
  }
  if (const auto* boolean = node.as_boolean()) {
    return std::string("boolean `") + (boolean->get() ? "true" : "false") + "`";
  }
  if (const auto* string = node.as_string()) {
    // Like the excerpt, a huge value is shown only by its start, so one bad value cannot flood
    // standard error.
    const std::string_view value = string->get();
    const std::string_view shown = base::truncate_utf8(value, 2 * kExcerptContextBytes);
    return "string " + base::quoted_text(shown) + (shown.size() < value.size() ? "..." : "");
  }
  if (node.is_array()) {
    return "sequence";
  }
  if (node.is_table()) {
    return "map";
  }
  return "datetime";
}

// Exactly two keys are joined with "or". Any other count uses the list form, so a single key gives
// "one of `a`".
std::string backquoted_list(const std::vector<std::string_view>& keys) {
  std::string text;
  if (keys.size() == 2) {
    return "`" + std::string(*keys.begin()) + "` or `" + std::string(*(keys.begin() + 1)) + "`";
  }
  text = "one of ";
  bool first = true;
  for (const auto key : keys) {
    if (!first) {
      text += ", ";
    }
    first = false;
    text += "`" + std::string(key) + "`";
  }
  return text;
}

// The pointers lead into the table itself, so the result is valid while the table lives and is not
// changed. Sorting is needed because toml++ iterates a table by key, not by position.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) {
    entries.emplace_back(&key, &node);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& left, const auto& right) {
    const auto& a = left.first->source().begin;
    const auto& b = right.first->source().begin;
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  return entries;
}

std::string DocumentErrors::at(const toml::source_region& region, std::string_view description) const {
  if (region.begin.line == 0) {
    return std::string(description);
  }
  const std::string line_number = std::to_string(region.begin.line);
  const std::string gutter(line_number.size(), ' ');
  std::string_view line = line_text(region.begin.line);
  std::size_t start = region.begin.column > 0 ? region.begin.column - 1 : 0;
  std::size_t width = 1;
  if (region.end.line == region.begin.line && region.end.column > region.begin.column) {
    width = region.end.column - region.begin.column;
  } else if (line.size() > start) {
    // A region that runs over several lines, or has no width, is marked to the end of its first
    // line. If the column lies past the end, one caret remains.
    width = line.size() - start;
  }
  // A huge line is shown only around the column, so one bad line cannot flood standard error.
  std::string shown_prefix;
  std::string shown_suffix;
  if (line.size() > kMaxExcerptBytes) {
    // With a 1000-byte ASCII line and column 501, start is 500 and the window covers bytes 420 to
    // 579. The marker then moves to 500 - 420 + 3 = 83, the 3 being the leading dots.
    const std::size_t from = start > kExcerptContextBytes ? start - kExcerptContextBytes : 0;
    std::string_view window = base::truncate_utf8(line.substr(from), 2 * kExcerptContextBytes);
    // Never begin inside a character: skip continuation bytes.
    std::size_t skipped = 0;
    while (skipped < window.size() && (static_cast<unsigned char>(window[skipped]) & 0xC0) == 0x80) ++skipped;
    window.remove_prefix(skipped);
    if (from + skipped > 0) shown_prefix = "...";
    if (from + skipped + window.size() < line.size()) shown_suffix = "...";
    start = start >= from + skipped ? start - (from + skipped) + shown_prefix.size() : shown_prefix.size();
    // The marker is cut to the window, and the added 1 keeps at least one caret when start falls
    // at its end. In the example above the limit is 160 + 3 + 1 - 83 = 81.
    width = std::min(width, window.size() + shown_prefix.size() + 1 - std::min(start, window.size() + shown_prefix.size()));
    line = window;
  }
  std::string text = "TOML parse error at line " + line_number + ", column " +
                     std::to_string(region.begin.column) + "\n";
  text += gutter + " |\n";
  text += line_number + " | " + shown_prefix + std::string(line) + shown_suffix + "\n";
  text += gutter + " | " + std::string(start, ' ') + std::string(width, '^') + "\n";
  text += description;
  return text;
}

// Lines count from 1, and a number past the last line gives an empty view. The result points into
// the document, and a trailing carriage return is dropped so that it is not printed in the
// excerpt.
std::string_view DocumentErrors::line_text(std::size_t number) const {
  std::string_view rest = document_;
  for (std::size_t line = 1; line < number; ++line) {
    const auto feed = rest.find('\n');
    if (feed == std::string_view::npos) {
      return {};
    }
    rest.remove_prefix(feed + 1);
  }
  auto line = rest.substr(0, rest.find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace brindlex::daemon::config_document
