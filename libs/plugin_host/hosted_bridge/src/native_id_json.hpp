/*
 * Reads and writes native parameter identifiers as JSON and offers the compact text used for
 * hashing. Decoding works directly on the source, except that a value met before its kind is
 * buffered until the kind tells how to read it. Both accepted shapes end in the same checks on
 * text identifiers, while encoding has a single fixed output form.
 */
#pragma once
// The JSON form of a native parameter identifier: an adjacently tagged object, {"kind":"u32",
// "value":7} or {"kind":"text","value":"cutoff"}, also read with its keys in either order or as the
// array ["u32",7]. The parameter identity scheme hashes the compact form, so its bytes are fixed.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brindlex/json/codec.hpp"
#include "brindlex/protocol/descriptor.hpp"

namespace brindlex::plugin_host::hosted_bridge {

struct NativeParameterIdCodec {
  static constexpr std::string_view kExpecting = "adjacently tagged enum NativeParameterIdWire";
  // The position of a name is its tag number: decode_tag returns the index and decode_content
  // takes 0 as the number form, so the order must not change.
  static constexpr std::array<std::string_view, 2> kTags{"u32", "text"};

  template <class Source>
  static bool decode(Source& source, protocol::NativeParameterId& out) {
    using json::detail::Token;
    Token token{};
    if (!source.peek(token)) return false;
    // -1 means that no kind has been read yet, which also serves to detect a repeated or missing
    // kind.
    int tag = -1;
    bool has_value = false;
    if (token == Token::object) {
      if (!source.begin_object()) return false;
      json::Value held;
      bool value_held = false;
      while (true) {
        std::string_view key;
        bool has = false;
        if (!source.next_key(key, has)) return false;
        if (!has) break;
        // Keys other than kind and value are skipped, not refused.
        if (key == "kind") {
          if (tag >= 0) return duplicate(source, "kind");
          if (!decode_tag(source, tag)) return false;
          if (value_held) {
            // For {"value":7,"kind":"u32"} the 7 was held, the kind then sets tag 0, and this
            // reader decodes the held 7 into out. It takes over the source's rules, and its error
            // has to be handed to source, because that is where the caller looks.
            json::detail::ValueReader buffered(held, source.rules());
            if (!decode_content(buffered, tag, out)) return source.fail(buffered.take_error());
          }
        } else if (key == "value") {
          if (has_value) return duplicate(source, "value");
          has_value = true;
          if (tag >= 0) {
            if (!decode_content(source, tag, out)) return false;
          } else {
            // The kind is still unknown, so the value is kept in general form and decoded once the
            // kind arrives.
            if (!source.read_value(held)) return false;
            value_held = true;
          }
        } else if (!source.skip_value()) {
          return false;
        }
      }
      // Tested before the value, so an empty object is reported as lacking its kind. A value held
      // without a kind has not been decoded at all.
      if (tag < 0) return missing(source, "kind");
      if (!has_value) return missing(source, "value");
    } else if (token == Token::array) {
      if (!source.begin_array()) return false;
      // In the array form the kind has to come first, so nothing needs buffering. An array holding
      // just "u32" fails at index 1 with "invalid length 1".
      for (std::size_t index = 0; index < 2; ++index) {
        bool has = false;
        if (!source.next_element(has)) return false;
        if (!has) {
          return source.fail(json::DecodeError::Kind::invalid_length,
                             "invalid length " + std::to_string(index) + ", expected " + std::string(kExpecting));
        }
        if (index == 0 ? !decode_tag(source, tag) : !decode_content(source, tag, out)) return false;
      }
      if (!source.finish_sequence(2)) return false;
    } else {
      return source.invalid_type(kExpecting);
    }
    // Runs after both shapes so that neither can bypass it. Numbers need no check here, and encode
    // does not repeat these tests.
    if (const auto* text = std::get_if<std::string>(&out)) {
      if (text->empty()) {
        return source.fail(json::DecodeError::Kind::custom, "native parameter identity cannot be empty");
      }
      if (text->find('\0') != std::string::npos) {
        return source.fail(json::DecodeError::Kind::custom, "native parameter identity cannot contain NUL");
      }
    }
    return true;
  }

  // The order of these calls is the order of the bytes that native_parameter_id_compact_json
  // returns, so moving kind behind value would change what gets hashed.
  static void encode(json::Writer& writer, const protocol::NativeParameterId& value) {
    writer.begin_object();
    writer.key("kind");
    if (const auto* number = std::get_if<std::uint32_t>(&value)) {
      writer.string("u32");
      writer.key("value");
      writer.integer(*number);
    } else {
      writer.string("text");
      writer.key("value");
      writer.string(std::get<std::string>(value));
    }
    writer.end_object();
  }

 private:
  template <class Source>
  static bool duplicate(Source& source, std::string_view key) {
    return source.fail(json::DecodeError::Kind::duplicate_field, "duplicate field `" + std::string(key) + "`");
  }
  template <class Source>
  static bool missing(Source& source, std::string_view key) {
    return source.fail(json::DecodeError::Kind::missing_field, "missing field `" + std::string(key) + "`");
  }

  // Sets tag only on a match; after a failure it keeps its former value.
  template <class Source>
  static bool decode_tag(Source& source, int& tag) {
    json::detail::Token token{};
    if (!source.peek(token)) return false;
    if (token != json::detail::Token::string) return source.invalid_type("variant identifier");
    std::string_view text;
    if (!source.read_string(text)) return false;
    for (std::size_t index = 0; index < kTags.size(); ++index) {
      if (kTags[index] == text) {
        tag = static_cast<int>(index);
        return true;
      }
    }
    return source.fail(json::DecodeError::Kind::unknown_variant,
                       json::detail::unknown_variant_text(text, kTags, source.echo_values()));
  }

  // Call only after decode_tag has succeeded, since any tag other than 0 is read as text. out is
  // assigned only when the content has decoded.
  template <class Source>
  static bool decode_content(Source& source, int tag, protocol::NativeParameterId& out) {
    if (tag == 0) {
      std::uint32_t number = 0;
      if (!json::Codec<std::uint32_t>::decode(source, number)) return false;
      out = number;
      return true;
    }
    std::string text;
    if (!json::Codec<std::string>::decode(source, text)) return false;
    out = std::move(text);
    return true;
  }
};

// {"kind":"u32","value":7}: the bytes the parameter identity scheme hashes.
inline std::string native_parameter_id_compact_json(const protocol::NativeParameterId& native_id) {
  // Goes through the same encode as stored documents, so a change to that method changes the
  // hashed form as well.
  json::Writer writer;
  NativeParameterIdCodec::encode(writer, native_id);
  return writer.take();
}

}  // namespace brindlex::plugin_host::hosted_bridge
