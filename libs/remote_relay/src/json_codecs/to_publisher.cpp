// The JSON codecs declared in to_publisher.hpp: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/to_publisher.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::to_publisher::ServiceJoin);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::to_publisher::ServiceRenew);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::to_publisher::Request);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::to_publisher::Gone);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::to_publisher::MediaDemand);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::ToPublisher);
