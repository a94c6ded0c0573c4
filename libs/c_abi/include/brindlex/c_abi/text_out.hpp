#pragma once
// How every C interface of ours hands a text to its caller's buffer. The one rule, wherever an
// interface leaves the form open (a failure's text above all): cut after the last whole character,
// so that a short buffer never ends inside a UTF-8 sequence, and NUL-terminated. The entries whose
// result is the whole text or none (an identity, a status document, the nested interface's texts by
// length) copy by the second form. Each interface keeps a failure's text where its caller can ask
// for it: on the object once there is one, and, for a failed open that made none, in the caller's
// buffer.

#include <cstddef>
#include <string_view>

namespace brindlex::c_abi {

// Copies at most capacity - 1 bytes of `text`, cut after its last whole character, then a NUL; the
// bytes copied (0 for a null buffer or no capacity).
std::size_t copy_cut_text(std::string_view text, char* buffer, std::size_t capacity) noexcept;

// Copies `text` and a NUL only when the buffer holds both, else writes nothing; true when copied.
[[nodiscard]] bool copy_whole_text(std::string_view text, char* buffer, std::size_t capacity) noexcept;

}  // namespace brindlex::c_abi
