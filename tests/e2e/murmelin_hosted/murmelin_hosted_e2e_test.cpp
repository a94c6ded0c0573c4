// Murmelin.clap nested in Brindlex.clap, rendered in real time by the headless host: a local voice
// client (Node.js with the npm "ws" package) finds Brindlex's voice service, hands it a synthetic
// sung take, waits for the bank, reads the note map and plays one of its keys, and the host hears it.
#include "road.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "signals.hpp"

namespace brindlex::e2e {
namespace {

using test_support::RunningProgram;
using test_support::TemporaryFolder;

// The output's rms of the newest block ("level": "ok <block> <input rms> <output rms>"), block after
// block, until `wanted` holds of it or the time is up; the last one seen (-1 for none).
template <typename Wanted>
double wait_for_output(LineProgram& host, Wanted wanted, std::chrono::milliseconds limit = 10s) {
  uint64_t seen = 0;
  double rms = -1;
  (void)eventually(
      [&] {
        const auto level = host_level(host);
        if (!level || level->block <= seen) return false;
        seen = level->block;
        rms = level->output_rms;
        return wanted(rms);
      },
      limit, 5ms);
  return rms;
}

std::optional<std::filesystem::path> discovery_file(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
  std::optional<std::filesystem::path> found;
  (void)eventually(
      [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
          if (entry.path().extension() == ".json") found = entry.path();
        }
        return found.has_value();
      },
      limit, 20ms);
  return found;
}

TEST(MurmelinHostedInBrindlex, AVoiceClientsSungTakeBecomesABankWhoseNotesPlay) {
  if (std::string_view(BRINDLEX_NODE_EXECUTABLE).empty()) GTEST_SKIP() << "Node.js is not installed";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(BRINDLEX_NODE_MODULES) / "ws"));
  TemporaryFolder home("murmelin-hosted");
  const std::filesystem::path runtime = home.path() / "run";
  std::map<std::string, std::string> environment{{"HOME", home.path().string()}, {"BRINDLEX_RUNTIME_DIR", runtime.string()}};
  if (const char* path = std::getenv("PATH"); path != nullptr) environment["PATH"] = path;

  // The project a DAW saved for a Brindlex track with Murmelin nested.
  const std::filesystem::path project = home.path() / "project.bin";
  {
    RunningProgram maker(BRINDLEX_MAIN_ROAD_PROJECT, {project.string(), MURMELIN_BUNDLE}, environment);
    ASSERT_EQ(maker.wait_for_exit(60s), 0) << maker.stderr_text();
  }
  // The take: three sung notes, A3, C4 and E4, as the engine's own analysis tests sing them.
  const std::vector<float> phrase = voice_core::testing::phrase({57.0f, 60.0f, 64.0f}, 0.8f, 0.25f, 48000);
  const std::filesystem::path take = home.path() / "take.f32";
  {
    std::FILE* file = std::fopen(take.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(phrase.data(), sizeof(float), phrase.size(), file), phrase.size());
    std::fclose(file);
  }

  // Strict: Brindlex and the Murmelin inside it never call the host back from inside its calls.
  LineProgram host(BRINDLEX_HEADLESS_HOST, {"--strict", BRINDLEX_CLAP_BUNDLE}, environment, "event ");
  ASSERT_TRUE(host.ask("create").ok);
  const auto loaded = host.ask("load 0 " + project.string(), 30s);
  ASSERT_TRUE(loaded.ok) << loaded.text;
  const auto started = host.ask("start");
  ASSERT_TRUE(started.ok) << started.text;
  // Murmelin's own parameters are Brindlex's to its host; the monitored voice goes silent, so what
  // the host hears is the instrument alone.
  const auto ids = parameter_ids_by_name(host.ask("params 0").data);
  ASSERT_EQ(ids.count("Voice Monitor"), 1u);
  ASSERT_TRUE(host.ask("set 0 " + ids.at("Voice Monitor") + " 0").ok);
  const auto quiet = [](double rms) { return rms >= 0 && rms <= 1e-4; };
  ASSERT_TRUE(quiet(wait_for_output(host, quiet))) << "the monitored voice is muted";

  const auto discovery = discovery_file(runtime / "voice-instruments", 15s);
  ASSERT_TRUE(discovery.has_value()) << "Brindlex started no voice service";
  LineProgram client(BRINDLEX_NODE_EXECUTABLE, {BRINDLEX_VOICE_SESSION_SCRIPT}, environment, "event ");
  const auto opened = client.ask("open " + discovery->string());
  ASSERT_TRUE(opened.ok) << opened.text << client.process().stderr_text();
  EXPECT_EQ(client.ask("status").text.rfind("state=0 mapped=0 error=0", 0), 0u) << "nothing sung yet";
  const auto taken = client.ask("take " + take.string() + " 48000");
  ASSERT_TRUE(taken.ok) << taken.text;
  EXPECT_EQ(taken.text, "accepted");

  // The analysis runs on the instrument's worker; the service answers while it does.
  std::string status;
  LineProgram::Answer answer;
  (void)eventually(
      [&] {
        answer = client.ask("status");
        status = answer.text;
        return !answer.ok || status.rfind("state=3 ", 0) == 0 || status.rfind("state=4 ", 0) == 0;
      },
      120s, 50ms);
  ASSERT_TRUE(answer.ok) << answer.text;
  ASSERT_EQ(status.rfind("state=3 ", 0), 0u) << status;
  const auto words = words_of(status);
  ASSERT_EQ(words.size(), 4u) << status;
  EXPECT_EQ(words[2], "error=0");
  // keys=<key>/<the sung note it plays>,...
  std::map<int, int> sources;
  {
    std::istringstream list(words[3].substr(std::string("keys=").size()));
    for (std::string entry; std::getline(list, entry, ',');) {
      const auto slash = entry.find('/');
      ASSERT_NE(slash, std::string::npos) << entry;
      sources[std::stoi(entry.substr(0, slash))] = std::stoi(entry.substr(slash + 1));
    }
  }
  EXPECT_EQ(words[1], "mapped=" + std::to_string(sources.size()));
  // C4 plays its own take; the other keys of the piano's range are filled from the sung notes.
  EXPECT_EQ(sources.count(60) == 1 ? sources.at(60) : -1, 60);
  EXPECT_GE(sources.begin()->first, 24);
  EXPECT_LE(sources.rbegin()->first, 108);

  // A played key sounds in the host's output, and its release lets it fade.
  const auto played = client.ask("note 60 100");
  ASSERT_TRUE(played.ok) << played.text;
  EXPECT_GE(wait_for_output(host, [](double rms) { return rms >= 0.01; }), 0.01) << "a played note gives output level";
  ASSERT_TRUE(client.ask("release").ok);
  EXPECT_TRUE(quiet(wait_for_output(host, quiet))) << "the released note ends";
  EXPECT_TRUE(client.ask("quit").ok);
  const auto requests = host.ask("requests 0");
  EXPECT_NE(requests.text.find(" off_main_thread=0"), std::string::npos) << requests.text;
  EXPECT_NE(requests.text.find(" reentered=0"), std::string::npos) << requests.text;
  EXPECT_TRUE(host.ask("quit").ok);
}

}  // namespace
}  // namespace brindlex::e2e
