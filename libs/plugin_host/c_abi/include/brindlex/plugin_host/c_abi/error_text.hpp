#pragma once
// The one way every C interface of the core hands a failure's text to its caller: into the
// caller's buffer, cut after its last whole character so that a short buffer never ends inside a
// UTF-8 sequence, and NUL-terminated. Each interface keeps the text where its caller can ask for it:
// on the object once there is one, and, for a failed open that made none, in the caller's buffer.

#include <cstddef>
#include <string_view>

namespace brindlex::plugin_host::c_abi {

// Copies at most capacity - 1 bytes of `text`, cut after its last whole character, then a NUL; the
// bytes copied (0 for a null buffer or no capacity).
std::size_t copy_cut_text(std::string_view text, char* buffer, std::size_t capacity) noexcept;

}  // namespace brindlex::plugin_host::c_abi
