#include "brindlex/platform/x11_error_policy.hpp"

#include <X11/Xlib.h>

namespace brindlex::platform {

void x11_tolerate_protocol_errors() {
  XSetErrorHandler([](Display*, XErrorEvent*) -> int { return 0; });
}

}  // namespace brindlex::platform
