/*
 * Maps Sample to and from the wire. decode() hands the bytes to read_message, which calls
 * decode_field for the fields, and nested messages recurse through the same function. Encoding has
 * one template for every sink, so measuring and writing follow the same steps. The field numbers
 * in decode_field and encode_sample must match, and encode_sample writes them in ascending order,
 * which the byte comparison with libprotobuf depends on.
 */
#pragma once
// The Sample message of sample.proto, decoded and encoded with our reader and writer, as the
// message decoders of the protocol do it. Shared by the tests and the fuzzer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/proto3/reader.hpp"
#include "brindlex/proto3/writer.hpp"

namespace brindlex::proto3::sample {

struct Sample {
  std::uint32_t small = 0;
  std::uint64_t large = 0;
  bool flag = false;
  double real = 0.0;
  std::string text;
  std::vector<std::uint8_t> data;
  std::vector<std::uint32_t> counts;
  // A vector may be declared with the still incomplete Sample; std::optional<Sample> could not be
  // a member here.
  std::vector<Sample> child;  // at most one: a nested message with presence
  std::vector<Sample> children;
  std::optional<std::uint64_t> maybe;
  std::optional<double> maybe_real;
  std::uint32_t kind = 0;
  std::vector<std::uint32_t> kinds;
  std::vector<std::string> names;
  std::variant<std::monostate, std::uint32_t, std::string> choice;

  // Doubles compare by value, so 0.0 equals -0.0 and a Sample holding a NaN differs from its own
  // copy.
  friend bool operator==(const Sample&, const Sample&) = default;
};

inline Status decode_field(Sample& out, Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.small);
    case 2: return field.read(out.large);
    case 3: return field.read(out.flag);
    case 4: return field.read(out.real);
    case 5: {
      // Read into a view first, then copied, so out.text keeps its old value when the read fails.
      std::string_view text;
      if (auto status = field.read(text); !status) return status;
      out.text = text;
      return {};
    }
    case 6: {
      Bytes data;
      if (auto status = field.read(data); !status) return status;
      out.data.assign(data.begin(), data.end());
      return {};
    }
    case 7: return field.read(out.counts);
    case 8:
      // A repeated child merges into the existing element: small = 1 in the first and large = 2 in
      // the second give one child with both.
      if (out.child.empty()) out.child.emplace_back();
      return field.read_message([&](Field& inner) { return decode_field(out.child.front(), inner); });
    case 9: return field.read_message(out.children, decode_field);
    case 10: return field.read(out.maybe);
    case 11: return field.read(out.maybe_real);
    case 12: return field.read(out.kind);
    case 13: return field.read(out.kinds);
    case 14: {
      std::string_view name;
      if (auto status = field.read(name); !status) return status;
      out.names.emplace_back(name);
      return {};
    }
    case 15: {
      // The variant switches only after a successful read, and the last member read wins.
      std::uint32_t number = 0;
      if (auto status = field.read(number); !status) return status;
      out.choice = number;
      return {};
    }
    case 16: {
      std::string_view text;
      if (auto status = field.read(text); !status) return status;
      out.choice = std::string(text);
      return {};
    }
    // An unknown number counts as success and its value is left unread here, so newer fields do
    // not break decoding.
    default: return {};
  }
}

inline base::Result<Sample, DecodeError> decode(Bytes bytes) {
  Sample out;
  if (auto status = read_message(bytes, [&](Field& field) { return decode_field(out, field); }); !status) {
    // A failure drops the partly filled Sample.
    return std::unexpected(status.error());
  }
  return out;
}

template <class Sink>
void encode_sample(Sink& sink, const Sample& in) {
  sink.uint32(1, in.small);
  sink.uint64(2, in.large);
  sink.boolean(3, in.flag);
  sink.float64(4, in.real);
  sink.string(5, in.text);
  sink.bytes(6, in.data);
  sink.packed_uint32(7, in.counts);
  // Tests for presence, not content: a default child is still written.
  if (!in.child.empty()) sink.message(8, [&](auto& inner) { encode_sample(inner, in.child.front()); });
  for (const auto& child : in.children) sink.message(9, [&](auto& inner) { encode_sample(inner, child); });
  sink.optional_uint64(10, in.maybe);
  sink.optional_float64(11, in.maybe_real);
  sink.enumeration(12, static_cast<std::int32_t>(in.kind));
  sink.packed(13, in.kinds, [](std::uint32_t kind) { return enum_wire_value(static_cast<std::int32_t>(kind)); });
  // List entries and variant members use the _present calls, because an empty name or a chosen 0
  // still has to appear in the output.
  for (const auto& name : in.names) sink.string_present(14, name);
  if (const auto* number = std::get_if<std::uint32_t>(&in.choice)) sink.uint32_present(15, *number);
  if (const auto* text = std::get_if<std::string>(&in.choice)) sink.string_present(16, *text);
}

inline std::vector<std::uint8_t> encode(const Sample& in) {
  // Without the qualifier, lookup would stop at this encode and miss the outer one.
  return proto3::encode([&](auto& sink) { encode_sample(sink, in); });
}

}  // namespace brindlex::proto3::sample
