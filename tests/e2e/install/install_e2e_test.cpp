// The installed Brindlex.clap: stripped of its debug information (which stays in the build
// folder), still exporting its entry, and still loading and playing in a host.
#include "brindlex/clap_test_host/test_host.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brindlex {
namespace {

// The names of an ELF file's sections, read with readelf (binutils, beside the compiler).
std::string section_names(const std::filesystem::path& file) {
  // LC_ALL=C keeps readelf's text untranslated, and --wide puts each section header on a single
  // line.
  test_support::RunningProgram readelf("/usr/bin/readelf", {"-S", "--wide", file.string()}, {{"LC_ALL", "C"}});
  const auto status = readelf.wait_for_exit(std::chrono::seconds(30));
  // ASSERT_ macros need a void function, so a failed or timed-out readelf (-1) is recorded here
  // and the text is still returned.
  EXPECT_EQ(status.value_or(-1), 0) << readelf.stderr_text();
  return readelf.stdout_text();
}

TEST(InstallBuild, InstallsAStrippedBundleThatStillPlays) {
  test_support::TemporaryFolder home("brindlex-install");
  ASSERT_FALSE(home.path().empty());
  // HOME points at the temporary folder, so the script's .clap folder is created there and not in
  // the real home.
  test_support::RunningProgram install(
      "/bin/bash", {BRINDLEX_INSTALL_SCRIPT, BRINDLEX_BUILD_FOLDER},
      {{"HOME", home.path().string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LC_ALL", "C"}});
  ASSERT_EQ(install.wait_for_exit(std::chrono::seconds(60)).value_or(-1), 0) << install.stderr_text();
  const auto installed = home.path() / ".clap" / "Brindlex.clap";
  ASSERT_TRUE(std::filesystem::is_regular_file(installed)) << install.stdout_text();
  for (const auto& entry : std::filesystem::directory_iterator(home.path() / ".clap")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "a staged copy was left behind: " << entry.path();
  }

  // This is the control for the next check: the built bundle has the section, so its absence from
  // the installed copy comes from the install, which must leave the build's file whole.
  EXPECT_NE(section_names(BRINDLEX_CLAP_BUNDLE).find(".debug_info"), std::string::npos) << "the build keeps its debug information";
  const std::string sections = section_names(installed);
  // The bare prefix also catches .debug_line, .debug_str and the like.
  EXPECT_EQ(sections.find(".debug_"), std::string::npos) << sections;
  EXPECT_LT(std::filesystem::file_size(installed), std::filesystem::file_size(BRINDLEX_CLAP_BUNDLE));

  auto bundle = clap_test_host::Bundle::open(installed);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = clap_test_host::Instance::create(**bundle, "audio.tovik.brindlex");
  ASSERT_TRUE(created.has_value()) << created.error().text();
  auto& plugin = **created;
  // CLAP wants activation, then start_processing, then process; the block below uses the full 64
  // frames allowed here.
  ASSERT_TRUE(plugin.activate(48000, 1, 64));
  ASSERT_TRUE(plugin.start_processing());
  const clap_test_host::BlockAudio input{clap_test_host::PortAudio(2, std::vector<float>(64, 0.25f))};
  const auto result = plugin.process(input, 64);
  ASSERT_EQ(result.status, CLAP_PROCESS_CONTINUE);
  // The last frame of the second channel: the constant 0.25 must pass through unchanged right to
  // the block's end.
  EXPECT_FLOAT_EQ(result.outputs[0][1][63], 0.25f);
}

}  // namespace
}  // namespace brindlex
