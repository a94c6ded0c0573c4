/*
 * Parses a relay path of the form /sessions/, a session UUID, a slash and a role, giving nothing
 * for any other shape.
 */
#include "brindlex/remote_relay/session_path.hpp"

namespace brindlex::remote_relay {

std::optional<RelaySessionPath> relay_session_path_parse(std::string_view path) {
  constexpr std::string_view kPrefix = "/sessions/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, slash);
  // Only the canonical text names a session: no upper case, braces or other forms.
  auto session = base::Uuid::parse(id, base::UuidForms::canonical);
  // A well-formed but nil UUID names no session.
  if (!session || session->is_nil()) return std::nullopt;
  // Everything after the slash must equal a role exactly, so "guest/" and "Guest" are both
  // refused.
  const std::string_view role = rest.substr(slash + 1);
  if (role == "guest") return RelaySessionPath{*session, RelaySessionRole::guest};
  if (role == "publisher") return RelaySessionPath{*session, RelaySessionRole::publisher};
  return std::nullopt;
}

}  // namespace brindlex::remote_relay
