#include "record_test_types.hpp"

// The record tests' codecs, in three files so that none grows large.
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Color);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Bend);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Controller);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Wide);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Ids);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Origin);
