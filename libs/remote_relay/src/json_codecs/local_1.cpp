// The JSON codecs declared in local.hpp, part 1 of 3: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/local.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::CatalogueStart);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::MidiBankResult);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::MidiState);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::Start);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::Observe);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::SourceAlive);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::SourcePresence);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::Catalogue);
