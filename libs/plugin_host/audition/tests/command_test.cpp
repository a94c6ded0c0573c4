/*
 * Checks the decoder that turns a page's JSON text into an audition command. One table pairs each
 * text with the command it must give, or with nothing when it must be refused, and a single loop
 * runs them all.
 */
#include "brindlex/plugin_host/audition/command.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace brindlex::plugin_host::audition {
namespace {

TEST(AuditionCommand, DecodesTheTenKindsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<AuditionCommand> decoded;  // nothing: refused
  };
  // Kinds without fields ignore extra members, while kinds with fields want exactly theirs: list
  // with a query passes, capture with an "x" does not. The array form needs the right number of
  // elements. Repeated keys and trailing text are refused, a trailing newline is not. Slots and
  // offsets must be written as integers, so 3.0 fails, yet a value may be 1e2. Offset 16385
  // decodes here because its range is judged later, when the page is built.
  const Case cases[] = {
      {R"({"kind":"list"})", ListCommand{}},
      {R"({"kind":"list","offset":1,"query":"x"})", ListCommand{}},
      {R"(["list"])", ListCommand{}},
      {"{\"kind\":\"list\"}\n", ListCommand{}},
      {R"({"kind":"List"})", std::nullopt},
      {R"(["list",1])", std::nullopt},
      {R"({"query":"","offset":48,"kind":"parameters"})", ParametersCommand{48, ""}},
      {R"({"kind":"parameters","offset":16385,"query":"cut"})", ParametersCommand{16385, "cut"}},
      {R"({"kind":"parameters","offset":48})", std::nullopt},
      {R"({"kind":"parameters","offset":48.0,"query":""})", std::nullopt},
      {R"({"kind":"parameter","slot":3,"value":1})", ParameterCommand{3, 1.0F}},
      {R"({"kind":"parameter","slot":3,"value":-0.25})", ParameterCommand{3, -0.25F}},
      {R"({"kind":"parameter","slot":3,"value":0.1})", ParameterCommand{3, 0.1F}},
      {R"({"kind":"parameter","slot":18446744073709551615,"value":1e2})", ParameterCommand{18446744073709551615ULL, 100.0F}},
      {R"({"kind":"parameter","slot":3.0,"value":1})", std::nullopt},
      {R"({"kind":"parameter","slot":-1,"value":1})", std::nullopt},
      {R"({"kind":"parameter","slot":3,"value":"1"})", std::nullopt},
      {R"({"kind":"capture","enabled":true})", CaptureCommand{true}},
      {R"({"kind":"capture","enabled":true,"x":1})", std::nullopt},
      {R"({"kind":"capture","enabled":1})", std::nullopt},
      {R"({"kind":"capture","enabled":true,"enabled":false})", std::nullopt},
      {R"({"kind":"playback","mode":"loop"})", PlaybackCommand{"loop"}},
      {R"(["save","x"])", SaveCommand{"x"}},
      {R"(["save"])", std::nullopt},
      {R"(["save","x","y"])", std::nullopt},
      {R"({"kind":"save","name":"caf\u00e9"})", SaveCommand{"café"}},
      {R"({"kind":"load","id":""})", LoadCommand{""}},
      {R"({"kind":"propose","anything":[1,{}]})", ProposeCommand{}},
      {R"({"kind":"cancel_proposal"})", CancelProposalCommand{}},
      {R"({"kind":"test_phrase"})", TestPhraseCommand{}},
      {R"({"kind":"Save","name":"x"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"kind":"list","kind":"list"})", std::nullopt},
      {R"({"kind":"list","kind":"save","name":"x"})", std::nullopt},
      {R"({"kind":1})", std::nullopt},
      {R"({"kind":"list"} {"kind":"list"})", std::nullopt},
      {R"({"kind":"list"}x)", std::nullopt},
      {R"("list")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = audition_command_from_json(c.text);
    // Compares success first, so a text wrongly accepted or wrongly refused fails here with its
    // text shown.
    EXPECT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
    // Both sides must hold a command before either is dereferenced.
    if (decoded && c.decoded) {
      EXPECT_EQ(*decoded, *c.decoded) << c.text;
    }
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
