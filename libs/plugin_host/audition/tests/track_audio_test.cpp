// Track audio discovery over a real "daw-audio" folder: which documents count, and the address
// that comes out.
#include "brindlex/plugin_host/audition/track_audio.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brindlex/test_support/fifo.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::audition {
namespace {

constexpr std::uint64_t kProcess = 4242;
const std::string kToken(64, 'e');
const std::string kUrl = "http://127.0.0.1:5001/#" + kToken;

// Builds a discovery document whose defaults match what the tests look for, so a case changes just
// the part it is about. Each padding space adds exactly one byte, as spaces need no escaping in
// JSON, which lets a case choose the file size.
std::string document(const std::string& url, std::uint64_t process = kProcess, const std::string& instance = "track-1",
                     std::size_t padding = 0) {
  return R"({"identity":{"audio_only":true,"instance":")" + instance + R"(","process_id":)" + std::to_string(process) +
         R"(},"pad":")" + std::string(padding, ' ') + R"(","read_only":true,"url":")" + url + R"("})";
}

struct Case {
  const char* name;
  std::vector<std::string> documents;
  std::string expected;  // the address, or the error after "!"
};

TEST(TrackAudio, DiscoveryTable) {
  const std::string sized = document(kUrl);
  // The unpadded document uses the same address, process and track as the two size cases, so this
  // padding brings it to exactly 4,097 bytes and one space less to 4,096.
  const std::size_t pad_to_4097 = 4097 - sized.size();
  // Documents for another process or track, oversized ones and broken JSON are passed over, and
  // the search goes on. A matching document with an unacceptable address, or a second match, makes
  // the whole lookup fail.
  const std::vector<Case> cases = {
      {"the one match", {document(kUrl)}, "http://127.0.0.1:5001/listen/#" + kToken},
      {"another process is skipped", {document(kUrl, kProcess + 1)}, "!Track audio is not prepared; keep the DAW audio engine active"},
      {"another track is skipped", {document(kUrl, kProcess, "track-2")}, "!Track audio is not prepared; keep the DAW audio engine active"},
      {"two matches", {document(kUrl), document(kUrl)}, "!Track audio identity is ambiguous; retry after preparation"},
      {"4,097 bytes are skipped", {document(kUrl, kProcess, "track-1", pad_to_4097)}, "!Track audio is not prepared; keep the DAW audio engine active"},
      {"4,096 bytes are read", {document(kUrl, kProcess, "track-1", pad_to_4097 - 1)}, "http://127.0.0.1:5001/listen/#" + kToken},
      {"a host name", {document("http://localhost:5001/#" + kToken)}, "!Invalid audition response"},
      {"not JSON", {"{", document(kUrl)}, "http://127.0.0.1:5001/listen/#" + kToken},
      {"nothing there", {}, "!Track audio is not prepared; keep the DAW audio engine active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that documents from an earlier row cannot turn up as extra
    // matches.
    test_support::TemporaryFolder runtime;
    std::filesystem::create_directory(runtime.path() / "daw-audio");
    int number = 0;
    for (const std::string& text : c.documents) {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before discovery reads it.
      std::ofstream(runtime.path() / "daw-audio" / ("d" + std::to_string(number++) + ".json")) << text;
    }
    const auto found = track_audio_discover(runtime.path(), "track-1", kProcess);
    EXPECT_EQ(found ? *found : "!" + found.error().text(), c.expected);
  }
}

TEST(TrackAudio, LinksPipesAndFoldersAreNeverReadAndTheBoundHolds) {
  test_support::TemporaryFolder runtime;
  const auto folder = runtime.path() / "daw-audio";
  const auto no_folder = track_audio_discover(runtime.path(), "track-1", kProcess);
  ASSERT_FALSE(no_folder.has_value()) << "a missing folder fails";
  EXPECT_EQ(no_folder.error().kind, TrackAudioError::Kind::folder_unreadable);
  EXPECT_FALSE(no_folder.error().text().empty());
  std::filesystem::create_directory(folder);
  // This document would match if it were read. The "not prepared" error below therefore shows that
  // the link to it was not followed.
  std::ofstream(runtime.path() / "outside.json") << document(kUrl);
  std::filesystem::create_symlink(runtime.path() / "outside.json", folder / "link.json");
  // Opening a pipe for reading normally blocks until a writer comes, so a discovery that opened
  // this one could hang the test.
  ASSERT_TRUE(test_support::make_fifo(folder / "pipe.json"));
  std::filesystem::create_directory(folder / "sub.json");
  EXPECT_EQ(track_audio_discover(runtime.path(), "track-1", kProcess).error().text(),
            "Track audio is not prepared; keep the DAW audio engine active");

  // The link, the pipe and the subfolder are already there, so 3 + 1,021 = 1,024 entries. The new
  // names have no .json ending, yet they count towards the bound.
  for (int index = 0; index < 1021; ++index) std::ofstream(folder / ("n" + std::to_string(index))) << "{}";
  EXPECT_FALSE(track_audio_discover(runtime.path(), "track-1", kProcess).has_value()) << "1,024 entries are scanned";
  // The lookup still fails, as nothing matches, so the kind of error is what tells a finished scan
  // from one that hit the bound.
  EXPECT_NE(track_audio_discover(runtime.path(), "track-1", kProcess).error().kind, TrackAudioError::Kind::bound_exceeded);
  // Entry 1,025 is the first one over the bound.
  std::ofstream(folder / "one-more") << "{}";
  const auto over = track_audio_discover(runtime.path(), "track-1", kProcess);
  EXPECT_EQ(over.error().kind, TrackAudioError::Kind::bound_exceeded);
  EXPECT_EQ(over.error().text(), "Audio discovery bound exceeded");
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
