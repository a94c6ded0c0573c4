/*
 * Checks how an identity document, a JSON text that ties instance keys to plugin and instance
 * identities, is read, validated, written and extended. Many tests cut one fragment out of a
 * shared example, put another in its place and compare either the error text or the parsed result.
 * A parse can fail in the reader, whose errors get a prefix and a position, or in the validation
 * that follows, whose errors have neither. The later tests start from a new document, resolve
 * instances into it in place and then check that it still validates, writes and reads back. The
 * shared example is const and edits work on copies, so the tests do not depend on their order.
 */
#include "brindlex/plugin_host/hosted_bridge/identity_document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each identity repeats one digit, so a UUID in a failure message shows at once which role it came
// from. The 4 and the 8 that open the third and fourth groups keep the text a well-formed version
// 4 UUID.
constexpr std::string_view kSource = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kPlugin = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kFingerprint = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kParameter = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kInstance = "55555555-5555-4555-8555-555555555555";
// Well-formed as a UUID but refused as an identity, so it must not be passed to id(), which
// expects a successful parse.
constexpr std::string_view kNil = "00000000-0000-0000-0000-000000000000";

// Expands the placeholders so that documents and fragments can be written in short form. Text
// without placeholders comes back unchanged, which lets a fragment mix them with literal UUIDs.
std::string with_ids(std::string text) {
  const std::vector<std::pair<std::string, std::string_view>> names{
      {"<S>", kSource}, {"<P>", kPlugin}, {"<F>", kFingerprint}, {"<Q>", kParameter}, {"<I>", kInstance}, {"<0>", kNil}};
  for (const auto& [name, id] : names) {
    // The search restarts at the beginning after each replacement and still ends, because no
    // identity contains a "<" that could form a new placeholder.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), id);
  }
  return text;
}

// One source, one plugin with one parameter, one instance under the key "K".
const std::string kDocument = with_ids(
    R"({"schema_version":1,"source_id":"<S>","registry":{"sources":["<S>"],"plugins":{"<P>":{"fingerprint":"<F>",)"
    R"("parameters":[{"native_id":{"kind":"u32","value":7},"parameter_id":"<Q>"}]}},"instances":{"<I>":)"
    R"({"source_id":"<S>","plugin_id":"<P>"}}},"instances":{"K":{"instance_id":"<I>","plugin_id":"<P>"}}})");

// Returns a copy of the example with the first match of `from` exchanged for `to`; both may hold
// placeholders. Since only the first match changes, a fragment that occurs twice needs enough
// context to pick its place: "source_id":"<S>" stands at the top level and in the registry
// instance, and adding ,"registry" selects the top-level one.
std::string replaced(std::string_view from, std::string_view to) {
  std::string text = kDocument;
  const std::string wanted = with_ids(std::string(from));
  const auto at = text.find(wanted);
  // A fragment that no longer matches would leave the example untouched, and an acceptance case
  // would then pass without testing anything. This check makes such a case fail and prints the
  // expanded fragment.
  EXPECT_NE(at, std::string::npos) << wanted;
  if (at != std::string::npos) text.replace(at, wanted.size(), with_ids(std::string(to)));
  return text;
}

// Dereferences the parse result unchecked, so the text must be a valid, non-nil UUID.
Identity id(std::string_view text) { return *protocol::protocol_parse_identity(text); }

// Looks the example up from several sides: parameter by native identifier, plugin by fingerprint,
// source by instance, and binding by key. The final write ties the in-memory form back to the
// exact bytes.
TEST(IdentityDocument, ParsesTheExampleIntoItsParts) {
  auto document = hosted_bridge_identity_parse(kDocument);
  ASSERT_TRUE(document.has_value()) << document.error().text();
  EXPECT_EQ(document->source_id, id(kSource));
  EXPECT_EQ(document->registry.find_parameter(id(kPlugin), protocol::NativeParameterId{7u}), id(kParameter));
  EXPECT_EQ(document->registry.find_plugin_by_fingerprint(id(kFingerprint)), id(kPlugin));
  EXPECT_EQ(document->registry.instance_source(id(kInstance)), id(kSource));
  ASSERT_EQ(document->instances.size(), 1u);
  EXPECT_EQ(document->instances.at("K"), (PersistedHostedInstance{id(kInstance), id(kPlugin)}));
  // The example is already canonical: written back it gives the same bytes.
  EXPECT_EQ(hosted_bridge_identity_write(*document), kDocument);
}

// One edit of the example that must be refused. Either `message` or `validation` is filled, and an
// empty `message` is what tells the loop to compare `validation` instead.
struct Refusal {
  std::string_view name;
  std::string_view from;
  std::string_view to;
  std::string_view message;  // the reader's message, before its position; empty when the validation refuses
  // Compared as the whole error text, since the validation works on the decoded document and has
  // no position to report. The default lets the reader's cases leave it out.
  std::string_view validation = {};
};

// Each case breaks one rule in an otherwise valid document, so the expected message can only come
// from that edit. The exact wording is part of what is tested.
TEST(IdentityDocument, RefusesWhatBreaksTheFormat) {
  // One byte over the limit of 512. The quotes and the colon are included because the text
  // replaces "K": as a whole. The cases keep only a view of this string, so it must be declared
  // before them and outlive them.
  const std::string long_key = "\"" + std::string(513, 'k') + "\":";
  // Some edits rely on finer points. 4294967296 is 2^32, one more than a u32 holds. ["u32",7] is
  // the array form of the mapping already present, so it counts as a duplicate. With
  // "sources":["<Q>"] the reader itself fails, because the registry instance still names <S>;
  // changing only the top-level source_id to <Q> gets past the reader and is refused by the
  // validation. Emptying the outer instances leaves <I> in the registry with no key bound to it.
  const std::vector<Refusal> cases{
      {"extra top-level member", R"("schema_version":1,)", R"("comment":0,"schema_version":1,)",
       "unknown field `comment`, expected one of `schema_version`, `source_id`, `registry`, `instances`"},
      {"member of an instance key", R"("instance_id":"<I>","plugin_id":"<P>")", R"("instance_id":"<I>","plugin_id":"<P>","x":1)",
       "unknown field `x`, expected `instance_id` or `plugin_id`"},
      {"member of a parameter mapping", R"("parameter_id":"<Q>"})", R"("parameter_id":"<Q>","x":1})",
       "unknown field `x`, expected `native_id` or `parameter_id`"},
      {"repeated member", R"("schema_version":1,)", R"("schema_version":1,"schema_version":1,)",
       "duplicate field `schema_version`"},
      {"missing member", R"(,"instances":{"K":{"instance_id":"<I>","plugin_id":"<P>"}}})", "}",
       "missing field `instances`"},
      {"missing registry member", R"("sources":["<S>"],)", "", "missing field `sources`"},
      {"short array form", R"({"native_id":{"kind":"u32","value":7},"parameter_id":"<Q>"})",
       R"([{"kind":"u32","value":7}])", "invalid length 1, expected struct ParameterIdentityMapping with 2 elements"},
      {"negative schema", R"("schema_version":1)", R"("schema_version":-1)", "invalid value: integer `-1`, expected u32"},
      {"fractional schema", R"("schema_version":1)", R"("schema_version":1.5)",
       "invalid type: floating point `1.5`, expected u32"},
      {"nil source", R"("source_id":"<S>","registry")", R"("source_id":"<0>","registry")",
       "nil UUID is not a valid identity"},
      {"nil plugin key", R"("plugins":{"<P>")", R"("plugins":{"<0>")", "nil UUID is not a valid identity"},
      {"nil parameter", R"("parameter_id":"<Q>")", R"("parameter_id":"<0>")", "nil UUID is not a valid identity"},
      {"nil in sources", R"("sources":["<S>"])", R"("sources":["<S>","<0>"])", "nil UUID is not a valid identity"},
      {"not a UUID", R"("fingerprint":"<F>")", R"("fingerprint":"F")", "UUID parsing failed: invalid UUID text"},
      {"UUID of the wrong kind", R"("fingerprint":"<F>")", R"("fingerprint":7)",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {"unknown variant", R"({"kind":"u32","value":7})", R"({"kind":"U32","value":7})",
       "unknown variant `U32`, expected `u32` or `text`"},
      {"tag without value", R"({"kind":"u32","value":7})", R"({"kind":"u32"})", "missing field `value`"},
      {"value without tag", R"({"kind":"u32","value":7})", R"({"value":7})", "missing field `kind`"},
      {"number above 32 bits", R"({"kind":"u32","value":7})", R"({"kind":"u32","value":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"value before a tag it does not fit", R"({"kind":"u32","value":7})", R"({"value":"7","kind":"u32"})",
       "invalid type: string \"7\", expected u32"},
      {"empty text identifier", R"({"kind":"u32","value":7})", R"({"kind":"text","value":""})",
       "native parameter identity cannot be empty"},
      {"text identifier with NUL", R"({"kind":"u32","value":7})", R"({"kind":"text","value":"a\u0000"})",
       "native parameter identity cannot contain NUL"},
      {"short tagged array", R"({"kind":"u32","value":7})", R"(["u32"])",
       "invalid length 1, expected adjacently tagged enum NativeParameterIdWire"},
      {"repeated native identifier", R"("parameter_id":"<Q>"}])",
       R"("parameter_id":"<Q>"},{"native_id":["u32",7],"parameter_id":"<I>"}])", "duplicate native parameter ID u32:7"},
      {"one parameter, two native identifiers", R"("parameter_id":"<Q>"}])",
       R"("parameter_id":"<Q>"},{"native_id":["text","7"],"parameter_id":"<Q>"}])",
       "parameter ID 44444444-4444-4444-8444-444444444444 maps to multiple native IDs for plugin "
       "22222222-2222-4222-8222-222222222222"},
      {"two plugins, one fingerprint", R"("plugins":{"<P>":)",
       R"("plugins":{"<Q>":{"fingerprint":"<F>","parameters":[]},"<P>":)",
       "plugin fingerprint 33333333-3333-4333-8333-333333333333 maps to multiple plugin IDs"},
      {"instance of an unknown source", R"("instances":{"<I>":{"source_id":"<S>")",
       R"("instances":{"<I>":{"source_id":"<Q>")", "unknown source ID 44444444-4444-4444-8444-444444444444"},
      {"trailing characters", R"("instance_id":"<I>","plugin_id":"<P>"}}})", R"("instance_id":"<I>","plugin_id":"<P>"}}} x)",
       "trailing characters"},
      {"schema 2", R"("schema_version":1)", R"("schema_version":2)", "",
       "hosted bridge identity document has an unsupported schema or source"},
      {"source not among the sources", R"("source_id":"<S>","registry")", R"("source_id":"<Q>","registry")", "",
       "hosted bridge identity document has an unsupported schema or source"},
      {"unlisted source", R"("sources":["<S>"])", R"("sources":["<Q>"])", "unknown source ID 11111111-1111-4111-8111-111111111111"},
      {"unbound registry instance", R"(,"instances":{"K":{"instance_id":"<I>","plugin_id":"<P>"}}})",
       R"(,"instances":{}})", "", "hosted bridge identity registry contains an unbound instance"},
      {"key with another plugin", R"("K":{"instance_id":"<I>","plugin_id":"<P>"})",
       R"("K":{"instance_id":"<I>","plugin_id":"<Q>"})", "",
       "hosted bridge instance bindings contradict the identity registry"},
      {"key with an unknown instance", R"("K":{"instance_id":"<I>")", R"("K":{"instance_id":"<Q>")", "",
       "hosted bridge instance bindings contradict the identity registry"},
      {"empty key", R"("K":)", R"("":)", "", "hosted bridge instance key must contain 1..=512 non-NUL UTF-8 bytes"},
      {"key with NUL", R"("K":)", R"("K\u0000":)", "", "hosted bridge instance key must contain 1..=512 non-NUL UTF-8 bytes"},
      {"key of 513 bytes", R"("K":)", long_key, "",
       "hosted bridge instance key must contain 1..=512 non-NUL UTF-8 bytes"},
  };
  for (const auto& refusal : cases) {
    // All cases share the same assertions, so the trace is what names the failing one.
    SCOPED_TRACE(refusal.name);
    const auto result = hosted_bridge_identity_parse(replaced(refusal.from, refusal.to));
    // Ends the whole test at the first document that is wrongly accepted, because reading error()
    // from a successful result is not allowed.
    ASSERT_FALSE(result.has_value());
    if (!refusal.message.empty()) {
      EXPECT_THAT(result.error().text(),
                  StartsWith("invalid hosted bridge identity document: " + std::string(refusal.message) + " at line 1 column "));
    } else {
      EXPECT_EQ(result.error().text(), refusal.validation);
    }
  }
}

// Pins one full position, which the other refusals leave open. In {"schema_version":2,"x":0 the
// brace is column 1, the first member name ends at 17, the 2 is at 19, "x" covers 21 to 23 and the
// colon is column 24. The document also has schema 2, so the test shows that a reader error is
// reported ahead of the validation's complaint about the schema.
TEST(IdentityDocument, TheReaderPositionsItsErrors) {
  const auto result = hosted_bridge_identity_parse(replaced(R"("schema_version":1)", R"("schema_version":2,"x":0)"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "invalid hosted bridge identity document: unknown field `x`, expected one of `schema_version`, "
            "`source_id`, `registry`, `instances` at line 1 column 24");
}

// One edit of the example that must still be read. The name is more than a label: the loop
// compares it to find the one case with a different expected result, so renaming that case means
// changing both places.
struct Acceptance {
  std::string_view name;
  std::string_view from;
  std::string_view to;
};

// Each of these reads back as the example document itself.
TEST(IdentityDocument, AcceptsEveryFormOfTheSameDocument) {
  // Parsed once from the untouched example and used as the reference for the cases below.
  const auto expected = hosted_bridge_identity_parse(kDocument);
  ASSERT_TRUE(expected.has_value());
  // Extra members are accepted inside the registry, its plugin records, its instances and the
  // native identifiers, while the top level, the instance keys and the parameter mappings refuse
  // them. The three spellings of the source UUID collapse into one source, or the result would not
  // equal the example. In the repeated key, the first entry for "K" names <Q> as its instance,
  // which the validation would refuse if that entry were kept.
  const std::vector<Acceptance> cases{
      {"extra member in the registry", R"("sources":["<S>"],)", R"("sources":["<S>"],"note":[1,{"a":2}],)"},
      {"extra member in a plugin record", R"("fingerprint":"<F>",)", R"("fingerprint":"<F>","x":null,)"},
      {"extra member in a registry instance", R"({"source_id":"<S>","plugin_id":"<P>"})",
       R"({"source_id":"<S>","x":true,"plugin_id":"<P>"})"},
      {"members in another order", R"({"kind":"u32","value":7})", R"({"value":7,"kind":"u32"})"},
      {"extra member in a native identifier", R"({"kind":"u32","value":7})", R"({"x":"y","kind":"u32","value":7})"},
      {"array form of a native identifier", R"({"kind":"u32","value":7})", R"(["u32",7])"},
      {"array form of records", R"({"instance_id":"<I>","plugin_id":"<P>"})", R"(["<I>","<P>"])"},
      {"upper-case identifiers", R"("fingerprint":"<F>")", R"("fingerprint":"33333333-3333-4333-8333-33333333333C")"},
      {"other UUID forms", R"("sources":["<S>"])",
       R"("sources":["{11111111-1111-4111-8111-111111111111}","urn:uuid:11111111-1111-4111-8111-111111111111",)"
       R"("11111111111141118111111111111111"])"},
      {"a key given twice keeps the later entry", R"("instances":{"K":)",
       R"("instances":{"K":{"instance_id":"<Q>","plugin_id":"<Q>"},"K":)"},
      {"white space around the document", R"("plugin_id":"<P>"}}})", "\"plugin_id\":\"<P>\"}}}\r\n\t "},
  };
  for (const auto& acceptance : cases) {
    SCOPED_TRACE(acceptance.name);
    auto document = hosted_bridge_identity_parse(replaced(acceptance.from, acceptance.to));
    ASSERT_TRUE(document.has_value()) << document.error().text();
    // This fingerprint ends in C instead of 3, since a digit has no upper case to test. The
    // document therefore differs from the example, and only the lower-case spelling in the output
    // is checked.
    if (acceptance.name == "upper-case identifiers") {
      EXPECT_THAT(*hosted_bridge_identity_write(*document), HasSubstr("33333333-3333-4333-8333-33333333333c"));
      continue;
    }
    // Equality in memory and equality of the written bytes are both required: whatever form came
    // in, the canonical form goes out.
    EXPECT_EQ(*document, *expected);
    EXPECT_EQ(hosted_bridge_identity_write(*document), kDocument);
  }
}

// The codec alone reads what the bridge's checks then refuse, and its errors carry no prefix.
TEST(IdentityDocument, TheCodecAloneLeavesTheBridgesChecksToTheBridge) {
  // Breaks two rules of the validation at once, schema 2 and a source that its own empty list does
  // not contain, yet is well-formed for the codec. It is written in canonical form so that the
  // output can be compared byte for byte.
  const std::string empty = with_ids(
      R"({"schema_version":2,"source_id":"<S>","registry":{"sources":[],"plugins":{},"instances":{}},"instances":{}})");
  const auto decoded = hosted_bridge_identity_document_from_json(empty);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->schema_version, 2U);
  EXPECT_TRUE(decoded->registry.sources().empty());
  EXPECT_TRUE(decoded->instances.empty());
  EXPECT_EQ(hosted_bridge_identity_document_to_json(*decoded), empty);
  // Validating the decoded document and parsing the text give the same error, which shows that the
  // parse adds this check after decoding.
  EXPECT_EQ(hosted_bridge_identity_validate(*decoded).error().text(),
            "hosted bridge identity document has an unsupported schema or source");
  EXPECT_EQ(hosted_bridge_identity_parse(empty).error().text(),
            "hosted bridge identity document has an unsupported schema or source");

  // An empty array does not pass for an empty map, nor an empty map for an empty sequence. In the
  // last entry the original parameter list moves to a member "x", which plugin records tolerate,
  // so the map under "parameters" is the only thing wrong.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {replaced(R"(,"instances":{"K":{"instance_id":"<I>","plugin_id":"<P>"}}})", R"(,"instances":[]})"),
       "invalid type: sequence, expected a map"},
      {replaced(R"("sources":["<S>"])", R"("sources":{})"), "invalid type: map, expected a sequence"},
      {replaced(R"("parameters":[)", R"("parameters":{"a":1},"x":[)"), "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, message] : refused) {
    const auto result = hosted_bridge_identity_document_from_json(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_THAT(result.error().text(), StartsWith(message + " at line 1 column ")) << text;
  }
}

// Identity is decided by the parsed value, not by its spelling, while the kind of a native
// identifier is part of its value. The first half merges two spellings of one UUID, the second
// keeps the number 5 and the text "5" apart.
TEST(IdentityDocument, KeysAndNativeIdentifiersCompareByWhatTheyName) {
  // Two text forms of one plugin identifier are one key: the later record stays.
  auto document = hosted_bridge_identity_parse(
      replaced(R"("plugins":{"<P>":)", R"("plugins":{"22222222222242228222222222222222":{"fingerprint":"<Q>","parameters":[]},"<P>":)"));
  ASSERT_TRUE(document.has_value()) << document.error().text();
  EXPECT_EQ(document->registry.plugins().size(), 1U);
  // The first record had <Q> as its fingerprint, so finding <F> here shows that the second record
  // replaced it.
  EXPECT_EQ(document->registry.plugins().at(id(kPlugin)).fingerprint, id(kFingerprint));

  // The number 5 and the text "5" are two native identifiers.
  document = hosted_bridge_identity_parse(
      replaced(R"([{"native_id":{"kind":"u32","value":7},"parameter_id":"<Q>"}])",
               R"([{"native_id":["u32",5],"parameter_id":"<Q>"},)"
               R"({"native_id":["text","5"],"parameter_id":"66666666-6666-4666-8666-666666666666"}])"));
  ASSERT_TRUE(document.has_value()) << document.error().text();
  // Each lookup must return its own parameter. If the kind were ignored, both native identifiers
  // would be the same and the document would be refused as a duplicate.
  EXPECT_EQ(document->registry.find_parameter(id(kPlugin), protocol::NativeParameterId{5u}), id(kParameter));
  EXPECT_EQ(document->registry.find_parameter(id(kPlugin), protocol::NativeParameterId{std::string("5")}),
            id("66666666-6666-4666-8666-666666666666"));
}

// The input order is b, 10, a, 2, "5", so any sorted output comes from the writer or the registry.
// Numbers sort by value, which puts 2 before 10, and the text "5" follows 10 because texts come
// after numbers.
TEST(IdentityDocument, WritesParametersNumbersFirstThenTextsByBytes) {
  auto document = hosted_bridge_identity_parse(
      replaced(R"([{"native_id":{"kind":"u32","value":7},"parameter_id":"<Q>"}])",
               R"([{"native_id":["text","b"],"parameter_id":"<Q>"},)"
               R"({"native_id":["u32",10],"parameter_id":"66666666-6666-4666-8666-666666666666"},)"
               R"({"native_id":["text","a"],"parameter_id":"77777777-7777-4777-8777-777777777777"},)"
               R"({"native_id":["u32",2],"parameter_id":"88888888-8888-4888-8888-888888888888"},)"
               R"({"native_id":["text","5"],"parameter_id":"99999999-9999-4999-8999-999999999999"}])"));
  ASSERT_TRUE(document.has_value()) << document.error().text();
  const auto written = hosted_bridge_identity_write(*document);
  ASSERT_TRUE(written.has_value());
  const std::vector<std::string> order{R"({"kind":"u32","value":2})", R"({"kind":"u32","value":10})",
                                       R"({"kind":"text","value":"5"})", R"({"kind":"text","value":"a"})",
                                       R"({"kind":"text","value":"b"})"};
  // Each search starts where the previous match was found, so a fragment that was written too
  // early is not found and the order is proved without comparing the whole text.
  std::size_t at = 0;
  for (const auto& native : order) {
    const auto found = written->find(native, at);
    ASSERT_NE(found, std::string::npos) << native << " after " << at << " in " << *written;
    at = found;
  }
}

// The size bound applies to the text being read and to the text being written, and both directions
// report the same message.
TEST(IdentityDocument, BoundsTheDocumentBothWays) {
  std::string exact = kDocument;
  // Trailing spaces are allowed, so padding brings the text to exactly the limit without changing
  // its meaning.
  exact.resize(kMaxIdentityDocumentBytes, ' ');
  EXPECT_TRUE(hosted_bridge_identity_parse(exact).has_value());
  // One byte more fails on the size alone: the document would otherwise read.
  exact.push_back(' ');
  const auto too_large = hosted_bridge_identity_parse(exact);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text(), "hosted bridge identity document exceeds 8388608 bytes");

  // A valid document whose canonical form is larger than the bound is not written: about 720 bytes
  // for each instance with a key of 512 bytes.
  auto document = hosted_bridge_identity_parse(kDocument);
  ASSERT_TRUE(document.has_value());
  // Starts from a key of the greatest allowed length, so that the size limit is reached with as
  // few instances as possible.
  const std::string long_key(kMaxInstanceKeyBytes, 'k');
  // The example already holds one instance, so 11999 are added. Even at 720 bytes each, 12000
  // instances make 8640000 bytes, above the limit of 8388608.
  for (int index = 0; document->instances.size() < 12000; ++index) {
    // Dropping 8 characters makes room for the six digits, so the key stays within its limit.
    // Counting from 100000 keeps the number at six digits, which gives distinct keys of equal
    // length.
    const auto resolved = hosted_bridge_identity_resolve_instance(*document, AdapterKind::clap, "org.example.synth",
                                                                  long_key.substr(8) + std::to_string(100000 + index));
    ASSERT_TRUE(resolved.has_value());
  }
  // The document was built by calls that all succeeded, so it is the write that has to notice the
  // size.
  const auto written = hosted_bridge_identity_write(*document);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "hosted bridge identity document exceeds 8388608 bytes");
}

// Covers both edges of the key length. The longest valid key goes through the parse, and the
// invalid ones go through resolving, which must refuse them with the same message as the
// validation.
TEST(IdentityDocument, KeysOfUpTo512BytesAreValid) {
  auto document = hosted_bridge_identity_parse(replaced(R"("K":)", "\"" + std::string(512, 'k') + "\":"));
  ASSERT_TRUE(document.has_value()) << document.error().text();
  // The NUL key is built with an explicit length of 3; without it the string would end at the NUL
  // and become "a", a valid key.
  for (const std::string& key : {std::string(), std::string(513, 'k'), std::string("a\0b", 3)}) {
    const auto resolved = hosted_bridge_identity_resolve_instance(*document, AdapterKind::vst3, "plugin", key);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().text(), "hosted bridge instance key must contain 1..=512 non-NUL UTF-8 bytes");
  }
}

// Compares the text of a new document with one assembled by hand, so the layout itself is pinned
// and not just the round trip.
TEST(IdentityDocument, ANewDocumentWritesCompactlyAndReadsBackEqual) {
  auto document = hosted_bridge_identity_new();
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->source_id.uuid().version(), 4);
  // The validation refuses a source_id that is not among the registry's sources, so a new document
  // has to register its own source from the start.
  EXPECT_TRUE(document->registry.has_source(document->source_id));
  const auto written = hosted_bridge_identity_write(*document);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, R"({"schema_version":1,"source_id":")" + document->source_id.text() + R"(","registry":{"sources":[")" +
                          document->source_id.text() + R"("],"plugins":{},"instances":{}},"instances":{}})");
  EXPECT_EQ(hosted_bridge_identity_parse(*written), *document);
  // Two new documents must not share a source, or their identities could not be told apart.
  EXPECT_NE(hosted_bridge_identity_new()->source_id, document->source_id);
}

// Resolving changes the document in place when the key is new, and must change nothing when the
// same adapter, native identity and key come again.
TEST(IdentityDocument, ResolvingAnInstanceIsIdempotent) {
  auto document = hosted_bridge_identity_new();
  ASSERT_TRUE(document.has_value());
  const auto first = hosted_bridge_identity_resolve_instance(*document, AdapterKind::clap, "org.example.synth", "slot 1");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // A full copy taken before the second call, so the comparison catches any change at all,
  // including a stray plugin or instance that the returned value would not reveal.
  const auto after_first = *document;
  const auto second = hosted_bridge_identity_resolve_instance(*document, AdapterKind::clap, "org.example.synth", "slot 1");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(*document, after_first);

  EXPECT_EQ(first->source_id, document->source_id);
  // The fingerprint is made from the adapter's name together with the native identity. That is why
  // the same "org.example.synth" under vst3 becomes a separate plugin below.
  EXPECT_EQ(document->registry.plugins().at(first->plugin_id).fingerprint,
            *protocol::plugin_fingerprint_new("clap", "org.example.synth"));
  EXPECT_TRUE(hosted_bridge_identity_validate(*document).has_value());

  // A second key of the same plugin shares the plugin and gets an instance of its own.
  const auto other = hosted_bridge_identity_resolve_instance(*document, AdapterKind::clap, "org.example.synth", "slot 2");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->plugin_id, first->plugin_id);
  EXPECT_NE(other->instance_id, first->instance_id);
  // The same native identity under another adapter is another plugin.
  const auto vst3 = hosted_bridge_identity_resolve_instance(*document, AdapterKind::vst3, "org.example.synth", "slot 3");
  ASSERT_TRUE(vst3.has_value());
  EXPECT_NE(vst3->plugin_id, first->plugin_id);

  // By now the document holds two plugins and three keys, so the round trip covers entries made by
  // resolving and not only those read from text.
  const auto written = hosted_bridge_identity_write(*document);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(hosted_bridge_identity_parse(*written), *document);
}

// A key holds one instance at a time, but a plugin record outlives its instances. Changing the
// plugin under a key replaces the instance and keeps what is known about the old plugin.
TEST(IdentityDocument, ASwappedPluginGetsAFreshInstanceUnderTheSameKey) {
  auto document = hosted_bridge_identity_new();
  ASSERT_TRUE(document.has_value());
  const auto old = hosted_bridge_identity_resolve_instance(*document, AdapterKind::vst3, "old plugin", "slot");
  ASSERT_TRUE(old.has_value());
  // Gives the old plugin a parameter mapping, which must still be there when the plugin returns to
  // the slot.
  ASSERT_TRUE(document->registry.bind_parameter(old->plugin_id, protocol::NativeParameterId{3u}, id(kParameter)));

  const auto swapped = hosted_bridge_identity_resolve_instance(*document, AdapterKind::vst3, "new plugin", "slot");
  ASSERT_TRUE(swapped.has_value()) << swapped.error().text();
  EXPECT_NE(swapped->plugin_id, old->plugin_id);
  EXPECT_NE(swapped->instance_id, old->instance_id);
  // Reports the replaced instance to the caller, who could no longer find it in the document.
  EXPECT_EQ(swapped->released_instance_id, old->instance_id);
  EXPECT_EQ(document->instances.at("slot"), (PersistedHostedInstance{swapped->instance_id, swapped->plugin_id}));
  // The old instance has to leave the registry together with its key binding. Left behind, it
  // would be an unbound instance, and the validation on the next line would refuse the document.
  EXPECT_FALSE(document->registry.instance_plugin(old->instance_id).has_value());
  EXPECT_TRUE(hosted_bridge_identity_validate(*document).has_value());

  // Swapping back finds the old plugin with its parameter identities.
  const auto back = hosted_bridge_identity_resolve_instance(*document, AdapterKind::vst3, "old plugin", "slot");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->plugin_id, old->plugin_id);
  EXPECT_EQ(document->registry.find_parameter(old->plugin_id, protocol::NativeParameterId{3u}), id(kParameter));
  EXPECT_TRUE(hosted_bridge_identity_write(*document).has_value());
}

// The key is valid here, so the refusal comes from making the fingerprint. An update that fails
// must leave the document as it was.
TEST(IdentityDocument, ResolvingRefusesAnEmptyNativeIdentity) {
  auto document = hosted_bridge_identity_new();
  ASSERT_TRUE(document.has_value());
  const auto before = *document;
  const auto resolved = hosted_bridge_identity_resolve_instance(*document, AdapterKind::clap, "", "slot");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().text(), "plugin fingerprint native identity cannot be empty");
  // Compares everything with the earlier copy, so a plugin, instance or key entered before the
  // failure would show up.
  EXPECT_EQ(*document, before);
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
