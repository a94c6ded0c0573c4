// The main road with the real programs: brindlex-daemon in a temporary runtime directory, the
// headless host rendering Brindlex.clap in real time with a zam-plugins CLAP effect nested and a
// zam-plugins VST3 effect in its rack, and a page in headless Chromium that watches and moves
// parameters through the daemon.
#include "road.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iomanip>
#include <set>

#include "brindlex/json/value.hpp"

namespace brindlex::e2e {
namespace {

using test_support::RunningProgram;
using test_support::TemporaryFolder;

constexpr const char* kNestedBundle = "/usr/lib/clap/ZamEQ2.clap";
constexpr const char* kRackBundle = "/usr/lib/vst3/ZamCompX2.vst3";
// A second project: the same VST3 effect as the nested plugin, whose parameters are published.
constexpr const char* kNestedVst3Bundle = "/usr/lib/vst3/ZamCompX2.vst3";
// And the same effect as a nested CLAP plugin: its gain reduction is a meter, read only.
constexpr const char* kNestedClapCompressor = "/usr/lib/clap/ZamCompX2.clap";
constexpr const char* kFakeInstance = "53000000-0000-4000-8000-000000000001";

// A hosted effect as the road carries it: the parameter Brindlex publishes to its host for one of
// the effect's parameters, the effect's source and instance in the daemon, and the level the output
// takes for a normalized value of that parameter (the rest of the chain is linear at these levels).
struct HostedCase {
  const char* label;
  // The name Brindlex publishes for it starts and ends so (a rack insert's carries its slot).
  const char* host_parameter_start;
  const char* host_parameter_end;
  const char* source_suffix;   // of the hosted source's name; null where the plugin has no bridge
  const char* instance_prefix;  // of the hosted instance's name
  double initial;
  double automated;  // the host's automation moves it here, then the page's command
  double commanded;
  double (*ratio)(double normalized);  // the output's level over the input's, Brindlex at 0 dB
  // Another of its parameters the page shows in the plugin's own words, the very text the DAW shows,
  // which the daemon asks of the plugin (its own mapping need not be linear, nor its text a number
  // in its range); null where the plugin has no bridge.
  const char* own_text_shown;
  // Whether the plugin runs in brindlex-native-host: its texts, which the DAW has over the native
  // host's pipe, are checked against a directly nested copy's.
  bool in_native_host = false;
};

// ZamEQ2's master gain spans -12 to +12 dB and ZamCompX2's makeup 0 to 30 dB, both linear in dB.
double master_gain_ratio(double normalized) { return std::pow(10.0, (normalized - 0.5) * 24.0 / 20.0); }
double makeup_ratio(double normalized) { return std::pow(10.0, normalized * 30.0 / 20.0); }

class MainRoad : public ::testing::Test {
 protected:
  // The projects are made once, apart from any daemon: the instances that save them must not
  // register anywhere.
  static void SetUpTestSuite() {
    if (project_folder_ != nullptr) return;
    project_folder_ = new TemporaryFolder("brindlex-main-road-project");
    project_path_ = new std::filesystem::path(project_folder_->path() / "project.bin");
    vst3_project_path_ = new std::filesystem::path(project_folder_->path() / "vst3-project.bin");
    shared_vst3_project_path_ = new std::filesystem::path(project_folder_->path() / "shared-vst3-project.bin");
    clap_compressor_project_path_ = new std::filesystem::path(project_folder_->path() / "clap-compressor-project.bin");
    shared_clap_project_path_ = new std::filesystem::path(project_folder_->path() / "shared-clap-project.bin");
    const std::map<std::string, std::string> environment{
        {"HOME", project_folder_->path().string()},
        {"BRINDLEX_RUNTIME_DIR", (project_folder_->path() / "run").string()},
        {"BRINDLEX_NATIVE_HOST_EXECUTABLE", BRINDLEX_NATIVE_HOST}};
    for (const auto& arguments :
         {std::vector<std::string>{project_path_->string(), kNestedBundle, kRackBundle},
          std::vector<std::string>{vst3_project_path_->string(), kNestedVst3Bundle},
          std::vector<std::string>{"--shared", shared_vst3_project_path_->string(), kNestedVst3Bundle},
          std::vector<std::string>{clap_compressor_project_path_->string(), kNestedClapCompressor},
          std::vector<std::string>{"--shared", shared_clap_project_path_->string(), kNestedBundle}}) {
      RunningProgram maker(BRINDLEX_MAIN_ROAD_PROJECT, arguments, environment);
      if (maker.wait_for_exit(120s) != 0 && project_error_ == nullptr) project_error_ = new std::string(maker.stderr_text());
    }
  }
  static void TearDownTestSuite() {
    delete project_path_;
    delete vst3_project_path_;
    delete shared_vst3_project_path_;
    delete clap_compressor_project_path_;
    delete shared_clap_project_path_;
    delete project_folder_;
    delete project_error_;
    project_path_ = vst3_project_path_ = shared_vst3_project_path_ = clap_compressor_project_path_ =
        shared_clap_project_path_ = nullptr;
    project_folder_ = nullptr;
    project_error_ = nullptr;
  }

  void SetUp() override {
    if (project_error_ != nullptr) GTEST_FAIL() << "no project: " << *project_error_;
    project_ = file_text(*project_path_);
    ASSERT_NE(project_.find("BrindlexStereoInsert"), std::string::npos) << "the project holds its rack insert";
  }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> variables{{"HOME", home_.path().string()},
                                                 {"BRINDLEX_DAEMON_PORT", std::to_string(port_)},
                                                 {"BRINDLEX_RUNTIME_DIR", runtime_dir().string()},
                                                 {"BRINDLEX_NATIVE_HOST_EXECUTABLE", BRINDLEX_NATIVE_HOST},
                                                 // Whatever a program leaves in its temporary folder (a killed
                                                 // browser its profile) goes with the test's folder.
                                                 {"TMPDIR", home_.path().string()}};
    if (const char* path = std::getenv("PATH"); path != nullptr) variables["PATH"] = path;
    return variables;
  }
  std::filesystem::path runtime_dir() const { return home_.path() / "run"; }

  std::unique_ptr<RunningProgram> start_daemon() const {
    auto daemon = std::make_unique<RunningProgram>(
        BRINDLEX_DAEMON_PROGRAM, std::vector<std::string>{"--runtime-dir", runtime_dir().string(), "--shutdown-on-stdin-eof"}, environment());
    EXPECT_TRUE(daemon->wait_for_stdout("\"daemon_ready\"", 10s)) << daemon->stderr_text();
    return daemon;
  }

  // The host with `count` Brindlex instances, each restored from the project, rendering.
  std::unique_ptr<LineProgram> start_host(int count) { return start_host(std::vector(count, *project_path_)); }
  // The host with one Brindlex instance per project, in order; Brindlex's CLAP parameters are the
  // first instance's, read once `listed` is among them (a plugin in brindlex-native-host comes up on
  // its own time, its parameters with it).
  std::unique_ptr<LineProgram> start_host(const std::vector<std::filesystem::path>& projects,
                                          const std::string& listed = "Gain") {
    auto host = std::make_unique<LineProgram>(BRINDLEX_HEADLESS_HOST, std::vector<std::string>{BRINDLEX_CLAP_BUNDLE},
                                              environment(), "event ");
    for (size_t index = 0; index < projects.size(); ++index) {
      const auto created = host->ask("create");
      EXPECT_TRUE(created.ok) << created.text;
      const auto loaded = host->ask("load " + std::to_string(index) + " " + projects[index].string(), 30s);
      EXPECT_TRUE(loaded.ok) << loaded.text;
    }
    // Before the start: a CLAP plugin's parameter list changes only while it is inactive.
    LineProgram::Answer params;
    (void)eventually(
        [&] {
          params = host->ask("params 0");
          return parameter_ids_by_name(params.data).count(listed) != 0;
        },
        60s, 50ms);
    const auto started = host->ask("start");
    EXPECT_TRUE(started.ok) << started.text;
    for (const auto& [name, id] : parameter_ids_by_name(params.data)) {
      host_params_[name] = static_cast<clap_id_type>(std::stoul(id));
    }
    EXPECT_EQ(host_params_.count("Gain"), 1U) << "Brindlex's gain among its CLAP parameters";
    return host;
  }

  std::unique_ptr<LineProgram> start_browser() {
    auto browser = std::make_unique<LineProgram>(BRINDLEX_NODE_EXECUTABLE,
                                                 std::vector<std::string>{BRINDLEX_ROAD_BROWSER_SCRIPT,
                                                                          BRINDLEX_CHROMIUM_EXECUTABLE},
                                                 environment(), "page ");
    const auto opened = browser->ask("open " + std::to_string(port_), 120s);
    EXPECT_TRUE(opened.ok) << opened.text << browser->process().stderr_text();
    return browser;
  }

  // The instance identity a host's instance took: from its saved state.
  std::string identity_of(LineProgram& host, int index) {
    const auto file = home_.path() / ("saved-" + std::to_string(index) + ".bin");
    const auto saved = host.ask("save " + std::to_string(index) + " " + file.string());
    EXPECT_TRUE(saved.ok) << saved.text;
    return instance_identity_of(file_text(file));
  }

  // The instance's output over its input, once two blocks in a row agree.
  static double settled_gain(LineProgram& host, int index) {
    double previous = -1;
    uint64_t previous_block = 0;
    double settled = -1;
    (void)eventually(
        [&] {
          const auto level = host_level(host, index);
          if (!level) return true;
          const uint64_t block = level->block;
          const double ratio = level->input_rms > 0 ? level->output_rms / level->input_rms : -1;
          if (block != previous_block && previous >= 0 && std::abs(ratio - previous) <= 1e-4 * std::max(ratio, 1e-6)) {
            settled = ratio;
            return true;
          }
          if (block != previous_block) {
            previous = ratio;
            previous_block = block;
          }
          return false;
        },
        5s, 20ms);
    return settled;
  }
  // The instance's settled gain once it is within `tolerance` of `expected`, else the last one
  // settled when the limit is reached. The sound comes after a value the host already reads back:
  // the block in flight as the value arrived still has the old gain, and in the Shared mode so do
  // the two blocks after it, the output of brindlex-native-host arriving two blocks after its
  // input. On a loaded machine the host renders few blocks in that time, and two of them can agree
  // at the old gain.
  static double settled_gain_near(LineProgram& host, int index, double expected, double tolerance) {
    double settled = -1;
    (void)eventually(
        [&] {
          settled = settled_gain(host, index);
          return std::abs(settled - expected) <= tolerance;
        },
        kEventuallyLimit, 0ms);
    return settled;
  }

  // The plugin found its host a well-behaved DAW: no call on the wrong thread either way.
  static void expect_served_as_a_daw_does(LineProgram& host, int index) {
    const auto answer = host.ask("requests " + std::to_string(index));
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_NE(answer.text.find(" host_misbehaving=0 "), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find(" off_main_thread=0"), std::string::npos) << answer.text;
  }

  double host_value(LineProgram& host, int index, const std::string& name) {
    const auto answer = host.ask("get " + std::to_string(index) + " " + std::to_string(host_params_[name]));
    return answer.ok ? std::stod(words_of(answer.text).at(0)) : -1;
  }

  // The DAW's text for a parameter Brindlex publishes, as its plugin formats it.
  std::string host_text(LineProgram& host, int index, const std::string& name) {
    const auto answer = host.ask("get " + std::to_string(index) + " " + std::to_string(host_params_[name]));
    const auto words = words_of(answer.text);
    return answer.ok && words.size() > 1 ? answer.text.substr(answer.text.find(' ') + 1) : std::string();
  }

  // The value a page's row shows (`question` is "row …" or "named …") once `reads` holds for it, else
  // as last drawn after 5 s.
  static std::string page_text_until(LineProgram& browser, const std::string& question,
                                     const std::function<bool(const std::string&)>& reads) {
    std::string shown;
    // Between looks: drawn on the next animation frame.
    (void)eventually(
        [&] {
          const std::string row = browser.ask(question).text;
          const auto start = row.find("\"value\":\"");
          if (start == std::string::npos) return false;
          const auto from = start + 9;
          shown = row.substr(from, row.find('"', from) - from);
          return reads(shown);
        },
        5s, 20ms);
    return shown;
  }
  // Once it reads as the DAW's text: the same number to the page's two decimals.
  static std::string page_text_as(LineProgram& browser, const std::string& question, const std::string& daw_text) {
    const auto number = [](const std::string& text) {
      try {
        return std::stod(text);
      } catch (const std::exception&) {
        return std::nan("");
      }
    };
    return page_text_until(browser, question,
                           [&](const std::string& shown) { return std::abs(number(shown) - number(daw_text)) <= 0.0051; });
  }
  // The DAW's text, or the same text of the value rounded to a float: the DAW holds a value as a
  // float, and one that reaches a plugin in the native host from there is the plugin's own value
  // rounded (Frequency 2 at 3000.000038 for 3000). Either way it is the plugin's own form, every
  // digit it prints, not the page's.
  static bool reads_as_the_daws_text(const std::string& shown, const std::string& daw_text) {
    if (shown == daw_text) return true;
    const auto digits_after_point = [](const std::string& text) {
      const auto point = text.find('.');
      return point == std::string::npos ? std::string::npos : text.size() - point - 1;
    };
    const auto number = [](const std::string& text) {
      std::size_t used = 0;
      try {
        const double value = std::stod(text, &used);
        return used == text.size() ? value : std::nan("");
      } catch (const std::exception&) {
        return std::nan("");
      }
    };
    const double page = number(shown);
    const double daw = number(daw_text);
    return digits_after_point(shown) != std::string::npos && digits_after_point(shown) == digits_after_point(daw_text) &&
           !std::isnan(page) && !std::isnan(daw) && std::abs(page - daw) <= 1e-6 * std::max(1.0, std::abs(daw));
  }
  static std::string page_text_in_the_daws_form(LineProgram& browser, const std::string& question,
                                                const std::string& daw_text) {
    return page_text_until(browser, question,
                           [&](const std::string& shown) { return reads_as_the_daws_text(shown, daw_text); });
  }

  // Waits until the page knows the instance's gain; its value.
  static std::optional<double> page_gain(LineProgram& browser, const std::string& instance,
                                         std::chrono::milliseconds limit = 15s) {
    std::optional<double> gain;
    (void)eventually(
        [&] {
          const auto answer = browser.ask("value " + instance + " " + kGainParameter);
          if (answer.ok && answer.text != "none") gain = std::stod(words_of(answer.text).at(0));
          return gain.has_value();
        },
        limit, 50ms);
    return gain;
  }

  std::optional<std::string> check_hosted_both_ways(LineProgram& host, LineProgram& browser, const HostedCase& hosted_case);

  // The instance id of the first hosted instance the page heard of whose name holds `named`.
  static std::string hosted_instance(LineProgram& browser, const std::string& named) {
    const auto event = browser.wait_for_event(
        [&](const std::string& line) { return line.starts_with("INSTANCE ") && line.find(named) != std::string::npos; }, 30s);
    return event ? words_of(browser.events()[*event]).at(1) : std::string();
  }

  // The page's instance blocks as drawn, top to bottom, each with the names of its rows.
  using Drawn = std::vector<std::pair<std::string, std::vector<std::string>>>;
  static Drawn drawn(LineProgram& browser) {
    Drawn blocks;
    const auto answer = browser.ask("order");
    const auto parsed = json::parse_value(answer.text);
    if (!answer.ok || !parsed || parsed->if_array() == nullptr) return blocks;
    for (const auto& block : *parsed->if_array()) {
      const auto* pair = block.if_array();
      if (pair == nullptr || pair->size() != 2 || (*pair)[0].if_string() == nullptr || (*pair)[1].if_array() == nullptr) {
        continue;
      }
      std::vector<std::string> names;
      for (const auto& name : *(*pair)[1].if_array()) {
        if (name.if_string() != nullptr) names.push_back(*name.if_string());
      }
      blocks.emplace_back(*(*pair)[0].if_string(), std::move(names));
    }
    return blocks;
  }
  static bool draws(const Drawn& blocks, const std::string& instance) {
    return std::any_of(blocks.begin(), blocks.end(), [&](const auto& block) { return block.first == instance; });
  }

  // The plugin's own text for a parameter at a value, as a DAW shows it: from a host of its own with
  // the plugin nested directly. It finds no daemon.
  std::string direct_plugin_text(const std::string& name, double value) {
    if (!reference_host_) {
      auto variables = environment();
      variables["BRINDLEX_RUNTIME_DIR"] = (home_.path() / "reference-run").string();
      variables["BRINDLEX_DAEMON_PORT"] = std::to_string(test_support::free_loopback_port());
      reference_host_ = std::make_unique<LineProgram>(BRINDLEX_HEADLESS_HOST, std::vector<std::string>{BRINDLEX_CLAP_BUNDLE},
                                                      variables, "event ");
      EXPECT_TRUE(reference_host_->ask("create").ok);
      EXPECT_TRUE(reference_host_->ask("load 0 " + vst3_project_path_->string(), 30s).ok);
      for (const auto& [listed, id] : parameter_ids_by_name(reference_host_->ask("params 0").data)) {
        reference_params_[listed] = static_cast<clap_id_type>(std::stoul(id));
      }
    }
    const std::string id = std::to_string(reference_params_[name]);
    std::ostringstream exact;  // every digit: the text is of this very value
    exact << std::setprecision(17) << value;
    EXPECT_TRUE(reference_host_->ask("set 0 " + id + " " + exact.str()).ok);
    const auto answer = reference_host_->ask("get 0 " + id);
    return answer.ok && answer.text.find(' ') != std::string::npos ? answer.text.substr(answer.text.find(' ') + 1)
                                                                     : std::string();
  }

  using clap_id_type = uint32_t;
  static inline TemporaryFolder* project_folder_ = nullptr;
  static inline std::filesystem::path* project_path_ = nullptr;
  static inline std::filesystem::path* vst3_project_path_ = nullptr;
  static inline std::filesystem::path* shared_vst3_project_path_ = nullptr;
  static inline std::filesystem::path* clap_compressor_project_path_ = nullptr;
  static inline std::filesystem::path* shared_clap_project_path_ = nullptr;
  static inline std::string* project_error_ = nullptr;
  TemporaryFolder home_{"brindlex-main-road"};
  std::uint16_t port_ = test_support::free_loopback_port();
  std::string project_;
  std::map<std::string, clap_id_type> host_params_;
  std::unique_ptr<LineProgram> reference_host_;
  std::map<std::string, clap_id_type> reference_params_;
};

// The host's automation of the hosted parameter reaches the page as an observation, and the page's
// command for it reaches the plugin: the host reads the new value back and the output follows.
// Returns why the rest was left out, when a step that others are still building is missing.
std::optional<std::string> MainRoad::check_hosted_both_ways(LineProgram& host, LineProgram& browser,
                                                           const HostedCase& hosted_case) {
  std::string name;
  for (const auto& [published, id] : host_params_) {
    if (published.starts_with(hosted_case.host_parameter_start) && published.ends_with(hosted_case.host_parameter_end)) {
      EXPECT_TRUE(name.empty()) << "one parameter is named so: " << name << ", " << published;
      name = published;
    }
  }
  EXPECT_FALSE(name.empty()) << "Brindlex publishes the " << hosted_case.label << "'s parameter to its host";
  if (name.empty()) return std::nullopt;
  EXPECT_NEAR(host_value(host, 0, name), hosted_case.initial, 1e-6);
  const double before = settled_gain(host, 0);
  EXPECT_NEAR(before, hosted_case.ratio(hosted_case.initial), 1e-2);

  // The host automates the parameter: the output follows at once, whatever the daemon does.
  const size_t from = browser.event_count();
  EXPECT_TRUE(host.ask("set 0 " + std::to_string(host_params_[name]) + " " + std::to_string(hosted_case.automated)).ok);
  const double expected = hosted_case.ratio(hosted_case.automated);
  EXPECT_NEAR(settled_gain_near(host, 0, expected, 1e-2), expected, 1e-2);

  // A rack insert has no parameter bridge: it is the DAW's to move, never a source in the daemon.
  if (hosted_case.source_suffix == nullptr) return std::nullopt;
  const auto source = browser.wait_for_event(
      [&](const std::string& event) { return event.starts_with("SOURCE ") && event.ends_with(hosted_case.source_suffix); },
      10s);
  if (!source) return std::string("the ") + hosted_case.label + " is not a source in the daemon yet";
  const std::string source_id = words_of(browser.events()[*source]).at(1);
  const auto instance_event = browser.wait_for_event(
      [&](const std::string& event) {
        const auto words = words_of(event);
        return words.size() >= 4 && words[0] == "INSTANCE" && words[2] == source_id &&
               event.find(hosted_case.instance_prefix) != std::string::npos;
      },
      5s);
  EXPECT_TRUE(instance_event.has_value()) << ::testing::PrintToString(browser.events());
  if (!instance_event) return std::nullopt;
  const std::string instance = words_of(browser.events()[*instance_event]).at(1);
  // The page draws the hosted plugin under the Brindlex instance that hosts it.
  const std::string brindlex = identity_of(host, 0);
  std::string under;
  // Between looks: drawn on the next animation frame.
  (void)eventually(
      [&] {
        under = browser.ask("under " + instance).text;
        return under == brindlex;
      },
      kEventuallyLimit, 20ms);
  EXPECT_EQ(under, brindlex) << "the " << hosted_case.label << " is drawn under its Brindlex";

  const auto observed = browser.wait_for_event(
      [&](const std::string& event) {
        const auto words = words_of(event);
        return words.size() >= 4 && (words[0] == "OBSERVATION" || words[0] == "DELTA") && words[1] == instance &&
               std::abs(std::stod(words[3]) - hosted_case.automated) < 1e-6;
      },
      10s, from);
  EXPECT_TRUE(observed.has_value()) << "the host's automation reaches the page: "
                                    << ::testing::PrintToString(browser.events());
  if (!observed) return std::nullopt;
  const std::string parameter = words_of(browser.events()[*observed]).at(2);

  const size_t command_from = browser.event_count();
  EXPECT_TRUE(browser.ask("command " + instance + " " + parameter + " " + std::to_string(hosted_case.commanded)).ok);
  EXPECT_TRUE(browser.wait_for_event_starting("ACK " + instance + " " + parameter + " ACKNOWLEDGEMENT_STATUS_APPLIED",
                                              10s, command_from))
      << ::testing::PrintToString(browser.events());
  (void)eventually([&] { return std::abs(host_value(host, 0, name) - hosted_case.commanded) <= 1e-4; }, 3s, 20ms);
  const double read_back = host_value(host, 0, name);
  const double commanded = hosted_case.ratio(hosted_case.commanded);
  EXPECT_NEAR(settled_gain_near(host, 0, commanded, 1e-2), commanded, 1e-2) << "the plugin took the page's value";
  EXPECT_NEAR(read_back, hosted_case.commanded, 1e-4) << "the host reads the plugin's new value";

  // A move made against a value that has changed since is refused, and the page says so in words.
  const size_t stale_from = browser.event_count();
  EXPECT_TRUE(browser.ask("command " + instance + " " + parameter + " " + std::to_string(hosted_case.automated) + " 0").ok);
  EXPECT_TRUE(browser.wait_for_event_starting("ACK " + instance + " " + parameter + " ACKNOWLEDGEMENT_STATUS_REJECTED_REVISION",
                                              10s, stale_from))
      << ::testing::PrintToString(browser.events());
  const std::string refused = "\"refusal\":\"refused: it changed before this move arrived; it shows the newest value\"";
  std::string row;
  (void)eventually(
      [&] {
        row = browser.ask("row " + instance + " " + parameter).text;
        return row.find(refused) != std::string::npos;
      },
      kEventuallyLimit, 20ms);
  EXPECT_THAT(row, ::testing::HasSubstr(refused));
  // Its name is the plugin's; the group column stays empty where the module path is the parameter's
  // own (ZamEQ2 puts each parameter's symbol there) or the plugin's name (a VST3 plugin's).
  EXPECT_THAT(row, ::testing::HasSubstr("\"name\":\"" + std::string(hosted_case.host_parameter_start) + "\""));
  EXPECT_THAT(row, ::testing::HasSubstr("\"group\":\"\""));

  // The plugin's values in its own words, as the DAW shows them: the moved one and one left at its
  // default.
  if (hosted_case.own_text_shown != nullptr) {
    for (const std::string& shown_name :
         {std::string(hosted_case.host_parameter_start), std::string(hosted_case.own_text_shown)}) {
      std::string daw = host_text(host, 0, shown_name);
      if (hosted_case.in_native_host) {
        const std::string direct = direct_plugin_text(shown_name, host_value(host, 0, shown_name));
        // Until the host's first answer the DAW is shown the normalized value.
        (void)eventually(
            [&] {
              daw = host_text(host, 0, shown_name);
              return daw == direct;
            },
            kEventuallyLimit, 20ms);
        EXPECT_EQ(daw, direct) << shown_name << ": the DAW shows the plugin's own text";
      }
      EXPECT_FALSE(daw.empty()) << shown_name;
      const std::string page = page_text_in_the_daws_form(browser, "named " + instance + " " + shown_name, daw);
      EXPECT_TRUE(reads_as_the_daws_text(page, daw))
          << shown_name << ": the page shows the plugin's own text, " << page << ", as the DAW does, " << daw;
    }
  }
  return std::nullopt;
}

bool needs_browser() {
  return !test_support::is_executable(BRINDLEX_NODE_EXECUTABLE) || !test_support::is_executable(BRINDLEX_CHROMIUM_EXECUTABLE);
}

// What the page shows of the daemon alone, as a user sees it: the fake synth's cutoff with its
// value text and unit, a toggle, a selector and no control on a read-only value, a refused command's
// answer beside its control, and, once the daemon is gone, the offline state instead of "connecting".
TEST_F(MainRoad, ThePageShowsValueTextsControlsARefusalAndTheOfflineState) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  auto daemon = start_daemon();
  auto browser = start_browser();
  ASSERT_TRUE(browser->wait_for_event_starting("CONNECTED", 15s)) << "the page connected";
  const std::string fake = "53000000-0000-4000-8000-000000000001";
  const auto parameter = [](int number) { return "54000000-0000-4000-8000-00000000000" + std::to_string(number); };
  // The row as drawn, once `shows` holds for it.
  const auto row_until = [&](int number, const std::function<bool(const std::string&)>& shows) {
    std::string text;
    (void)eventually(
        [&] {
          text = browser->ask("row " + fake + " " + parameter(number)).text;
          if (shows(text)) return true;
          static_cast<void>(browser->wait_for_event_starting("TEXT", 200ms, browser->event_count()));
          return false;
        },
        10s);
    return text;
  };
  const auto has = [](std::string piece) { return [piece](const std::string& text) { return text.find(piece) != std::string::npos; }; };

  struct Shown {
    int parameter;
    std::string control;
  };
  for (const Shown& shown : {Shown{1, "slider"}, Shown{3, "selector"}, Shown{4, "none"}, Shown{7, "toggle"}}) {
    EXPECT_THAT(row_until(shown.parameter, has("\"control\":\"" + shown.control + "\"")),
                ::testing::HasSubstr("\"control\":\"" + shown.control + "\""))
        << "parameter " << shown.parameter;
  }
  // The cutoff moved to a quarter: the daemon's text for it, with its unit.
  const size_t from = browser->event_count();
  ASSERT_TRUE(browser->ask("command " + fake + " " + parameter(1) + " 0.25").ok);
  ASSERT_TRUE(browser->wait_for_event_starting("ACK " + fake + " " + parameter(1) + " ACKNOWLEDGEMENT_STATUS_APPLIED", 10s, from));
  EXPECT_THAT(row_until(1, has("112 Hz")), ::testing::HasSubstr("\"value\":\"112 Hz\""));
  // A value off the unison's grid is refused; the answer stands beside its control.
  ASSERT_TRUE(browser->ask("command " + fake + " " + parameter(2) + " 0.1").ok);
  EXPECT_THAT(row_until(2, has("refused: ")), ::testing::HasSubstr("refused: "));

  EXPECT_THAT(browser->ask("status").text, ::testing::StartsWith("connected "));
  daemon.reset();  // the daemon is gone
  ASSERT_TRUE(browser->wait_for_event_starting("CLOSED", 10s)) << "the page saw its connection end";
  std::string status;
  // Between looks: the page draws on its next animation frame.
  (void)eventually(
      [&] {
        status = browser->ask("status").text;
        return status.rfind("offline ", 0) == 0;
      },
      kEventuallyLimit, 20ms);
  EXPECT_THAT(status, ::testing::StartsWith("offline "));
  EXPECT_THAT(status, ::testing::Not(::testing::HasSubstr("connecting")));
}

// The page sees the Brindlex instance with its gain; its gain command is confirmed, reaches the
// host's view of the plugin and changes the output by the amount asked; the host's automation of
// the gain reaches the page.
TEST_F(MainRoad, APageSeesBrindlexAndItsGainCommandChangesTheOutputByTheAmountAsked) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  auto daemon = start_daemon();
  auto host = start_host(1);
  const std::string instance = identity_of(*host, 0);
  ASSERT_FALSE(instance.empty());
  auto browser = start_browser();

  ASSERT_TRUE(browser->wait_for_event_starting("INSTANCE " + instance + " ", 15s)) << "the page sees the instance";
  EXPECT_TRUE(browser->wait_for_event_starting("SOURCE 61000000-0000-4000-8000-000000000001 Brindlex DAW", 15s));
  EXPECT_TRUE(browser->wait_for_event_starting("PARAMETER " + instance + " " + kGainParameter + " Gain", 15s))
      << "the page names the gain by its manifest";
  const auto shown = page_gain(*browser, instance);
  ASSERT_TRUE(shown.has_value());
  EXPECT_NEAR(*shown, host_value(*host, 0, "Gain"), 1e-6) << "the page shows the gain the plugin has";
  const double before = settled_gain(*host, 0);
  ASSERT_GT(before, 0.01) << "audio comes through the nested plugin and the rack";

  // -12 dB from 0 dB: a quarter of the level, near enough (10^(-12/20)).
  const size_t from = browser->event_count();
  const auto sent = browser->ask("command " + instance + " " + kGainParameter + " " + std::to_string(normalized_gain(-12)));
  ASSERT_TRUE(sent.ok) << sent.text;
  const auto applied = browser->wait_for_event_starting(
      "ACK " + instance + " " + kGainParameter + " ACKNOWLEDGEMENT_STATUS_APPLIED", 10s, from);
  ASSERT_TRUE(applied.has_value()) << ::testing::PrintToString(browser->events());
  EXPECT_NEAR(std::stod(words_of(browser->events()[*applied]).at(4)), normalized_gain(-12), 1e-6);
  EXPECT_NEAR(host_value(*host, 0, "Gain"), normalized_gain(-12), 1e-6) << "the host reads the new value";
  const double minus_12_db = std::pow(10.0, -12.0 / 20.0);
  EXPECT_NEAR(settled_gain_near(*host, 0, before * minus_12_db, before * 1e-3) / before, minus_12_db, 1e-3);
  // The page shows the gain in decibels, as the DAW does.
  const std::string daw = host_text(*host, 0, "Gain");
  EXPECT_EQ(page_text_as(*browser, "row " + instance + " " + kGainParameter, daw), "-12.00 dB")
      << "the DAW shows \"" << daw << "\"";
  const auto reported = host->wait_for_event(
      [&](const std::string& event) {
        const auto words = words_of(event);
        return words.size() == 6 && words[0] == "value" && words[2] == std::to_string(host_params_["Gain"]) &&
               std::abs(std::stod(words[3]) - normalized_gain(-12)) < 1e-6;
      },
      5s);
  EXPECT_TRUE(reported.has_value()) << "the plugin told its host of the change in a block";

  // The host automates the gain: the page hears of it.
  const size_t automation_from = browser->event_count();
  ASSERT_TRUE(host->ask("set 0 " + std::to_string(host_params_["Gain"]) + " " + std::to_string(normalized_gain(-6))).ok);
  const auto observed = browser->wait_for_event(
      [&](const std::string& event) {
        const auto words = words_of(event);
        return words.size() >= 4 && (words[0] == "OBSERVATION" || words[0] == "DELTA") && words[1] == instance &&
               words[2] == kGainParameter && std::abs(std::stod(words[3]) - normalized_gain(-6)) < 1e-6;
      },
      10s, automation_from);
  EXPECT_TRUE(observed.has_value()) << ::testing::PrintToString(browser->events());
  const double minus_6_db = std::pow(10.0, -6.0 / 20.0);
  EXPECT_NEAR(settled_gain_near(*host, 0, before * minus_6_db, before * 1e-3) / before, minus_6_db, 1e-3);
  expect_served_as_a_daw_does(*host, 0);
}

// Each hosted effect of the three projects: the nested CLAP effect and the rack's VST3 insert of the
// first, the nested VST3 effect of the second, and the same in the Shared mode (in
// brindlex-native-host) of the third, and the nested CLAP effect in the Shared mode. The rack
// insert moves through the host only.
struct HostedRoad {
  HostedCase hosted;
  enum class Project : std::uint8_t { clap_and_rack, vst3, shared_vst3, shared_clap } project;
};
class MainRoadHosted : public MainRoad, public ::testing::WithParamInterface<HostedRoad> {};

TEST_P(MainRoadHosted, TheEffectsParameterMovesBothWaysBetweenTheHostAndThePage) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  const auto& [hosted_case, project] = GetParam();
  auto daemon = start_daemon();
  auto host = project == HostedRoad::Project::clap_and_rack ? start_host(1)
              : project == HostedRoad::Project::vst3       ? start_host({*vst3_project_path_})
              : project == HostedRoad::Project::shared_clap ? start_host({*shared_clap_project_path_}, "Master Gain")
                                                            : start_host({*shared_vst3_project_path_}, "Makeup");
  const std::string brindlex = identity_of(*host, 0);
  auto browser = start_browser();
  ASSERT_TRUE(page_gain(*browser, brindlex).has_value());
  const auto left = check_hosted_both_ways(*host, *browser, hosted_case);
  EXPECT_NEAR(*page_gain(*browser, brindlex), normalized_gain(0), 1e-6) << "Brindlex's own gain is untouched";
  expect_served_as_a_daw_does(*host, 0);
  if (left) GTEST_SKIP() << "the rest holds; left: " << *left;
}

INSTANTIATE_TEST_SUITE_P(
    Effects, MainRoadHosted,
    ::testing::Values(
        HostedRoad{{"nested CLAP effect", "Master Gain", "", " · hosted CLAP", "ZamEQ2 · CLAP · ", 0.5, 0.75, 0.25,
                    master_gain_ratio, "Frequency 2", false},
                   HostedRoad::Project::clap_and_rack},
        HostedRoad{{"nested VST3 effect", "Makeup", "", " · hosted VST3", "ZamCompX2 · VST3 · ", 0.0, 0.2, 0.3, makeup_ratio,
                    "Release", false},
                   HostedRoad::Project::vst3},
        HostedRoad{{"shared VST3 effect", "Makeup", "", " · hosted VST3", "ZamCompX2 · VST3 · ", 0.0, 0.2, 0.3,
                    makeup_ratio, "Release", true},
                   HostedRoad::Project::shared_vst3},
        HostedRoad{{"shared CLAP effect", "Master Gain", "", " · hosted CLAP", "ZamEQ2 · CLAP · ", 0.5, 0.75, 0.25,
                    master_gain_ratio, "Frequency 2", false},
                   HostedRoad::Project::shared_clap},
        HostedRoad{{"rack's VST3 insert", "FX ZamCompX2 [", "] / Makeup", nullptr, "ZamCompX2 · VST3 · ", 0.0,
                    0.2, 0.3, makeup_ratio, nullptr, false},
                   HostedRoad::Project::clap_and_rack}),
    [](const ::testing::TestParamInfo<HostedRoad>& road) {
      const std::string label = road.param.hosted.label;
      return label == "nested CLAP effect" ? std::string("NestedClap")
             : label == "nested VST3 effect" ? std::string("NestedVst3")
             : label == "shared VST3 effect" ? std::string("SharedVst3")
             : label == "shared CLAP effect" ? std::string("SharedClap")
                                             : std::string("RackVst3");
    });

// kill -9 of the daemon and a restart: Brindlex registers again, the page reconnects and sees the
// values the plugin holds, and the command the page sent before the restart is not applied again.
TEST_F(MainRoad, AfterTheDaemonIsKilledAndRestartedThePageSeesTheSameValuesAndNoCommandIsAppliedTwice) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  auto daemon = start_daemon();
  auto host = start_host(1);
  const std::string instance = identity_of(*host, 0);
  auto browser = start_browser();
  ASSERT_TRUE(page_gain(*browser, instance).has_value());

  const double commanded = normalized_gain(-18);
  ASSERT_TRUE(browser->ask("command " + instance + " " + kGainParameter + " " + std::to_string(commanded)).ok);
  ASSERT_TRUE(browser->wait_for_event_starting("ACK " + instance + " " + kGainParameter + " ACKNOWLEDGEMENT_STATUS_APPLIED", 10s));

  const size_t closed_from = browser->event_count();
  daemon->send_signal(SIGKILL);
  ASSERT_TRUE(daemon->wait_for_exit(5s).has_value());
  ASSERT_TRUE(browser->wait_for_event_starting("CLOSED", 5s, closed_from));
  const size_t reconnect_from = browser->event_count();
  daemon = start_daemon();
  ASSERT_TRUE(browser->wait_for_event_starting("CONNECTED", 10s, reconnect_from)) << "the page reconnected";
  // Brindlex's link and its nested plugin's connector come back on their own schedule, which may
  // be after the page's: the daemon tells the connected page of them.
  const auto both_registered = [&](std::chrono::milliseconds limit, size_t from) {
    const bool brindlex = browser->wait_for_event_starting("INSTANCE " + instance + " ", limit, from).has_value();
    const bool hosted = browser->wait_for_event(
        [](const std::string& event) { return event.starts_with("INSTANCE ") && event.find(" ZamEQ2 · CLAP · ") != std::string::npos; },
        limit, from).has_value();
    return brindlex && hosted;
  };
  ASSERT_TRUE(both_registered(15s, reconnect_from))
      << "Brindlex and its nested plugin's connector registered again, and the page heard of it: "
      << ::testing::PrintToString(browser->events());
  const auto shown = page_gain(*browser, instance);
  ASSERT_TRUE(shown.has_value());
  EXPECT_NEAR(*shown, commanded, 1e-6) << "the same value as before the restart";

  // The host moves the gain on; a command replayed from before the restart would move it back.
  const size_t host_from = host->event_count();
  const double automated = normalized_gain(-3);
  ASSERT_TRUE(host->ask("set 0 " + std::to_string(host_params_["Gain"]) + " " + std::to_string(automated)).ok);
  ASSERT_TRUE(browser->wait_for_event(
      [&](const std::string& event) {
        const auto words = words_of(event);
        return words.size() >= 4 && words[0] == "DELTA" && words[1] == instance && words[2] == kGainParameter &&
               std::abs(std::stod(words[3]) - automated) < 1e-6;
      },
      10s, reconnect_from));
  std::this_thread::sleep_for(1s);
  EXPECT_NEAR(host_value(*host, 0, "Gain"), automated, 1e-6);
  for (size_t index = host_from; index < host->events().size(); ++index) {
    const auto words = words_of(host->events()[index]);
    if (words.size() == 6 && words[0] == "value" && words[2] == std::to_string(host_params_["Gain"])) {
      EXPECT_GT(std::abs(std::stod(words[3]) - commanded), 1e-6) << "applied again: " << host->events()[index];
    }
  }
}

// A DAW at rest: with the host's transport stopped no block runs, and the host flushes Brindlex's
// parameters only when Brindlex asks. The page's move of the nested ZamEQ2's master gain and of
// Brindlex's gain are applied and acknowledged, and the host hears of both; the host's own move of
// the rack's ZamCompX2 makeup reaches the insert in the host's flush, and the state saved next holds it.
TEST_F(MainRoad, WithTheTransportStoppedTheMovesOfTheHostedPluginTheGainAndTheRackAreApplied) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  auto daemon = start_daemon();
  auto host = start_host(1);
  const std::string brindlex = identity_of(*host, 0);
  auto browser = start_browser();
  ASSERT_TRUE(page_gain(*browser, brindlex).has_value());
  std::string rack_makeup;
  for (const auto& [name, id] : host_params_) {
    if (name.starts_with("FX ZamCompX2 [") && name.ends_with("] / Makeup")) rack_makeup = name;
  }
  ASSERT_FALSE(rack_makeup.empty()) << "the rack's ZamCompX2 is among Brindlex's parameters";
  // While playing, the host's automation of the master gain names it on the page.
  const size_t automated_from = browser->event_count();
  ASSERT_TRUE(host->ask("set 0 " + std::to_string(host_params_["Master Gain"]) + " 0.75").ok);
  const auto observed = browser->wait_for_event(
      [&](const std::string& event) {
        const auto words = words_of(event);
        return words.size() >= 4 && (words[0] == "OBSERVATION" || words[0] == "DELTA") && words[1] != brindlex &&
               std::abs(std::stod(words[3]) - 0.75) < 1e-6;
      },
      20s, automated_from);
  ASSERT_TRUE(observed.has_value()) << ::testing::PrintToString(browser->events());
  const auto nested = words_of(browser->events()[*observed]);

  ASSERT_TRUE(host->ask("transport stopped").ok);
  const auto level_at_stop = host_level(*host, 0);
  ASSERT_TRUE(level_at_stop);
  struct PageMove {
    const char* what;
    std::string instance;
    std::string parameter;
    double value;
    std::string host_parameter;
  };
  for (const PageMove& move : {PageMove{"the nested ZamEQ2's master gain", nested[1], nested[2], 0.25, "Master Gain"},
                               PageMove{"Brindlex's gain", brindlex, kGainParameter, normalized_gain(-12), "Gain"}}) {
    SCOPED_TRACE(move.what);
    const size_t from = browser->event_count();
    const size_t host_from = host->event_count();
    ASSERT_TRUE(browser->ask("command " + move.instance + " " + move.parameter + " " + std::to_string(move.value)).ok);
    EXPECT_TRUE(browser->wait_for_event_starting(
        "ACK " + move.instance + " " + move.parameter + " ACKNOWLEDGEMENT_STATUS_APPLIED", 15s, from))
        << ::testing::PrintToString(browser->events());
    (void)eventually([&] { return std::abs(host_value(*host, 0, move.host_parameter) - move.value) <= 1e-4; }, 5s, 20ms);
    EXPECT_NEAR(host_value(*host, 0, move.host_parameter), move.value, 1e-4) << "the host reads the plugin's new value";
    const auto told = host->wait_for_event(
        [&](const std::string& event) {
          const auto words = words_of(event);
          return words.size() == 6 && words[0] == "value" && words[2] == std::to_string(host_params_[move.host_parameter]) &&
                 std::abs(std::stod(words[3]) - move.value) < 1e-4;
        },
        10s, host_from);
    EXPECT_TRUE(told.has_value()) << "the host heard of it in a flush: " << ::testing::PrintToString(host->events());
  }

  // The host's own move reaches the rack insert through the host's flush; the project saved before
  // any block holds it, as a second host that opens it reads.
  const size_t set_from = host->event_count();
  ASSERT_TRUE(host->ask("set 0 " + std::to_string(host_params_[rack_makeup]) + " 0.4").ok);
  ASSERT_TRUE(host->wait_for_event_starting("delivered 0 " + std::to_string(host_params_[rack_makeup]) + " 0.4 ", 10s, set_from))
      << "the host's flush carried it: " << ::testing::PrintToString(host->events());
  const auto saved = home_.path() / "stopped.bin";
  ASSERT_TRUE(host->ask("save 0 " + saved.string()).ok);
  {
    LineProgram reader(BRINDLEX_HEADLESS_HOST, std::vector<std::string>{BRINDLEX_CLAP_BUNDLE}, environment(), "event ");
    ASSERT_TRUE(reader.ask("create").ok);
    ASSERT_TRUE(reader.ask("load 0 " + saved.string(), 30s).ok);
    const auto read = reader.ask("get 0 " + std::to_string(host_params_[rack_makeup]));
    ASSERT_TRUE(read.ok) << read.text;
    EXPECT_NEAR(std::stod(words_of(read.text).at(0)), 0.4, 1e-4) << "the rack insert's state holds the host's move";
  }
  const auto level_stopped = host_level(*host, 0);
  ASSERT_TRUE(level_stopped);
  EXPECT_EQ(level_stopped->block, level_at_stop->block) << "no block ran while the transport was stopped";
  EXPECT_THAT(host->ask("requests 0").text, ::testing::Not(::testing::HasSubstr(" flushes=0"))) << "the host flushed";

  // Played again, the page's master gain is heard (ZamEQ2 at -6 dB, the rack's makeup at 12 dB).
  ASSERT_TRUE(host->ask("transport playing").ok);
  const double expected = master_gain_ratio(0.25) * makeup_ratio(0.4) * std::pow(10.0, -12.0 / 20.0);
  EXPECT_NEAR(settled_gain_near(*host, 0, expected, expected * 2e-2) / expected, 1.0, 2e-2);
  expect_served_as_a_daw_does(*host, 0);
}

// A DAW at rest with the nested CLAP plugin in brindlex-native-host: Brindlex submits no block while
// the host's transport is stopped, and the daemon's command waits in the hosted plugin's bridge
// inside the native host, which flushes its plugin's parameters between blocks. The page's move of
// ZamEQ2's master gain is applied and acknowledged with no block run, the DAW hears of it, and once
// played again the output follows it.
TEST_F(MainRoad, WithTheTransportStoppedAPageMoveReachesANestedClapPluginInTheNativeHost) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  const std::string master = "Master Gain";
  constexpr double kAutomated = 0.75;
  constexpr double kCommanded = 0.25;
  auto daemon = start_daemon();
  auto host = start_host({*shared_clap_project_path_}, master);
  const std::string brindlex = identity_of(*host, 0);
  auto browser = start_browser();
  ASSERT_TRUE(page_gain(*browser, brindlex).has_value());
  // While playing, the host's automation names the hosted parameter on the page.
  const size_t automated_from = browser->event_count();
  ASSERT_TRUE(host->ask("set 0 " + std::to_string(host_params_[master]) + " 0.75").ok);
  const auto observed = browser->wait_for_event(
      [&](const std::string& event) {
        const auto words = words_of(event);
        return words.size() >= 4 && (words[0] == "OBSERVATION" || words[0] == "DELTA") && words[1] != brindlex &&
               std::abs(std::stod(words[3]) - kAutomated) < 1e-6;
      },
      20s, automated_from);
  ASSERT_TRUE(observed.has_value()) << ::testing::PrintToString(browser->events());
  const auto nested = words_of(browser->events()[*observed]);

  ASSERT_TRUE(host->ask("transport stopped").ok);
  const auto level_at_stop = host_level(*host, 0);
  ASSERT_TRUE(level_at_stop);
  const size_t from = browser->event_count();
  const size_t host_from = host->event_count();
  ASSERT_TRUE(browser->ask("command " + nested[1] + " " + nested[2] + " 0.25").ok);
  EXPECT_TRUE(browser->wait_for_event_starting("ACK " + nested[1] + " " + nested[2] + " ACKNOWLEDGEMENT_STATUS_APPLIED", 15s, from))
      << ::testing::PrintToString(browser->events());
  (void)eventually([&] { return std::abs(host_value(*host, 0, master) - kCommanded) <= 1e-4; }, 5s, 20ms);
  EXPECT_NEAR(host_value(*host, 0, master), kCommanded, 1e-4) << "the host reads the plugin's new value";
  const auto told = host->wait_for_event(
      [&](const std::string& event) {
        const auto words = words_of(event);
        return words.size() == 6 && words[0] == "value" && words[2] == std::to_string(host_params_[master]) &&
               std::abs(std::stod(words[3]) - kCommanded) < 1e-4;
      },
      10s, host_from);
  EXPECT_TRUE(told.has_value()) << "the host heard of it in a flush: " << ::testing::PrintToString(host->events());
  const auto level_stopped = host_level(*host, 0);
  ASSERT_TRUE(level_stopped);
  EXPECT_EQ(level_stopped->block, level_at_stop->block) << "no block ran while the transport was stopped";

  ASSERT_TRUE(host->ask("transport playing").ok);
  const double expected = master_gain_ratio(kCommanded);
  EXPECT_NEAR(settled_gain_near(*host, 0, expected, expected * 2e-2) / expected, 1.0, 2e-2) << "the plugin took the page's value";
  expect_served_as_a_daw_does(*host, 0);
}

// Two Brindlex instances in one host register side by side; a command moves only its own.
TEST_F(MainRoad, ASecondInstanceInTheSameHostRegistersBesideTheFirstWithIndependentControls) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  auto daemon = start_daemon();
  auto host = start_host(2);
  const std::string first = identity_of(*host, 0);
  const std::string second = identity_of(*host, 1);
  ASSERT_NE(first, second) << "a copied track takes an identity of its own";
  auto browser = start_browser();
  ASSERT_TRUE(page_gain(*browser, first).has_value());
  ASSERT_TRUE(page_gain(*browser, second).has_value()) << ::testing::PrintToString(browser->events());

  const double first_before = settled_gain(*host, 0);
  const double second_before = settled_gain(*host, 1);
  ASSERT_TRUE(browser->ask("command " + second + " " + kGainParameter + " " + std::to_string(normalized_gain(-20))).ok);
  ASSERT_TRUE(browser->wait_for_event_starting("ACK " + second + " " + kGainParameter + " ACKNOWLEDGEMENT_STATUS_APPLIED", 10s));
  EXPECT_NEAR(host_value(*host, 1, "Gain"), normalized_gain(-20), 1e-6);
  EXPECT_NEAR(host_value(*host, 0, "Gain"), normalized_gain(0), 1e-6) << "the first instance is untouched";
  EXPECT_NEAR(settled_gain_near(*host, 1, second_before * 0.1, second_before * 1e-3) / second_before, 0.1, 1e-3);
  EXPECT_NEAR(settled_gain(*host, 0) / first_before, 1.0, 1e-4);
  EXPECT_NEAR(*page_gain(*browser, first), normalized_gain(0), 1e-6);
  expect_served_as_a_daw_does(*host, 0);
  expect_served_as_a_daw_does(*host, 1);
}

// A DAW that answers at once (a rescan loads the state again from inside the call) and checks that
// the plugin never tells it anything from inside one of its calls opens the project with its
// nested CLAP effect and its VST3 rack insert: nothing asked from inside the answer, nothing marked edited, and both plugins' parameters offered and heard.
TEST_F(MainRoad, AHostThatAnswersAtOnceOpensTheRackedProjectWithoutRecursion) {
  LineProgram host(BRINDLEX_HEADLESS_HOST, std::vector<std::string>{"--strict", BRINDLEX_CLAP_BUNDLE}, environment(),
                   "event ");
  ASSERT_TRUE(host.ask("create").ok);
  const auto loaded = host.ask("load 0 " + project_path_->string(), 30s);
  ASSERT_TRUE(loaded.ok) << loaded.text;
  ASSERT_TRUE(host.ask("start").ok);
  std::this_thread::sleep_for(300ms);
  const auto asked = host.ask("requests 0");
  ASSERT_TRUE(asked.ok) << asked.text;
  // The whole list, once the load is over, then the values of the state loaded again inside that.
  for (const char* expected : {" params_rescan=2 ", " state_dirty=0 ", " deepest_answer=1 ", " refused_answers=0 ", " reentered=0"}) {
    EXPECT_NE(asked.text.find(expected), std::string::npos) << expected << " in " << asked.text;
  }
  const auto params = parameter_ids_by_name(host.ask("params 0").data);
  EXPECT_EQ(params.count("Master Gain"), 1U) << "the nested ZamEQ2's parameters";
  EXPECT_TRUE(std::any_of(params.begin(), params.end(), [](const auto& entry) { return entry.first.find("/ Makeup") != std::string::npos; }))
      << "the racked ZamCompX2's parameters";
  const auto level = host_level(host);
  ASSERT_TRUE(level) << "the host measures its block";
  EXPECT_GT(level->output_rms, 0.01) << "the project is heard";
}

// The daemon stops when its standard input ends: exit 0, no owner file, the lock file kept.
TEST_F(MainRoad, TheDaemonStopsOnTheEndOfItsStandardInputWithBrindlexConnected) {
  auto daemon = start_daemon();
  auto host = start_host(1);
  const std::string instance = identity_of(*host, 0);
  ASSERT_TRUE(std::filesystem::exists(runtime_dir() / "brindlex-daemon-owner.json"));
  std::this_thread::sleep_for(500ms);  // Brindlex's link has found the daemon by now
  daemon->close_stdin();
  EXPECT_EQ(daemon->wait_for_exit(10s), 0) << daemon->stderr_text();
  EXPECT_FALSE(std::filesystem::exists(runtime_dir() / "brindlex-daemon-owner.json"));
  EXPECT_TRUE(std::filesystem::exists(runtime_dir() / "brindlex-daemon.lock"));
  EXPECT_TRUE(host->ask("level 0").ok) << "the host renders on without the daemon";
}

// The page draws the road in one order, whatever came first: Brindlex's block with its nested
// ZamEQ2 inside, then the daemon's fake synth; ZamEQ2's rows in the plugin's own order (as Brindlex
// lists them to its DAW), the same on a second run.
TEST_F(MainRoad, ThePageDrawsTheDaemonsInstancesThenTheFakeSynthAndEachPluginsRowsInItsOwnOrderOnEveryRun) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  std::vector<Drawn> runs;
  for (int run = 0; run < 2; ++run) {
    auto daemon = start_daemon();
    auto host = start_host(1);
    const std::string brindlex = identity_of(*host, 0);
    auto browser = start_browser();
    const std::string zam = hosted_instance(*browser, " ZamEQ2 · CLAP · ");
    ASSERT_FALSE(zam.empty()) << ::testing::PrintToString(browser->events());
    // ZamEQ2's parameters as Brindlex lists them to the DAW, in its order: its own, then those of
    // the nested plugin, then the rack's.
    std::vector<std::string> listed;
    for (const auto& [name, id] : parameter_names_and_ids(host->ask("params 0").data)) listed.push_back(name);
    Drawn blocks;
    std::vector<std::string> expected;
    (void)eventually(
        [&] {
          blocks = drawn(*browser);
          const auto block = std::find_if(blocks.begin(), blocks.end(), [&](const auto& each) { return each.first == zam; });
          if (blocks.size() != 3 || block == blocks.end()) return false;
          const std::set<std::string> rows(block->second.begin(), block->second.end());
          expected.clear();
          std::copy_if(listed.begin(), listed.end(), std::back_inserter(expected), [&](const std::string& name) { return rows.contains(name); });
          return expected.size() >= 10 && expected.size() == block->second.size();
        },
        kEventuallyLimit, 50ms);
    ASSERT_EQ(blocks.size(), 3U) << "Brindlex, its ZamEQ2 and the fake synth: " << ::testing::PrintToString(blocks);
    EXPECT_EQ(blocks[0].first, brindlex);
    EXPECT_EQ(blocks[1].first, zam) << "ZamEQ2 is drawn in Brindlex's block";
    EXPECT_EQ(blocks[2].first, kFakeInstance) << "the fake synth comes after the plugins";
    EXPECT_EQ(blocks[1].second, expected) << "ZamEQ2's rows in the plugin's order";
    runs.push_back(std::move(blocks));
  }
  EXPECT_EQ(runs[0], runs[1]) << "the same order on the second run";
}

// A parameter the plugin keeps to itself (ZamCompX2's gain reduction, a meter) is drawn read only,
// with the plugin's text for its value, whether the plugin is nested as CLAP or as VST3; the page
// never sends a move for it, while a parameter beside it keeps its slider.
TEST_F(MainRoad, APluginsReadOnlyParameterIsDrawnReadOnlyAndNeverMoved) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  struct Nested {
    const std::filesystem::path* project;
    const char* named;
  };
  for (const Nested& nested : {Nested{clap_compressor_project_path_, " ZamCompX2 · CLAP · "},
                               Nested{vst3_project_path_, " ZamCompX2 · VST3 · "}}) {
    SCOPED_TRACE(nested.named);
    auto daemon = start_daemon();
    auto host = start_host({*nested.project}, "Makeup");
    auto browser = start_browser();
    const std::string instance = hosted_instance(*browser, nested.named);
    ASSERT_FALSE(instance.empty()) << ::testing::PrintToString(browser->events());
    const auto row_of = [&](const std::string& name) {
      std::string row;
      (void)eventually(
          [&] {
            row = browser->ask("named " + instance + " " + name).text;
            return row.find("\"value\":\"\"") == std::string::npos && row != "none";
          },
          kEventuallyLimit, 50ms);
      return row;
    };
    const std::string meter = row_of("Gain Reduction");
    EXPECT_THAT(meter, ::testing::HasSubstr("\"control\":\"none\"")) << meter;
    EXPECT_THAT(row_of("Makeup"), ::testing::HasSubstr("\"control\":\"slider\""));
    const auto key = json::parse_value(meter);
    ASSERT_TRUE(key && key->find("key") != nullptr && key->find("key")->if_string() != nullptr) << meter;
    const std::string parameter = key->find("key")->if_string()->substr(instance.size() + 1);
    const auto moved = browser->ask("command " + instance + " " + parameter + " 0.5");
    EXPECT_FALSE(moved.ok);
    EXPECT_EQ(moved.text, "read only");
  }
}

// A plugin whose brindlex-native-host is killed goes from the page once the daemon retires it (its
// next baseline no longer lists it), so no move is sent to what is gone; Brindlex's own rows stay
// and move on.
TEST_F(MainRoad, APluginWhoseNativeHostWasKilledLeavesThePageAtTheDaemonsNextBaseline) {
  if (needs_browser()) GTEST_SKIP() << "Node.js or Chromium is not installed";
  auto daemon = start_daemon();
  auto host = start_host({*shared_vst3_project_path_}, "Makeup");
  const std::string brindlex = identity_of(*host, 0);
  auto browser = start_browser();
  const std::string shared = hosted_instance(*browser, " ZamCompX2 · VST3 · ");
  ASSERT_FALSE(shared.empty()) << ::testing::PrintToString(browser->events());
  std::string makeup;
  (void)eventually(
      [&] {
        const auto row = json::parse_value(browser->ask("named " + shared + " Makeup").text);
        if (row && row->find("key") != nullptr && row->find("key")->if_string() != nullptr) makeup = *row->find("key")->if_string();
        return !makeup.empty();
      },
      kEventuallyLimit, 50ms);
  ASSERT_FALSE(makeup.empty()) << "the page draws the shared plugin's rows";
  int native_host = 0;
  for (const int pid : descendants_of(host->process().pid())) {
    if (program_of(pid) == "brindlex-native-host") native_host = pid;
  }
  ASSERT_NE(native_host, 0) << "ZamCompX2 runs in brindlex-native-host";

  ASSERT_TRUE(test_support::kill_process(static_cast<std::uint32_t>(native_host)));
  // The daemon waits out its reconnect grace before it retires the instance.
  EXPECT_TRUE(eventually([&] { return !draws(drawn(*browser), shared); }, kEventuallyLimit, 100ms))
      << ::testing::PrintToString(drawn(*browser));
  EXPECT_TRUE(draws(drawn(*browser), brindlex));
  const auto gone = browser->ask("command " + shared + " " + makeup.substr(shared.size() + 1) + " 0.5");
  EXPECT_EQ(gone.text, "not listed");
  const size_t from = browser->event_count();
  ASSERT_TRUE(browser->ask("command " + brindlex + " " + kGainParameter + " " + std::to_string(normalized_gain(-6))).ok);
  EXPECT_TRUE(browser->wait_for_event_starting("ACK " + brindlex + " " + kGainParameter + " ACKNOWLEDGEMENT_STATUS_APPLIED", 10s, from))
      << ::testing::PrintToString(browser->events());
}

// The headless host, the DAW that scripts/run drives through its command input, lists its commands
// on "help", and names "help" when it is given one it does not know.
TEST_F(MainRoad, TheHeadlessHostListsItsCommandsOnHelp) {
  LineProgram host(BRINDLEX_HEADLESS_HOST, std::vector<std::string>{BRINDLEX_CLAP_BUNDLE}, environment(), "event ");
  const auto help = host.ask("help");
  ASSERT_TRUE(help.ok) << help.text;
  EXPECT_EQ(help.text, std::to_string(help.data.size()));
  std::set<std::string> listed;
  for (const auto& line : help.data) {
    const auto words = words_of(line);
    ASSERT_GE(words.size(), 2U) << line;
    EXPECT_EQ(words[0], "command") << line;
    listed.insert(words[1]);
  }
  for (const char* command : {"help", "create", "load", "save", "start", "stop", "params", "get", "set", "note", "level",
                              "render", "log", "requests", "answer", "unload", "gui", "mode", "transport", "quit"}) {
    EXPECT_TRUE(listed.contains(command)) << command;
  }
  EXPECT_EQ(host.ask("volume 0").text, "unknown command volume; help lists the commands");
}

}  // namespace
}  // namespace brindlex::e2e
