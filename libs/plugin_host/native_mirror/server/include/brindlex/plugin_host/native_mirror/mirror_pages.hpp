#pragma once
// The mirror server's built-in pages, compiled in from the room's pages/ folder: the mirror page
// and its script, the listening page and its script.

#include <span>

#include "brindlex/plugin_host/native_mirror/mirror_server.hpp"

namespace brindlex::plugin_host::native_mirror {

// "GET / HTTP/1.1", "GET /mirror.js HTTP/1.1", "GET /listen/ HTTP/1.1", "GET /listen.js HTTP/1.1".
[[nodiscard]] std::span<const MirrorResource> mirror_pages();

}  // namespace brindlex::plugin_host::native_mirror
