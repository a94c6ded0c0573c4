#pragma once
// The programs of the main road as a test drives them: the daemon, the headless host rendering
// Brindlex, and the page in headless Chromium, each spoken to one line at a time.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/ports.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::e2e {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::kEventuallyLimit;

// Brindlex's own parameters in the daemon, under the published contract's fixed identifiers.
inline constexpr const char* kGainParameter = "64000000-0000-4000-8000-000000000002";
inline constexpr const char* kConnectionParameter = "64000000-0000-4000-8000-000000000001";

// The gain's normalized value for a level in decibels (its range is -60 to +6 dB, linear in dB).
inline double normalized_gain(double decibels) { return (decibels + 60.0) / 66.0; }

inline std::vector<std::string> words_of(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// A program answering one command a line with "ok ..." or "error ..." after any data lines, and
// reporting events at any time on lines that begin with `event_prefix`.
class LineProgram {
 public:
  LineProgram(const std::string& program, const std::vector<std::string>& arguments,
              const std::map<std::string, std::string>& environment, std::string event_prefix)
      : process_(program, arguments, environment), event_prefix_(std::move(event_prefix)) {}
  LineProgram(const LineProgram&) = delete;
  LineProgram& operator=(const LineProgram&) = delete;
  // Ended as it ends by itself, at the end of its input: the host then takes its plugins down and
  // the page driver its browser, whose profile goes with it. Only one that lingers is killed (a
  // browser lives in a process group of its own, which that kill would miss).
  ~LineProgram() {
    process_.close_stdin();
    (void)process_.wait_for_exit(20s);
  }

  // Sends a command; its answer line and the data lines before it.
  struct Answer {
    bool ok = false;
    std::string text;  // after "ok " or "error "
    std::vector<std::string> data;
  };
  Answer ask(const std::string& command, std::chrono::milliseconds limit = 15s) {
    process_.write_stdin(command + "\n");
    Answer answer;
    while (auto line = next_line(limit)) {
      if (line->rfind("ok", 0) == 0 || line->rfind("error", 0) == 0) {
        answer.ok = line->rfind("ok", 0) == 0;
        const auto space = line->find(' ');
        answer.text = space == std::string::npos ? "" : line->substr(space + 1);
        return answer;
      }
      answer.data.push_back(*line);
    }
    answer.text = "no answer to \"" + command + "\"; stderr: " + process_.stderr_text();
    return answer;
  }

  // Every event line seen so far (after the prefix), oldest first.
  const std::vector<std::string>& events() {
    drain();
    return events_;
  }
  // Waits until an event line, at or after `from`, satisfies `match`; its index.
  template <typename Match>
  std::optional<size_t> wait_for_event(Match match, std::chrono::milliseconds limit, size_t from = 0) {
    std::optional<size_t> found;
    (void)eventually(
        [&] {
          drain();
          for (size_t index = from; index < events_.size(); ++index) {
            if (match(events_[index])) {
              found = index;
              return true;
            }
          }
          return false;
        },
        limit, 2ms);
    return found;
  }
  std::optional<size_t> wait_for_event_starting(const std::string& start, std::chrono::milliseconds limit, size_t from = 0) {
    return wait_for_event([&](const std::string& event) { return event.rfind(start, 0) == 0; }, limit, from);
  }
  size_t event_count() { return events().size(); }

  test_support::RunningProgram& process() { return process_; }

 private:
  // Splits what came on standard output into event lines and the others, which wait for `ask`.
  void drain() {
    const std::string text = process_.stdout_text();
    for (auto end = text.find('\n', offset_); end != std::string::npos; end = text.find('\n', offset_)) {
      std::string line = text.substr(offset_, end - offset_);
      offset_ = end + 1;
      if (line.rfind(event_prefix_, 0) == 0) {
        events_.push_back(line.substr(event_prefix_.size()));
      } else {
        answers_.push_back(std::move(line));
      }
    }
  }
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    std::optional<std::string> line;
    (void)eventually(
        [&] {
          drain();
          if (answers_.empty()) return false;
          line = std::move(answers_.front());
          answers_.erase(answers_.begin());
          return true;
        },
        limit);
    return line;
  }

  test_support::RunningProgram process_;
  std::string event_prefix_;
  size_t offset_ = 0;
  std::vector<std::string> events_;
  std::vector<std::string> answers_;
};

// The headless host's measure of an instance's last rendered block ("level": "ok <block> <input
// rms> <output rms>"), or nothing when it does not answer so.
struct HostLevel {
  std::uint64_t block = 0;
  double input_rms = 0;
  double output_rms = 0;
};
inline std::optional<HostLevel> host_level(LineProgram& host, int index = 0) {
  const auto answer = host.ask("level " + std::to_string(index));
  const auto words = words_of(answer.text);
  if (!answer.ok || words.size() != 3) return std::nullopt;
  return HostLevel{std::stoull(words[0]), std::stod(words[1]), std::stod(words[2])};
}

// The names and ids of "param <id> <min> <max> <default> <value> <name>" lines, the name perhaps
// with spaces, in the host's order.
inline std::vector<std::pair<std::string, std::string>> parameter_names_and_ids(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& line : lines) {
    size_t name = 0;
    for (int word = 0; word < 6 && name != std::string::npos; ++word) name = line.find(' ', name + (word > 0 ? 1 : 0));
    if (name != std::string::npos) listed.emplace_back(line.substr(name + 1), words_of(line).at(1));
  }
  return listed;
}
inline std::map<std::string, std::string> parameter_ids_by_name(const std::vector<std::string>& lines) {
  const auto listed = parameter_names_and_ids(lines);
  return {listed.begin(), listed.end()};
}

// Whether the host's first instance lists a parameter of this name within the limit: a shared
// plugin comes up on its own time, its parameters with it.
inline bool lists_parameter(LineProgram& host, const std::string& name, std::chrono::milliseconds limit) {
  return eventually([&] { return parameter_ids_by_name(host.ask("params 0").data).count(name) != 0; }, limit, 50ms);
}

// The processes a process started, and theirs; and the program a process runs.
inline std::vector<int> descendants_of(int pid) {
  std::vector<int> found;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && task != end; task.increment(error)) {
    std::ifstream children(task->path() / "children");
    for (int child = 0; children >> child;) {
      found.push_back(child);
      const auto below = descendants_of(child);
      found.insert(found.end(), below.begin(), below.end());
    }
  }
  return found;
}
inline std::string program_of(int pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(cmdline, first, '\0');
  return std::filesystem::path(first).filename().string();
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The instance identity a saved Brindlex project carries.
inline std::string instance_identity_of(const std::string& project) {
  constexpr std::string_view kKey = "brindlexInstanceId=\"";
  const auto start = project.find(kKey);
  if (start == std::string::npos) return {};
  const auto end = project.find('"', start + kKey.size());
  return project.substr(start + kKey.size(), end - start - kKey.size());
}

}  // namespace brindlex::e2e
