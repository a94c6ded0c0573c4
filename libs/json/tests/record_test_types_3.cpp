#include "record_test_types.hpp"

// The record tests' codecs, in three files so that none grows large.
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Sealed);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Login);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Holder);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Mixed);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Top);
