// The JSON codecs declared in local.hpp, part 3 of 4: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/local.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::ValueBatch);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::Observations);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::Accepted);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::LinkCreate);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::LinkStatus);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::LinkRevoke);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::local::Stop);
