// The audition page in headless Chromium (driven through playwright-core) against the real server,
// with the fixture's sine instrument as the private copy and this program as the DAW: it plays A4
// into the DAW blocks, answers the proposal as the host would and listens to the private copy's PCM.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "brindlex/plugin_host/audition/draft_store.hpp"
#include "brindlex/plugin_host/audition/session.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_script.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "dominant_frequency.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using namespace std::chrono_literals;

// Four parties run at once: the three threads below and the browser script. The script's output
// lines are the test's timeline, and the saved draft and the heard samples are examined once the
// threads have been joined.
TEST(AuditionPage, TheOwnerAndAGuestUseThePageInChromium) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE) || !test_support::is_executable(BRINDLEX_CHROMIUM_EXECUTABLE)) {
    GTEST_SKIP() << "Node.js or Chromium is not installed; the page is not tested in a browser";
  }
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(BRINDLEX_NODE_MODULES) / "playwright-core"))
      << "the npm packages are missing: run scripts/install-deps";
  test_support::TemporaryFolder library("brindlex-audition-page");
  // The state bytes are all that leaves the inner scope. The live instance is destroyed at its
  // end, so the audition has to build its private copy from the saved state and not from a shared
  // instance.
  std::vector<std::uint8_t> state;
  {
    auto live = nested_clap::NestedClapInstance::nested_clap_instance_create(
        {BRINDLEX_TEST_PLUGINS_BUNDLE, "live", std::string(test_plugins::kInstrumentId), false, std::nullopt}, false);
    ASSERT_TRUE(live.has_value());
    auto saved = (*live)->nested_clap_state_save();
    ASSERT_TRUE(saved.has_value());
    state = *saved;
  }
  auto created = audition_private_source_create(
      AuditionSource{BRINDLEX_TEST_PLUGINS_BUNDLE, test_plugins::kInstrumentId, state, library.path()});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  AuditionSession& session = *created->session;
  AuditionRecorder& recorder = created->recorder;
  auto guest = audition_issue_guest_link(session, false);
  ASSERT_TRUE(guest.has_value()) << guest.error().text();

  // The three loops poll this flag, so it has to be cleared before they are joined. The lambdas
  // capture locals by reference, which ties the threads to this scope.
  std::atomic<bool> running{true};
  // The DAW: 120 BPM, A4 on every beat for half a beat, one 10 ms block at a time.
  std::thread daw([&] {
    BlockTransport transport;
    transport.valid = 1;
    transport.playing = 1;
    while (running.load()) {
      BlockMidiEvent events[1];
      std::size_t count = 0;
      const double within = transport.position_quarter_notes - std::floor(transport.position_quarter_notes);
      // The position moves 0.02 beat a block, so a beat is 50 blocks: the note-on goes out when
      // the fraction is 0 and the note-off 25 blocks later, at 0.5. The tolerance absorbs what
      // floating point leaves over in the subtraction.
      if (within < 1e-9) events[count++] = BlockMidiEvent{0, 3, {0x90, 69, 100}, 0};
      if (std::abs(within - 0.5) < 1e-9) events[count++] = BlockMidiEvent{0, 3, {0x80, 69, 0}, 0};
      audition_recorder_feed(recorder, 48000.0, 480, transport, std::span<const BlockMidiEvent>(events, count));
      // Rounding to hundredths stops the error of repeated additions from growing. Without it a
      // sum just under 1 would floor to 0 and leave a fraction near 1, and the beat's note-on
      // would be missed.
      transport.position_quarter_notes = std::round((transport.position_quarter_notes + 0.02) * 100.0) / 100.0;
      transport.time_seconds += 0.01;
      std::this_thread::sleep_for(10ms);
    }
  });
  // The host's review: every proposal is applied.
  std::thread host([&] {
    while (running.load()) {
      // An id of 0 means that no proposal is waiting. The answer carries no error text, which is
      // what the page later reports as applied.
      if (const std::uint64_t id = audition_pending_proposal(session.shared()); id != 0) {
        EXPECT_TRUE(audition_proposed_state(session.shared(), id).has_value());
        audition_answer_proposal(session.shared(), id, std::nullopt);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  // What the private listener hears, once listening starts.
  std::vector<float> heard;
  // This thread alone touches the samples while it runs, and the test reads them after the join,
  // so they need no lock. Reading waits for the renderer's listening flag, and the thread ends by
  // itself after 96,000 samples.
  std::thread listener([&] {
    std::uint64_t cursor = 0;
    const outbound::OutboundCaptureReader reader = session.shared().capture->reader();
    while (running.load() && heard.size() < 96'000) {
      if (session.shared().renderer->listening.load()) {
        if (auto chunk = outbound::outbound_audio_read_after(reader, cursor, {}, {})) {
          cursor = chunk->cursor;
          // The PCM is interleaved stereo: steps of 2 keep the left channel, and the division
          // brings 16-bit values to about -1 to 1.
          for (std::size_t i = 0; i < chunk->samples.size(); i += 2) heard.push_back(chunk->samples[i] / 32767.0F);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  // Standard input is a pipe because the script waits for a "GO" after it has closed the guest's
  // tab.
  test_support::SpawnedProgram browser(
      {BRINDLEX_NODE_EXECUTABLE, BRINDLEX_AUDITION_PAGE_SCRIPT, BRINDLEX_CHROMIUM_EXECUTABLE, session.page_url(), *guest},
      test_support::SpawnedProgram::Input::pipe);
  ASSERT_TRUE(browser.started());
  std::vector<std::string> lines;
  // The loop ends when no further line is returned, so the number of lines is checked later rather
  // than assumed here.
  while (auto line = browser.read_line(120'000ms)) {
    lines.push_back(*line);
    if (*line == "GUEST CLOSED") {
      // The closed tab's stop is a request that outlives the page: wait for it, then let the script go on.
      EXPECT_TRUE(test_support::eventually([&] { return !session.shared().guest_listening.load(); }, 15s, 10ms))
          << "the guest's closing tab said it stopped listening";
      EXPECT_TRUE(session.shared().owner_listening.load() && session.shared().renderer->listening.load())
          << "the guest's leaving left the owner listening";
      EXPECT_TRUE(browser.write_line("GO"));
    }
  }
  EXPECT_EQ(browser.wait(30'000ms), 0);
  running = false;
  daw.join();
  host.join();
  listener.join();

  const std::vector<std::string> expected{
      "IDENTITY Fixture Instrument · ready · Host private session",
      "OWNER REGIONS ok",  // the dark page and its buttons, as the page's own styles draw them
      "LISTENING loop · ",  // then the phrase's event count
      "SAVED",
      "LOADED",
      "ANSWERED Host applied the audition sound. Your draft is retained.",
      "GUEST OWNER-PARTS-HIDDEN true",
      "GUEST REGIONS ok",
      "GUEST CLOSED",
      "OWNER LISTENING true Mute private listening",
      "CSP 0"};
  // The count is asserted first because the loop below indexes both lists. On a mismatch the last
  // line printed shows how far the script came.
  ASSERT_EQ(lines.size(), expected.size()) << (lines.empty() ? "" : lines.back());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Prefixes are compared, since the listening line ends in an event count that depends on when
    // the phrase was captured.
    EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
  }
  EXPECT_FALSE(session.shared().guest_listening.load()) << "the guest's closing tab said it stopped listening";
  auto store = draft_store_open(library.path(), test_plugins::kInstrumentId);
  ASSERT_TRUE(store.has_value());
  auto drafts = draft_store_list(*store);
  ASSERT_TRUE(drafts.has_value());
  ASSERT_EQ(drafts->size(), 1U);
  EXPECT_EQ(drafts->front().name, "Browser draft");
  auto saved = draft_store_load(*store, drafts->front().id);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->phrase.has_value()) << "the captured phrase is saved with the sound";

  ASSERT_GE(heard.size(), 8192U);
  bool a4 = false;
  // Windows of 8,192 samples overlap by half, so a note cut by one window can lie better in the
  // next. One match is enough, because the phrase also holds silence between its notes.
  for (std::size_t start = 0; start + 8192 <= heard.size(); start += 4096) {
    const std::vector<float> stretch(heard.begin() + static_cast<std::ptrdiff_t>(start),
                                     heard.begin() + static_cast<std::ptrdiff_t>(start + 8192));
    // The peak is tested first so that a near-silent window cannot count by a chance frequency. At
    // 48 kHz a window of this length resolves 48,000 / 8,192 = 5.86 Hz, hence the tolerance of 6
    // Hz.
    if (std::ranges::max(stretch) > 0.05F && std::abs(dominant_frequency(stretch) - 440.0) < 6.0) a4 = true;
  }
  EXPECT_TRUE(a4) << "the looped phrase's A4 reaches the private listener";
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
