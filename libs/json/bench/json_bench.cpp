// Decoding and encoding speed of our engine on three texts: a typical 2 KiB message, a 1 MiB
// document of records and 64 KiB of strings. Declared decoding is timed beside simdjson's on-demand
// API reading the same structs, and both beside nlohmann-json.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brindlex/json/codec.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace {

namespace json = brindlex::json;

// Equality matters beyond convenience: through Reply it lets decode_declared confirm that both
// decoders produced the same data before timing them.
struct Entry {
  std::string preset_id;
  std::string name;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  double rating = 0;
  std::uint32_t index = 0;
  bool favorite = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};
// The tag argument carries no data; it selects the description for a type, so one overload per
// struct can stand side by side. Unknown keys are refused, and simd_entry does the same by hand.
auto json_description(json::TypeTag<Entry>) {
  return json::record<Entry>("Entry", json::UnknownKeys::refuse, json::field("preset_id", &Entry::preset_id),
                             json::field("name", &Entry::name), json::field("category", &Entry::category),
                             json::field("tags", &Entry::tags), json::field("rating", &Entry::rating),
                             json::field("index", &Entry::index), json::field("favorite", &Entry::favorite));
}

struct Page {
  std::uint32_t request_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  std::vector<Entry> entries;
  friend bool operator==(const Page&, const Page&) = default;
};
auto json_description(json::TypeTag<Page>) {
  return json::record<Page>("Page", json::UnknownKeys::refuse, json::field("request_id", &Page::request_id),
                            json::field("offset", &Page::offset), json::field("total", &Page::total),
                            json::field("entries", &Page::entries));
}

// Names with escapes and non-ASCII text, as preset and tag lists carry them.
struct Names {
  std::uint32_t request_id = 0;
  std::vector<std::string> names;
  friend bool operator==(const Names&, const Names&) = default;
};
auto json_description(json::TypeTag<Names>) {
  return json::record<Names>("Names", json::UnknownKeys::refuse, json::field("request_id", &Names::request_id),
                             json::field("names", &Names::names));
}

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
using Reply = std::variant<Ping, Page, Names>;
// The "type" member sits in the same object as the struct's own fields, so a page starts from a
// flat object with "type", "request_id", "offset" and so on. simd_reply relies on that layout.
auto json_description(json::TypeTag<Reply>) {
  return json::tagged<Reply>("Reply", "type", json::unit_variant<Ping>("ping"), json::variant<Page>("page"),
                             json::variant<Names>("names"));
}

// Builds the same page for the same count, so runs are comparable. The fields vary with the index
// to mix null and present categories, both booleans and several ratings: entry 3 has the ID
// "native:23757-a1b2c3d4e5f6", no category, rating 0.75 and is not a favorite.
Page make_page(std::size_t entries) {
  Page page{7, 40, 100000, {}};
  for (std::size_t i = 0; i < entries; ++i) {
    page.entries.push_back(Entry{"native:" + std::to_string(i * 7919) + "-a1b2c3d4e5f6",
                                 "Warm Pad \xc3\xa9 " + std::to_string(i), i % 3 == 0 ? std::nullopt : std::optional<std::string>("Pads"),
                                 {"warm", "slow attack", "stereo"}, 0.25 * static_cast<double>(i % 17),
                                 static_cast<std::uint32_t>(i), i % 5 == 0});
  }
  return page;
}

// The smallest page whose text holds at least `bytes` bytes.
std::string page_text(std::size_t bytes) {
  // The count goes 1, 2, 3, 4, 6, 8, 11 and on by about a quarter each time. A 1 MiB text
  // therefore needs few trial encodings, and the result lands somewhat past the requested size.
  std::size_t entries = 1;
  while (json::to_json(Reply(make_page(entries))).size() < bytes) entries += entries / 4 + 1;
  return json::to_json(Reply(make_page(entries)));
}

const std::string& message_text() {
  // Built on first use and kept until the program ends, so the reference stays valid and the
  // benchmarks on this text work on the same bytes.
  static const std::string text = page_text(2048);
  return text;
}
const std::string& document_text() {
  static const std::string text = page_text(1 << 20);
  return text;
}
const std::string& strings_text() {
  static const std::string text = [] {
    Names names{9, {}};
    // Encodes the whole list again after each added name to measure it. That is slow, but it
    // happens once, outside the timed loops.
    for (std::size_t i = 0; json::to_json(Reply(names)).size() < (64u << 10); ++i) {
      // Every fourth name has quotes and a tab, which JSON must escape; the others have multi-byte
      // characters that need no escape. The literal is split after \x9f because the following "e"
      // is a hex digit and would be read as part of the escape.
      names.names.push_back(i % 4 == 0 ? "Br\u00fccke \"" + std::to_string(i) + "\"\tpad"
                                       : "Stra\xc3\x9f" "e der Kl\xc3\xa4nge " + std::to_string(i) + " \xe2\x80\x94 warm");
    }
    return json::to_json(Reply(names));
  }();
  return text;
}

// ---- simdjson's on-demand API filling the same structs, with the same checks where it has them ----

using simdjson::ondemand::object;
using simdjson::ondemand::value;

// Turns simdjson's error codes into a bool and writes the value to out on success. Forwarding
// keeps a temporary result a temporary, so its value can be moved out.
template <class T>
bool take(T&& result, auto& out) {
  return std::forward<T>(result).get(out) == simdjson::SUCCESS;
}

bool simd_string(value field, std::string& out) {
  std::string_view text;
  if (!take(field.get_string(), text)) return false;
  // The view points into the parser's own buffer, which the next parse reuses, so the text has to
  // be copied.
  out.assign(text);
  return true;
}

bool simd_u32(value field, std::uint32_t& out) {
  std::uint64_t number = 0;
  // simdjson has read a 64-bit number, so the 32-bit range is checked here: 4294967295 passes and
  // 4294967296 is refused instead of being cut to 0.
  if (!take(field.get_uint64(), number) || number > 0xffffffffU) return false;
  out = static_cast<std::uint32_t>(number);
  return true;
}

// Takes the members in whatever order the text has them, in one forward pass. A member that does
// not occur leaves the field at its default.
bool simd_entry(object entry, Entry& out) {
  for (auto member : entry) {
    std::string_view key;
    if (!take(member.unescaped_key(), key)) return false;
    value field = member.value();
    // Starts false, so a key that matches no branch refuses the entry.
    bool ok = false;
    if (key == "preset_id") {
      ok = simd_string(field, out.preset_id);
    } else if (key == "name") {
      ok = simd_string(field, out.name);
    } else if (key == "category") {
      // A JSON null becomes an empty optional. Otherwise emplace creates the string first and
      // simd_string fills it in place.
      if (field.is_null()) {
        out.category.reset();
        ok = true;
      } else {
        ok = simd_string(field, out.category.emplace());
      }
    } else if (key == "tags") {
      simdjson::ondemand::array tags;
      ok = take(field.get_array(), tags);
      // Once ok is false the short circuit stops further tags from being read or appended, and the
      // check at the end of the loop body returns.
      for (auto tag : tags) ok = ok && simd_string(tag.value(), out.tags.emplace_back());
    } else if (key == "rating") {
      ok = take(field.get_double(), out.rating);
    } else if (key == "index") {
      ok = simd_u32(field, out.index);
    } else if (key == "favorite") {
      ok = take(field.get_bool(), out.favorite);
    }
    if (!ok) return false;
  }
  return true;
}

// Fills a local struct and moves it into out at the end, so a failure partway leaves out
// unchanged. There is no branch for "ping", since the benchmark texts are pages and name lists.
bool simd_reply(simdjson::ondemand::parser& parser, const simdjson::padded_string& text, Reply& out) {
  simdjson::ondemand::document document;
  if (!take(parser.iterate(text), document)) return false;
  object root;
  if (!take(document.get_object(), root)) return false;
  std::string_view type;
  if (!take(root.find_field_unordered("type"), type)) return false;
  // Looking up "type" has moved the cursor forward. Rewinding lets the loops below see the members
  // from the start, whatever the position of "type".
  root.reset();
  if (type == "page") {
    Page page;
    for (auto member : root) {
      std::string_view key;
      if (!take(member.unescaped_key(), key)) return false;
      value field = member.value();
      // Starts true, unlike in simd_entry, because the "type" member comes past again in this loop
      // and must be skipped, not refused.
      bool ok = true;
      if (key == "request_id") {
        ok = simd_u32(field, page.request_id);
      } else if (key == "offset") {
        ok = take(field.get_uint64(), page.offset);
      } else if (key == "total") {
        ok = take(field.get_uint64(), page.total);
      } else if (key == "entries") {
        simdjson::ondemand::array entries;
        ok = take(field.get_array(), entries);
        for (auto element : entries) {
          object entry;
          // The entry is appended first and filled in place, which avoids moving a finished one
          // into the vector.
          ok = ok && take(element.get_object(), entry) && simd_entry(entry, page.entries.emplace_back());
        }
      }
      if (!ok) return false;
    }
    out = std::move(page);
    return true;
  }
  if (type == "names") {
    Names names;
    for (auto member : root) {
      std::string_view key;
      if (!take(member.unescaped_key(), key)) return false;
      value field = member.value();
      bool ok = true;
      if (key == "request_id") {
        ok = simd_u32(field, names.request_id);
      } else if (key == "names") {
        simdjson::ondemand::array list;
        ok = take(field.get_array(), list);
        for (auto name : list) ok = ok && simd_string(name.value(), names.names.emplace_back());
      }
      if (!ok) return false;
    }
    out = std::move(names);
    return true;
  }
  return false;
}

// Declared decoding beside simdjson reading the same structs, timed in alternation.
void decode_declared(benchmark::State& state, const std::string& text) {
  brindlex::test_support::pin_current_thread(0);
  // simdjson reads past the end of the text and needs padding there. The padded copy is made once,
  // before timing, so its cost is not charged to simdjson.
  const simdjson::padded_string padded(text);
  // One parser serves all runs, so its internal buffers are reused and their allocation is not
  // timed again each time.
  simdjson::ondemand::parser parser;
  Reply check;
  // A comparison of speed means something only if both sides do the same work, so the two results
  // must be equal before the timing begins.
  if (!simd_reply(parser, padded, check) || check != *json::from_json<Reply>(text)) {
    state.SkipWithError("simdjson read the text otherwise");
    return;
  }
  // Short texts are decoded several times per measurement so that the clock's own cost and
  // resolution matter less: the 2 KiB message 64 times, the 64 KiB of strings 4 times, the 1 MiB
  // document once.
  const std::size_t batch = text.size() < 4096 ? 64 : text.size() < (256u << 10) ? 4 : 1;
  brindlex::test_support::compare(
      state,
      [&] {
        auto reply = json::from_json<Reply>(text);
        benchmark::DoNotOptimize(reply);
      },
      [&] {
        // A fresh Reply for each run makes simdjson's side pay for its strings and vectors, as
        // from_json does for the value it returns.
        Reply reply;
        const bool ok = simd_reply(parser, padded, reply);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(reply);
      },
      batch);
  // One iteration covers batch decodings, so the batch has to be a factor here. For the message,
  // each iteration counts 64 times the text size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * text.size()));
}

// Parses into a generic value without the declared structs, which shows what decoding costs when
// the shape is not known in advance.
void decode_tree(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = json::parse_value(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void decode_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void encode_declared(benchmark::State& state, const std::string& text) {
  // Decoded before the loop, so only the encoding is timed. The result is dereferenced unchecked,
  // which relies on the text having been written by to_json from a Reply.
  const Reply reply = *json::from_json<Reply>(text);
  for (auto _ : state) {
    auto out = json::to_json(reply);
    benchmark::DoNotOptimize(out);
  }
  // Counts the length of the source text, which to_json itself produced from an equal value.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void encode_nlohmann(benchmark::State& state, const std::string& text) {
  // The tree is parsed once outside the loop. nlohmann's default object keeps its keys sorted, so
  // dump writes the members in another order than to_json; the throughput is still counted by the
  // source text.
  const auto value = nlohmann::json::parse(text);
  for (auto _ : state) {
    auto out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Thin wrappers that pair one text with one measurement, as a registered benchmark receives
// nothing but its State. The text is built when the first of them that needs it runs, before its
// timed loop starts.
void BM_DecodeMessage_Declared(benchmark::State& state) { decode_declared(state, message_text()); }
void BM_DecodeMessage_ValueTree(benchmark::State& state) { decode_tree(state, message_text()); }
void BM_DecodeMessage_Nlohmann(benchmark::State& state) { decode_nlohmann(state, message_text()); }
void BM_EncodeMessage_Declared(benchmark::State& state) { encode_declared(state, message_text()); }
void BM_EncodeMessage_Nlohmann(benchmark::State& state) { encode_nlohmann(state, message_text()); }
void BM_DecodeDocument_Declared(benchmark::State& state) { decode_declared(state, document_text()); }
void BM_DecodeDocument_ValueTree(benchmark::State& state) { decode_tree(state, document_text()); }
void BM_DecodeDocument_Nlohmann(benchmark::State& state) { decode_nlohmann(state, document_text()); }
void BM_EncodeDocument_Declared(benchmark::State& state) { encode_declared(state, document_text()); }
void BM_EncodeDocument_Nlohmann(benchmark::State& state) { encode_nlohmann(state, document_text()); }
// The strings text is used for decoding only; there are no encoding rows for it.
void BM_DecodeStrings_Declared(benchmark::State& state) { decode_declared(state, strings_text()); }
void BM_DecodeStrings_ValueTree(benchmark::State& state) { decode_tree(state, strings_text()); }
void BM_DecodeStrings_Nlohmann(benchmark::State& state) { decode_nlohmann(state, strings_text()); }

// The rows with ratios (ours beside simdjson) use manual time; the others are plain, for scale.
BENCHMARK(BM_DecodeMessage_Declared)->UseManualTime();
// Timed by the library's own loop, so its figure is not a ratio and serves to place the declared
// row above.
BENCHMARK(BM_DecodeMessage_ValueTree);
BENCHMARK(BM_DecodeMessage_Nlohmann);
BENCHMARK(BM_EncodeMessage_Declared);
BENCHMARK(BM_EncodeMessage_Nlohmann);
// Goes through decode_declared, where one iteration runs both decoders, so the library's own
// timing of the iteration would add the two together. A new benchmark built on decode_declared
// needs UseManualTime as well.
BENCHMARK(BM_DecodeDocument_Declared)->UseManualTime();
BENCHMARK(BM_DecodeDocument_ValueTree);
BENCHMARK(BM_DecodeDocument_Nlohmann);
BENCHMARK(BM_EncodeDocument_Declared);
BENCHMARK(BM_EncodeDocument_Nlohmann);
BENCHMARK(BM_DecodeStrings_Declared)->UseManualTime();
BENCHMARK(BM_DecodeStrings_ValueTree);
BENCHMARK(BM_DecodeStrings_Nlohmann);

}  // namespace
