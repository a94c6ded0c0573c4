// The thread check on its own: who counts as main and audio, what a misplaced call does under
// each strictness, and what the report says.
#include "brindlex/clap_thread_check/thread_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brindlex::clap_thread_check {
namespace {

// A host whose thread-check answers are set by the test, with a log that keeps what it is told.
struct FakeHost {
  // Independent of audio, so the host can also describe a thread that is neither.
  bool main = false;
  bool audio = false;
  // Keeps copies of the messages, because the checker's text lives only for the duration of the
  // report call.
  std::vector<std::pair<clap_log_severity, std::string>> logged;
  clap_host_t host{};
  // The lambdas capture nothing, as C function pointers require, and find the test's object
  // through host_data.
  clap_host_thread_check_t check{
      [](const clap_host_t* h) noexcept { return static_cast<FakeHost*>(h->host_data)->main; },
      [](const clap_host_t* h) noexcept { return static_cast<FakeHost*>(h->host_data)->audio; }};
  clap_host_log_t log{[](const clap_host_t* h, clap_log_severity severity, const char* message) noexcept {
    static_cast<FakeHost*>(h->host_data)->logged.emplace_back(severity, message);
  }};
  // host_data holds this object's address, so a copy of a FakeHost would still answer from the
  // original. Each test therefore keeps its own in place.
  FakeHost() { host.host_data = this; }
};

// Runs the function on a new thread and waits for it, so the result is complete before it is read
// and captured references stay valid. The result type must be default-constructible.
template <typename Function>
auto on_other_thread(Function function) {
  decltype(function()) result{};
  std::thread([&] { result = function(); }).join();
  return result;
}

TEST(ThreadIdentity, WithoutTheHostsAnswersTheRecordedThreadIsMainAndEveryOtherAudio) {
  // Both ways of building the identity must behave alike: of_host without a host records the
  // calling thread, which here is the test's own.
  for (const ThreadIdentity& identity : {ThreadIdentity::with_main_thread(std::this_thread::get_id()),
                                         ThreadIdentity::of_host(nullptr, nullptr)}) {
    EXPECT_FALSE(identity.asks_host());
    EXPECT_TRUE(identity.is_main_thread());
    EXPECT_FALSE(identity.is_audio_thread());
    EXPECT_FALSE(on_other_thread([&] { return identity.is_main_thread(); }));
    EXPECT_TRUE(on_other_thread([&] { return identity.is_audio_thread(); }));
  }
}

TEST(ThreadIdentity, AHostsExtensionAnswersForEveryThread) {
  FakeHost fake;
  const auto identity = ThreadIdentity::of_host(&fake.host, &fake.check);
  ASSERT_TRUE(identity.asks_host());
  // The first row is a thread that is neither main nor audio, where even main_or_audio must say
  // no. A recorded thread id could never produce that row.
  const struct {
    bool main, audio;
    bool on_main, on_audio, on_either;
  } cases[] = {
      {false, false, false, false, false},
      {true, false, true, false, true},
      {false, true, false, true, true},
  };
  for (const auto& c : cases) {
    // Changed after the identity was built: it keeps pointers to the host and asks again each
    // time, so the new answers must show.
    fake.main = c.main;
    fake.audio = c.audio;
    EXPECT_EQ(identity.is_on(Thread::main), c.on_main);
    EXPECT_EQ(identity.is_on(Thread::audio), c.on_audio);
    EXPECT_EQ(identity.is_on(Thread::main_or_audio), c.on_either);
    EXPECT_TRUE(identity.is_on(Thread::any));
    // The host's answer holds on any thread, not only on the one that asked first.
    EXPECT_EQ(on_other_thread([&] { return identity.is_on(Thread::main); }), c.on_main);
  }
  // An extension without both functions cannot answer: the recorded thread decides.
  clap_host_thread_check_t half = fake.check;
  // Only the copy loses its function; fake.check stays whole.
  half.is_audio_thread = nullptr;
  EXPECT_FALSE(ThreadIdentity::of_host(&fake.host, &half).asks_host());
}

// Both checkers write to the same log but count for themselves, which is why the log ends with two
// entries while each counter stands at one.
TEST(ThreadChecker, AMisplacedCallIsReportedOnceAndGoesOnOnlyWhenReporting) {
  FakeHost fake;
  HostLogReporter log(&fake.host, &fake.log, CLAP_LOG_HOST_MISBEHAVING);
  const auto identity = ThreadIdentity::of_host(&fake.host, &fake.check);
  ThreadChecker<Strictness::report> reporting(identity, log.reporter());
  ThreadChecker<Strictness::refuse> refusing(identity, log.reporter());
  // From here the host answers main and not audio, so the next three checks pass and the two audio
  // checks after them are misplaced.
  fake.main = true;
  EXPECT_TRUE(reporting.check(Thread::main, "plugin.activate"));
  EXPECT_TRUE(refusing.check(Thread::main_or_audio, "params.flush"));
  EXPECT_TRUE(refusing.check(Thread::any, "plugin.get_extension"));
  EXPECT_TRUE(fake.logged.empty());

  // The same kind of misplaced call gets opposite answers: true lets it go on, false tells the
  // caller to return its failure value.
  EXPECT_TRUE(reporting.check(Thread::audio, "plugin.process"));
  EXPECT_FALSE(refusing.check(Thread::audio, "plugin.start_processing"));
  ASSERT_EQ(fake.logged.size(), 2u);
  EXPECT_EQ(fake.logged[0].first, CLAP_LOG_HOST_MISBEHAVING);
  EXPECT_EQ(fake.logged[0].second, "plugin.process called outside the audio thread");
  EXPECT_EQ(fake.logged[1].second, "plugin.start_processing called outside the audio thread");
  EXPECT_EQ(reporting.misplaced_calls(), 1u);
  EXPECT_EQ(refusing.misplaced_calls(), 1u);
}

TEST(ThreadChecker, ReportsStopAtTheLimitButTheCountGoesOn) {
  std::vector<std::string> reports;
  // Appends without a lock, which works because the checker reports on the calling thread and this
  // test uses only one.
  Reporter reporter{&reports, [](void* context, const char* message) noexcept {
                      static_cast<std::vector<std::string>*>(context)->emplace_back(message);
                    }};
  // The test's own thread is recorded as main, so every check for audio below is misplaced.
  ThreadChecker<Strictness::report> checker(ThreadIdentity::with_main_thread(std::this_thread::get_id()), reporter);
  // With a limit of 64 this makes 74 calls. The counter's earlier values 0 to 63 allow a report
  // and 64 to 73 do not, so 64 reports arrive while the count reaches 74.
  for (uint64_t call = 0; call < kReportLimit + 10; ++call) EXPECT_TRUE(checker.check(Thread::audio, "plugin.process"));
  EXPECT_EQ(reports.size(), kReportLimit);
  EXPECT_EQ(checker.misplaced_calls(), kReportLimit + 10);
  // No reporter: still counted.
  ThreadChecker<Strictness::refuse> silent(ThreadIdentity::with_main_thread(std::this_thread::get_id()), Reporter{});
  // The refusal depends on the strictness alone, not on whether anybody hears of it.
  EXPECT_FALSE(silent.check(Thread::audio, "plugin.process"));
  EXPECT_EQ(silent.misplaced_calls(), 1u);
}

// The first part checks the wording for each thread with an entry that fits, the second the cut
// with one that does not.
TEST(MisplacedCallMessage, SaysWhereTheCallBelongsAndKeepsThatWhenCut) {
  const struct {
    Thread expected;
    const char* text;
  } cases[] = {
      {Thread::main, "state.load called outside the main thread"},
      {Thread::audio, "state.load called outside the audio thread"},
      {Thread::main_or_audio, "state.load called outside the main and audio threads"},
  };
  for (const auto& c : cases) EXPECT_STREQ(misplaced_call_message("state.load", c.expected).data(), c.text);
  // Longer than the whole message, so the entry has to be cut.
  const std::string long_entry(300, 'x');
  const Message cut = misplaced_call_message(long_entry, Thread::main);
  const std::string text(cut.data());
  // The text fills the array up to its terminator, so no room is wasted by the cut.
  EXPECT_EQ(text.size(), kMessageCapacity - 1);
  // The x before the tail shows that the entry was shortened rather than dropped, with the place
  // it belongs still complete.
  EXPECT_TRUE(text.ends_with("x called outside the main thread")) << text;
}

}  // namespace
}  // namespace brindlex::clap_thread_check
