/*
 * Instantiates the codecs for the first nine types of the header's extern list, Point to Outer.
 * They include Operation and the types that contain it: Request directly, and Outer by way of
 * Wrap.
 */
#include "record_test_types.hpp"

// The record tests' codecs, in three files so that none grows large.
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Point);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Strict);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::List);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Save);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Nothing);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Operation);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Request);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Wrap);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::json::record_test::Outer);
