/*
 * Turns the description of a declared type into the code that reads and writes it. The
 * decode_described and encode_described overloads at the end pick the routine by the description's
 * type, and members go back through their own codecs, so nested types recurse. Decoders return
 * false after recording an error in the source, and callers stop at once, possibly with the output
 * partly filled. Tagged values need their tag before their members can be understood, so they are
 * read twice from text or buffered as a tree from other sources. Untagged values are buffered and
 * offered to each alternative in turn until one accepts.
 */
#pragma once
// How declared types are decoded from a source and encoded to a writer: records, enumerations
// without data, tagged and untagged enumerations, each read by its description.
// Included through codec.hpp; nothing here is part of the contract.

#include "brindlex/json/detail/codec_support.hpp"

namespace brindlex::json::detail {

// ---- records ----------------------------------------------------------------------------------------

template <class T, class... Fields, std::size_t... I>
std::array<std::string_view, sizeof...(Fields)> keys_of(const RecordDescription<T, Fields...>& description,
                                                         std::index_sequence<I...>) {
  // Keys come out in declared order, so a position here is the same index that field_index
  // returns.
  return {std::get<I>(description.fields).key...};
}

template <class T, class... Fields>
std::array<std::string_view, sizeof...(Fields)> keys_of(const RecordDescription<T, Fields...>& description) {
  return keys_of(description, std::index_sequence_for<Fields...>{});
}

template <class Source, class T, class F>
bool decode_field(Source& source, const F& field, T& out) {
  // The scope lasts until the field's value has been decoded, so the field's echo setting also
  // covers errors from anything nested in it and ends before the next field.
  const QuietScope quiet(source, !field.echo_values);
  return F::CodecType::decode(source, out.*(field.member));
}

// Decodes the field at a run-time index.
template <class Source, class T, class... Fields, std::size_t... I>
bool decode_field_at(Source& source, const RecordDescription<T, Fields...>& description, std::size_t index, T& out,
                     std::index_sequence<I...>) {
  // The fold stops at the matching index whether or not decoding worked, because the comma
  // expression yields true; ok carries the real result. An index past the last field would return
  // false with no error recorded, so the caller rules that out first.
  bool ok = false;
  static_cast<void>(
      ((I == index ? (ok = decode_field(source, std::get<I>(description.fields), out), true) : false) || ...));
  return ok;
}

template <class T, class... Fields, std::size_t... I>
std::size_t field_index(const RecordDescription<T, Fields...>& description, [[maybe_unused]] std::string_view key,
                        std::index_sequence<I...>) {
  // The field count stands for "no such key". For a record without fields that is 0, so each key
  // it meets counts as unknown.
  std::size_t index = sizeof...(Fields);
  static_cast<void>(((same_text(std::get<I>(description.fields).key, key) ? (index = I, true) : false) || ...));
  return index;
}

// A field that was not given: its default, nothing for an optional, else "missing field".
template <class Source, class T, class F>
bool settle_field(Source& source, const F& field, T& out) {
  using Member = typename F::MemberType;
  // The default is checked before the optional case, so an optional field with a declared default
  // gets that default and not an empty value.
  if (field.has_default) {
    out.*(field.member) = field.default_value;
    return true;
  }
  if constexpr (IsOptional<Member>::value) {
    out.*(field.member) = std::nullopt;
    return true;
  } else {
    return source.fail(ErrorKind::missing_field, "missing field `" + std::string(field.key) + "`");
  }
}

template <class Source, class T, class... Fields, std::size_t... I>
bool decode_record_members(Source& source, const RecordDescription<T, Fields...>& description, T& out,
                           std::index_sequence<I...> indexes) {
  // One bit per field in declared order, which limits this to 64 fields. For a record with pitch,
  // step and channel, reading the first two leaves seen at 3; bit 2 is clear, so channel is
  // settled after the loop.
  std::uint64_t seen = 0;
  while (true) {
    std::string_view key;
    bool has = false;
    if (!source.next_key(key, has)) return false;
    if (!has) break;
    const std::size_t index = field_index(description, key, indexes);
    if (index == sizeof...(Fields)) {
      if (description.unknown_keys == UnknownKeys::refuse) {
        const auto keys = keys_of(description);
        return source.fail(ErrorKind::unknown_field, unknown_field_text(key, keys, source.echo_values()));
      }
      // The source now stands before the unknown key's value, which has to be consumed before
      // next_key can find the following member.
      if (!source.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // A repeated key is refused before its second value is decoded, so the first value is not
    // overwritten.
    if ((seen & bit) != 0) return source.fail(ErrorKind::duplicate_field, "duplicate field `" + std::string(key) + "`");
    seen |= bit;
    if (!decode_field_at(source, description, index, out, indexes)) return false;
  }
  // Fields are settled in declared order and the chain stops at the first failure, so with several
  // required fields missing the error names the earliest declared one.
  bool ok = true;
  ((ok = ok && (((seen >> I) & 1) != 0 || settle_field(source, std::get<I>(description.fields), out))), ...);
  return ok;
}

// The sequence form: the field values in declared order; defaulted fields may be left off the end.
template <class Source, class T, class... Fields, std::size_t... I>
bool decode_record_elements(Source& source, const RecordDescription<T, Fields...>& description, T& out,
                            const Expecting& expecting, std::index_sequence<I...>) {
  constexpr std::size_t kCount = sizeof...(Fields);
  // Once the array has run out, ended stays true and no further element is asked for; the
  // remaining fields can then only come from defaults. With pitch, step and a defaulted channel,
  // [60,0.5] is complete, while [60] fails at step with "invalid length 1, expected struct Note
  // with 3 elements".
  bool ended = false;
  bool ok = true;
  [[maybe_unused]] auto one = [&](std::size_t index, const auto& field) {
    if (!ended) {
      bool has = false;
      if (!source.next_element(has)) return false;
      ended = !has;
    }
    if (!ended) return decode_field(source, field, out);
    // Only a declared default helps here. Unlike in settle_field, an optional field without one
    // may not be left off the end of the array.
    if (field.has_default) {
      out.*(field.member) = field.default_value;
      return true;
    }
    return source.fail(ErrorKind::invalid_length, "invalid length " + std::to_string(index) + ", expected " +
                                                      expecting.text() + " with " + elements_text(kCount));
  };
  ((ok = ok && one(I, std::get<I>(description.fields))), ...);
  if (!ok) return false;
  // If each field found an element, the end of the array has not been read yet, so finish_sequence
  // has to deal with it. A record without fields also gets here, with a count of 0.
  return ended || source.finish_sequence(kCount);
}

template <class Source, class T, class... Fields>
bool decode_record(Source& source, const RecordDescription<T, Fields...>& description, T& out,
                   const Expecting& expecting) {
  // Covers the whole record, including the type error at the end and nested values, where each
  // field may add its own scope.
  const QuietScope quiet(source, !description.echo_values);
  Token token{};
  if (!source.peek(token)) return false;
  if (token == Token::object) {
    if (!source.begin_object()) return false;
    return decode_record_members(source, description, out, std::index_sequence_for<Fields...>{});
  }
  if (token == Token::array) {
    if (!source.begin_array()) return false;
    return decode_record_elements(source, description, out, expecting, std::index_sequence_for<Fields...>{});
  }
  return source.invalid_type(expecting.text());
}

template <class T, class... Fields>
void encode_record_members(Writer& writer, const RecordDescription<T, Fields...>& description, const T& value) {
  // Writes members without the enclosing braces, because a tagged value has already opened the
  // object and put its tag there.
  std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] auto one = [&](const auto& f) {
          const auto& member = value.*(f.member);
          // An omitted member has to be one that settle_field can restore, by a default or as an
          // empty optional; otherwise the written text would not decode again.
          if (f.omit(member)) return;
          writer.key(f.key);
          std::remove_cvref_t<decltype(f)>::CodecType::encode(writer, member);
        };
        (one(field), ...);
      },
      description.fields);
}

// ---- enumerations without data ----------------------------------------------------------------------

template <class E, std::size_t N>
std::array<std::string_view, N> names_of(const EnumerationDescription<E, N>& description) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = description.names[i].second;
  return names;
}

template <class Source, class E, std::size_t N>
bool match_name(Source& source, const EnumerationDescription<E, N>& description, std::string_view text, E& out) {
  // Several names may map to the same value and each of them is accepted. The list of names for
  // the error is built only after the search has failed.
  for (const auto& [value, name] : description.names) {
    if (same_text(name, text)) {
      out = value;
      return true;
    }
  }
  const auto names = names_of(description);
  return source.fail(ErrorKind::unknown_variant, unknown_variant_text(text, names, source.echo_values()));
}

// Accepts the bare name, or an object whose single key is the name and whose value carries
// nothing: "pitch_bend" and {"pitch_bend":null} give the same result.
template <class Source, class E, std::size_t N>
bool decode_enumeration(Source& source, const EnumerationDescription<E, N>& description, E& out) {
  Token token{};
  if (!source.peek(token)) return false;
  if (token == Token::string) {
    std::string_view text;
    return source.read_string(text) && match_name(source, description, text, out);
  }
  if (token != Token::object) return source.invalid_type("string or map");
  const auto single_key = [&] {
    return source.fail(ErrorKind::invalid_value, "invalid value: map, expected map with a single key");
  };
  if (!source.begin_object()) return false;
  std::string_view key;
  bool has = false;
  if (!source.next_key(key, has)) return false;
  if (!has) return single_key();
  if (!match_name(source, description, key, out)) return false;
  // Built now because key is reused by the next_key calls below, and the error text needs the name
  // that matched, as in "unit variant Bend::pitch_bend".
  const std::string expecting = "unit variant " + std::string(description.name) + "::" + std::string(key);
  if (!source.peek(token)) return false;
  // The rules decide whether {"pitch_bend":{}} is accepted. The next_key call must find no member,
  // which also brings the source to the end of the inner object.
  if (token == Token::object && source.rules().unit_name_value_may_be_empty_object) {
    if (!source.begin_object() || !source.next_key(key, has)) return false;
    if (has) return source.fail(ErrorKind::invalid_type, "invalid type: map, expected " + expecting);
  } else if (token == Token::null) {
    if (!source.read_null()) return false;
  } else {
    return source.invalid_type(expecting);
  }
  // This call belongs to the outer object: it reads its end, or finds a second key, which is
  // refused even though the first one matched.
  if (!source.next_key(key, has)) return false;
  return !has || single_key();
}

template <class E, std::size_t N>
void encode_enumeration(Writer& writer, const EnumerationDescription<E, N>& description, const E& value) {
  // The first declared name for the value is written, so with several names for one value the
  // order of declaration decides which one appears in the output.
  for (const auto& [candidate, name] : description.names) {
    if (candidate == value) {
      writer.string(name);
      return;
    }
  }
  writer.null();  // a value outside the declared names
}

// ---- tagged enumerations ----------------------------------------------------------------------------

template <class V, class... Variants>
std::array<std::string_view, sizeof...(Variants)> tags_of(const TaggedDescription<V, Variants...>& description) {
  return std::apply([](const auto&... variant) { return std::array<std::string_view, sizeof...(Variants)>{variant.tag...}; },
                    description.variants);
}

// The tag's value: a string naming a variant; inside a buffered value also the variant's index.
template <class Source, class V, class... Variants>
bool decode_tag(Source& source, const TaggedDescription<V, Variants...>& description, std::size_t& index) {
  constexpr std::size_t kCount = sizeof...(Variants);
  Token token{};
  if (!source.peek(token)) return false;
  const auto tags = tags_of(description);
  if (token == Token::string) {
    std::string_view text;
    if (!source.read_string(text)) return false;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (same_text(tags[i], text)) {
        index = i;
        return true;
      }
    }
    return source.fail(ErrorKind::unknown_variant, unknown_variant_text(text, tags, source.echo_values()));
  }
  // Index tags are compiled in only for buffered sources; for others a number falls through to the
  // type error at the end. With three variants, 2 picks the last and 3 is refused as out of range,
  // while a number that is not an unsigned integer is a type error.
  if constexpr (Source::kBuffered) {
    if (token == Token::number) {
      Number number;
      if (!source.read_number(number)) return false;
      if (number.kind == Number::Kind::unsigned_integer) {
        if (number.unsigned_value < kCount) {
          index = static_cast<std::size_t>(number.unsigned_value);
          return true;
        }
        return source.fail(ErrorKind::invalid_value, "invalid value: " + describe_number(number, source.echo_values()) +
                                                         ", expected variant index 0 <= i < " + std::to_string(kCount));
      }
      return source.fail(ErrorKind::invalid_type, "invalid type: " + describe_number(number, source.echo_values()) +
                                                         ", expected variant identifier");
    }
  }
  return source.invalid_type("variant identifier");
}

template <class Source, class V, class VariantDescription>
bool decode_variant_body(Source& body, std::string_view enum_name, const VariantDescription& /*variant*/, V& out) {
  using Alternative = typename VariantDescription::AlternativeType;
  // Decoding goes into a local value and out is assigned only on success. The first attempt in
  // decode_tagged_text relies on this: if it fails, out is still untouched for the second reading.
  Alternative alternative{};
  Token token{};
  if (!body.peek(token)) return false;
  if constexpr (!VariantDescription::has_data) {
    // Other members beside the tag are skipped whatever they are. In the array form there is no
    // field to read after the tag, so the sequence is finished with a count of 0.
    if (token == Token::object) {
      if (!body.skip_value()) return false;
    } else {
      if (!body.begin_array()) return false;
      if (!body.finish_sequence(0)) return false;
    }
  } else {
    static_assert(kIsRecord<Alternative>, "a variant with data must be a declared record");
    if (!Codec<Alternative>::decode_variant(body, alternative, enum_name)) return false;
  }
  // Constructing by type compiles only if the alternative occurs exactly once in the variant, so
  // two tags cannot share one record type.
  out = V(std::in_place_type<Alternative>, std::move(alternative));
  return true;
}

template <class Source, class V, class... Variants, std::size_t... I>
bool decode_variant_at(Source& body, const TaggedDescription<V, Variants...>& description, std::size_t index, V& out,
                       std::index_sequence<I...>) {
  // As in decode_field_at, the fold stops at the matching index and ok holds the result. The index
  // must already be valid, since a miss would return false without an error; callers get it from
  // decode_tag or report a missing tag first.
  bool ok = false;
  static_cast<void>(
      ((I == index ? (ok = decode_variant_body(body, description.name, std::get<I>(description.variants), out), true)
                   : false) ||
       ...));
  return ok;
}

// From text: reads the whole tagged value once, checking it and finding the tag without keeping
// anything, then reads its text again as the chosen variant, the tag left out. Errors are those of
// the buffered form below, at the same positions.
template <class Source, class V, class... Variants>
bool decode_tagged_text(Source& source, const TaggedDescription<V, Variants...>& description, V& out, Token token) {
  const auto missing_tag = [&] {
    return source.fail(ErrorKind::missing_field, "missing field `" + std::string(description.tag_key) + "`");
  };
  // Taken before anything is consumed, because both the first attempt and the final replay start
  // again from the opening brace or bracket.
  const std::size_t start = source.position();
  std::size_t index = sizeof...(Variants);
  // Most tagged values start with their tag (our writer puts it first): then a first attempt reads
  // the variant in one pass, checking the text as it goes. Any failure, whatever its cause, leaves
  // the answer to the two readings below, which report the first error as the buffered form does.
  if (token == Token::object) {
    const std::string_view rest = source.input().substr(start);
    const std::string_view key = description.tag_key;
    // Matches the exact bytes of a compact start. For the key "type" and {"type":"play"}, the key
    // fills offsets 2 to 5, its closing quote is at 6, the colon at 7 and the tag's opening quote
    // at 8, so at least 9 bytes are needed. A space after the colon is still valid JSON but takes
    // the slower route.
    if (rest.size() > key.size() + 4 && rest[1] == '"' && rest.compare(2, key.size(), key) == 0 &&
        rest[2 + key.size()] == '"' && rest[3 + key.size()] == ':' && rest[4 + key.size()] == '"') {
      auto attempt = ReplayReader::first_attempt(source.input(), start, source.rules(), key, source.depth());
      attempt.set_echo_values(source.echo_values());
      // Goes straight to the opening quote of the tag's value, at offset 8 for the key "type", so
      // that decode_tag can read it.
      attempt.move_to(start + 4 + key.size());
      // A variant without data skips its members whole, which would not see a repeated tag.
      constexpr std::array<bool, sizeof...(Variants)> kHasData{Variants::has_data...};
      if (decode_tag(attempt, description, index) && kHasData[index]) {
        // The variant is decoded from the start of the object again, with the attempt knowing from
        // its construction which key is the tag.
        attempt.move_to(start);
        if (decode_variant_at(attempt, description, index, out, std::index_sequence_for<Variants...>{})) {
          // The attempt moved on its own and the source still stands at the start, so it has to be
          // carried past the value before the caller reads on.
          source.skip_to(attempt.position());
          return true;
        }
      }
      // The attempt may have set the index already. The loop below takes any other value as proof
      // that the tag was seen, so without this reset the first tag would be reported as a
      // duplicate.
      index = sizeof...(Variants);
    }
  }
  ReplayReader::Leave leave = ReplayReader::Leave::member;
  if (token == Token::object) {
    if (!source.begin_object()) return false;
    while (true) {
      std::string_view key;
      bool has = false;
      if (!source.next_key(key, has)) return false;
      if (!has) break;
      if (same_text(key, description.tag_key)) {
        // An index other than the variant count means the tag has been read. The check comes
        // before decoding, so a repeated tag is refused even when both name the same variant.
        if (index != sizeof...(Variants)) {
          return source.fail(ErrorKind::duplicate_field, "duplicate field `" + std::string(description.tag_key) + "`");
        }
        if (!decode_tag(source, description, index)) return false;
        continue;
      }
      if (!source.skip_value()) return false;
    }
    if (index == sizeof...(Variants)) return missing_tag();
  } else if (token == Token::array) {
    // In the array form the tag is the first element, so the replay has to leave out a position
    // and not a key: ["play", ...] hands the elements after "play" to the variant's fields in
    // order.
    leave = ReplayReader::Leave::first_element;
    if (!source.begin_array()) return false;
    bool has = false;
    if (!source.next_element(has)) return false;
    if (!has) return missing_tag();
    if (!decode_tag(source, description, index)) return false;
    while (true) {
      if (!source.next_element(has)) return false;
      if (!has) break;
      if (!source.skip_value()) return false;
    }
  } else {
    return source.invalid_type("internally tagged enum " + std::string(description.name));
  }
  // By now the source has read the value to its end. Broken text anywhere inside it is therefore
  // reported before a member of the wrong type, even if that member comes earlier.
  ReplayReader body(source.input(), start, source.rules(), leave, description.tag_key);
  body.set_echo_values(source.echo_values());
  if (!decode_variant_at(body, description, index, out, std::index_sequence_for<Variants...>{})) {
    // The replay keeps its own error, which has to be moved to the source because callers take it
    // from there.
    return source.fail(body.take_error());
  }
  return true;
}

// Reads the whole tagged value, keeping every member but the tag in a buffer, then decodes the
// remaining members (or elements) as the chosen variant.
template <class Source, class V, class... Variants>
bool decode_tagged(Source& source, const TaggedDescription<V, Variants...>& description, V& out) {
  Token token{};
  if (!source.peek(token)) return false;
  // Sources that can replay their text leave here; the buffering below serves the others.
  if constexpr (Source::kReplaysTagged) {
    return decode_tagged_text(source, description, out, token);
  }
  const auto missing_tag = [&] {
    return source.fail(ErrorKind::missing_field, "missing field `" + std::string(description.tag_key) + "`");
  };
  std::size_t index = sizeof...(Variants);
  Value rest;
  if (token == Token::object) {
    if (!source.begin_object()) return false;
    Value::Object members;
    while (true) {
      std::string_view key;
      bool has = false;
      if (!source.next_key(key, has)) return false;
      if (!has) break;
      if (same_text(key, description.tag_key)) {
        if (index != sizeof...(Variants)) {
          return source.fail(ErrorKind::duplicate_field, "duplicate field `" + std::string(description.tag_key) + "`");
        }
        if (!decode_tag(source, description, index)) return false;
        continue;
      }
      // The slot is added first and the value read straight into it. Members keep their order and
      // repeats, so the record decoder can still report a duplicate field. The tag is not stored,
      // as a record that refuses unknown keys would reject it.
      members.push_back(Value::Member{std::string(key), Value()});
      if (!source.read_value(members.back().value)) return false;
    }
    if (index == sizeof...(Variants)) return missing_tag();
    rest = Value(std::move(members));
  } else if (token == Token::array) {
    if (!source.begin_array()) return false;
    bool has = false;
    if (!source.next_element(has)) return false;
    if (!has) return missing_tag();
    if (!decode_tag(source, description, index)) return false;
    Value::Array elements;
    while (true) {
      if (!source.next_element(has)) return false;
      if (!has) break;
      // Only the elements after the tag are stored, so the first one left belongs to the variant's
      // first field.
      elements.emplace_back();
      if (!source.read_value(elements.back())) return false;
    }
    rest = Value(std::move(elements));
  } else {
    return source.invalid_type("internally tagged enum " + std::string(description.name));
  }
  ValueReader body(rest, source.rules());
  body.set_echo_values(source.echo_values());
  if (!decode_variant_at(body, description, index, out, std::index_sequence_for<Variants...>{})) {
    return source.fail(body.take_error());
  }
  return true;
}

// The tag is written before any member, which lets decode_tagged_text succeed in one pass on
// compact output.
template <class V, class... Variants>
void encode_tagged(Writer& writer, const TaggedDescription<V, Variants...>& description, const V& value) {
  writer.begin_object();
  writer.key(description.tag_key);
  std::apply(
      [&](const auto&... variant) {
        std::size_t index = 0;
        auto one = [&](const auto& v) {
          // Variants are matched by position, so they must be declared in the order of the
          // alternatives in the std::variant. For Message, index 1 is Play and writes "play"; the
          // counter advances on each call, so no other variant writes anything.
          if (index++ != value.index()) return;
          using Alternative = typename std::remove_cvref_t<decltype(v)>::AlternativeType;
          writer.string(v.tag);
          if constexpr (std::remove_cvref_t<decltype(v)>::has_data) Codec<Alternative>::encode_members(writer, std::get<Alternative>(value));
        };
        (one(variant), ...);
      },
      description.variants);
  writer.end_object();
}

// ---- untagged enumerations ----------------------------------------------------------------------------

template <class V, std::size_t... I>
bool decode_untagged_from(const Value& buffered, const Rules& rules, V& out, std::index_sequence<I...>) {
  auto attempt = [&](auto index_constant) {
    using Alternative = std::variant_alternative_t<decltype(index_constant)::value, V>;
    // Each attempt gets a fresh reader over the same tree, so a failed alternative leaves neither
    // a position nor an error behind for the next one.
    ValueReader reader(buffered, rules);
    Alternative alternative{};
    if (!Codec<Alternative>::decode(reader, alternative)) return false;
    out = V(std::in_place_index<decltype(index_constant)::value>, std::move(alternative));
    return true;
  };
  // The first alternative that accepts the value wins and later ones are not tried. Where two
  // could accept the same value, their order in the std::variant decides.
  return (attempt(std::integral_constant<std::size_t, I>{}) || ...);
}

template <class Source, class V>
bool decode_untagged(Source& source, const UntaggedDescription<V>& description, V& out) {
  const auto indexes = std::make_index_sequence<std::variant_size_v<V>>{};
  bool matched = false;
  if constexpr (Source::kBuffered) {
    Token token{};
    if (!source.peek(token)) return false;
    // A text read for the first time can still fail here.
    const Value* taken = source.take_value();
    if (taken == nullptr) return false;
    matched = decode_untagged_from(*taken, source.rules(), out, indexes);
  } else {
    Value buffered;
    // Text can be read forward only once here, while each alternative needs the value from its
    // beginning, so it is kept as a tree first.
    if (!source.read_value(buffered)) return false;
    matched = decode_untagged_from(buffered, source.rules(), out, indexes);
  }
  if (matched) return true;
  // The errors of the single alternatives are dropped, so the message names the type but not why
  // each alternative refused.
  return source.fail(ErrorKind::no_matching_variant,
                     "data did not match any variant of untagged enum " + std::string(description.name));
}

template <class V>
void encode_untagged(Writer& writer, const V& value) {
  // Nothing in the output says which alternative was written. Reading it back gives the same one
  // only if no earlier alternative accepts that text.
  std::visit([&](const auto& alternative) { Codec<std::remove_cvref_t<decltype(alternative)>>::encode(writer, alternative); },
             value);
}

// ---- dispatch on the kind of declaration --------------------------------------------------------------

template <class Source, class T, class... Fields>
bool decode_described(Source& source, const RecordDescription<T, Fields...>& description, T& out) {
  // The member part stays empty for a record read on its own, giving "struct Play" in errors; as a
  // variant it goes through decode_variant_record and is called "struct variant Message::Play".
  return decode_record(source, description, out, Expecting{"struct ", description.name, {}});
}
template <class Source, class E, std::size_t N>
bool decode_described(Source& source, const EnumerationDescription<E, N>& description, E& out) {
  return decode_enumeration(source, description, out);
}
template <class Source, class V, class... Variants>
bool decode_described(Source& source, const TaggedDescription<V, Variants...>& description, V& out) {
  return decode_tagged(source, description, out);
}
template <class Source, class V>
bool decode_described(Source& source, const UntaggedDescription<V>& description, V& out) {
  return decode_untagged(source, description, out);
}

template <class T, class... Fields>
void encode_described(Writer& writer, const RecordDescription<T, Fields...>& description, const T& value) {
  // The braces are written here and not in encode_record_members, so that a tagged value can place
  // the same members after its tag.
  writer.begin_object();
  encode_record_members(writer, description, value);
  writer.end_object();
}
template <class E, std::size_t N>
void encode_described(Writer& writer, const EnumerationDescription<E, N>& description, const E& value) {
  encode_enumeration(writer, description, value);
}
template <class V, class... Variants>
void encode_described(Writer& writer, const TaggedDescription<V, Variants...>& description, const V& value) {
  encode_tagged(writer, description, value);
}
template <class V>
void encode_described(Writer& writer, const UntaggedDescription<V>& /*description*/, const V& value) {
  encode_untagged(writer, value);
}

}  // namespace brindlex::json::detail
