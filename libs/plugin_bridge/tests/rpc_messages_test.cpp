/*
 * Pins the JSON form of the messages exchanged over the plugin bridge: preset requests, provider
 * replies and progress reports, the provider's hello, audition requests and replies, and MIDI
 * patterns. The request and reply tables run through outcome, which decodes, encodes and repeats
 * both, and a row expects either exact bytes or an exact refusal. Small helpers wrap an operation
 * or some members in an otherwise valid message. Preset and audition requests are read straight
 * from text, while provider messages pass through a generic value first, which changes how
 * duplicate keys and surplus array elements are treated.
 */
#include "brindlex/plugin_bridge/rpc_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::plugin_bridge {
namespace {

// What one message gives: its written form, or "error: " and the decoder's message. A message that
// decodes must also be a fixed point: its written form decodes and writes to the same bytes.
template <class Decode, class Encode>
std::string outcome(std::string_view text, Decode decode, Encode encode) {
  // Refusals come back as text too, with a prefix for the stage that failed, so one string
  // comparison per row covers success and failure. `message` has no line or column in it; those
  // appear in text().
  auto decoded = decode(text);
  if (!decoded) return "error: " + decoded.error().message;
  auto written = encode(*decoded);
  if (!written) return "encode: " + written.error().text();
  // The second pass catches an encoder whose output its own decoder refuses or reads differently.
  auto again = decode(*written);
  if (!again) return "not a fixed point: " + again.error().message;
  // Texts are compared, not values, so the message types need no equality here. A default that is
  // dropped on one write and added on the next would show up as a difference.
  auto rewritten = encode(*again);
  if (!rewritten || *rewritten != *written) return "not a fixed point: " + *written;
  return *written;
}

// Owns its strings, because many rows are put together with + and a view of such a temporary would
// dangle once the table is built.
struct Case {
  std::string input;
  std::string expected;
};

std::string request_outcome(std::string_view text) {
  return outcome(text, preset_request_from_json, preset_request_to_json);
}

// A provider message: told apart by its shape, then read from the generic value.
std::string provider_outcome(std::string_view text) {
  // Both kinds are returned as one variant, so that outcome can treat a provider message like any
  // other. Parsing comes first: text that is not a single JSON value is refused before its shape
  // matters.
  const auto decode = [](std::string_view message) -> base::Result<std::variant<PresetProgress, PresetResponse>, json::DecodeError> {
    auto value = provider_message_from_json(message);
    if (!value) return std::unexpected(value.error());
    // An object with a top-level `phase` is read as progress and anything else as a response. The
    // choice is final: a progress report that lacks a member is refused as such and not tried as a
    // response.
    if (is_preset_progress(*value)) {
      auto progress = preset_progress_from_value(*value);
      if (!progress) return std::unexpected(progress.error());
      return *progress;
    }
    auto response = preset_response_from_value(*value);
    if (!response) return std::unexpected(response.error());
    return *response;
  };
  // Writes the alternative that decode picked. Both branches return the same type, which a lambda
  // without a stated return type requires.
  const auto encode = [](const std::variant<PresetProgress, PresetResponse>& message) {
    if (const auto* progress = std::get_if<PresetProgress>(&message)) return preset_progress_to_json(*progress);
    return preset_response_to_json(std::get<PresetResponse>(message));
  };
  return outcome(text, decode, encode);
}

std::string audition_request_outcome(std::string_view text) {
  return outcome(text, audition_request_from_json, audition_request_to_json);
}

std::string audition_response_outcome(std::string_view text) {
  return outcome(text, audition_response_from_json, audition_response_to_json);
}

// The operation goes in as raw JSON, so it may have a wrong type or unknown keys on purpose. There
// is no correlation, which is why the array rows starting with null come out in this form.
std::string op(std::string_view operation) {
  return R"({"request_id":7,"instance_id":"i","operation":)" + std::string(operation) + "}";
}

TEST(PresetRequestJson, ExactBytesAndRefusals) {
  // The kinds in the order the refusal lists them. Matching is by exact case, so `List` ends up
  // with this text.
  const std::string kOperationKeys =
      "one of `inspect`, `list`, `save`, `load`, `native_list`, `native_load`, `native_filters`, `favorite_list`, "
      "`favorite_set`";
  // Integers are held to their range: 4294967295 is the last u32, and 7.0 is refused although it
  // is whole. 18446744073709551616, one above the largest u64, is parsed as a floating-point
  // number, hence the complaint about its type. `inspect` has no members of its own and skips
  // unknown keys, while `list` refuses them. Members may come in another order but leave in a
  // fixed one. In array form the count in a length error starts after the kind, so
  // ["native_list",1,"q"] has length 2.
  const Case cases[] = {
      {R"({"request_id":4294967295,"instance_id":"i","operation":{"kind":"inspect"}})",
       R"({"request_id":4294967295,"instance_id":"i","operation":{"kind":"inspect"}})"},
      {R"({"request_id":4294967296,"instance_id":"i","operation":{"kind":"inspect"}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"request_id":-1,"instance_id":"i","operation":{"kind":"inspect"}})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"request_id":7.0,"instance_id":"i","operation":{"kind":"inspect"}})",
       "error: invalid type: floating point `7.0`, expected u32"},
      {R"({"request_id":7e0,"instance_id":"i","operation":{"kind":"inspect"}})",
       "error: invalid type: floating point `7.0`, expected u32"},
      // No correlation: null and absence read the same and neither is written.
      {R"({"correlation":null,"request_id":7,"instance_id":"i","operation":{"kind":"inspect"}})",
       R"({"request_id":7,"instance_id":"i","operation":{"kind":"inspect"}})"},
      {R"({"correlation":"","request_id":7,"instance_id":"","operation":{"kind":"inspect"}})",
       R"({"correlation":"","request_id":7,"instance_id":"","operation":{"kind":"inspect"}})"},
      {R"({"correlation":"a","correlation":"a","request_id":7,"instance_id":"i","operation":{"kind":"inspect"}})",
       "error: duplicate field `correlation`"},
      {op(R"({"kind":"inspect","foo":[1,2]})"), op(R"({"kind":"inspect"})")},
      {op(R"({"kind":"list","offset":0,"foo":1})"), "error: unknown field `foo`, expected `offset`"},
      {op(R"({"offset":40,"kind":"list"})"), op(R"({"kind":"list","offset":40})")},
      {op(R"({"kind":"list","offset":18446744073709551615})"), op(R"({"kind":"list","offset":18446744073709551615})")},
      {op(R"({"kind":"list","offset":-1})"), "error: invalid value: integer `-1`, expected u64"},
      {op(R"({"kind":"list","offset":2.5})"), "error: invalid type: floating point `2.5`, expected u64"},
      {op(R"({"kind":"list","offset":18446744073709551616})"),
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {op(R"({"kind":"List","offset":0})"), "error: unknown variant `List`, expected " + kOperationKeys},
      {op(R"({"kind":3})"), "error: invalid type: integer `3`, expected variant identifier"},
      {op(R"({"offset":3})"), "error: missing field `kind`"},
      {op(R"({"kind":"inspect","kind":"inspect"})"), "error: duplicate field `kind`"},
      {op(R"("inspect")"), "error: invalid type: string \"inspect\", expected internally tagged enum PresetOperation"},
      {op(R"({"kind":"native_list","offset":0,"query":""})"), "error: missing field `refresh`"},
      {op(R"({"kind":"native_list","refresh":true,"query":"q","offset":3})"),
       op(R"({"kind":"native_list","offset":3,"query":"q","refresh":true})")},
      {op(R"({"kind":"favorite_set","native":true,"preset_id":"p","favorite":null})"),
       "error: invalid type: null, expected a boolean"},
      {op(R"({"kind":"favorite_list","native":"true","offset":0,"query":""})"),
       "error: invalid type: string \"true\", expected a boolean"},
      {op(R"({"favorite":false,"preset_id":"p","native":true,"kind":"favorite_set"})"),
       op(R"({"kind":"favorite_set","native":true,"preset_id":"p","favorite":false})")},
      {op(R"({"kind":"native_load","query":"","preset_id":"p"})"),
       op(R"({"kind":"native_load","preset_id":"p","query":""})")},
      {R"({"request_id":7,"instance_id":"i","ticket":"t","operation":{"kind":"inspect"}})",
       "error: unknown field `ticket`, expected one of `correlation`, `request_id`, `instance_id`, `operation`"},
      {R"({"operation":{"kind":"inspect"}})", "error: missing field `request_id`"},
      {R"({"request_id":7,"operation":{"kind":"inspect"}})", "error: missing field `instance_id`"},
      {R"({"request_id":7,"instance_id":null,"operation":{"kind":"inspect"}})",
       "error: invalid type: null, expected a string"},
      // The array forms, which no writer produces.
      {R"([null,7,"i",["list",40]])", op(R"({"kind":"list","offset":40})")},
      {R"([null,7,"i",{"kind":"list","offset":40}])", op(R"({"kind":"list","offset":40})")},
      {R"([null,7,"i",["inspect"]])", op(R"({"kind":"inspect"})")},
      {R"([null,7,"i",["inspect",1]])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"([null,7,"i",[]])", "error: missing field `kind`"},
      {R"([null,7,"i",["native_list",1,"q"]])",
       "error: invalid length 2, expected struct variant PresetOperation::NativeList with 3 elements"},
      {R"([null,7,"i"])", "error: invalid length 3, expected struct PresetRequest with 4 elements"},
      // Read straight from the text, an array longer than its record leaves trailing characters.
      {R"([null,7,"i",["inspect"],1])", "error: trailing characters"},
      // The correlation has a default, so an empty array lacks the request id first.
      {"[]", "error: invalid length 1, expected struct PresetRequest with 4 elements"},
      {op(R"({"kind":"inspect"})") + " \t\r\n", op(R"({"kind":"inspect"})")},
      {op(R"({"kind":"inspect"})") + " {}", "error: trailing characters"},
      {op(R"({"kind":"inspect"})") + "x", "error: trailing characters"},
      {"", "error: EOF while parsing a value"},
      // Escapes are decoded on reading and written in the one form of the writer.
      {op(R"({"kind":"save","name":"\u00e9\t\u0001\u007f\/"})"), op("{\"kind\":\"save\",\"name\":\"\xc3\xa9\\t\\u0001\x7f/\"}")},
  };
  for (const auto& test : cases) EXPECT_EQ(request_outcome(test.input), test.expected) << test.input;
}

TEST(PresetRequestJson, DecodeErrorsCarryTheirPosition) {
  // Both numbers count from 1, and the newline starts the column again. On the second line
  // `"instance_id"` takes columns 1 to 13 and the colon 14, so the refused 1 stands in column 15.
  EXPECT_EQ(preset_request_from_json("{\"request_id\":7,\n\"instance_id\":1}").error().text(),
            "invalid type: integer `1`, expected a string at line 2 column 15");
}

// Builds a message of exactly `size` bytes by padding one text member with 'a'.
template <class Message, class Encode>
std::string padded_to(Message& message, std::string& text_member, std::size_t size, Encode encode) {
  // text_member has to be a string inside message, or the padding would not show in the output. It
  // is emptied first so that text left from before is not counted in the base size.
  text_member.clear();
  // The size of everything except the text. It must not exceed `size`, since the unsigned
  // subtraction below would wrap round to a huge count.
  const std::size_t base = encode(message).value().size();
  // An 'a' needs no escape and is one byte in UTF-8, so n letters add exactly n bytes. With a base
  // of 100 and a size of 300 it takes 200 of them.
  text_member.assign(size - base, 'a');
  return encode(message).value();
}

// Each block pads a message to the limit, checks that it is written, then adds a byte and expects
// the encoder to refuse. Testing both sides of the edge tells a `>` in the check from a `>=`.
TEST(RpcByteLimits, ExactlyTheLimitPassesOneByteMoreIsRefused) {
  {
    PresetRequest request{std::nullopt, 1, "i", PresetSave{}};
    // Points into the active alternative of the variant; giving request.operation a new value
    // would leave it dangling.
    auto& name = std::get<PresetSave>(request.operation).name;
    EXPECT_EQ(padded_to(request, name, kPresetRpcMaxBytes, preset_request_to_json).size(), kPresetRpcMaxBytes);
    name += 'a';
    EXPECT_EQ(preset_request_to_json(request).error().text(), "preset RPC exceeds its byte limit");
  }
  {
    PresetResponse response;
    // The optional has to hold a string before it can be padded. An absent error is written as
    // null, and dereferencing it would be undefined.
    response.error.emplace();
    EXPECT_EQ(padded_to(response, *response.error, kPresetRpcMaxBytes, preset_response_to_json).size(),
              kPresetRpcMaxBytes);
    *response.error += 'a';
    EXPECT_EQ(preset_response_to_json(response).error().text(), "preset RPC exceeds its byte limit");
  }
  {
    PresetProgress progress{1, "c", ""};
    // Progress falls under the same limit and error text as preset requests and responses.
    EXPECT_EQ(padded_to(progress, progress.phase, kPresetRpcMaxBytes, preset_progress_to_json).size(), kPresetRpcMaxBytes);
    progress.phase += 'a';
    EXPECT_EQ(preset_progress_to_json(progress).error().text(), "preset RPC exceeds its byte limit");
  }
  {
    // A status operation carries no text, so the ticket is the member that grows. Audition
    // messages have a limit constant and an error text of their own.
    AuditionRequest request{1, "i", "", AuditionStatus{}};
    EXPECT_EQ(padded_to(request, request.ticket, kAuditionRpcMaxBytes, audition_request_to_json).size(),
              kAuditionRpcMaxBytes);
    request.ticket += 'a';
    EXPECT_EQ(audition_request_to_json(request).error().text(), "audition RPC exceeds its byte limit");
  }
  {
    // The optional members are left empty, so the state is the text to pad.
    AuditionResponse response{std::nullopt, 1, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(padded_to(response, response.state, kAuditionRpcMaxBytes, audition_response_to_json).size(),
              kAuditionRpcMaxBytes);
    response.state += 'a';
    EXPECT_EQ(audition_response_to_json(response).error().text(), "audition RPC exceeds its byte limit");
  }
}

TEST(RpcByteLimits, AReplyThatFitsAsReadCanGrowPastTheLimitWhenWritten) {
  // A provider's array-form entries become objects with their keys written out.
  std::string items;
  // Sixteen entries of 501 bytes and 15 commas make 8031 bytes. As an object an entry takes 513,
  // because the keys `id` and `name` are spelled out; the absent metadata and the unset favorite
  // mark add nothing.
  for (int i = 0; i < 16; ++i) {
    items += std::string(i == 0 ? "" : ",") + R"([")" + std::string(64, 'a') + R"(",")" + std::string(430, 'n') + R"("])";
  }
  // With its frame the array form is 8067 bytes long, while the object form comes to 8322, so the
  // limit has to fall between the two lengths.
  const std::string text = R"([null,null,1,true,null,[)" + items + R"(],16,0,null])";
  // Guards the premise: if the input were already too long, the refusal at the end would prove
  // nothing about growth.
  ASSERT_LE(text.size(), kPresetRpcMaxBytes);
  auto value = provider_message_from_json(text);
  ASSERT_TRUE(value.has_value());
  // Reading must succeed here, so that the refusal can be pinned on the encoder, which measures
  // the text it has written.
  auto response = preset_response_from_value(*value);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(preset_response_to_json(*response).error().text(), "preset RPC exceeds its byte limit");
}

TEST(PresetProviderMessages, ShapeDecidesAndEachRecordItsForm) {
  // The shortest written form of an entry. Rows with a false favorite, null metadata or just the
  // two-element array are reduced to it.
  const std::string kEntry = R"({"id":"s1","name":"Init"})";
  // The members are spliced in before `total`, so they have to end in a comma. `available` stands
  // ahead of them, and a second `available` among them wins, which is how the row with null gets
  // its refusal.
  const auto response = [](std::string_view members) {
    return R"({"request_id":1,"available":true,)" + std::string(members) + R"("total":2,"offset":0})";
  };
  // `head` is for `modified` and `native`, which are written ahead of `request_id`, and needs a
  // trailing comma as well. The error and the last applied preset appear as null even when the
  // input leaves them out.
  const auto written = [](std::string_view head, std::string_view items, std::string_view tail = R"("last_applied":null)") {
    return "{" + std::string(head) + R"("request_id":1,"available":true,"error":null,"items":[)" + std::string(items) +
           R"(],"total":2,"offset":0,)" + std::string(tail) + "}";
  };
  // `modified` tells null from false: null is left out like an absent key, false is written. Short
  // arrays are accepted when the missing tail has defaults, so ["s1","Init"] is an entry and
  // ["s1"] is not. An empty `native` array reports length 1, because its first slot, the bookmark
  // flag, has a default and the status after it is the first value really missed. Surplus elements
  // are counted here, as the array is complete before it is read: ten values give "invalid length
  // 10".
  const Case cases[] = {
      {R"({"request_id":1,"correlation":"c","phase":"dispatched"})",
       R"({"request_id":1,"correlation":"c","phase":"dispatched"})"},
      {R"({"phase":"applied","correlation":"c","request_id":4294967295})",
       R"({"request_id":4294967295,"correlation":"c","phase":"applied"})"},
      {R"({"request_id":1,"correlation":"c"})",
       "error: unknown field `correlation`, expected one of `modified`, `native`, `request_id`, `available`, `error`, "
       "`items`, `total`, `offset`, `last_applied`"},
      {R"({"request_id":1,"correlation":"c","phase":"applied","x":1})",
       "error: unknown field `x`, expected one of `request_id`, `correlation`, `phase`"},
      {R"({"request_id":1,"correlation":"c","phase":null})", "error: invalid type: null, expected a string"},
      {R"({"request_id":4294967296,"correlation":"c","phase":"applied"})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"request_id":1,"phase":"applied"})", "error: missing field `correlation`"},
      // An array is a response even when it holds a progress report's three values.
      {R"([7,"c","applied"])", "error: invalid type: integer `7`, expected a boolean"},
      {response(R"("items":[],)"), written("", "")},
      {response(R"("modified":null,"native":null,"error":null,"last_applied":null,"items":[],)"), written("", "")},
      {response(R"("modified":false,"items":[],)"), written(R"("modified":false,)", "")},
      {response(R"("items":[],"available":null,)"), "error: invalid type: null, expected a boolean"},
      {response(R"("items":null,)"), "error: invalid type: null, expected a sequence"},
      {R"({"request_id":1,"available":true,"items":[],"total":-1,"offset":0})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"request_id":1,"available":true,"items":[],"total":5.0,"offset":0})",
       "error: invalid type: floating point `5.0`, expected u64"},
      {R"({"request_id":1,"available":true,"items":[],"offset":0})", "error: missing field `total`"},
      {response(R"("items":[],"status":"supported",)"),
       "error: unknown field `status`, expected one of `modified`, `native`, `request_id`, `available`, `error`, "
       "`items`, `total`, `offset`, `last_applied`"},
      // Entries: a false mark and no metadata are left out; a missing mark is false.
      {response(R"("items":[{"id":"s1","name":"Init","favorite":false,"metadata":null}],)"), written("", kEntry)},
      {response(R"("items":[{"id":"s1","name":"Init","favorite":null}],)"), "error: invalid type: null, expected a boolean"},
      {response(R"("items":[{"id":"s1","name":"Init","favorite":true}],)"),
       written("", R"({"id":"s1","name":"Init","favorite":true})")},
      {response(R"("items":[{"id":"s1","name":"Init","x":1}],)"),
       "error: unknown field `x`, expected one of `id`, `name`, `metadata`, `favorite`"},
      {response(R"("items":[["s1","Init"]],)"), written("", kEntry)},
      {response(R"("items":[["s1","Init",null,false,1]],)"), "error: invalid length 5, expected fewer elements in array"},
      {response(R"("items":[["s1"]],)"), "error: invalid length 1, expected struct PresetEntry with 4 elements"},
      // Metadata: sound tags of 0 are left out; the codec takes any 8-bit value.
      {response(R"("items":[{"id":"s1","name":"Init","metadata":{"tags":[],"creator":"c","folder":"f","sound_tags":0}}],)"),
       written("", R"({"id":"s1","name":"Init","metadata":{"tags":[],"creator":"c","folder":"f"}})")},
      {response(R"("items":[{"id":"s1","name":"Init","metadata":["t","c","f",255]}],)"),
       "error: invalid type: string \"t\", expected a sequence"},
      {response(R"("items":[{"id":"s1","name":"Init","metadata":[["t"],"c","f",255]}],)"),
       written("", R"({"id":"s1","name":"Init","metadata":{"tags":["t"],"creator":"c","folder":"f","sound_tags":255}})")},
      {response(R"("items":[{"id":"s1","name":"Init","metadata":[[],"c","f",256]}],)"),
       "error: invalid value: integer `256`, expected u8"},
      {response(R"("items":[{"id":"s1","name":"Init","metadata":[[],"c","f",-1]}],)"),
       "error: invalid value: integer `-1`, expected u8"},
      {response(R"("items":[{"id":"s1","name":"Init","metadata":[[],"c","f",1.5]}],)"),
       "error: invalid type: floating point `1.5`, expected u8"},
      {response(R"("items":[{"id":"s1","name":"Init","metadata":[[],"c"]}],)"),
       "error: invalid length 2, expected struct PresetMetadata with 4 elements"},
      // The native catalogue: no bookmark flag and no filters are left out.
      {response(R"("items":[],"native":{"can_bookmark":null,"status":"supported","reason":"r","filters":[]},)"),
       written(R"("native":{"status":"supported","reason":"r"},)", "")},
      {response(R"("items":[],"native":{"status":{"partial":null},"reason":"r","filters":["a"],"can_bookmark":false},)"),
       written(R"("native":{"can_bookmark":false,"status":"partial","reason":"r","filters":["a"]},)", "")},
      {response(R"("items":[],"native":[null,"failed","r"],)"), written(R"("native":{"status":"failed","reason":"r"},)", "")},
      {response(R"("items":[],"native":[],)"), "error: invalid length 1, expected struct NativeCatalogInfo with 4 elements"},
      {response(R"("items":[],"native":{"status":"Indexing","reason":"r"},)"),
       "error: unknown variant `Indexing`, expected one of `indexing`, `supported`, `partial`, `unsupported`, `failed`"},
      {response(R"("items":[],"native":{"status":null,"reason":"r"},)"),
       "error: invalid type: null, expected string or map"},
      {response(R"("items":[],"native":{"status":{"partial":{}},"reason":"r"},)"),
       "error: invalid type: map, expected unit variant NativeCatalogStatus::partial"},
      // The whole response as an array: exactly nine values, the first two may be null.
      {R"([null,null,1,true,null,[],2,0,null])", written("", "")},
      {R"([null,null,1,true,null,[],2,0])", "error: invalid length 8, expected struct PresetResponse with 9 elements"},
      {R"([null,null,1,true,null,[],2,0,null,1])", "error: invalid length 10, expected fewer elements in array"},
      // A key given twice in a provider message counts once, with its last value.
      {R"({"request_id":1,"request_id":2,"phase":"a","correlation":"c"})", R"({"request_id":2,"correlation":"c","phase":"a"})"},
      {R"({"request_id":1,"available":false,"available":true,"items":[],"total":2,"offset":0})", written("", "")},
      {R"({"request_id":1} x)", "error: trailing characters"},
  };
  for (const auto& test : cases) EXPECT_EQ(provider_outcome(test.input), test.expected) << test.input;
}

TEST(PresetProviderMessages, ProgressReadsItsArrayFormWhenAskedDirectly) {
  // The relay never routes an array to the progress reader, but the record keeps the array form.
  const auto progress = [](std::string_view text) { return preset_progress_from_value(*json::parse_value(text)); };
  // Comparing the whole record fixes the order of the slots: request id, correlation, phase.
  EXPECT_EQ(progress(R"([7,"c","applied"])"), (PresetProgress{7, "c", "applied"}));
  EXPECT_EQ(progress(R"([7,"c"])").error().message,
            "invalid length 2, expected struct PresetProgress with 3 elements");
  // The array that the reader has just accepted is not recognised as progress, which is why the
  // same array fails as a response in the table above.
  EXPECT_FALSE(is_preset_progress(*json::parse_value(R"([7,"c","applied"])")));
  // A `phase` key counts at the top level only; one nested in `items` must not turn a response
  // into progress.
  EXPECT_FALSE(is_preset_progress(*json::parse_value(R"({"request_id":1,"items":{"phase":1}})")));
}

TEST(ProviderHello, ObjectAndArrayForms) {
  // A hello is only read here, so there is no encoder to run outcome with; its two fields are
  // joined by a space for the comparison instead.
  const auto hello = [](std::string_view text) -> std::string {
    auto decoded = provider_hello_from_json(text);
    if (!decoded) return "error: " + decoded.error().message;
    return std::to_string(decoded->version) + " " + decoded->instance_id;
  };
  // Reading straight from text shows in two rows: a repeated `version` is refused instead of the
  // last one winning, and a third array element is reported as trailing characters, not as a
  // length. The decoder does not judge the version number, so 4294967295 passes like 1.
  const Case cases[] = {
      {R"({"version":1,"instance_id":"abc"})", "1 abc"},
      {R"({"instance_id":"abc","version":4294967295})", "4294967295 abc"},
      {R"([2,"abc"])", "2 abc"},
      {R"([1])", "error: invalid length 1, expected struct PresetProviderHello with 2 elements"},
      {R"([1,"abc",3])", "error: trailing characters"},
      {R"({"version":1})", "error: missing field `instance_id`"},
      {R"({"instance_id":"abc"})", "error: missing field `version`"},
      {R"({"version":1,"instance_id":"abc","x":1})",
       "error: unknown field `x`, expected `version` or `instance_id`"},
      {R"({"version":1,"version":1,"instance_id":"abc"})", "error: duplicate field `version`"},
      {R"({"version":-1,"instance_id":"abc"})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"version":1.5,"instance_id":"abc"})", "error: invalid type: floating point `1.5`, expected u32"},
      {R"({"version":4294967296,"instance_id":"abc"})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"instance_id":"abc"} )", "1 abc"},
      {R"({"version":1,"instance_id":"abc"}])", "error: trailing characters"},
  };
  for (const auto& test : cases) EXPECT_EQ(hello(test.input), test.expected) << test.input;
}

// Like op, with the ticket that an audition request must also have. The array rows carry the same
// id, instance and ticket as 7, "i" and "t".
std::string audition(std::string_view operation) {
  return R"({"request_id":7,"instance_id":"i","ticket":"t","operation":)" + std::string(operation) + "}";
}

TEST(AuditionRequestJson, ExactBytesAndRefusals) {
  // The tail of the refusal for an unknown kind. The offending word is not repeated in front of
  // it: `listn` gives just "unknown variant".
  const std::string kKinds = "one of `request`, `status`, `cancel`, `replay`, `pattern`, `record`, `listen`";
  // A pattern without optional members, already in written form, so it passes through a request
  // unchanged and can be used on both sides of a row.
  const std::string kPattern = R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":[]})";
  // Refusals here name the type of a value and not the value, unlike those for preset requests:
  // 7.0 is just "floating point". `status` and `listen` skip unknown keys, `replay` does not. A
  // pattern operation writes `pattern` as null when there is none but leaves out an absent window.
  // Window edges are floating-point, so 0 and 4 come back as 0.0 and 4.0. In array form the
  // pattern slot is needed, even as null, though the window may be missing:
  // ["pattern","stop",null] is accepted and ["pattern","stop"] is not.
  const Case cases[] = {
      {R"({"request_id":4294967295,"instance_id":"i","ticket":"t","operation":{"kind":"cancel"}})",
       R"({"request_id":4294967295,"instance_id":"i","ticket":"t","operation":{"kind":"cancel"}})"},
      {R"({"request_id":4294967296,"instance_id":"i","ticket":"t","operation":{"kind":"cancel"}})",
       "error: invalid value: integer, expected u32"},
      {R"({"request_id":-1,"instance_id":"i","ticket":"t","operation":{"kind":"cancel"}})",
       "error: invalid value: integer, expected u32"},
      {R"({"request_id":7.0,"instance_id":"i","ticket":"t","operation":{"kind":"cancel"}})",
       "error: invalid type: floating point, expected u32"},
      {R"({"request_id":7e0,"instance_id":"i","ticket":"t","operation":{"kind":"cancel"}})",
       "error: invalid type: floating point, expected u32"},
      {audition(R"({"kind":"status","extra":{"a":[1]}})"), audition(R"({"kind":"status"})")},
      {audition(R"({"kind":"listen","action":"x"})"), audition(R"({"kind":"listen"})")},
      {audition(R"({"kind":"replay","action":"play","extra":1})"), "error: unknown field, expected `action`"},
      {audition(R"({"action":"play","kind":"replay"})"), audition(R"({"kind":"replay","action":"play"})")},
      {audition(R"({"capture":true,"name":"n","kind":"request"})"),
       audition(R"({"kind":"request","name":"n","capture":true})")},
      {audition(R"({"kind":"request","capture":true})"), "error: missing field `name`"},
      {audition(R"({"kind":"request","name":"n","capture":"true"})"), "error: invalid type: string, expected a boolean"},
      {audition(R"({"kind":"pattern","action":"stop","pattern":null})"),
       audition(R"({"kind":"pattern","action":"stop","pattern":null})")},
      {audition(R"({"kind":"pattern","action":"stop"})"), audition(R"({"kind":"pattern","action":"stop","pattern":null})")},
      {audition(R"({"kind":"pattern","action":"play","window":{"start":0,"end":4,"repeat":true},"pattern":)" + kPattern + "}"),
       audition(R"({"kind":"pattern","action":"play","pattern":)" + kPattern +
                R"(,"window":{"start":0.0,"end":4.0,"repeat":true}})")},
      {audition(R"({"kind":"pattern","action":"play","window":{"start":0.5,"end":4,"repeat":1}})"),
       "error: invalid type: integer, expected a boolean"},
      {audition(R"({"kind":"pattern","action":"play","window":{"end":4,"repeat":true}})"), "error: missing field `start`"},
      {audition(R"({"kind":"pattern","action":"play","window":{"start":0,"end":4,"repeat":true,"x":0}})"),
       "error: unknown field, expected one of `start`, `end`, `repeat`"},
      {audition(R"({"kind":"pattern","action":"play","window":7})"), "error: invalid type: integer, expected struct PlaybackWindow"},
      {audition(R"({"kind":"pattern","action":"play","window":[0,4]})"),
       "error: invalid length 2, expected struct PlaybackWindow with 3 elements"},
      {audition(R"({"kind":"pattern","action":"play","window":[0,4,false]})"),
       audition(R"({"kind":"pattern","action":"play","pattern":null,"window":{"start":0.0,"end":4.0,"repeat":false}})")},
      {audition(R"({"kind":3})"), "error: invalid type: integer, expected variant identifier"},
      {audition(R"({"action":"play"})"), "error: missing field `kind`"},
      {audition(R"({"kind":"status","kind":"status"})"), "error: duplicate field `kind`"},
      {audition(R"({"kind":"listn"})"), "error: unknown variant, expected " + kKinds},
      {audition("[]"), "error: missing field `kind`"},
      {audition(R"(7)"), "error: invalid type: integer, expected internally tagged enum Operation"},
      {"7", "error: invalid type: integer, expected struct Request"},
      {R"({"request_id":7,"instance_id":"i","ticket":null,"operation":{"kind":"cancel"}})",
       "error: invalid type: null, expected a string"},
      {R"({"request_id":7,"instance_id":"i","operation":{"kind":"cancel"}})", "error: missing field `ticket`"},
      {R"({"request_id":7,"instance_id":"i","ticket":"t","operation":{"kind":"cancel"},"ticket":"t"})",
       "error: duplicate field `ticket`"},
      // The array forms.
      {R"([7,"i","t",["pattern","stop",null]])", audition(R"({"kind":"pattern","action":"stop","pattern":null})")},
      {R"([7,"i","t",["pattern","stop"]])",
       "error: invalid length 1, expected struct variant Operation::Pattern with 3 elements"},
      {R"([7,"i","t",["status",1]])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"([7,"i","t",["status"]])", audition(R"({"kind":"status"})")},
      {R"([7,"i","t",["request","n"]])",
       "error: invalid length 1, expected struct variant Operation::Request with 2 elements"},
      {R"([7,"i","t",["replay"]])", "error: invalid length 0, expected struct variant Operation::Replay with 1 element"},
      {R"([7,"i","t",["record"]])", "error: invalid length 0, expected struct variant Operation::Record with 1 element"},
      {R"([7,"i","t"])", "error: invalid length 3, expected struct Request with 4 elements"},
      {R"([7,"i","t",["status"],1])", "error: trailing characters"},
      {audition(R"({"kind":"cancel"})") + "\n ", audition(R"({"kind":"cancel"})")},
      {audition(R"({"kind":"cancel"})") + "{}", "error: trailing characters"},
      {audition(R"({"kind":"request","name":"\u00e9\"\\","capture":false})"),
       audition("{\"kind\":\"request\",\"name\":\"\xc3\xa9\\\"\\\\\",\"capture\":false}")},
  };
  for (const auto& test : cases) EXPECT_EQ(audition_request_outcome(test.input), test.expected) << test.input;
}

// Unlike in the provider table, the extra members follow the required keys here, so they have to
// begin with a comma.
std::string reply(std::string_view members) { return R"({"request_id":7,"state":"ready")" + std::string(members) + "}"; }
// A reply with no optional parts still writes `error` and `invitation` as null, while `clock`,
// `monitor`, `notes` and `pattern` vanish when absent.
const std::string kBareReply = R"({"request_id":7,"state":"ready","error":null,"invitation":null})";

TEST(AuditionResponseJson, ExactBytesAndRefusals) {
  // This sample and the two after it list their keys in written order, which lets a row use them
  // as input and as expected output.
  const std::string kClock = R"({"generation":3,"block":120,"step_q":0,"start_q":0,"end_q":512,"bpm":120,"repeat":true,"age_ms":5})";
  // The distinct numbers from 1 to 8 make a mix-up of two fields visible.
  const std::string kMusic =
      R"({"block":1,"generation":2,"sent":3,"incoming":4,"frames":5,"peak_ppm":6,"rms_ppm":7,"last_note":8,"own_generation":true})";
  // `last_note` and `music` are missing on purpose: both are optional and leave no null behind.
  const std::string kNotes = R"({"received":1,"captured":2,"live":[],"phrase":[60],"capturing":false,"fresh":true,"age_ms":9})";
  // Width limits differ by field: a clock's bpm is u16, so 65535 passes and 65536 does not, and
  // live notes are u8, so 255 passes although MIDI note numbers end at 127. Lengths in errors
  // count slots with defaults as filled: an empty reply array reports 1 for the clock, and an
  // empty notes array reports 2 for `last_note` and `music`. The `invitation` key may be absent
  // from an object, but its slot, the sixth, has to be present in an array.
  const Case cases[] = {
      {R"({"request_id":7,"state":"ready"})", kBareReply},
      {reply(R"(,"clock":null,"monitor":null,"notes":null,"pattern":null,"error":null,"invitation":null)"), kBareReply},
      {R"({"state":"","request_id":0})", R"({"request_id":0,"state":"","error":null,"invitation":null})"},
      {R"({"request_id":4294967295,"state":"ready"})", R"({"request_id":4294967295,"state":"ready","error":null,"invitation":null})"},
      {R"({"request_id":4294967296,"state":"ready"})", "error: invalid value: integer, expected u32"},
      {R"({"request_id":-1,"state":"ready"})", "error: invalid value: integer, expected u32"},
      {R"({"request_id":7.0,"state":"ready"})", "error: invalid type: floating point, expected u32"},
      {R"({"request_id":7e0,"state":"ready"})", "error: invalid type: floating point, expected u32"},
      {R"({"request_id":"7","state":"ready"})", "error: invalid type: string, expected u32"},
      {R"({"state":"ready"})", "error: missing field `request_id`"},
      {R"({"request_id":7})", "error: missing field `state`"},
      {R"({"request_id":7,"state":null})", "error: invalid type: null, expected a string"},
      // Keys come out in declared order, whatever order they came in.
      {R"({"state":"playing","error":"e","request_id":7,"clock":)" + kClock + "}",
       R"({"clock":)" + kClock + R"(,"request_id":7,"state":"playing","error":"e","invitation":null})"},
      {reply(R"(,"clock":{"generation":3,"block":120,"step_q":0,"start_q":0,"end_q":512,"bpm":65535,"repeat":true,"age_ms":5})"),
       R"({"clock":{"generation":3,"block":120,"step_q":0,"start_q":0,"end_q":512,"bpm":65535,"repeat":true,"age_ms":5},)"
       R"("request_id":7,"state":"ready","error":null,"invitation":null})"},
      {reply(R"(,"clock":{"generation":3,"block":120,"step_q":0,"start_q":0,"end_q":512,"bpm":65536,"repeat":true,"age_ms":5})"),
       "error: invalid value: integer, expected u16"},
      {reply(R"(,"clock":{"generation":3,"block":120,"step_q":0,"start_q":0,"end_q":512,"bpm":120,"age_ms":5})"),
       "error: missing field `repeat`"},
      {reply(R"(,"clock":[3,120,0,0,512,120,true])"), "error: invalid length 7, expected struct PlaybackClock with 8 elements"},
      {reply(R"(,"monitor":{"pattern_only":false,"host_hears":true})"),
       R"({"request_id":7,"monitor":{"host_hears":true,"pattern_only":false},"state":"ready","error":null,"invitation":null})"},
      {reply(R"(,"monitor":{"host_hears":true,"pattern_only":false,"x":1})"),
       "error: unknown field, expected `host_hears` or `pattern_only`"},
      {reply(R"(,"monitor":[true])"), "error: invalid length 1, expected struct Monitor with 2 elements"},
      {reply(R"(,"monitor":"on")"), "error: invalid type: string, expected struct Monitor"},
      {reply(R"(,"notes":)" + kNotes), R"({"request_id":7,"state":"ready","error":null,"invitation":null,"notes":)" + kNotes + "}"},
      {reply(R"(,"notes":{"last_note":null,"music":null,"received":1,"captured":2,"live":[127,255],"phrase":[],"capturing":false,"fresh":true,"age_ms":9})"),
       R"({"request_id":7,"state":"ready","error":null,"invitation":null,"notes":{"received":1,"captured":2,"live":[127,255],"phrase":[],"capturing":false,"fresh":true,"age_ms":9}})"},
      {reply(R"(,"notes":{"music":)" + kMusic + R"(,"last_note":4294967295,"received":1,"captured":2,"live":[],"phrase":[],"capturing":false,"fresh":true,"age_ms":9})"),
       R"({"request_id":7,"state":"ready","error":null,"invitation":null,"notes":{"last_note":4294967295,"music":)" + kMusic +
           R"(,"received":1,"captured":2,"live":[],"phrase":[],"capturing":false,"fresh":true,"age_ms":9}})"},
      {reply(R"(,"notes":{"received":1,"captured":2,"live":[256],"phrase":[],"capturing":false,"fresh":true,"age_ms":9})"),
       "error: invalid value: integer, expected u8"},
      {reply(R"(,"notes":{"received":1,"captured":2,"live":[-1],"phrase":[],"capturing":false,"fresh":true,"age_ms":9})"),
       "error: invalid value: integer, expected u8"},
      {reply(R"(,"notes":{"received":1,"captured":2,"live":7,"phrase":[],"capturing":false,"fresh":true,"age_ms":9})"),
       "error: invalid type: integer, expected a sequence"},
      {reply(R"(,"notes":{"received":1,"captured":2,"live":[],"phrase":[],"capturing":false,"age_ms":9})"),
       "error: missing field `fresh`"},
      {reply(R"(,"notes":{"received":1,"captured":2,"live":[],"phrase":[],"capturing":false,"fresh":true,"age_ms":9,"age_ms":9})"),
       "error: duplicate field `age_ms`"},
      {reply(R"(,"notes":[])"), "error: invalid length 2, expected struct NotePreview with 9 elements"},
      {reply(R"(,"notes":[null,null,1,2,[],[],false,true,9])"),
       R"({"request_id":7,"state":"ready","error":null,"invitation":null,"notes":{"received":1,"captured":2,"live":[],"phrase":[],"capturing":false,"fresh":true,"age_ms":9}})"},
      {reply(R"(,"notes":{"music":{"block":1,"generation":2,"sent":3,"incoming":4,"frames":5,"peak":6,"rms_ppm":7,"last_note":8,"own_generation":true},"received":1,"captured":2,"live":[],"phrase":[],"capturing":false,"fresh":true,"age_ms":9})"),
       "error: unknown field, expected one of `block`, `generation`, `sent`, `incoming`, `frames`, `peak_ppm`, `rms_ppm`, "
       "`last_note`, `own_generation`"},
      {reply(R"(,"notes":{"music":[1,2,3,4,5,6,7,8],"received":1,"captured":2,"live":[],"phrase":[],"capturing":false,"fresh":true,"age_ms":9})"),
       "error: invalid length 8, expected struct MusicSample with 9 elements"},
      {reply(R"(,"x":1)"),
       "error: unknown field, expected one of `clock`, `request_id`, `monitor`, `state`, `error`, `invitation`, `notes`, `pattern`"},
      {reply(R"(,"error":"a","error":"a")"), "error: duplicate field `error`"},
      {"5", "error: invalid type: integer, expected struct Response"},
      // The array form: six to eight values.
      {R"([null,7,null,"ready",null,null])", kBareReply},
      {R"([null,7,null,"ready",null,null,null,null])", kBareReply},
      {R"([null,7,null,"ready",null])", "error: invalid length 5, expected struct Response with 8 elements"},
      {"[]", "error: invalid length 1, expected struct Response with 8 elements"},
      {R"([null,7,null,"ready",null,null,null,null,null])", "error: trailing characters"},
      {R"({"request_id":7,"state":"ready"})" "\r\n", kBareReply},
      {R"({"request_id":7,"state":"ready"} 1)", "error: trailing characters"},
  };
  for (const auto& test : cases) EXPECT_EQ(audition_response_outcome(test.input), test.expected) << test.input;
}

TEST(AuditionResponseJson, TheRelaysOwnReplyCutsItsTextByCharacters) {
  // A short text goes into `error` as it stands, and the reply is otherwise a bare one.
  EXPECT_EQ(*audition_response_to_json(audition_response_unavailable(9, "gone")),
            R"({"request_id":9,"state":"unavailable","error":"gone","invitation":null})");
  // Grows to 300 characters of two bytes each, 600 bytes in all, which is more than the reply
  // keeps.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\xc3\xa9";  // two bytes each
  const auto reply = audition_response_unavailable(9, long_text);
  // The first 512 bytes are 256 whole characters. A cut at an odd byte would split a sequence and
  // leave invalid UTF-8 in the reply.
  EXPECT_EQ(reply.error, long_text.substr(0, 512));
}

// ---- MIDI patterns: one rule, wherever the pattern travels ----

// The pattern's written form, or the error message, read alone, inside a reply and inside a request.
struct PatternOutcomes {
  std::string alone;
  std::string in_reply;
  std::string in_request;
};

// "none" stands for a message that was read without a pattern. It is neither JSON nor an error
// text, so a pattern that gets lost on the way cannot match a row.
std::string pattern_written(const std::optional<MidiPattern>& pattern) {
  return pattern ? midi_pattern_to_json(*pattern) : "none";
}

// The text is put into both messages without change, so it has to be one complete JSON value; a
// stray brace would damage the object built around it.
PatternOutcomes pattern_outcomes(const std::string& pattern) {
  PatternOutcomes outcomes;
  auto alone = midi_pattern_from_json(pattern);
  // `message` is taken rather than text(), because the position of an error shifts with the text
  // around the pattern and would keep the results from being comparable.
  outcomes.alone = alone ? midi_pattern_to_json(*alone) : "error: " + alone.error().message;
  auto in_reply = audition_response_from_json(R"({"request_id":1,"state":"ready","pattern":)" + pattern + "}");
  outcomes.in_reply = in_reply ? pattern_written(in_reply->pattern) : "error: " + in_reply.error().message;
  auto in_request = audition_request_from_json(
      R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":"pattern","action":"update","pattern":)" + pattern + "}}");
  // std::get holds as long as the kind in the text above stays `pattern`; with another kind it
  // would throw.
  outcomes.in_request = in_request ? pattern_written(std::get<AuditionPattern>(in_request->operation).pattern)
                                   : "error: " + in_request.error().message;
  return outcomes;
}

// Each row is written down once and checked in three places, so a pattern that is treated
// differently in one message type fails here.
TEST(MidiPatternJson, EveryCaseGivesOneResultAloneInAReplyAndInARequest) {
  // Ends inside the open notes array, which the two lambdas below fill or close. Rows that need
  // other values for the leading keys spell out the whole object.
  const std::string kHead = R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":[)";
  // A note on channel 1 as it is written: the channel is left out and whole steps get a `.0`. An
  // input with `channel` 1 and the array [60,0,1,100] both come out like this, while channel 2 is
  // kept.
  const std::string kNote = R"({"pitch":60,"step":0.0,"length":1.0,"velocity":100})";
  // Pitch and velocity are 8-bit integers, so 100.0, 1e2 and even -0, which is parsed as floating
  // point, are refused. Steps and lengths are floating-point: 3 becomes 3.0, -2.5e-6 keeps its
  // exponent, and 1e400 is out of range.
  const auto with_note = [&](std::string_view note) { return kHead + std::string(note) + "]}"; };
  // Members follow the closed notes array and begin with a comma. A controller entry keeps its
  // `channel` even when it is 1, unlike a note, and is refused without it. Pitch bend is accepted
  // as a name or as {"pitch_bend":null} and is written as the name.
  const auto with_members = [&](std::string_view members) { return kHead + "]" + std::string(members) + "}"; };
  // An empty controller list and a 4/4 meter are the defaults: given explicitly, they are dropped
  // and this text comes out. A 3/4 meter is kept.
  const std::string kBare = kHead + "]}";
  // Error texts are the quiet forms, which name the kind of a refused value only: patterns travel in
  // messages that may carry a ticket or an invitation token.
  const Case cases[] = {
      {kBare, kBare},
      {with_members(R"(,"controllers":[],"meter":null)"), kBare},
      {with_members(R"(,"meter":{"numerator":4,"denominator":4})"), kBare},
      {with_members(R"(,"meter":{"denominator":4,"numerator":3})"), with_members(R"(,"meter":{"numerator":3,"denominator":4})")},
      {with_members(R"(,"meter":null,"meter":null)"), "error: duplicate field `meter`"},
      {with_members(R"(,"meter":{"numerator":3})"), "error: missing field `denominator`"},
      {with_members(R"(,"meter":[3])"), "error: invalid length 1, expected struct PatternMeter with 2 elements"},
      {with_note(R"({"pitch":60,"step":3,"length":0.125,"velocity":100})"),
       with_note(R"({"pitch":60,"step":3.0,"length":0.125,"velocity":100})")},
      {with_note(R"({"pitch":60,"step":0,"length":1,"velocity":100,"channel":1})"), with_note(kNote)},
      {with_note(R"({"channel":2,"pitch":60,"step":0,"length":1,"velocity":100})"),
       with_note(R"({"pitch":60,"step":0.0,"length":1.0,"velocity":100,"channel":2})")},
      {with_note(R"({"pitch":60,"step":0,"length":1,"velocity":100,"channel":null})"), "error: invalid type: null, expected u8"},
      {with_note(R"({"pitch":-1,"step":0,"length":1,"velocity":100})"), "error: invalid value: integer, expected u8"},
      {with_note(R"({"pitch":60,"step":0,"length":1,"velocity":100.0})"), "error: invalid type: floating point, expected u8"},
      {with_note(R"({"pitch":60,"step":0,"length":1,"velocity":1e2})"), "error: invalid type: floating point, expected u8"},
      {with_note(R"({"pitch":-0,"step":0,"length":1,"velocity":1})"), "error: invalid type: floating point, expected u8"},
      {with_note(R"({"pitch":60,"step":1e400,"length":1,"velocity":1})"), "error: number out of range"},
      {with_note(R"({"pitch":60,"step":0.00001,"length":1e16,"velocity":1})"),
       with_note(R"({"pitch":60,"step":0.00001,"length":1e16,"velocity":1})")},
      {with_note(R"({"pitch":60,"step":-2.5e-6,"length":1,"velocity":1})"),
       with_note(R"({"pitch":60,"step":-2.5e-6,"length":1.0,"velocity":1})")},
      {with_note(R"({"pitch":60,"step":0,"velocity":1})"), "error: missing field `length`"},
      {with_note(R"({"pitch":60,"step":0,"length":1,"velocity":1,"x":1})"),
       "error: unknown field, expected one of `pitch`, `step`, `length`, `velocity`, `channel`"},
      {with_note(R"([60,0,1,100])"), with_note(kNote)},
      {with_note(R"([60,0,1])"), "error: invalid length 3, expected struct PatternNote with 5 elements"},
      {R"({"schema":"brindlex-midi-pattern/2","bpm":1000,"steps":255,"notes":[]})",
       R"({"schema":"brindlex-midi-pattern/2","bpm":1000,"steps":255,"notes":[]})"},
      {R"({"schema":"brindlex-midi-pattern/2","bpm":65536,"steps":16,"notes":[]})", "error: invalid value: integer, expected u16"},
      {R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":256,"notes":[]})", "error: invalid value: integer, expected u8"},
      {R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16})", "error: missing field `notes`"},
      {R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":null})",
       "error: invalid type: null, expected a sequence"},
      {R"({"schema":"x\u0001\"","bpm":120,"steps":16,"notes":[]})", R"({"schema":"x\u0001\"","bpm":120,"steps":16,"notes":[]})"},
      {R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":[],"Meter":null})",
       "error: unknown field, expected one of `schema`, `bpm`, `steps`, `notes`, `controllers`, `meter`"},
      {R"(["brindlex-midi-pattern/2",120,16,[]])", kBare},
      {R"(["brindlex-midi-pattern/2",120,16])", "error: invalid length 3, expected struct MidiPattern with 6 elements"},
      {"7", "error: invalid type: integer, expected struct MidiPattern"},
      // Controllers: a number, or pitch bend by name or as its one-key object.
      {with_members(R"(,"controllers":[{"step":0.5,"value":3,"controller":7,"channel":1}])"),
       with_members(R"(,"controllers":[{"channel":1,"controller":7,"step":0.5,"value":3}])")},
      {with_members(R"(,"controllers":[[2,"pitch_bend",1,8192],{"channel":1,"controller":{"pitch_bend":null},"step":0,"value":0}])"),
       with_members(R"(,"controllers":[{"channel":2,"controller":"pitch_bend","step":1.0,"value":8192},)"
                    R"({"channel":1,"controller":"pitch_bend","step":0.0,"value":0}])")},
      {with_members(R"(,"controllers":[{"controller":7,"step":0,"value":0}])"), "error: missing field `channel`"},
  };
  // One text serves for the bad controllers below: a number outside 0 to 255, a misspelt name and
  // an object with the wrong payload are not told apart.
  const char* kNoVariant = "error: data did not match any variant of untagged enum Controller";
  // Copies the fixed rows into a vector so that generated ones can join them.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Near misses of the accepted forms. 7.0 and "7" are not JSON integers, names match by exact
  // case, and the object must have the single key `pitch_bend` with null: a 0 as its value or a
  // second key is refused.
  for (const char* controller : {"256", "-1", "7.0", R"("7")", R"("Bend")", R"("PITCH_BEND")", R"({"pitch_bend":0})",
                                 R"({"pitch_bend":null,"x":null})", "{}", R"({"x":null})", "null"}) {
    // The controller alone varies; the rest of the entry is valid, so nothing else can cause the
    // refusal.
    all.push_back({with_members(R"(,"controllers":[{"channel":1,"controller":)" + std::string(controller) +
                                R"(,"step":0,"value":0}])"),
                   kNoVariant});
  }
  for (const auto& test : all) {
    const auto outcomes = pattern_outcomes(test.input);
    EXPECT_EQ(outcomes.in_reply, test.expected) << test.input;
    EXPECT_EQ(outcomes.in_request, test.expected) << test.input;
    // Read alone, a refusal may quote the value; an accepted pattern is written the same.
    if (test.expected.starts_with("error: ")) {
      // Compares just the prefix, as the wording may differ; what must agree is that the pattern
      // is refused.
      EXPECT_TRUE(outcomes.alone.starts_with("error: ")) << test.input;
    } else {
      EXPECT_EQ(outcomes.alone, test.expected) << test.input;
      // Normalisation is a fixed point.
      EXPECT_EQ(pattern_outcomes(test.expected).in_reply, test.expected) << test.input;
    }
  }
}

}  // namespace
}  // namespace brindlex::plugin_bridge
