/*
 * Decides whether text is a numeric IPv4 or IPv6 address by walking its characters, without
 * converting it to bytes. The IPv6 check cuts the text at "::", counts the 16-bit groups on both
 * sides and compares the sum with eight, while a dotted tail goes to the IPv4 check.
 */
#include "brindlex/daemon/ip_literal.hpp"

#include <cstddef>
#include <vector>

namespace brindlex::daemon {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex_group(std::string_view group) {
  if (group.empty() || group.size() > 4) {
    return false;
  }
  for (const char c : group) {
    if (!is_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

// Keeps empty parts, so ":1" gives "" and "1". A stray colon then fails in is_hex_group, which
// refuses an empty group. The views point into the caller's text.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

// Counts the 16-bit groups of one side of "::" (or of the whole address); -1 when malformed.
// Only the very last group of the address may be a dotted IPv4 part, which counts as two.
int count_groups(std::string_view side, bool ends_address) {
  if (side.empty()) {
    return 0;
  }
  const auto parts = split_colons(side);
  int groups = 0;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const bool last = index + 1 == parts.size();
    if (last && ends_address && parts[index].find('.') != std::string_view::npos) {
      if (!is_ipv4_literal(parts[index])) {
        return -1;
      }
      groups += 2;
    } else if (is_hex_group(parts[index])) {
      groups += 1;
    } else {
      return -1;
    }
  }
  return groups;
}

}  // namespace

bool is_ipv4_literal(std::string_view text) {
  int parts = 0;
  std::size_t index = 0;
  while (parts < 4) {
    if (index >= text.size() || text[index] < '0' || text[index] > '9') {
      return false;
    }
    const std::size_t start = index;
    int value = 0;
    while (index < text.size() && text[index] >= '0' && text[index] <= '9') {
      value = value * 10 + (text[index] - '0');
      // Testing after each digit stops a long run of digits before value can overflow.
      if (value > 255) {
        return false;
      }
      ++index;
    }
    // A lone "0" passes, but "01" is refused.
    if (index - start > 1 && text[start] == '0') {
      return false;
    }
    ++parts;
    if (parts < 4) {
      if (index >= text.size() || text[index] != '.') {
        return false;
      }
      ++index;
    }
  }
  // Text left after the fourth number, as in "1.2.3.4.5", makes this false.
  return index == text.size();
}

bool is_ipv6_literal(std::string_view text) {
  const auto gap = text.find("::");
  if (gap == std::string_view::npos) {
    return count_groups(text, true) == 8;
  }
  const auto head = text.substr(0, gap);
  const auto tail = text.substr(gap + 2);
  // A second "::" would leave the number of zeros on each side ambiguous.
  if (tail.find("::") != std::string_view::npos) {
    return false;
  }
  const int head_groups = count_groups(head, false);
  const int tail_groups = count_groups(tail, true);
  // "::" stands for at least one group of zeros.
  return head_groups >= 0 && tail_groups >= 0 && head_groups + tail_groups <= 7;
}

}  // namespace brindlex::daemon
