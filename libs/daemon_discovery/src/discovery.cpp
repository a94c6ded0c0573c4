#include "brindlex/daemon_discovery/discovery.hpp"

#include <charconv>
#include <cstring>
#include <optional>

#include "brindlex/daemon_discovery/owner_metadata.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/plugin_bridge/daemon_owner.hpp"

namespace brindlex::daemon_discovery {
namespace {

constexpr std::string_view kHostedEndpointText =
    "hosted plugin connector requires an explicit-port loopback ws:// endpoint";

// Views into the text given to parse_url, so that text must outlive them. A bracketed host keeps
// its brackets, and port is empty both when no colon was written and when nothing followed it.
struct UrlParts {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::uint16_t> port;
};

bool is_scheme_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Characters that may never stand in a URL unescaped.
bool is_forbidden(char c) {
  // Spaces, control characters, DEL and every byte of a non-ASCII character fall outside 0x21 to
  // 0x7e.
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7f) return true;
  return std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

// scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
base::Result<UrlParts, std::string> parse_url(std::string_view text) {
  for (const char c : text) {
    if (is_forbidden(c)) return std::unexpected(std::string("invalid character in URL"));
  }
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::unexpected(std::string("URL has no scheme"));
  UrlParts parts;
  parts.scheme = text.substr(0, separator);
  if (!(parts.scheme[0] >= 'a' && parts.scheme[0] <= 'z') && !(parts.scheme[0] >= 'A' && parts.scheme[0] <= 'Z')) {
    return std::unexpected(std::string("invalid URL scheme"));
  }
  for (const char c : parts.scheme) {
    if (!is_scheme_character(c)) return std::unexpected(std::string("invalid URL scheme"));
  }
  std::string_view rest = text.substr(separator + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port_text;
  bool has_port_separator = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address in URL"));
    parts.host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid URL authority"));
      has_port_separator = true;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    // Both searches agree just when there is a single colon. In ::1 they differ, so the whole text
    // becomes the host and the port stays unset.
    if (colon != std::string_view::npos && authority.find(':') == colon) {
      parts.host = authority.substr(0, colon);
      has_port_separator = true;
      port_text = authority.substr(colon + 1);
    } else {
      // No port, or an IPv6 address without brackets, whose colons are not a port.
      parts.host = authority;
    }
  }
  if (parts.host.empty()) return std::unexpected(std::string("empty host in URL"));
  if (has_port_separator && !port_text.empty()) {
    unsigned value = 0;
    // from_chars takes no sign or leading space, and the end test rejects leftovers such as 80x.
    // The bound stops 65536 before the narrowing cast would turn it into 0; port 0 itself passes.
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (error != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
      return std::unexpected(std::string("invalid port number in URL"));
    }
    parts.port = static_cast<std::uint16_t>(value);
  }
  return parts;
}

}  // namespace

base::Result<LoopbackEndpoint, DiscoveryError> loopback_endpoint_check(std::string_view endpoint,
                                                                       std::string_view refusal) {
  auto parts = parse_url(endpoint);
  if (!parts) return std::unexpected(DiscoveryError{parts.error()});
  const auto refuse = std::unexpected(DiscoveryError{std::string(refusal)});
  if (!parts->port || parts->scheme != "ws") return refuse;
  // The name localhost becomes IPv4 here without a name lookup.
  if (parts->host == "127.0.0.1" || parts->host == "localhost") {
    return LoopbackEndpoint{LoopbackEndpoint::Host::ipv4, *parts->port};
  }
  if (parts->host == "::1" || parts->host == "[::1]") return LoopbackEndpoint{LoopbackEndpoint::Host::ipv6, *parts->port};
  return refuse;
}

base::Result<LoopbackEndpoint, DiscoveryError> daemon_endpoint_check(std::string_view endpoint) {
  return loopback_endpoint_check(endpoint, kHostedEndpointText);
}

base::Result<std::string, DiscoveryError> daemon_owner_read_endpoint(const std::filesystem::path& owner_file) {
  // One byte beyond the limit is requested so that an oversized file can be told from one that
  // exactly fills the limit.
  auto bytes = platform::read_file_prefix(owner_file, kDaemonOwnerFileMaxBytes + 1);
  if (!bytes) {
    const auto& error = bytes.error();
    const std::string reason = std::strerror(error.code);  // the system's words alone
    // Only a failed open names the path; any other operation reports the reason by itself.
    if (error.operation == "open") {
      return std::unexpected(DiscoveryError{platform::path_text(owner_file) + ": " + reason});
    }
    return std::unexpected(DiscoveryError{reason});
  }
  if (bytes->size() > kDaemonOwnerFileMaxBytes) {
    return std::unexpected(DiscoveryError{"daemon owner metadata exceeds its bounded size"});
  }
  auto record = owner_metadata_from_json(*bytes);
  if (!record) return std::unexpected(DiscoveryError{record.error().text()});
  // Decoding proves the shape, not the meaning, so the endpoint is not used until contract and
  // version both match.
  if (record->contract != plugin_bridge::kOwnerContract || record->version != plugin_bridge::kOwnerVersion) {
    return std::unexpected(DiscoveryError{"daemon owner metadata contract is unsupported"});
  }
  return std::move(record->endpoint);
}

base::Result<std::string, DiscoveryError> daemon_owner_locate(const std::filesystem::path& runtime_directory) {
  std::error_code error;
  // The error_code overload returns false for a missing path instead of throwing. The code is not
  // read, because every such case gets the same message.
  if (!runtime_directory.is_absolute() || !std::filesystem::is_directory(runtime_directory, error)) {
    return std::unexpected(DiscoveryError{"daemon runtime directory must be an existing absolute directory"});
  }
  auto endpoint = daemon_owner_read_endpoint(runtime_directory / kDaemonOwnerFileName);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (auto checked = daemon_endpoint_check(*endpoint); !checked) return std::unexpected(checked.error());
  return std::move(*endpoint);
}

base::Result<std::string, DiscoveryError> daemon_owner_locate_private(const std::filesystem::path& runtime_directory) {
  auto endpoint = daemon_owner_locate(runtime_directory);
  if (!endpoint) return endpoint;
  // The permission checks follow the locate, so a missing folder or file is reported as such and
  // not as a privacy failure. If folder and file both fail, the folder is the one named.
  if (auto folder = platform::check_owner_only_folder(runtime_directory); !folder) {
    return std::unexpected(DiscoveryError{"daemon runtime directory is not private: " + folder.error().text()});
  }
  if (auto file = platform::check_private_file(runtime_directory / kDaemonOwnerFileName); !file) {
    return std::unexpected(DiscoveryError{"daemon owner file is not private: " + file.error().text()});
  }
  return endpoint;
}

}  // namespace brindlex::daemon_discovery
