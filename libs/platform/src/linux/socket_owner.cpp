/*
 * Finds which user owns the server end of a loopback TCP connection by reading the kernel's socket
 * table as text. loopback_server_owner goes through it line by line, parse_entry cuts each line
 * into a TableEntry, and the address tests decide whether it counts. The exact connection settles
 * the answer at once; a listener on the port is kept only as a fallback.
 */
#include "brindlex/platform/socket_owner.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::platform {
namespace {

constexpr std::string_view kListenState = "0A";
// Sockets in TIME_WAIT are listed with uid 0: they belong to nobody any more.
constexpr std::string_view kTimeWaitState = "06";

// The views point into the line that was parsed, so an entry must not be used after that string is
// read into again.
struct TableEntry {
  std::string_view local_address;
  std::uint16_t local_port = 0;
  std::string_view remote_address;
  std::uint16_t remote_port = 0;
  std::string_view state;
  std::uint32_t uid = 0;
};

// The whole text must be hexadecimal and fit 16 bits: "1F90" gives 8080, while "", "1F9G" and
// "10000" are refused.
bool parse_port(std::string_view hex, std::uint16_t& port) {
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
  return error == std::errc() && end == hex.data() + hex.size();
}

// "ADDRESS:PORT" in the kernel's hexadecimal form.
bool split_endpoint(std::string_view field, std::string_view& address, std::uint16_t& port) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  address = field.substr(0, colon);
  return parse_port(field.substr(colon + 1), port);
}

// A run of spaces counts as one gap, since the table pads its columns; no field is ever empty.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t position = 0;
  while (position < line.size()) {
    while (position < line.size() && line[position] == ' ') ++position;
    const std::size_t start = position;
    while (position < line.size() && line[position] != ' ') ++position;
    if (position > start) fields.push_back(line.substr(start, position - start));
  }
  return fields;
}

// Columns: sl, local_address, rem_address, st, tx:rx, tr:when, retrnsmt, uid, ...
bool parse_entry(std::string_view line, TableEntry& entry) {
  const auto fields = fields_of(line);
  // The uid is fields[7], so eight fields are the least that will do.
  if (fields.size() < 8) return false;
  if (!split_endpoint(fields[1], entry.local_address, entry.local_port)) return false;
  if (!split_endpoint(fields[2], entry.remote_address, entry.remote_port)) return false;
  entry.state = fields[3];
  const auto uid = fields[7];
  const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), entry.uid);
  return error == std::errc() && end == uid.data() + uid.size();
}

// 127.0.0.0/8 is stored little-endian, so its first byte is the last pair of digits; ::1 is four
// host-order words, the last of them 01000000.
bool is_loopback(std::string_view address, bool ipv6) {
  if (ipv6) return address == "00000000000000000000000001000000";
  return address.size() == 8 && address.substr(6) == "7F";
}

bool is_wildcard(std::string_view address) { return address.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

// The effective user can differ from the one who started the program, as in a set-user-id program.
std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

base::Result<std::optional<std::uint32_t>, base::SystemError> loopback_server_owner(bool ipv6,
                                                                                    std::uint16_t server_port,
                                                                                    std::uint16_t client_port) {
  const char* table = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  std::ifstream input(table);
  if (!input) return std::unexpected(base::SystemError{std::string("open ") + table, errno});
  std::optional<std::uint32_t> listener;
  std::string line;
  std::getline(input, line);  // the column titles
  while (std::getline(input, line)) {
    TableEntry entry;
    if (!parse_entry(line, entry)) continue;
    // The server's end has the server port as its local one. The client's entry for the same
    // connection has the two ports swapped and normally drops out here.
    if (entry.local_port != server_port || entry.state == kTimeWaitState) continue;
    if (entry.state == kListenState) {
      // A listener has no peer that could tie it to this client. The first fitting one is
      // remembered and the search goes on, because a later exact match overrides it.
      if (!listener && (is_loopback(entry.local_address, ipv6) || is_wildcard(entry.local_address))) {
        listener = entry.uid;
      }
      continue;
    }
    if (entry.remote_port == client_port && is_loopback(entry.local_address, ipv6) &&
        is_loopback(entry.remote_address, ipv6)) {
      return entry.uid;
    }
  }
  // Holds no value if neither was found; that is a success, unlike a table that cannot be opened.
  return listener;
}

}  // namespace brindlex::platform
