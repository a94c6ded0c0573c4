// Reading the largest inbound messages: a 32,768-byte "subscribe_values" request of about 800
// identifiers in mixed forms, and a 4,300,000-byte "catalogue" line, each beside memchr over the same
// bytes (the floor of touching them at all). The goal is at least 200 MB/s.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "brindlex/base/uuid.hpp"
#include "brindlex/remote_relay/local.hpp"
#include "brindlex/remote_relay/to_publisher.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::remote_relay {
namespace {

// Builds two inbound texts padded to their size limits and times the relay's decoders on them. The
// subscribe request is filled with distinct identifiers that cycle through four spellings, and the
// catalogue line with long string chunks. Both go through read_beside_memchr, which pairs the
// decoder with a plain scan of the same bytes; a text that fails to decode aborts the program, so
// an error path is never what gets timed.
std::string identifier(std::size_t index) {
  base::Uuid::Bytes bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  bytes[0] = 0x40;
  std::string text = base::Uuid(bytes).to_string();
  switch (index % 4) {
    case 0: return text;
    case 1: return "{" + text + "}";
    case 2: return "urn:uuid:" + text;
    default: {
      std::string simple;
      for (char c : text) {
        if (c != '-') simple.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      }
      return simple;
    }
  }
}

std::string subscribe_request() {
  const std::string head = R"({"type":"request","peer":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","serial":)"
                           R"("1b4e28ba-2fa1-41d2-883f-0016d3cca427","request":{"type":"subscribe_values",)"
                           R"("revision":"a8098c1a-f86e-11da-bd1a-00112444be1e","parameters":[)";
  std::string text = head;
  for (std::size_t i = 0;; ++i) {
    const std::string next = (i == 0 ? "\"" : ",\"") + identifier(i) + "\"";
    // The 3 reserves room for the closing "]}}". At 32 to 45 characters an identifier, plus two
    // quotes and a comma, an entry averages about 41 bytes, which is how some 800 fit.
    if (text.size() + next.size() + 3 > kMaxRelayMessageBytes) break;
    text += next;
  }
  text += "]}}";
  // JSON allows white space after the value, so spaces bring the text to exactly the limit and it
  // stays valid.
  return text + std::string(kMaxRelayMessageBytes - text.size(), ' ');
}

std::string catalogue_line() {
  std::string text = R"({"type":"catalogue","catalogue":{"label":"Synth","chunks":[)";
  // With its quotes a chunk takes 16,386 bytes, so a 4,300,000-byte line holds 262 of them.
  const std::string chunk = "\"" + std::string(16384, 'a') + "\"";
  while (text.size() + chunk.size() + 64 < kMaxLocalLineBytes) text += (text.back() == '[' ? "" : ",") + chunk;
  text += R"(]},"revision":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})";
  // One byte is kept back for the newline, which makes the whole line, terminator included,
  // exactly kMaxLocalLineBytes long.
  return text + std::string(kMaxLocalLineBytes - text.size() - 1, ' ') + "\n";
}

template <class Read>
void read_beside_memchr(benchmark::State& state, const std::string& bytes, Read read) {
  test_support::pin_current_thread(0);
  // Neither text contains a zero byte, so memchr finds nothing and has to run to the end.
  test_support::compare(
      state, [&] { benchmark::DoNotOptimize(read(bytes)); },
      [&] { benchmark::DoNotOptimize(std::memchr(bytes.data(), '\0', bytes.size())); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_SubscribeValuesRequest(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count.
  static const std::string request = subscribe_request();
  read_beside_memchr(state, request, [](const std::string& text) {
    auto message = to_publisher_decode(MessageKind::text, text);
    if (!message) std::abort();
    return message;
  });
}
BENCHMARK(BM_SubscribeValuesRequest)->UseManualTime();

void BM_CatalogueLine(benchmark::State& state) {
  static const std::string line = catalogue_line();
  read_beside_memchr(state, line, [](const std::string& text) {
    auto message = local_line_decode(text);
    if (!message) std::abort();
    return message;
  });
}
BENCHMARK(BM_CatalogueLine)->UseManualTime();

}  // namespace
}  // namespace brindlex::remote_relay
