#pragma once
// The XCB pieces the X11 sources of this library share: the connection behind the public handle, and
// a checked request's outcome as a result.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "brindlex/platform/x11_connection.hpp"

namespace brindlex::platform::detail {

inline xcb_connection_t* as_connection(void* connection) { return static_cast<xcb_connection_t*>(connection); }

// Waits for the server's answer to a checked request; `request` names it in the error.
inline base::Result<void, X11Error> checked(xcb_connection_t* connection, xcb_void_cookie_t cookie, const char* request) {
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(connection, cookie), &std::free);
  if (error != nullptr) return std::unexpected(X11Error{X11Error::Kind::request, request});
  return {};
}

}  // namespace brindlex::platform::detail
