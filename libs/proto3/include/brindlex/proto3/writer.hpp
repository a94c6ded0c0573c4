#pragma once
// A Protocol Buffers (proto3) writer that knows the exact size before it writes.
//
// An encoder is one generic function over a sink, run once by a Sizer and once by a Writer:
//
//   auto encode_version = [&](auto& sink) {
//     sink.uint32(1, version.major);
//     sink.uint32(2, version.minor);
//   };
//   std::vector<std::uint8_t> bytes = proto3::encode(encode_version);  // one allocation
//
// The plain methods leave a default value out (0, false, 0.0 including -0.0, empty text or bytes);
// the `*_present` methods write the value whatever it is (optional fields, oneof members). A nested
// message is always written, even when empty. Callers write fields in ascending number order.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brindlex::proto3 {

constexpr std::size_t varint_size(std::uint64_t value) {
  return static_cast<std::size_t>((std::bit_width(value | 1) + 6) / 7);
}

constexpr std::uint64_t enum_wire_value(std::int32_t value) {
  // Enumerations are int32: negative values travel sign-extended, as every proto3 peer writes them.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

class Sizer;

// The rules shared by both sinks; Sink supplies put_varint, put_fixed64, put_delimited, put_packed
// and put_message.
template <class Sink>
class SinkRules {
 public:
  void uint32(std::uint32_t number, std::uint32_t value) {
    if (value != 0) sink().put_varint(number, value);
  }
  void uint64(std::uint32_t number, std::uint64_t value) {
    if (value != 0) sink().put_varint(number, value);
  }
  void boolean(std::uint32_t number, bool value) {
    if (value) sink().put_varint(number, 1);
  }
  void enumeration(std::uint32_t number, std::int32_t value) {
    if (value != 0) sink().put_varint(number, enum_wire_value(value));
  }
  void float64(std::uint32_t number, double value) {
    if (value != 0.0) sink().put_fixed64(number, std::bit_cast<std::uint64_t>(value));
  }
  void string(std::uint32_t number, std::string_view value) {
    if (!value.empty()) sink().put_delimited(number, as_bytes(value));
  }
  void bytes(std::uint32_t number, std::span<const std::uint8_t> value) {
    if (!value.empty()) sink().put_delimited(number, value);
  }

  void uint32_present(std::uint32_t number, std::uint32_t value) { sink().put_varint(number, value); }
  void uint64_present(std::uint32_t number, std::uint64_t value) { sink().put_varint(number, value); }
  void enumeration_present(std::uint32_t number, std::int32_t value) {
    sink().put_varint(number, enum_wire_value(value));
  }
  void float64_present(std::uint32_t number, double value) {
    sink().put_fixed64(number, std::bit_cast<std::uint64_t>(value));
  }
  void string_present(std::uint32_t number, std::string_view value) {
    sink().put_delimited(number, as_bytes(value));
  }
  void bytes_present(std::uint32_t number, std::span<const std::uint8_t> value) {
    sink().put_delimited(number, value);
  }

  void optional_uint64(std::uint32_t number, const std::optional<std::uint64_t>& value) {
    if (value) uint64_present(number, *value);
  }
  void optional_float64(std::uint32_t number, const std::optional<double>& value) {
    if (value) float64_present(number, *value);
  }
  void optional_string(std::uint32_t number, const std::optional<std::string_view>& value) {
    if (value) string_present(number, *value);
  }

  // Repeated uint32 or enumeration values, packed; an empty range is left out. `wire(element)`
  // gives each element's varint value.
  template <class Range, class Wire>
  void packed(std::uint32_t number, const Range& range, Wire&& wire) {
    sink().put_packed(number, range, wire);
  }
  template <class Range>
  void packed_uint32(std::uint32_t number, const Range& range) {
    packed(number, range, [](std::uint32_t value) { return std::uint64_t{value}; });
  }

  // A nested message, written even when empty; encode(sink) writes its fields.
  template <class Encode>
  void message(std::uint32_t number, Encode&& encode) {
    sink().put_message(number, encode);
  }

 private:
  static std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  Sink& sink() { return static_cast<Sink&>(*this); }
};

constexpr std::size_t key_size(std::uint32_t number) {
  return varint_size(static_cast<std::uint64_t>(number) << 3);
}

// The sizes of nested messages, in the order their fields start: the sizer records each once and
// the writer reads them back in the same order, so a message is sized once however deep it sits.
// The first kInlineSlots sizes live inside the table (an encoding of up to that many nested
// messages allocates nothing but its output); a larger message spills the rest to the heap.
class SizeTable {
 public:
  static constexpr std::size_t kInlineSlots = 512;

  SizeTable() = default;
  SizeTable(const SizeTable&) = delete;
  SizeTable& operator=(const SizeTable&) = delete;

  [[nodiscard]] std::size_t count() const { return count_; }
  // False when a nested message was beyond 32 bits: then the table cannot be used.
  [[nodiscard]] bool usable() const { return !too_large_; }

  std::size_t reserve() {
    if (count_ >= kInlineSlots) spilled_.push_back(0);
    return count_++;
  }
  void set(std::size_t slot, std::size_t size) {
    if (size > 0xffffffffU) too_large_ = true;
    const auto value = static_cast<std::uint32_t>(size);
    if (slot < kInlineSlots) {
      inline_[slot] = value;
    } else {
      spilled_[slot - kInlineSlots] = value;
    }
  }
  // Back to the first size, for another writer.
  void rewind() { read_ = 0; }
  std::size_t next() {
    const std::size_t slot = read_++;
    return slot < kInlineSlots ? inline_[slot] : spilled_[slot - kInlineSlots];
  }

 private:
  std::uint32_t inline_[kInlineSlots];
  std::vector<std::uint32_t> spilled_;
  std::size_t count_ = 0;
  std::size_t read_ = 0;
  bool too_large_ = false;
};

// Counts the bytes an encoder would write; with a table, records each nested message's size.
class Sizer : public SinkRules<Sizer> {
 public:
  Sizer() = default;
  explicit Sizer(SizeTable* table) : table_(table) {}

  [[nodiscard]] std::size_t size() const { return size_; }

  void put_varint(std::uint32_t number, std::uint64_t value) { size_ += key_size(number) + varint_size(value); }
  void put_fixed64(std::uint32_t number, std::uint64_t) { size_ += key_size(number) + 8; }
  void put_delimited(std::uint32_t number, std::span<const std::uint8_t> value) {
    size_ += key_size(number) + varint_size(value.size()) + value.size();
  }
  void put_packed_header(std::uint32_t number, std::size_t length) {
    size_ += key_size(number) + varint_size(length);
  }
  void put_raw_varint(std::uint64_t value) { size_ += varint_size(value); }
  // A packed run's length is recorded like a nested message's, so the writer need not add it up.
  template <class Range, class Wire>
  void put_packed(std::uint32_t number, const Range& range, Wire& wire) {
    std::size_t length = 0;
    for (const auto& element : range) length += varint_size(wire(element));
    if (length == 0) return;
    if (table_ != nullptr) table_->set(table_->reserve(), length);
    size_ += key_size(number) + varint_size(length) + length;
  }
  template <class Encode>
  void put_message(std::uint32_t number, Encode& encode) {
    const std::size_t slot = table_ != nullptr ? table_->reserve() : 0;
    Sizer inner(table_);
    encode(inner);
    if (table_ != nullptr) table_->set(slot, inner.size_);
    size_ += key_size(number) + varint_size(inner.size_) + inner.size_;
  }

 private:
  SizeTable* table_ = nullptr;
  std::size_t size_ = 0;
};

template <class Encode>
std::size_t encoded_size(Encode&& encode) {
  Sizer sizer;
  encode(sizer);
  return sizer.size();
}

// Writes into a buffer that the caller sized with encoded_size, or with the Sizer that filled
// `table` (then nested sizes are read from the table instead of being computed again).
class Writer : public SinkRules<Writer> {
 public:
  explicit Writer(std::span<std::uint8_t> out, SizeTable* table = nullptr)
      : position_(out.data()), end_(out.data() + out.size()), table_(table) {}

  // True when the encoder filled the buffer exactly.
  [[nodiscard]] bool complete() const { return !overflowed_ && position_ == end_; }

  void put_varint(std::uint32_t number, std::uint64_t value) {
    put_raw_varint(static_cast<std::uint64_t>(number) << 3);
    put_raw_varint(value);
  }
  void put_fixed64(std::uint32_t number, std::uint64_t value) {
    put_raw_varint((static_cast<std::uint64_t>(number) << 3) | 1);
    if (static_cast<std::size_t>(end_ - position_) < 8) {
      overflowed_ = true;
      position_ = end_;
      return;
    }
    for (int index = 0; index < 8; ++index) position_[index] = static_cast<std::uint8_t>(value >> (8 * index));
    position_ += 8;
  }
  void put_delimited(std::uint32_t number, std::span<const std::uint8_t> value) {
    put_packed_header(number, value.size());
    if (value.empty()) return;
    if (static_cast<std::size_t>(end_ - position_) < value.size()) {
      overflowed_ = true;
      return;
    }
    std::memcpy(position_, value.data(), value.size());
    position_ += value.size();
  }
  void put_packed_header(std::uint32_t number, std::size_t length) {
    put_raw_varint((static_cast<std::uint64_t>(number) << 3) | 2);
    put_raw_varint(length);
  }
  void put_raw_varint(std::uint64_t value) {
    // Room for the longest varint: no bound check per byte. The position stays in a local, since
    // every byte stored could alias the writer's own members.
    if (static_cast<std::size_t>(end_ - position_) >= 10) {
      position_ = raw_varint(position_, value);
      return;
    }
    while (value >= 0x80) {
      put_byte(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    put_byte(static_cast<std::uint8_t>(value));
  }
  template <class Range, class Wire>
  void put_packed(std::uint32_t number, const Range& range, Wire& wire) {
    std::size_t length = 0;
    if (table_ != nullptr) {
      if (std::empty(range)) return;  // the sizer recorded nothing for an empty run
      length = table_->next();
    } else {
      for (const auto& element : range) length += varint_size(wire(element));
    }
    if (length == 0) return;
    put_packed_header(number, length);
    if (static_cast<std::size_t>(end_ - position_) >= length) {
      std::uint8_t* position = position_;
      const std::uint8_t* const end = position_ + length;
      for (const auto& element : range) {
        const std::uint64_t value = wire(element);
        // The length was sized from these same values; a run that would pass it is cut off there.
        if (static_cast<std::size_t>(end - position) < varint_size(value)) {
          overflowed_ = true;
          break;
        }
        position = raw_varint(position, value);
      }
      position_ = position;
      return;
    }
    for (const auto& element : range) put_raw_varint(wire(element));
  }
  template <class Encode>
  void put_message(std::uint32_t number, Encode& encode) {
    put_packed_header(number, table_ != nullptr ? table_->next() : encoded_size(encode));
    encode(*this);
  }
  // Raw bytes outside any field (a frame header written in front of a message).
  void put_raw(std::span<const std::uint8_t> bytes) {
    for (const auto byte : bytes) put_byte(byte);
  }

 private:
  static std::uint8_t* raw_varint(std::uint8_t* position, std::uint64_t value) {
    while (value >= 0x80) {
      *position++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    *position++ = static_cast<std::uint8_t>(value);
    return position;
  }
  void put_byte(std::uint8_t byte) {
    if (position_ == end_) {
      overflowed_ = true;
      return;
    }
    *position_++ = byte;
  }

  std::uint8_t* position_;
  std::uint8_t* end_;
  SizeTable* table_;
  bool overflowed_ = false;
};

// An encoder sized once, nested messages included, then written into one allocation:
//
//   proto3::Encoding encoding(encode);
//   if (encoding.size() > limit) ...;
//   std::vector<std::uint8_t> frame = encoding.bytes(kHeaderBytes);  // header left for the caller
template <class Encode>
class Encoding {
 public:
  explicit Encoding(Encode& encode) : encode_(encode) {
    Sizer sizer(&table_);
    encode_(sizer);
    size_ = sizer.size();
  }

  [[nodiscard]] std::size_t size() const { return size_; }

  // `prefix` zero bytes for the caller, then the message. complete() says whether the encoder wrote
  // exactly what it sized.
  std::vector<std::uint8_t> bytes(std::size_t prefix = 0) {
    std::vector<std::uint8_t> out(prefix + size_);
    table_.rewind();
    // A nested message beyond 32 bits is sized again where it is written.
    Writer writer(std::span<std::uint8_t>(out).subspan(prefix), table_.usable() ? &table_ : nullptr);
    encode_(writer);
    complete_ = writer.complete();
    return out;
  }
  [[nodiscard]] bool complete() const { return complete_; }

 private:
  Encode& encode_;
  SizeTable table_;
  std::size_t size_ = 0;
  bool complete_ = false;
};

// Sizes the message, allocates once (for up to SizeTable::kInlineSlots nested messages) and writes it.
template <class Encode>
std::vector<std::uint8_t> encode(Encode&& encode) {
  Encoding<std::remove_reference_t<Encode>> encoding(encode);
  return encoding.bytes();
}

}  // namespace brindlex::proto3
