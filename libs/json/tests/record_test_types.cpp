/*
 * Instantiates the JSON codec for each type that record_test_types.hpp declares extern, so a
 * source that includes the header can link to these codecs. The two lists name the same twenty
 * types in the same order, and a type added to one needs its line in the other.
 */
#include "record_test_types.hpp"

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Point);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Strict);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::List);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Save);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Nothing);
// Operation is an alias of a std::variant, so this is the codec of the variant type itself. Its
// alternative Inspect has no json_description and so no line here.
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Operation);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Request);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Wrap);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Outer);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Color);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Bend);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Controller);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Wide);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Ids);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Origin);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Sealed);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Login);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Holder);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Mixed);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Top);
