// The JSON codecs declared in local.hpp, part 1 of 4: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/local.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::CatalogueStart);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::MidiBankResult);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::MidiState);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::Start);
