// The JSON codecs declared in guest_reply.hpp, part 4 of 5: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/guest_reply.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::from_publisher::Reply);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::from_publisher::DropPeer);
