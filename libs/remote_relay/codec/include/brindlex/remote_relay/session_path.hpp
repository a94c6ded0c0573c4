#pragma once
// The relay endpoint's path names a publication session and the role of the side that connects:
// "/sessions/<canonical id>/publisher" or ".../guest".

#include <cstdint>
#include <optional>
#include <string_view>

#include "brindlex/base/uuid.hpp"

namespace brindlex::remote_relay {

enum class RelaySessionRole : std::uint8_t { guest, publisher };

struct RelaySessionPath {
  base::Uuid session;
  RelaySessionRole role = RelaySessionRole::guest;
  friend bool operator==(const RelaySessionPath&, const RelaySessionPath&) = default;
};

// Nothing unless the path is exactly "/sessions/", a non-nil id in its canonical lower-case
// hyphenated text, "/" and a role word.
std::optional<RelaySessionPath> relay_session_path_parse(std::string_view path);

}  // namespace brindlex::remote_relay
