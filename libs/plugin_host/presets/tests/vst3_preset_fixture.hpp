#pragma once
// VST3 preset files as a VST3 host writes them, for the tests that read them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::plugin_host::presets {

inline constexpr std::string_view kClassId = "5653545A616D436F6D70000000000000";

inline void append_le(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t index = 0; index < bytes; ++index) out.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
}

struct Chunk {
  std::string id;
  std::string content;
};

// A file as a VST3 host writes it: header, the chunks, then the chunk list at the end.
inline std::string preset_file(const std::vector<Chunk>& chunks, std::uint32_t version = 1, std::string_view class_id = kClassId) {
  std::string file = "VST3";
  append_le(file, version, 4);
  file.append(class_id);
  const std::size_t list_field = file.size();
  append_le(file, 0, 8);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
  for (const Chunk& chunk : chunks) {
    places.emplace_back(file.size(), chunk.content.size());
    file.append(chunk.content);
  }
  const std::uint64_t list = file.size();
  for (std::size_t index = 0; index < 8; ++index) file[list_field + index] = static_cast<char>((list >> (8 * index)) & 0xff);
  file.append("List");
  append_le(file, chunks.size(), 4);
  for (std::size_t index = 0; index < chunks.size(); ++index) {
    file.append(chunks[index].id);
    append_le(file, places[index].first, 8);
    append_le(file, places[index].second, 8);
  }
  return file;
}

inline std::string info(std::string_view records) {
  return std::string(R"(<?xml version="1.0" encoding="utf-8"?><MetaInfo>)") + std::string(records) + "</MetaInfo>";
}

}  // namespace brindlex::plugin_host::presets
