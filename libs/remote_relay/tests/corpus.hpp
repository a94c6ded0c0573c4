#pragma once
// The golden case files under tests/corpus: one case a line, "<type>\t<input>\t<record>\t<map>" or
// "<type>\t<input>\trefused", "-" for a form the type is never written in, "#" for a comment.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace brindlex::remote_relay::corpus {

struct Case {
  std::string file;
  std::size_t line = 0;
  std::string type;
  std::string input;
  bool refused = false;
  std::optional<std::string> record;  // nothing where the row says "-"
  std::optional<std::string> map;
};

inline std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Every case of every file; a malformed line becomes a case with an empty type, which no table knows.
inline std::vector<Case> load_all(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".tsv") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.empty() || line[0] == '#') continue;
      Case c;
      c.file = path.filename().string();
      c.line = number;
      const auto fields = split_tabs(line);
      if (fields.size() == 3 && fields[2] == "refused") {
        c.type = fields[0];
        c.input = fields[1];
        c.refused = true;
      } else if (fields.size() == 4) {
        c.type = fields[0];
        c.input = fields[1];
        if (fields[2] != "-") c.record = fields[2];
        if (fields[3] != "-") c.map = fields[3];
      }
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

}  // namespace brindlex::remote_relay::corpus
