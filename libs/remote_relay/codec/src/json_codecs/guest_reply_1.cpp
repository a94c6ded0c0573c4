// The JSON codecs declared in guest_reply.hpp, part 1 of 5: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/guest_reply.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::MidiPatternState);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::MidiBankState);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::CatalogueChanged);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::SourceUpdate);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::InputUnavailable);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::SourceCatalogue);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_reply::SourceValues);
