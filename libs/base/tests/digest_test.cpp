/*
 * Checks the hashes, the reusable hasher, base64 in both directions and the equality function. The
 * one-shot SHA-256 is pinned to a literal digest first, which lets the hasher test use it as the
 * reference for other texts.
 */
#include "brindlex/base/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "brindlex/base/hex.hpp"

namespace brindlex::base {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(hex_encode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A kept context gives each text its own digest, one after the other and after a move.
TEST(Digest, HasherGivesTheOneShotDigests) {
  Sha256Hasher hasher;
  const std::string long_text(1000, 'x');
  // "abc" comes round again after an empty text and one longer than a hash block, so state left
  // over from an earlier digest would show.
  for (const std::string_view text : {std::string_view("abc"), std::string_view(), std::string_view(long_text),
                                      std::string_view("abc")}) {
    EXPECT_EQ(hasher.digest(text), sha256(text)) << text.size();
  }
  EXPECT_EQ(hex_encode(hasher.digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher moved(std::move(hasher));
  EXPECT_EQ(moved.digest(long_text), sha256(long_text));
  EXPECT_EQ(hasher.digest("abc"), sha256("abc")) << "a moved-from hasher still hashes";
  // The target has already been used and moved from; assignment must make it usable again,
  // whatever it held.
  hasher = std::move(moved);
  EXPECT_EQ(hasher.digest(long_text), sha256(long_text));
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 6 meet each remainder of three twice: "f" needs two padding characters, "fo" one
  // and "foo" none.
  const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const std::string encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    const std::vector<std::uint8_t> bytes(samples[i].begin(), samples[i].end());
    EXPECT_EQ(base64_encode(bytes), encoded[i]);
    EXPECT_EQ(base64_decode(encoded[i]), bytes) << encoded[i];
  }
  // "Zh==" and "Zm9=" carry non-zero bits under their padding: they are not the encoding of anything.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v YmFy", "Zm=v", "Zm9-", "Zh==", "Zm9=", "Zg==Zg==", "====",
                          "Zm8=\n"}) {
    // Refusal is for the whole text: "Zg==Zg==" yields nothing although each half would decode
    // alone.
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  // The difference is in the last character here and in an extra one below, so a comparison that
  // stopped early or ignored length would wrongly answer true.
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace brindlex::base
