// Decoding and encoding speed of our engine beside nlohmann-json on the same texts: a typical 2 KiB
// message and a 1 MiB document.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brindlex/json/codec.hpp"

namespace {

namespace json = brindlex::json;

struct Entry {
  std::string preset_id;
  std::string name;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  double rating = 0;
  std::uint32_t index = 0;
  bool favorite = false;
};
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
};
auto json_description(json::TypeTag<Page>) {
  return json::record<Page>("Page", json::UnknownKeys::refuse, json::field("request_id", &Page::request_id),
                            json::field("offset", &Page::offset), json::field("total", &Page::total),
                            json::field("entries", &Page::entries));
}

struct Ping {};
using Reply = std::variant<Ping, Page>;
auto json_description(json::TypeTag<Reply>) {
  return json::tagged<Reply>("Reply", "type", json::unit_variant<Ping>("ping"), json::variant<Page>("page"));
}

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
  std::size_t entries = 1;
  while (json::to_json(Reply(make_page(entries))).size() < bytes) entries += entries / 4 + 1;
  return json::to_json(Reply(make_page(entries)));
}

const std::string& message_text() {
  static const std::string text = page_text(2048);
  return text;
}
const std::string& document_text() {
  static const std::string text = page_text(1 << 20);
  return text;
}

void decode_declared(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto reply = json::from_json<Reply>(text);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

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
  const Reply reply = *json::from_json<Reply>(text);
  for (auto _ : state) {
    auto out = json::to_json(reply);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void encode_nlohmann(benchmark::State& state, const std::string& text) {
  const auto value = nlohmann::json::parse(text);
  for (auto _ : state) {
    auto out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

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

BENCHMARK(BM_DecodeMessage_Declared);
BENCHMARK(BM_DecodeMessage_ValueTree);
BENCHMARK(BM_DecodeMessage_Nlohmann);
BENCHMARK(BM_EncodeMessage_Declared);
BENCHMARK(BM_EncodeMessage_Nlohmann);
BENCHMARK(BM_DecodeDocument_Declared);
BENCHMARK(BM_DecodeDocument_ValueTree);
BENCHMARK(BM_DecodeDocument_Nlohmann);
BENCHMARK(BM_EncodeDocument_Declared);
BENCHMARK(BM_EncodeDocument_Nlohmann);

}  // namespace
