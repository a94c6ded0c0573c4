// The JSON codecs declared in guest_reply.hpp, part 2 of 5: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/guest_reply.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::ParameterState);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::Joined);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::Media);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::Identity);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::AudioDescription);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::AudioWindowDescription);
