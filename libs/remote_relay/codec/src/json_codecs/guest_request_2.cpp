// The JSON codecs declared in guest_request.hpp, part 2 of 4: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/guest_request.hpp"

// Gives ten further guest_request types, among them the MIDI, parameter and source messages, Join
// and Resume, their compiled codecs. A type added here needs its codec declared in the header and
// must be absent from the other parts, because two explicit instantiation definitions of one
// template break the one-definition rule.
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::MidiPattern);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::MidiBank);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SubscribeValues);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SourceCatalogue);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SourceValues);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SetSourceParameter);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::ServiceResume);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SetParameter);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Join);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Resume);
