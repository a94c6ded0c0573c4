// The JSON codecs declared in guest_request.hpp, part 1 of 4: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/guest_request.hpp"

// Hands ten guest_request message types, one to a line, to the codec macro, with no logic or state
// of its own. An explicit instantiation may be defined just once in a program, so a type that
// moves to another part has to leave this list in the same change.
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::UnsubscribeValues);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::ParameterState);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Acquire);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Release);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::View);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Listen);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SubscribeAudio);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::UnsubscribeAudio);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Heartbeat);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Describe);
