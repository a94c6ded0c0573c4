// The main-thread service's voice duties: the voice instrument service starts once the hosted
// instrument first processes, and each client request is answered from the instrument itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"
#include "brindlex/plugin_host/test_plugins/voice_fixture.hpp"
#include "brindlex/plugin_host/voice/voice_instrument_server.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so the instance goes first, then the folder it was
// given, then voice_, whose plugin the instance's script points at. Keep instance_ declared last.
class VoiceService : public ::testing::Test {
 protected:
  void SetUp() override { create(base::steady_clock()); }
  // Also called from a test body to replace the instance SetUp() made. ASSERT_ macros return from
  // this function, so it must return void, and instance_ stays null after a failure.
  void create(std::shared_ptr<const base::MonotonicClock> clock) {
    // The old instance goes before the voice script changes and before the fixture entry is
    // initialised again.
    instance_.reset();
    // The status test gets these numbers back: 60 and 60 as note and source_note, 2 as
    // variant_count, 1 as enabled_variant_count.
    voice_.script().note_map = {{60, 60, 2, 1}};
    auto entry = LoadedClapEntry::initialise(test_plugins::fixture_entry(), "fixtures");
    ASSERT_TRUE(entry.has_value());
    NestedClapLoadRequest request{"fixtures", "voice-key", std::string(test_plugins::kEffectId), true, std::nullopt};
    request.runtime_directory = runtime_.path().string();
    request.clock = std::move(clock);
    auto created = NestedClapInstance::create_with_entry(std::move(*entry), request, false, "fixtures");
    ASSERT_TRUE(created.has_value()) << created.error().text();
    instance_ = std::move(*created);
    // A raw pointer into voice_, set before any activation, so that voice requests to the loaded
    // effect are answered by the scripted voice plugin.
    test_plugins::fixture_script(&instance_->plugin())->voice_actions_from = &voice_.plugin();
  }

  // Call only after the service has started, since server() is null before that. The file is read
  // anew on each call, so a replaced instance gives its own token.
  std::string token() const {
    std::ifstream file(instance_->voice().server()->discovery_file());
    std::stringstream content;
    content << file.rdbuf();
    // The parsed value is a temporary that ends with this statement, so the string has to be
    // copied out within it.
    return *json::parse_value(content.str())->find("token")->if_string();
  }
  std::string endpoint() const {
    std::ifstream file(instance_->voice().server()->discovery_file());
    std::stringstream content;
    content << file.rdbuf();
    return *json::parse_value(content.str())->find("endpoint")->if_string();
  }

  // A client let in with the service's token.
  net::WebSocketConnection connect() {
    net::ConnectOptions options;
    // Bounds the wait for an answer: ask() loops until its client thread returns, which a read
    // without a limit might never do.
    options.io_timeout = 3s;
    auto client = net::connect_websocket(endpoint(), options, {});
    EXPECT_TRUE(client.has_value()) << client.error().text();
    EXPECT_TRUE(client->send_text(R"({"token":")" + token() + R"("})").has_value());
    // The welcome must be taken off here, or the first ask() would return it as its answer. This
    // thread blocks meanwhile, so the welcome has to come without a run of the main-thread
    // service.
    EXPECT_TRUE(client->read().has_value()) << "welcome";
    return std::move(*client);
  }

  // Sends one request from a client thread while this thread runs the service, as the message
  // thread would; the client's answer.
  std::string ask(net::WebSocketConnection& client, const std::string& request) {
    // Capturing by reference holds because get() below waits for the thread before this function
    // returns.
    auto answer = std::async(std::launch::async, [&] {
      if (!client.send_text(request)) return std::string("not sent");
      auto event = client.read();
      return event ? std::string(event->text()) : std::string("ended");
    });
    // The wait is also the pause between two runs of the service.
    while (answer.wait_for(1ms) != std::future_status::ready) {
      // EXPECT_ and not ASSERT_, which cannot be used in a function that returns a value.
      EXPECT_TRUE(nested_clap_main_thread_service(*instance_).has_value());
    }
    return answer.get();
  }

  test_plugins::VoiceFixture voice_;
  test_support::TemporaryFolder runtime_;
  std::unique_ptr<NestedClapInstance> instance_;
};

TEST_F(VoiceService, StartsAtTheFirstProcessingCallAndAnswersFromTheInstrument) {
  ASSERT_TRUE(nested_clap_main_thread_service(*instance_).has_value());
  EXPECT_EQ(instance_->voice().server(), nullptr) << "not before the instrument processes";
  // No audio is processed in this test: activation and one more run of the service are enough for
  // the server to appear. The processor is kept because deactivation takes it back.
  auto processor = nested_clap_activate(*instance_, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  ASSERT_TRUE(nested_clap_main_thread_service(*instance_).has_value());
  ASSERT_NE(instance_->voice().server(), nullptr);

  net::ConnectOptions options;
  options.io_timeout = 3s;
  auto client = net::connect_websocket(endpoint(), options, {});
  ASSERT_TRUE(client.has_value()) << client.error().text();
  ASSERT_TRUE(client->send_text(R"({"token":")" + token() + R"("})").has_value());
  auto welcome = client->read();
  ASSERT_TRUE(welcome.has_value());

  const std::string status = ask(*client, R"({"kind":"status"})");
  // The whole text is compared, so key order counts. The status values come from the fixture as it
  // stands: mapped_note_count is 3 although the note map has one entry.
  EXPECT_EQ(status,
            R"({"ok":true,"value":{"notes":[{"enabled_variant_count":1,"note":60,"source_note":60,"variant_count":2}],)"
            R"("status":{"analysis_state":2,"bank_generation":7,"capture_seconds":1.25,"error_code":0,)"
            R"("mapped_note_count":3,"progress":0.5,"struct_size":32}}})");
  EXPECT_EQ(ask(*client, R"({"kind":"note","note":60,"velocity":90})"), R"({"ok":true,"value":{"accepted":true}})");
  EXPECT_EQ(ask(*client, R"({"kind":"release"})"), R"({"ok":true,"value":{"released":true}})");
  // The answer alone says the request was taken; this shows that it reached the instance's own
  // notes.
  EXPECT_TRUE(instance_->voice().notes().release_requested());
  voice_.script().import_result = 0;
  // The last four bytes are the rate, low byte first: 0x40 + 0x1F * 256 = 64 + 7936 = 8000.
  std::vector<std::uint8_t> take = {'Q', 'X', 'V', '1', 0x40, 0x1F, 0, 0};  // 8000 Hz
  take.resize(8 + 4 * 1200, 0);
  // ask() sends text only, so its loop is repeated here for a binary message. If an assertion
  // leaves the loop early, the future's destructor still waits for the thread before take and
  // client go.
  auto answer = std::async(std::launch::async, [&] {
    if (!client->send_binary(take)) return std::string("not sent");
    auto event = client->read();
    return event ? std::string(event->text()) : std::string("ended");
  });
  while (answer.wait_for(1ms) != std::future_status::ready) ASSERT_TRUE(nested_clap_main_thread_service(*instance_));
  const std::string refused = answer.get();
  EXPECT_TRUE(refused.starts_with(R"({"error":")")) << refused;
  // One import call shows that the refusal came after the instrument was asked, not from an
  // earlier check of the take.
  EXPECT_EQ(voice_.script().import_calls, 1);

  ASSERT_TRUE(nested_clap_deactivate(*instance_, std::move(*processor)).has_value());
  // Deactivation leaves the server and the connection up; the request is still answered, but with
  // a refusal.
  EXPECT_EQ(ask(*client, R"({"kind":"status"})"),
            R"({"error":"Voice instrument request expired or inactive","ok":false})");
  // Copied now, because the server that knows the path goes with the instance.
  const std::filesystem::path discovery = instance_->voice().server()->discovery_file();
  instance_.reset();
  EXPECT_FALSE(std::filesystem::exists(discovery)) << "the service goes with its instance";
}

// A request's deadline and the service's reading of the time come from one clock, the instance's:
// on a clock a day ahead of the machine's, a request is answered, not taken as long expired.
TEST_F(VoiceService, ARequestsDeadlineIsKeptOnTheInstancesClock) {
  // Replaces the instance from SetUp(). Nothing here advances the manual clock; a deadline taken
  // from the steady clock would look 24 hours old on it and bring the expired answer.
  create(std::make_shared<base::ManualClock>(base::steady_clock()->now() + 24h));
  auto processor = nested_clap_activate(*instance_, NestedActivation{});
  ASSERT_TRUE(processor.has_value()) << processor.error().text();
  ASSERT_TRUE(nested_clap_main_thread_service(*instance_).has_value());
  ASSERT_NE(instance_->voice().server(), nullptr);
  net::WebSocketConnection client = connect();
  EXPECT_EQ(ask(client, R"({"kind":"release"})"), R"({"ok":true,"value":{"released":true}})");
  ASSERT_TRUE(nested_clap_deactivate(*instance_, std::move(*processor)).has_value());
}

// Inside brindlex-native-host the DAW's process owns the service, not the host process itself. The
// owner is recorded once per process, so this runs in a fresh process of its own (the library's
// threads of earlier tests make a plain fork unusable).
int discovery_names_the_recorded_owner() {
  test_support::TemporaryFolder runtime;
  // Differs from this process's own id, so a file that named the host as owner would be noticed:
  // with id 4000 the owner is 4001.
  const std::uint32_t owner = platform::current_process_id() + 1;
  // Recorded before the instance exists. The codes 10 to 14 tell which step failed; 1 means the
  // file named the wrong processes.
  if (!native_mirror::native_owner_record(owner)) return 10;
  test_plugins::VoiceFixture voice;
  auto entry = LoadedClapEntry::initialise(test_plugins::fixture_entry(), "fixtures");
  if (!entry) return 11;
  NestedClapLoadRequest request{"fixtures", "voice-key", std::string(test_plugins::kEffectId), true, std::nullopt};
  request.runtime_directory = runtime.path().string();
  auto created = NestedClapInstance::create_with_entry(std::move(*entry), request, false, "fixtures");
  if (!created) return 12;
  test_plugins::fixture_script(&(*created)->plugin())->voice_actions_from = &voice.plugin();
  auto processor = nested_clap_activate(**created, NestedActivation{});
  if (!processor || !nested_clap_main_thread_service(**created) || (*created)->voice().server() == nullptr) return 13;
  std::ifstream file((*created)->voice().server()->discovery_file());
  std::stringstream content;
  content << file.rdbuf();
  const auto discovery = json::parse_value(content.str());
  if (!discovery) return 14;
  const json::Value* owner_pid = discovery->find("owner_pid");
  const json::Value* worker_pid = discovery->find("worker_pid");
  // Compared as JSON text, so the ids must be plain numbers: 4001 matches, a quoted "4001" does
  // not.
  const bool named = owner_pid != nullptr && worker_pid != nullptr &&
                     json::value_to_json(*owner_pid) == std::to_string(owner) &&
                     json::value_to_json(*worker_pid) == std::to_string(platform::current_process_id());
  // The parent test sees only the exit code, so the file's content is printed for whoever reads
  // the failure.
  if (!named) std::fprintf(stderr, "%s\n", content.str().c_str());
  (void)nested_clap_deactivate(**created, std::move(*processor));
  return named ? 0 : 1;
}

TEST(VoiceServiceOwner, TheDiscoveryFileNamesTheRecordedNativeOwner) {
  // In this style the child runs the test binary again for this one test, so no owner has been
  // recorded in it yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit passes the code on without running static destructors; the function's own locals are
  // already gone by then.
  EXPECT_EXIT(std::_Exit(discovery_names_the_recorded_owner()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
