/*
 * Turns publisher errors into text and builds the error that reports a refused session.
 * PublisherError::text hands over to the member its kind selects, so whoever builds an error must
 * fill that member; session_refusal sets kind and session for this reason.
 */
#include <string>

#include "brindlex/net/net_error.hpp"
#include "brindlex/remote_relay/publication_port.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"

namespace brindlex::remote_relay {

std::string PublicationError::text() const {
  switch (kind) {
    case Kind::source_not_ready: return "source_not_ready";
    case Kind::source_reply_timeout: return "source_reply_timeout";
    case Kind::catalogue_changed: return "catalogue_changed";
    case Kind::unavailable: return "parameter publication unavailable";
    case Kind::write_failed: return net::NetError::from_errno(system.operation, system.code).text();
    case Kind::ended:
    case Kind::native_media: return detail;
  }
  // A kind outside the listed cases still yields a text instead of running off the end.
  return detail;
}

std::string PublisherError::text() const {
  switch (kind) {
    case Kind::link: return link.text();
    case Kind::session_refused: return "session: " + std::string(session_access::session_access_error_text(session));
    case Kind::publication: return publication.text();
  }
  return link.text();
}

PublisherError session_refusal(session_access::SessionAccessError error) {
  PublisherError refusal;
  refusal.kind = PublisherError::Kind::session_refused;
  refusal.session = error;
  return refusal;
}

}  // namespace brindlex::remote_relay
