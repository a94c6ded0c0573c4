/*
 * Gives each message struct a `json_description` overload, picked by its `TypeTag`, and defines
 * the member codecs these overloads use. On reading, a lenient codec peeks at the next token,
 * takes it when its kind fits and otherwise skips it, so an odd value costs one member and not the
 * whole message. On writing, the same codec emits the value or a null. Builders and readers in
 * messages.cpp reach these declarations through the json library, so a changed key or codec here
 * changes both directions at once.
 */
#pragma once
// How each message of the native host's pipes maps onto JSON: one declaration per command and
// reply, which both the writing and the reading end use, and the leniency of the reading end.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/json/codec.hpp"
#include "brindlex/json/record.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"

namespace brindlex::plugin_host::native_process {

// The next value when it is a number; a value of another kind is passed over and gives none.
template <class Source>
bool number_or_none(Source& source, std::optional<json::detail::Number>& out) {
  // Callers tell three results apart: false for a source that failed, true with `out` empty for a
  // value of another kind, and true with `out` filled for a number.
  out.reset();
  json::detail::Token token{};
  if (!source.peek(token)) return false;
  // The unwanted value still has to be consumed, or the source would stand in front of it when the
  // next member is due.
  if (token != json::detail::Token::number) return source.skip_value();
  // The number is read straight into the optional. If that fails, `out` already holds a default
  // number, so callers must test the return value before they look at it.
  return source.read_number(out.emplace());
}

// An integer member, or none. The host reads a command's whole numbers as `kTakeWhole`: a number
// with a fraction or exponent is taken whole (truncated, within range); the adapter reads a
// reply's as integers only.
template <bool kTakeWhole>
struct IntegerMember {
  // Reads through `number_or_none` and then fits the number into an int64. With `kTakeWhole`, 3.9
  // gives 3 and -3.9 gives -3; without it, a floating number gives none.
  template <class Source>
  static bool decode(Source& source, std::optional<std::int64_t>& out) {
    // Cleared first, so that every path which does not assign below leaves none and not an older
    // value.
    out.reset();
    std::optional<json::detail::Number> number;
    if (!number_or_none(source, number)) return false;
    // A value of another kind was skipped, which counts as a successful read of none.
    if (!number) return true;
    using Kind = json::detail::Number::Kind;
    if (number->kind == Kind::signed_integer) {
      out = number->signed_value;
    } else if (number->kind == Kind::unsigned_integer) {
      // An unsigned value above INT64_MAX, such as 9223372036854775808, has no int64 form. It
      // leaves none instead of wrapping round to a negative number.
      if (number->unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) out = static_cast<std::int64_t>(number->unsigned_value);
    } else if (kTakeWhole && std::isfinite(number->floating_value) && number->floating_value < 9.2e18 &&
               number->floating_value > -9.2e18) {
      // Casting a double outside the int64 range is undefined, so the bounds stay a little inside
      // it. As a result 9.21e18 gives none although it would still fit. The finite test keeps
      // infinities and NaN from reaching the cast.
      out = static_cast<std::int64_t>(number->floating_value);
    }
    // A number that did not fit also ends here: the source was read properly, only the member is
    // none.
    return true;
  }
  // None becomes a null and the key stays in the message. Leaving the key out altogether is
  // decided by the field, as `added` does with `omit_when_absent`.
  static void encode(json::Writer& writer, const std::optional<std::int64_t>& value) {
    if (value) {
      writer.integer(*value);
    } else {
      writer.null();
    }
  }
};
// A command's members as the host reads them: a member that is missing or of another kind is none.
using WholeNumberOrNone = IntegerMember<true>;
using IntegerOrNone = IntegerMember<false>;

struct NumberOrNone {
  template <class Source>
  static bool decode(Source& source, std::optional<double>& out) {
    out.reset();
    std::optional<json::detail::Number> number;
    if (!number_or_none(source, number)) return false;
    if (!number) return true;
    using Kind = json::detail::Number::Kind;
    // Whole numbers beyond 2^53 are rounded to the nearest double: 9007199254740993 becomes
    // 9007199254740992.
    out = number->kind == Kind::floating          ? number->floating_value
          : number->kind == Kind::signed_integer ? static_cast<double>(number->signed_value)
                                                 : static_cast<double>(number->unsigned_value);
    return true;
  }
  static void encode(json::Writer& writer, const std::optional<double>& value) {
    if (value) {
      writer.number(*value);
    } else {
      writer.null();
    }
  }
};
// Of its own kind or none, for booleans and texts.
template <class T, json::detail::Token kToken>
struct KindOrNone {
  // `T` and `kToken` must belong together, because the codec of `T` is called only after the token
  // has matched.
  template <class Source>
  static bool decode(Source& source, std::optional<T>& out) {
    out.reset();
    json::detail::Token token{};
    if (!source.peek(token)) return false;
    // A null is of another kind too, so a member written as null by `encode` reads back as none.
    if (token != kToken) return source.skip_value();
    // From here the plain codec decides: if it rejects the value, the whole read fails rather than
    // giving none.
    return json::Codec<T>::decode(source, out.emplace());
  }
  static void encode(json::Writer& writer, const std::optional<T>& value) { json::Codec<std::optional<T>>::encode(writer, value); }
};
using BoolOrNone = KindOrNone<bool, json::detail::Token::boolean>;
using TextOrNone = KindOrNone<std::string, json::detail::Token::string>;

// A tree written with its members in the order it holds them (the codec of a Value writes them in
// ascending order).
struct TreeAsStored {
  // There is no check of the kind, unlike in the codecs above, because a tree may be any JSON
  // value. Only the writing side differs from the standard codec.
  template <class Source>
  static bool decode(Source& source, std::optional<json::Value>& out) {
    return json::Codec<std::optional<json::Value>>::decode(source, out);
  }
  static void encode(json::Writer& writer, const std::optional<json::Value>& value) {
    if (value) {
      // The stored order has to be asked for here, or a state would come out with its members
      // rearranged.
      json::write_value(writer, *value, json::KeyOrder::as_stored);
    } else {
      // This null is a placeholder that `with_state` in messages.cpp relies on: it looks for an
      // existing "state" member and replaces its value. Were the key left out, the state would
      // have nowhere to go.
      writer.null();
    }
  }
};

namespace command_fields {
// For a member that belongs to the command itself: when it is none it is still written, as null,
// unlike one declared with `added`.
template <class T>
auto whole(std::string_view key, std::optional<std::int64_t> T::*member) {
  return json::field(key, member).template with_codec<WholeNumberOrNone>();
}
// "input_epoch" and "request" are the queue's: left out until it adds them.
template <class T>
auto added(std::string_view key, std::optional<std::int64_t> T::*member) {
  // Omission matters because `set_input_epoch` and `set_request` append their key to the finished
  // tree. A null written here would leave "input_epoch" in the message twice.
  return json::field(key, member).template with_codec<WholeNumberOrNone>().omit_when_absent();
}
// Also used by `ParameterValueMessage`, a reply, since a floating number is read equally leniently
// in both directions.
template <class T>
auto number(std::string_view key, std::optional<double> T::*member) {
  return json::field(key, member).template with_codec<NumberOrNone>();
}
template <class T>
auto flag(std::string_view key, std::optional<bool> T::*member) {
  return json::field(key, member).template with_codec<BoolOrNone>();
}
// `reply_fields` takes this helper over unchanged; only whole numbers are read differently there.
template <class T>
auto text(std::string_view key, std::optional<std::string> T::*member) {
  return json::field(key, member).template with_codec<TextOrNone>();
}
}  // namespace command_fields

// Members are written in the order listed, so "request" stands last, which is also where
// `set_request` appends it.
inline auto json_description(json::TypeTag<LoadCommand>) {
  using namespace command_fields;
  // The tag "action" is not among the declared members. Skipping unknown keys is what lets a
  // tagged message be read into this struct, and the same holds for the other messages here.
  return json::record<LoadCommand>("LoadCommand", json::UnknownKeys::skip,
                                   json::field("state", &LoadCommand::state).with_codec<TreeAsStored>(),
                                   text("outer", &LoadCommand::outer), flag("fork", &LoadCommand::fork),
                                   whole("abi", &LoadCommand::abi), text("fingerprint", &LoadCommand::fingerprint),
                                   added("request", &LoadCommand::request));
}
inline auto json_description(json::TypeTag<ActivateCommand>) {
  using namespace command_fields;
  return json::record<ActivateCommand>(
      "ActivateCommand", json::UnknownKeys::skip, number("rate", &ActivateCommand::rate),
      whole("maximum", &ActivateCommand::maximum), whole("inputs", &ActivateCommand::inputs),
      whole("outputs", &ActivateCommand::outputs), flag("offline", &ActivateCommand::offline),
      added("request", &ActivateCommand::request));
}
// Serves commands that consist of nothing but their tag, such as "deactivate" and "capture".
inline auto json_description(json::TypeTag<BareCommand>) {
  using namespace command_fields;
  return json::record<BareCommand>("BareCommand", json::UnknownKeys::skip, added("request", &BareCommand::request));
}
inline auto json_description(json::TypeTag<ViewCommand>) {
  using namespace command_fields;
  return json::record<ViewCommand>("ViewCommand", json::UnknownKeys::skip, flag("visible", &ViewCommand::visible),
                                   added("request", &ViewCommand::request));
}
inline auto json_description(json::TypeTag<FocusCommand>) {
  using namespace command_fields;
  return json::record<FocusCommand>("FocusCommand", json::UnknownKeys::skip, flag("focused", &FocusCommand::focused),
                                    added("request", &FocusCommand::request));
}
inline auto json_description(json::TypeTag<InputCommand>) {
  using namespace command_fields;
  // The coordinates keep their fractions, while `phase`, `button`, `geometry` and `expires` are
  // cut to whole numbers.
  return json::record<InputCommand>(
      "InputCommand", json::UnknownKeys::skip, whole("phase", &InputCommand::phase), number("x", &InputCommand::x),
      number("y", &InputCommand::y), whole("button", &InputCommand::button),
      whole("geometry", &InputCommand::geometry), whole("expires", &InputCommand::expires),
      added("input_epoch", &InputCommand::input_epoch), added("request", &InputCommand::request));
}
inline auto json_description(json::TypeTag<EventCommand>) {
  using namespace command_fields;
  return json::record<EventCommand>("EventCommand", json::UnknownKeys::skip, text("event", &EventCommand::event),
                                    whole("geometry", &EventCommand::geometry),
                                    whole("expires", &EventCommand::expires),
                                    added("input_epoch", &EventCommand::input_epoch),
                                    added("request", &EventCommand::request));
}
// Carries a number and is answered with a text in `ParameterTextMessage`; `ParameterValueCommand`
// goes the other way, from text to number.
inline auto json_description(json::TypeTag<ParameterTextCommand>) {
  using namespace command_fields;
  return json::record<ParameterTextCommand>("ParameterTextCommand", json::UnknownKeys::skip,
                                            whole("id", &ParameterTextCommand::id),
                                            number("value", &ParameterTextCommand::value),
                                            added("request", &ParameterTextCommand::request));
}

inline auto json_description(json::TypeTag<ParameterValueCommand>) {
  using namespace command_fields;
  return json::record<ParameterValueCommand>("ParameterValueCommand", json::UnknownKeys::skip,
                                             whole("id", &ParameterValueCommand::id),
                                             text("text", &ParameterValueCommand::text),
                                             added("request", &ParameterValueCommand::request));
}

// These members use the plain codecs without the leniency above. `metadata_message` writes a
// vector of these records to make its "parameters" list.
inline auto json_description(json::TypeTag<ParameterInfo>) {
  return json::record<ParameterInfo>(
      "ParameterInfo", json::UnknownKeys::skip, json::field("id", &ParameterInfo::id),
      json::field("default", &ParameterInfo::default_value), json::field("value", &ParameterInfo::value),
      json::field("steps", &ParameterInfo::steps), json::field("name", &ParameterInfo::name),
      json::field("unit", &ParameterInfo::unit));
}


namespace reply_fields {
// The strict counterpart of `command_fields::whole`: a request of 1.5 reads as none instead of
// matching request 1.
template <class T>
auto integer(std::string_view key, std::optional<std::int64_t> T::*member) {
  return json::field(key, member).template with_codec<IntegerOrNone>();
}
using command_fields::text;
}  // namespace reply_fields

// Since unknown keys are skipped, this record can pick the request number out of any message, and
// `request_of` uses it that way.
inline auto json_description(json::TypeTag<ReplyMessage>) {
  using namespace reply_fields;
  return json::record<ReplyMessage>("ReplyMessage", json::UnknownKeys::skip, integer("request", &ReplyMessage::request));
}
inline auto json_description(json::TypeTag<CapturedMessage>) {
  using namespace reply_fields;
  return json::record<CapturedMessage>("CapturedMessage", json::UnknownKeys::skip,
                                       integer("request", &CapturedMessage::request),
                                       json::field("state", &CapturedMessage::state).with_codec<TreeAsStored>(),
                                       text("error", &CapturedMessage::error));
}
inline auto json_description(json::TypeTag<FailedMessage>) {
  using namespace reply_fields;
  return json::record<FailedMessage>("FailedMessage", json::UnknownKeys::skip, text("message", &FailedMessage::message));
}
inline auto json_description(json::TypeTag<StageMessage>) {
  using namespace reply_fields;
  return json::record<StageMessage>("StageMessage", json::UnknownKeys::skip, text("name", &StageMessage::name));
}
// "parameters" is held as a tree and not as a vector of `ParameterInfo`, so a reader of this
// message receives the list undecoded.
inline auto json_description(json::TypeTag<MetadataMessage>) {
  using namespace reply_fields;
  return json::record<MetadataMessage>(
      "MetadataMessage", json::UnknownKeys::skip,
      json::field("state", &MetadataMessage::state).with_codec<TreeAsStored>(),
      text("canonical", &MetadataMessage::canonical), text("source", &MetadataMessage::source),
      json::field("parameters", &MetadataMessage::parameters).with_codec<TreeAsStored>(),
      integer("epoch", &MetadataMessage::epoch));
}
inline auto json_description(json::TypeTag<ImageHealthMessage>) {
  using namespace reply_fields;
  return json::record<ImageHealthMessage>("ImageHealthMessage", json::UnknownKeys::skip,
                                          text("error", &ImageHealthMessage::error));
}
inline auto json_description(json::TypeTag<ParameterTextMessage>) {
  using namespace reply_fields;
  return json::record<ParameterTextMessage>("ParameterTextMessage", json::UnknownKeys::skip,
                                            integer("request", &ParameterTextMessage::request),
                                            text("text", &ParameterTextMessage::text));
}
// A null "value" is a proper answer here: it is what `parameter_value_message` sends when it has
// no number to give.
inline auto json_description(json::TypeTag<ParameterValueMessage>) {
  using namespace reply_fields;
  return json::record<ParameterValueMessage>("ParameterValueMessage", json::UnknownKeys::skip,
                                             integer("request", &ParameterValueMessage::request),
                                             command_fields::number("value", &ParameterValueMessage::value));
}
// Without members the message is its "type" tag alone.
inline auto json_description(json::TypeTag<ProjectDirtyMessage>) {
  return json::record<ProjectDirtyMessage>("ProjectDirtyMessage", json::UnknownKeys::skip);
}

}  // namespace brindlex::plugin_host::native_process
