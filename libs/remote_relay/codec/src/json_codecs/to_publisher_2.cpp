// The JSON codecs declared in to_publisher.hpp, part 2 of 4: compiled apart, so that no one file grows large.

#include "brindlex/remote_relay/to_publisher.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::to_publisher::Request);
