// A reader for exactly the request and record documents, over the workspace: decoded texts are
// written into it and nowhere else, which a general JSON reader (its trees, its growing strings)
// cannot promise. Every value other than a string or the device record is refused where it stands,
// so the reader needs no numbers, literals or deep nesting.

#include <cstring>

#include "brindlex/base/hex.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/credential_store/credential_store.hpp"
#include "brindlex/platform/credential_vault.hpp"

namespace brindlex::credential_store {

SecretWorkspace::SecretWorkspace() : bytes_(kCapacity, '\0') {}

SecretWorkspace::~SecretWorkspace() { wipe(); }

// used_ never exceeds the block's size, so the subtraction cannot wrap, whereas used_ + size
// could. The vector is never resized, so spans handed out earlier keep pointing at their bytes.
// After a run has taken its 4,097 input bytes, 12,287 of the 16,384 are left.
std::span<char> SecretWorkspace::take(std::size_t size) {
  if (size > bytes_.size() - used_) return {};
  std::span<char> taken(bytes_.data() + used_, size);
  used_ += size;
  return taken;
}

// Works as a stack: bytes before the mark keep their content and their views, and everything after
// it is zeroed. A mark at or past used() changes nothing.
void SecretWorkspace::release_to(std::size_t mark) {
  if (mark >= used_) return;
  platform::wipe_bytes({reinterpret_cast<std::uint8_t*>(bytes_.data() + mark), used_ - mark});
  used_ = mark;
}

// Clears the whole block and not just the used part, and starts again from the front. Views taken
// before now read zeros and must not be used.
void SecretWorkspace::wipe() {
  platform::wipe_bytes({reinterpret_cast<std::uint8_t*>(bytes_.data()), bytes_.size()});
  used_ = 0;
}

bool is_hex_key(std::string_view text) {
  return base::is_hex_text(text, kHexKeyCharacters, base::HexCase::lower_only);
}

bool device_is_valid(const Device& device) { return !device.device_id.is_nil() && is_hex_key(device.credential); }

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over the text that moves forward only. A method that fails may leave at_ part of the
// way through, so callers give up on the whole document at the first refusal and do not try
// another form from there.
class Reader {
 public:
  Reader(std::string_view text, SecretWorkspace& workspace) : text_(text), workspace_(workspace) {}

  void skip_white_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Consumes leading white space even when the answer is no, which is harmless between tokens.
  // Inside a string the text is indexed directly instead, so that spaces there are kept.
  bool next_is(char c) {
    skip_white_space();
    return at_ < text_.size() && text_[at_] == c;
  }
  bool eat(char c) {
    if (!next_is(c)) return false;
    ++at_;
    return true;
  }
  [[nodiscard]] bool at_end() {
    skip_white_space();
    return at_ == text_.size();
  }

  // A string, decoded into the workspace.
  std::optional<std::string_view> string() {
    if (!eat('"')) return std::nullopt;
    // The decoded text is never longer than its written form.
    std::size_t end = at_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    // An escape is stepped over as two bytes, so an escaped quotation mark does not end the
    // string. A backslash as the last byte carries end one past the size, hence the comparison
    // with >= and not ==.
    if (end >= text_.size()) return std::nullopt;
    const std::size_t mark = workspace_.used();
    std::span<char> out = workspace_.take(end - at_);
    // A full workspace returns an empty span, which this tells apart from the empty string, where
    // both sizes are 0.
    if (out.size() != end - at_) return std::nullopt;
    std::size_t length = 0;
    while (at_ < end) {
      const char c = text_[at_++];
      // JSON wants control characters escaped; a raw newline or NUL within the quotes is refused.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out[length++] = c;
        continue;
      }
      // Cannot run past end: the scan above counted each backslash together with the byte after
      // it.
      const char escape = text_[at_++];
      switch (escape) {
        case '"': out[length++] = '"'; break;
        case '\\': out[length++] = '\\'; break;
        case '/': out[length++] = '/'; break;
        case 'b': out[length++] = '\b'; break;
        case 'f': out[length++] = '\f'; break;
        case 'n': out[length++] = '\n'; break;
        case 'r': out[length++] = '\r'; break;
        case 't': out[length++] = '\t'; break;
        case 'u': {
          auto unit = code_unit(end);
          if (!unit) return std::nullopt;
          char32_t code_point = *unit;
          // A low surrogate with no high one before it stands for no character and has no UTF-8
          // form.
          if (code_point >= 0xDC00 && code_point <= 0xDFFF) return std::nullopt;
          if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (at_ + 2 > end || text_[at_] != '\\' || text_[at_ + 1] != 'u') return std::nullopt;
            at_ += 2;
            auto low = code_unit(end);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600.
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
          }
          length += encode_utf8(code_point, out.subspan(length));
          break;
        }
        default: return std::nullopt;
      }
    }
    ++at_;  // the closing quotation mark
    workspace_.release_to(mark + length);
    return std::string_view(out.data(), length);
  }

  // A device record: an object of "deviceId" and "credential", or an array of the two.
  std::optional<Device> device() {
    std::optional<std::string_view> id;
    std::optional<std::string_view> credential;
    if (eat('[')) {
      id = string();
      if (!id || !eat(',')) return std::nullopt;
      credential = string();
      if (!credential || !eat(']')) return std::nullopt;
    } else {
      if (!eat('{')) return std::nullopt;
      // The body runs before any comma is looked for, so an empty object fails for want of a key,
      // and so does a comma with no member after it.
      do {
        const auto key = string();
        if (!key || !eat(':')) return std::nullopt;
        // Picks the variable the member fills, so both names share the checks below: no slot means
        // an unknown name, and a slot already filled means a repeated one.
        std::optional<std::string_view>* slot = *key == "deviceId" ? &id : *key == "credential" ? &credential : nullptr;
        if (slot == nullptr || slot->has_value()) return std::nullopt;
        *slot = string();
        if (!slot->has_value()) return std::nullopt;
      } while (eat(','));
      if (!eat('}') || !id || !credential) return std::nullopt;
    }
    // Only the identifier's form is settled here. The nil identifier and a malformed credential
    // still pass; device_is_valid refuses them later.
    auto uuid = base::Uuid::parse(*id, base::UuidForms::all);
    if (!uuid) return std::nullopt;
    return Device{*uuid, *credential};
  }

 private:
  std::optional<char32_t> code_unit(std::size_t end) {
    if (at_ + 4 > end) return std::nullopt;
    char32_t value = 0;
    for (int index = 0; index < 4; ++index) {
      const int digit = hex_digit(text_[at_++]);
      if (digit < 0) return std::nullopt;
      // Four bits a digit, the highest first: 0, 0, e, 9 gives 0xE9.
      value = value << 4 | static_cast<char32_t>(digit);
    }
    return value;
  }

  // A \u escape takes six written bytes (twelve for a pair) and at most four decoded, so it fits.
  static std::size_t encode_utf8(char32_t code_point, std::span<char> out) {
    const auto byte = [](char32_t value) { return static_cast<char>(static_cast<unsigned char>(value)); };
    if (code_point < 0x80) {
      out[0] = byte(code_point);
      return 1;
    }
    if (code_point < 0x800) {
      out[0] = byte(0xC0 | code_point >> 6);
      out[1] = byte(0x80 | (code_point & 0x3F));
      return 2;
    }
    if (code_point < 0x10000) {
      out[0] = byte(0xE0 | code_point >> 12);
      out[1] = byte(0x80 | (code_point >> 6 & 0x3F));
      out[2] = byte(0x80 | (code_point & 0x3F));
      return 3;
    }
    out[0] = byte(0xF0 | code_point >> 18);
    out[1] = byte(0x80 | (code_point >> 12 & 0x3F));
    out[2] = byte(0x80 | (code_point >> 6 & 0x3F));
    out[3] = byte(0x80 | (code_point & 0x3F));
    return 4;
  }

  std::string_view text_;
  SecretWorkspace& workspace_;
  std::size_t at_ = 0;
};

// Exact, case-sensitive words. The request says "delete" where the enumerator is called remove.
std::optional<Action> action_of(std::string_view text) {
  if (text == "read") return Action::read;
  if (text == "write") return Action::write;
  if (text == "delete") return Action::remove;
  return std::nullopt;
}

// The first bracket chooses the form. In an array the order is fixed: action, key and, for a
// write, the device. In an object the members may come in any order, so whether a device belongs
// there can be judged only after the last one.
std::optional<Request> read_request(Reader& reader) {
  Request request;
  if (reader.eat('[')) {
    const auto action = reader.string();
    if (!action) return std::nullopt;
    const auto chosen = action_of(*action);
    if (!chosen || !reader.eat(',')) return std::nullopt;
    request.action = *chosen;
    const auto key = reader.string();
    if (!key) return std::nullopt;
    request.service_key = *key;
    if (request.action == Action::write) {
      if (!reader.eat(',')) return std::nullopt;
      request.device = reader.device();
      if (!request.device) return std::nullopt;
    }
    if (!reader.eat(']')) return std::nullopt;
    return request;
  }
  if (!reader.eat('{')) return std::nullopt;
  std::optional<Action> action;
  std::optional<std::string_view> key;
  if (reader.next_is('}')) return std::nullopt;
  do {
    const auto name = reader.string();
    if (!name || !reader.eat(':')) return std::nullopt;
    if (*name == "action") {
      const auto text = reader.string();
      if (action || !text) return std::nullopt;
      action = action_of(*text);
      if (!action) return std::nullopt;
    } else if (*name == "service_key") {
      if (key) return std::nullopt;
      key = reader.string();
      if (!key) return std::nullopt;
    } else if (*name == "device") {
      if (request.device) return std::nullopt;
      request.device = reader.device();
      if (!request.device) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } while (reader.eat(','));
  if (!reader.eat('}') || !action || !key) return std::nullopt;
  // "device" belongs to a write alone, and a write needs it.
  if (request.device.has_value() != (*action == Action::write)) return std::nullopt;
  request.action = *action;
  request.service_key = *key;
  return request;
}

}  // namespace

// Checking the UTF-8 first lets Reader copy bytes above 0x7F without looking at them. The views in
// the result point into the workspace and not into text, so the caller may wipe text afterwards.
// The service key is any string at this point.
std::optional<Request> parse_request(std::string_view text, SecretWorkspace& workspace) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  Reader reader(text, workspace);
  auto request = read_request(reader);
  if (!request || !reader.at_end()) return std::nullopt;
  return request;
}

std::optional<Device> parse_device(std::string_view text, SecretWorkspace& workspace) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  Reader reader(text, workspace);
  auto device = reader.device();
  // Anything but white space after the closing bracket refuses the record, so one with text added
  // behind it does not pass for a good one.
  if (!device || !reader.at_end()) return std::nullopt;
  return device;
}

// The credential is copied without escaping, so the device must have passed device_is_valid; a
// quotation mark in it would break the record. Empty when the workspace has no room.
std::string_view write_device_record(const Device& device, SecretWorkspace& workspace) {
  constexpr std::string_view kHead = R"({"deviceId":")";
  constexpr std::string_view kMiddle = R"(","credential":")";
  constexpr std::string_view kTail = R"("})";
  const auto id = device.device_id.text();
  const std::size_t size = kHead.size() + id.size() + kMiddle.size() + device.credential.size() + kTail.size();
  std::span<char> out = workspace.take(size);
  if (out.size() != size) return {};
  std::size_t at = 0;
  for (std::string_view part : {kHead, std::string_view(id.data(), id.size()), kMiddle, device.credential, kTail}) {
    std::memcpy(out.data() + at, part.data(), part.size());
    at += part.size();
  }
  return {out.data(), size};
}

}  // namespace brindlex::credential_store
