/*
 * Checks how hex manifest chunks, or a ready manifest, become a ParameterCatalogue and what that
 * catalogue then answers. Tests that start from text go through from_chunks and meet the chunk
 * limits; others call catalogue_build directly to reach the page and descriptor limits without
 * them. The pages are read back with the protocol model, requested by revision and cursor,
 * searched by parameter id, and used to judge parameter states. Limits are tested in pairs, an
 * accepted value and one just past it, with name lengths tuned by the fixture to hit exact encoded
 * sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "brindlex/base/hex.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/remote_relay/catalogue.hpp"
#include "catalogue_fixture.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace catalogue_fixture;

// Builds under the fixture's kIdentity, whose instance is also the default of descriptor(), so a
// refusal comes from the chunks or the label and not from a mismatched identity.
base::Result<ParameterCatalogue, RelayError> from_chunks(const std::vector<std::string>& chunks,
                                                         std::string label = "Synth") {
  return catalogue_from_chunks(kIdentity, std::move(label), chunks);
}

// What a page's manifest text holds, read back with the protocol model.
protocol::ParameterManifest page_manifest(const CataloguePage& page) {
  // Undoes two layers, the hex text and then the manifest encoding. Both value() calls insist on
  // success, so a page that cannot be read back fails the calling test.
  return protocol::protocol_decode_parameter_manifest(base::hex_decode(page.manifest).value()).value();
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

TEST(Catalogue, OneDescriptorIsOnePage) {
  const auto catalogue = from_chunks({chunk({descriptor(7)})}).value();
  ASSERT_EQ(catalogue.pages().size(), 1U);
  const auto& page = catalogue.pages()[0];
  EXPECT_EQ(page.cursor, 0U);
  EXPECT_EQ(page.next, std::nullopt);
  EXPECT_EQ(page.total, 1U);
  EXPECT_EQ(page.label, "Synth");
  EXPECT_EQ(page.revision, catalogue.revision());
  // A version 4 UUID is random, so a revision does not depend on the content. Two builds of the
  // same chunks get different revisions, which ChunkOrderDoesNotMatter and PageRequests rely on.
  EXPECT_EQ(catalogue.revision().version(), 4);
  EXPECT_EQ(page_manifest(page), manifest({descriptor(7)}));
  // The check above compares decoded values. This one compares the text itself, so the page must
  // also use the same encoding and the same lower-case hex as a chunk.
  EXPECT_EQ(page.manifest, chunk({descriptor(7)}));

  // The keys in their order, the ids in their canonical text.
  const std::string expected = R"({"source":")" + kIdentity.source.to_string() + R"(","instance":")" +
                               kIdentity.instance.to_string() + R"(","runtime":")" + kIdentity.runtime.to_string() +
                               R"(","revision":")" + catalogue.revision().to_string() +
                               R"(","label":"Synth","total":1,"cursor":0,"next":null,"manifest":")" + page.manifest +
                               R"("})";
  // Compares the complete text, so a change of key order, a dropped null or a quoted number fails
  // here.
  EXPECT_EQ(json::to_json(page, json::kRelayRules), expected);
}

TEST(Catalogue, SeventeenDescriptorsAreTwoPagesOfOneRevision) {
  // The chunks hold parameters 1 to 9 and 10 to 17, yet the pages hold 1 to 16 and 17: page
  // boundaries do not follow chunk boundaries.
  const auto catalogue = from_chunks({chunk(descriptors(1, 9)), chunk(descriptors(10, 8))}).value();
  ASSERT_EQ(catalogue.pages().size(), 2U);
  const auto& first = catalogue.pages()[0];
  const auto& second = catalogue.pages()[1];
  EXPECT_EQ(first.cursor, 0U);
  // A cursor counts parameters, not pages. The first page holds parameters at offsets 0 to 15, so
  // the next one starts at 16.
  EXPECT_EQ(first.next, 16U);
  EXPECT_EQ(second.cursor, 16U);
  EXPECT_EQ(second.next, std::nullopt);
  EXPECT_EQ(first.total, 17U);
  EXPECT_EQ(second.total, 17U);
  EXPECT_EQ(first.revision, second.revision);
  EXPECT_EQ(page_manifest(first).parameters(), descriptors(1, 16));
  EXPECT_EQ(page_manifest(second).parameters(), descriptors(17, 1));
  EXPECT_NE(from_chunks({chunk(descriptors(1, 9))}).value().revision(), catalogue.revision());
}

TEST(Catalogue, PagesSplitAtTheirEncodedBound) {
  // Sixteen descriptors of about 700 bytes: more than 8,192 together.
  const auto list = descriptors(1, 16, 700);
  // Built from a manifest because 16 descriptors of 700 bytes are at least 11,200 bytes, or 22,400
  // hex characters, which no single chunk of 16,384 characters could carry.
  const auto catalogue = catalogue_build(kIdentity, "Synth", manifest(list)).value();
  ASSERT_EQ(catalogue.pages().size(), 2U);
  const auto& first = catalogue.pages()[0];
  // The first page starts at offset 0, so its next cursor is also the number of descriptors it
  // holds and can be used as an index into the list.
  const std::uint32_t split = first.next.value();
  EXPECT_LT(split, 16U);
  // The page text is hex with two characters a byte, while the bound counts encoded bytes, hence
  // the division.
  EXPECT_LE(first.manifest.size() / 2, kMaxCataloguePageBytes);
  // One more would not have fitted: the cut is greedy.
  const std::vector<protocol::ParameterDescriptor> one_more(list.begin(), list.begin() + split + 1);
  EXPECT_GT(protocol::protocol_encode_parameter_manifest(manifest(one_more)).size(), kMaxCataloguePageBytes);
  EXPECT_EQ(catalogue.pages()[1].cursor, split);
  EXPECT_EQ(page_manifest(catalogue.pages()[1]).parameters(),
            std::vector<protocol::ParameterDescriptor>(list.begin() + split, list.end()));

  // A descriptor that alone encodes to 8,192 bytes is a page; one byte more refuses the catalogue.
  const std::size_t fits = name_bytes_for_single_manifest(kMaxCataloguePageBytes);
  EXPECT_TRUE(catalogue_build(kIdentity, "Synth", manifest({descriptor(1, kReadWrite, fits)})).has_value());
  EXPECT_FALSE(catalogue_build(kIdentity, "Synth", manifest({descriptor(1, kReadWrite, fits + 1)})).has_value());
  // The oversized descriptor sits between two small ones, so the size check must cover every
  // position and one bad descriptor refuses the whole catalogue instead of being left out.
  EXPECT_FALSE(catalogue_build(kIdentity, "Synth",
                               manifest({descriptor(1), descriptor(2, kReadWrite, fits + 1), descriptor(3)}))
                   .has_value());
}

TEST(Catalogue, ChunkOrderDoesNotMatter) {
  // Five chunks of seven give 35 parameters, so pages of 16, 16 and 3 cut across the chunks, and
  // any trace of arrival order would show up in them.
  auto in_order = chunks(5, 7);
  auto reversed = in_order;
  std::reverse(reversed.begin(), reversed.end());
  const auto forward = from_chunks(in_order).value();
  const auto backward = from_chunks(reversed).value();
  EXPECT_EQ(forward.manifest(), backward.manifest());
  ASSERT_EQ(forward.pages().size(), backward.pages().size());
  for (std::size_t index = 0; index < forward.pages().size(); ++index) {
    auto page = backward.pages()[index];
    EXPECT_EQ(page.revision, backward.revision());
    // Each build has its own revision. It is first checked against its own catalogue and then
    // overwritten in this copy, so that the comparison below covers all the other fields.
    page.revision = forward.revision();
    EXPECT_EQ(page, forward.pages()[index]) << index;
  }
}

TEST(Catalogue, ChunkLimits) {
  // Two hex characters a byte make 16,384 characters 8,192 encoded bytes. The fixture measures a
  // manifest with a 4,096-byte name and adds the difference to the target, so a fixed overhead of
  // h bytes gives a name of 8,192 - h.
  const std::size_t full = name_bytes_for_single_manifest(kMaxCatalogueChunkCharacters / 2);
  const std::string largest = chunk({descriptor(1, kReadWrite, full)});
  // Guards the fixture's arithmetic: if the chunk missed the limit by a byte, the cases below
  // would no longer test the boundary.
  ASSERT_EQ(largest.size(), kMaxCatalogueChunkCharacters);
  const std::string too_large = chunk({descriptor(1, kReadWrite, full + 1)});
  // One more name byte adds two characters. As hex of whole bytes has an even length, 16,386 is
  // the smallest well-formed size past the limit.
  ASSERT_EQ(too_large.size(), kMaxCatalogueChunkCharacters + 2);
  // Of the 4,096-chunk cases, distinct single parameters, so only the count can refuse.
  const auto most_chunks = chunks(4096, 1);
  auto too_many_chunks = most_chunks;
  // Number 5000 lies outside 1 to 4096, so the extra chunk repeats no parameter.
  too_many_chunks.push_back(chunk({descriptor(5000)}));
  // 2 MiB decoded exactly, in chunks of one 8,192-byte descriptor each (so one a page as well).
  std::vector<std::string> two_mebibytes;
  // 256 chunks of 8,192 bytes are exactly 2,097,152 bytes. They are equally large for every number
  // because names are padded to one length and native ids have one varint width.
  for (std::uint32_t number = 1; number <= 256; ++number) {
    two_mebibytes.push_back(chunk({descriptor(number, kReadWrite, full)}));
  }
  auto past_two_mebibytes = two_mebibytes;
  past_two_mebibytes.push_back(chunk({descriptor(257, kReadWrite, full)}));

  auto sixteen = descriptors(1, 16);
  auto seventeen = descriptors(1, 17);
  auto of_another_instance = descriptors(20, 2);
  // Two descriptors belong to kInstance and one to kOtherInstance. chunk() unwraps the manifest it
  // builds, so the mixed list has to be a valid manifest and the refusal has to come from the
  // catalogue.
  of_another_instance.push_back(descriptor(30, kReadWrite, 6, kOtherInstance));

  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool accepted;
  };
  // The refused rows each break one rule on an otherwise ordinary input. Upper-casing does change
  // its text, since the ids contain the bytes 0xab and 0xde. Version 1.3 in both chunks is
  // accepted although the fixture's default is 1.5, so chunks only have to agree with each other
  // here. Chunks 1 to 3 and 3 to 5 share parameter 3.
  const std::vector<Case> cases = {
      {"16,384 characters", {largest}, true},
      {"16,386 characters", {too_large}, false},
      {"odd length", {chunk({descriptor(1)}) + "0"}, false},
      {"empty chunk", {chunk({descriptor(1)}), ""}, false},
      {"upper-case hex", {upper(chunk({descriptor(1)}))}, false},
      {"not hex", {std::string(chunk({descriptor(1)})).replace(0, 2, "g0")}, false},
      {"not a manifest", {"ff"}, false},
      {"no chunk", {}, false},
      {"4,096 chunks", most_chunks, true},
      {"4,097 chunks", too_many_chunks, false},
      {"2 MiB decoded", two_mebibytes, true},
      {"past 2 MiB decoded", past_two_mebibytes, false},
      {"one version", {chunk(descriptors(1, 2), {1, 3}), chunk(descriptors(3, 2), {1, 3})}, true},
      {"two versions", {chunk(descriptors(1, 2), {1, 2}), chunk(descriptors(3, 2), {1, 3})}, false},
      {"16 descriptors in a chunk", {chunk(sixteen)}, true},
      {"17 descriptors in a chunk", {chunk(seventeen)}, false},
      {"a chunk without descriptors", {chunk(descriptors(1, 2)), chunk({})}, false},
      {"a parameter in two chunks", {chunk(descriptors(1, 3)), chunk(descriptors(3, 3))}, false},
      {"another instance", {chunk(of_another_instance)}, false},
      {"256 x 16 descriptors", chunks(256, 16), true},
      {"257 x 16 descriptors", chunks(257, 16), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_chunks(c.chunks).has_value(), c.accepted) << c.name;
  }
  // The largest accepted catalogue: 256 x 16 = 4,096 parameters. Their six-byte names keep 16
  // descriptors under the page's byte bound, so the count cuts the pages and 256 come out.
  const auto most = from_chunks(chunks(256, 16)).value();
  EXPECT_EQ(most.manifest().parameters().size(), 4096U);
  EXPECT_EQ(most.pages().size(), 256U);
  EXPECT_EQ(most.pages().back().next, std::nullopt);
}

TEST(Catalogue, PagesAtMostTwoMebibytesInAll) {
  // Through catalogue_build alone, where no chunk bound applies first: each descriptor a page.
  const std::size_t full = name_bytes_for_single_manifest(kMaxCataloguePageBytes);
  std::vector<protocol::ParameterDescriptor> list;
  for (std::uint32_t number = 1; number <= 256; ++number) list.push_back(descriptor(number, kReadWrite, full));
  EXPECT_TRUE(catalogue_build(kIdentity, "Synth", manifest(list)).has_value());
  // This descriptor is tiny, but the 256 pages before it are full and already add up to 2 MiB. It
  // needs a page of its own, which goes past the total.
  list.push_back(descriptor(257, kReadWrite, 6));
  EXPECT_FALSE(catalogue_build(kIdentity, "Synth", manifest(list)).has_value());

  // The descriptor limit on its own: short names, 4,096 accepted and 4,097 refused.
  EXPECT_TRUE(catalogue_build(kIdentity, "Synth", manifest(descriptors(1, 4096))).has_value());
  EXPECT_FALSE(catalogue_build(kIdentity, "Synth", manifest(descriptors(1, 4097))).has_value());
}

TEST(Catalogue, LabelRules) {
  struct Case {
    std::string label;
    bool accepted;
  };
  // Length is counted in bytes, so 255 letters and one two-byte character make 257 and are
  // refused. Control characters are refused too: tab, 0x7f, and U+0085 and U+009F from the range
  // U+0080 to U+009F. U+00A0, the first code point after that range, is accepted. The byte 0xff
  // cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {std::string(127, 'a') + "\u00e9", true},   // 256 bytes with a two-byte character
      {std::string(255, 'a') + "\u00e9", false},  // 257 bytes
      {"", false},
      {"Syn\tth", false},
      {"Syn\x7fth", false},
      {"Syn\u0085th", false},
      {"Syn\u009fth", false},
      {"Syn\u00a0th", true},
      {"Synth \xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_chunks({chunk({descriptor(1)})}, c.label).has_value(), c.accepted) << c.label;
  }
}

TEST(Catalogue, PageRequests) {
  const auto catalogue = from_chunks(chunks(2, 9)).value();  // pages at 0 and 16
  const auto revision = catalogue.revision();
  // Built from the same chunks, so this catalogue has equal content and differs in its revision
  // only. A page request with that revision must still be refused.
  const auto stale = from_chunks(chunks(2, 9)).value().revision();

  // Leaving out the revision is accepted for cursor 0, where a reader starts. Later pages must
  // name the revision, so that pages of two catalogues cannot be mixed.
  EXPECT_EQ(catalogue_page(catalogue, std::nullopt, 0).value(), catalogue.pages()[0]);
  EXPECT_EQ(catalogue_page(catalogue, revision, 0).value(), catalogue.pages()[0]);
  EXPECT_EQ(catalogue_page(catalogue, revision, 16).value(), catalogue.pages()[1]);
  // A cursor must be the start of a page. Cursor 5 lies inside the first page and 18 is one past
  // the last parameter, so both are refused instead of being rounded to a page.
  for (const auto& [name, asked, cursor] : std::vector<std::tuple<const char*, std::optional<base::Uuid>, std::uint32_t>>{
           {"no revision at cursor 16", std::nullopt, 16},
           {"a stale revision", stale, 0},
           {"the nil revision", base::Uuid{}, 0},
           {"cursor 5", revision, 5},
           {"cursor 18 (the total)", revision, 18},
           {"the largest cursor", revision, std::numeric_limits<std::uint32_t>::max()},
       }) {
    EXPECT_FALSE(catalogue_page(catalogue, asked, cursor).has_value()) << name;
    // catalogue_page_entries takes a plain revision, so the row without one applies to
    // catalogue_page alone.
    if (asked) {
      EXPECT_FALSE(catalogue_page_entries(catalogue, *asked, cursor).has_value()) << name;
    }
  }

  const auto first = catalogue_page_entries(catalogue, revision, 0).value();
  const auto last = catalogue_page_entries(catalogue, revision, 16).value();
  EXPECT_EQ(std::vector(first.begin(), first.end()), descriptors(1, 16));
  EXPECT_EQ(std::vector(last.begin(), last.end()), descriptors(17, 2));
}

TEST(Catalogue, FindsParametersByBinarySearch) {
  auto list = chunks(256, 16);
  // Reversed chunks would break a binary search over parameters kept in arrival order, so this
  // also proves that the catalogue is sorted by id.
  std::reverse(list.begin(), list.end());
  const auto catalogue = from_chunks(list).value();
  EXPECT_EQ(*catalogue_find_parameter(catalogue, id(0xde, 1).uuid()), descriptor(1));
  EXPECT_EQ(*catalogue_find_parameter(catalogue, id(0xde, 2000).uuid()), descriptor(2000));
  EXPECT_EQ(*catalogue_find_parameter(catalogue, id(0xde, 4096).uuid()), descriptor(4096));
  // Ids 4097 and 0 fall just past the two ends of the sorted range, and the nil id sorts before
  // all of it. The answer is a null pointer, so callers must test it before use.
  EXPECT_EQ(catalogue_find_parameter(catalogue, id(0xde, 4097).uuid()), nullptr);
  EXPECT_EQ(catalogue_find_parameter(catalogue, id(0xde, 0).uuid()), nullptr);
  EXPECT_EQ(catalogue_find_parameter(catalogue, base::Uuid{}), nullptr);
  // catalogue_build accepts an empty manifest, whereas from_chunks refuses both an empty list and
  // a chunk without descriptors. The result has no pages, so even the request for cursor 0 is
  // refused.
  const auto empty = catalogue_build(kIdentity, "Synth", manifest({})).value();
  EXPECT_TRUE(empty.pages().empty());
  EXPECT_EQ(catalogue_find_parameter(empty, id(0xde, 1).uuid()), nullptr);
  EXPECT_FALSE(catalogue_page(empty, std::nullopt, 0).has_value());
}

TEST(Catalogue, ReadableParameters) {
  const auto catalogue = catalogue_build(kIdentity, "Synth",
                                         manifest({descriptor(1), descriptor(2, {false, true, false, false}),
                                                   descriptor(3, {true, false, false, true})}))
                             .value();
  // Unwraps ParameterState::make, so the rows below must all be constructible, even with an empty
  // label, a nil runtime or a value of 1.5. Their refusal is therefore the work of
  // catalogue_parameter_readable.
  const auto state = [](std::uint32_t parameter, double value = 0.5, std::string label = "Cutoff",
                        CatalogueIdentity identity = kIdentity) {
    return ParameterState::make(identity.source, identity.instance, identity.runtime, id(0xde, parameter).uuid(),
                                std::move(label), value, true)
        .value();
  };
  // Takes a pointer to a member and replaces that one id, so each identity row differs from the
  // catalogue in a single field.
  const auto with = [](base::Uuid CatalogueIdentity::*member) {
    auto identity = kIdentity;
    identity.*member = id(0x77, 1).uuid();
    return identity;
  };
  auto nil_runtime = kIdentity;
  nil_runtime.runtime = base::Uuid{};
  struct Case {
    const char* name;
    ParameterState state;
    bool readable;
  };
  // Parameter 1 is readable and writable, 2 only writable and 3 only readable, while 4 does not
  // exist. Both ends of the value range 0 to 1 are included, and a state's label may have 512
  // bytes where the catalogue's own label stops at 256.
  const std::vector<Case> cases = {
      {"readable and writable", state(1), true},
      {"readable, not writable", state(3), true},
      {"value 0", state(1, 0.0), true},
      {"value 1", state(1, 1.0), true},
      {"label of 512 bytes", state(1, 0.5, std::string(512, 'l')), true},
      {"missing parameter", state(4), false},
      {"writable but unreadable", state(2), false},
      {"another source", state(1, 0.5, "Cutoff", with(&CatalogueIdentity::source)), false},
      {"another instance", state(1, 0.5, "Cutoff", with(&CatalogueIdentity::instance)), false},
      {"another runtime", state(1, 0.5, "Cutoff", with(&CatalogueIdentity::runtime)), false},
      {"nil runtime", state(1, 0.5, "Cutoff", nil_runtime), false},
      {"value 1.5", state(1, 1.5), false},
      {"value below 0", state(1, -0.25), false},
      {"empty label", state(1, 0.5, ""), false},
      {"label of 513 bytes", state(1, 0.5, std::string(513, 'l')), false},
      {"label with U+0085", state(1, 0.5, "Cut\u0085off"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalogue_parameter_readable(catalogue, c.state), c.readable) << c.name;
  }
  // A value that is not a number cannot be made into a state at all, so none reaches the check.
  EXPECT_FALSE(ParameterState::make(kIdentity.source, kIdentity.instance, kIdentity.runtime, id(0xde, 1).uuid(),
                                    "Cutoff", std::nan(""), true)
                   .has_value());
  // A default-constructed state has not gone through make, and it must not pass as valid.
  EXPECT_FALSE(parameter_state_is_valid(ParameterState{}));
}

}  // namespace
}  // namespace brindlex::remote_relay
