#include "brindlex/platform/path_text.hpp"

#include "brindlex/base/text.hpp"

namespace brindlex::platform {

// Linux paths are bytes: whatever encoding they were made in, only UTF-8 passes unchanged.
std::string path_text(const std::filesystem::path& path) { return base::replace_invalid_utf8(path.native()); }

}  // namespace brindlex::platform
