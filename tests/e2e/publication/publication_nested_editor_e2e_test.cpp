// A publication with the real programs around it (publication_fixture.hpp): Brindlex's mirror of its
// nested in-process editor, and a guest paging the nested catalogue and setting a parameter through the
// daemon.
#include <gtest/gtest.h>

#include "publication_fixture.hpp"

#include "brindlex/platform/x11_child_window.hpp"

namespace brindlex::e2e {
namespace {

using namespace publication;

// ZamEQ2 hosted in Brindlex's own process: its mirror, read by an independent observer on the npm
// "ws" package from before the DAW shows Brindlex's editor, gets the editor's picture while the
// editor lives only in its background window far off the screen, and the same picture once the
// DAW's window shows it, with another program's window over the DAW's (as the windows of other
// programs on a shared display come and go).
TEST_F(Publication, BrindlexsMirrorOfItsInProcessZamEq2EditorSendsItsPictureHiddenAndShown) {
  constexpr std::uint32_t kWidth = 633;
  constexpr std::uint32_t kHeight = 225;
  auto daemon = start_daemon();
  auto host = start_host("clap.bin");
  const native_media::RecordPlace place{runtime_dir(), static_cast<std::uint32_t>(host->process().pid())};
  const auto mirror = mirror_record(place);
  ASSERT_TRUE(mirror) << "no mirror record of the nested editor";
  EXPECT_EQ(native_media::member_at(*mirror, {"read_only"}), json::Value(true));

  const auto observed_file = home_.path() / "observed.rgba";
  test_support::SpawnedProgram observer({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_MIRROR_FRAME_OBSERVER,
                                         *mirror->find("url")->if_string(), observed_file.string()},
                                        test_support::SpawnedProgram::Input::pipe);
  ASSERT_TRUE(observer.started());
  // The newest frame's pixels once one with more than one colour came (an editor that painted) and
  // the next one shows the same picture: a loaded machine can send a frame of an editor still
  // painting.
  const auto painted_frame = [&]() -> std::vector<std::uint8_t> {
    std::vector<std::uint8_t> painted;
    std::vector<std::uint8_t> previous;
    (void)eventually(
        [&] {
          EXPECT_TRUE(observer.write_line("take"));
          const auto line = observer.read_line(5s);
          if (!line) return true;  // the observer ended: no frame comes any more
          EXPECT_FALSE(line->starts_with("error")) << *line;
          if (*line == "none" || line->starts_with("error")) return false;
          EXPECT_EQ(*line, "frame " + std::to_string(kWidth) + " " + std::to_string(kHeight)) << "the editor's size";
          auto pixels = file_bytes(observed_file);
          if (pixels.size() != std::size_t{kWidth} * kHeight * 4) return false;
          for (std::size_t at = 4; at < pixels.size(); at += 4) {
            if (!std::equal(pixels.begin(), pixels.begin() + 3, pixels.begin() + static_cast<std::ptrdiff_t>(at))) {
              const bool settled = same_colour_share(previous, pixels) >= 0.999;
              previous = std::move(pixels);
              if (settled) painted = previous;
              return settled;
            }
          }
          return false;
        },
        20s, 100ms);
    return painted;
  };
  const auto hidden = painted_frame();
  ASSERT_FALSE(hidden.empty()) << "no painted frame of the editor while Brindlex's editor is closed; "
                               << host->process().stderr_text();

  const auto opened = host->ask("gui 0 open", 30s);
  ASSERT_TRUE(opened.ok) << opened.text;
  // Made after the DAW's window, so above it, over the whole of it.
  auto display = platform::X11Connection::open_default();
  ASSERT_TRUE(display) << display.error().text();
  auto cover = platform::X11ChildWindow::create(display->root_window(), "another program", 0x00ff00ff);
  ASSERT_TRUE(cover) << cover.error().text();
  ASSERT_TRUE(cover->place(0, 0, 2000, 1500));
  std::this_thread::sleep_for(1s);  // frames of the shown editor by now (10 a second)
  const auto shown = painted_frame();
  ASSERT_FALSE(shown.empty()) << "no painted frame of the shown editor";
  EXPECT_GE(same_colour_share(hidden, shown), 0.99)
      << "the share of pixels alike in the editor's " << kWidth << " x " << kHeight
      << " picture, hidden and shown (under another program's window)";
  EXPECT_TRUE(host->ask("gui 0 close").ok);
  EXPECT_TRUE(host->ask("quit").ok);
}

// A guest changes a parameter of the nested ZamEQ2 through the whole road: the relay's service peer
// pages the nested instance's catalogue, takes the lease and sets a parameter; knobcaster's "set"
// goes through the controller to the daemon, which reaches ZamEQ2 inside Brindlex, and the value
// the daemon then announces comes back through the controller's "read" as the guest's values.
TEST_F(Publication, AGuestPagesTheNestedCatalogueAndSetsAZamEq2ParameterThroughTheDaemon) {
  auto daemon = start_daemon();
  auto host = start_host("clap.bin");
  const auto process_id = static_cast<std::uint32_t>(host->process().pid());
  const auto mirror = mirror_record({runtime_dir(), process_id});
  ASSERT_TRUE(mirror) << "no mirror record of the nested editor";
  const std::string instance = native_media::uuid_member(*mirror, {"identity", "instance"})->to_string();

  TlsRelay relay(home_.path());
  auto environment = this->environment(relay.root_file());
  const std::string relay_session = "5c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d6";
  LineProgram controller(BRINDLEX_NODE_EXECUTABLE,
                         {BRINDLEX_DAEMON_CONTROLLER, std::to_string(port_), BRINDLEX_KNOBCASTER,
                          relay.url("/sessions/" + relay_session + "/publisher"), instance, "-"},
                         environment, "event ");
  // The nested instance's parameters, once the daemon has announced them with their values.
  std::map<std::string, std::pair<std::string, double>> by_name;  // name -> id, value
  LineProgram::Answer listed;
  (void)eventually(
      [&] {
        listed = controller.ask("parameters", 30s);
        if (!listed.ok) return true;
        // "parameter <id> <value> <name>", the name perhaps with spaces; a value not yet announced is
        // "undefined".
        for (const auto& line : listed.data) {
          const auto words = words_of(line);
          if (words.size() < 4 || words[2] == "undefined") continue;
          const auto name_at = line.find(words[3], words[0].size() + words[1].size() + words[2].size() + 2);
          by_name[line.substr(name_at)] = {words[1], std::stod(words[2])};
        }
        return !by_name.empty();
      },
      20s, 50ms);
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_GE(by_name.size(), 2U) << "ZamEQ2's parameters";
  ASSERT_EQ(by_name.count("Master Gain"), 1U) << ::testing::PrintToString(by_name);
  const auto [gain_id, gain_before] = by_name["Master Gain"];
  const auto started = controller.ask("start " + gain_id, 30s);
  ASSERT_TRUE(started.ok) << started.text << controller.process().stderr_text();
  ASSERT_TRUE(controller.wait_for_event_starting("line {\"catalogue\":true", 20s))
      << ::testing::PrintToString(controller.events()) << controller.process().stderr_text();
  ASSERT_FALSE(relay.next("text").is_null()) << "the token";

  const std::string source = native_media::uuid_member(*mirror, {"identity", "source"})->to_string();
  const std::string runtime = words_of(controller.ask("runtime").text).at(0);
  const std::string peer = "6ba7b831-9dad-41d1-80b4-00c04fd430c8";
  const std::string grant = R"({"session":")" + relay_session + R"(","member":"6ba7b832-9dad-41d1-80b4-00c04fd430c8",)"
                            R"("source":")" + source + R"(","instance":")" + instance + R"(","runtime":")" + runtime +
                            R"(","permissions":3,"lifetime_ms":2000})";
  // Value pushes of the subscription come between the answers.
  RelayGuest guest{relay, peer, grant, "6ba7b833-9dad-41d1-80b4-", {}};
  guest.join("6ba7b834-9dad-41d1-80b4-00c04fd430c8");
  ASSERT_EQ(type_of(guest.reply()), "ok");

  const auto first = guest.request(R"({"type":"source_catalogue","cursor":0})");
  ASSERT_EQ(type_of(first), "source_catalogue") << json::value_to_json(first);
  const auto& page = *first.find("page");
  const std::string revision = *page.find("revision")->if_string();
  EXPECT_EQ(*page.find("total")->if_unsigned(), by_name.size());
  EXPECT_TRUE(page.find("next")->is_null()) << "ZamEQ2's parameters fit one page";
  EXPECT_EQ(*page.find("instance")->if_string(), instance);
  // The page after it under the same revision: none, ZamEQ2 has fewer than 16 parameters.
  EXPECT_EQ(type_of(guest.request(R"({"type":"source_catalogue","revision":")" + revision + R"(","cursor":16})")), "denied");

  ASSERT_EQ(type_of(guest.request(R"({"type":"acquire"})")), "ok");
  const double wanted = gain_before < 0.5 ? 0.75 : 0.25;
  const auto set = guest.request(R"({"type":"set_source_parameter","revision":")" + revision + R"(","sequence":1,"runtime":")" +
                           runtime + R"(","parameter":")" + gain_id + R"(","value":)" + std::to_string(wanted) + "}");
  EXPECT_EQ(type_of(set), "ok") << json::value_to_json(set) << ::testing::PrintToString(controller.events());
  const auto acknowledged = controller.wait_for_event_starting("set " + gain_id + " ", 10s);
  ASSERT_TRUE(acknowledged);
  EXPECT_NE(controller.events()[*acknowledged].find("ACKNOWLEDGEMENT_STATUS_"), std::string::npos);
  EXPECT_EQ(controller.events()[*acknowledged].find("REJECTED"), std::string::npos) << controller.events()[*acknowledged];

  // ZamEQ2's master gain inside Brindlex, as the host reads it.
  std::string host_gain;
  for (const auto& [name, id] : parameter_ids_by_name(host->ask("params 0").data)) {
    if (name == "Master Gain") host_gain = id;
  }
  ASSERT_FALSE(host_gain.empty()) << "Brindlex shows the nested parameters";
  double seen = -1;
  LineProgram::Answer got;
  (void)eventually(
      [&] {
        got = host->ask("get 0 " + host_gain);
        if (!got.ok) return true;
        seen = std::stod(words_of(got.text).at(0));
        return std::abs(seen - wanted) <= 1e-6;
      },
      10s, 20ms);
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_NEAR(seen, wanted, 1e-6) << "the guest's change reached ZamEQ2";

  // The guest's values: once the daemon has announced the change, the controller's read returns it.
  // The announcement passes Brindlex's timer, the daemon and the controller's read in turn, which an
  // unoptimised build on a loaded machine can take seconds over.
  std::optional<double> reported;
  std::string last_values;
  bool well_formed = true;
  (void)eventually(
      [&] {
        const auto values = guest.request(R"({"type":"source_values","revision":")" + revision + R"(","cursor":0})");
        last_values = json::value_to_json(values);
        const auto* list = values.find("values") ? values.find("values")->if_array() : nullptr;
        well_formed = type_of(values) == "source_values" && list != nullptr;
        if (!well_formed) return true;
        for (const auto& value : *list) {
          if (*value.find("parameter")->if_string() == gain_id) reported = value.find("value")->as_double();
        }
        return reported && std::abs(*reported - wanted) < 1e-6;
      },
      30s, 50ms);
  ASSERT_TRUE(well_formed) << "source_values with a list of values: " << last_values;
  ASSERT_TRUE(reported) << "no value of " << gain_id << " in " << last_values;
  EXPECT_NEAR(*reported, wanted, 1e-6);

  controller.ask("stop");
  EXPECT_TRUE(controller.wait_for_event_starting("exit ", 20s));
  EXPECT_TRUE(host->ask("quit").ok);
}

}  // namespace
}  // namespace brindlex::e2e
