/*
 * Fills one temporary folder with plug-in candidates, then runs plugin_library_binary over a table
 * of paths and compares the binary path or the error kind that comes back. The bundle helper lays
 * out a complete bundle, and the set-up then replaces or removes one step of it, so that a refusal
 * points at that step. The exact error texts are checked last, in the same folder.
 */
#include "brindlex/platform/plugin_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

namespace fs = std::filesystem;
using Kind = PluginLibraryError::Kind;

// A bundle in the layout this machine loads; the caller spoils one step of it.
fs::path make_bundle(const fs::path& folder, const std::string& name) {
  const fs::path binary_folder = folder / (name + ".vst3") / "Contents" / "x86_64-linux";
  fs::create_directories(binary_folder);
  // The stream is a temporary, so the file is written and closed when this statement ends, before
  // a caller removes or links it.
  std::ofstream(binary_folder / (name + ".so")) << "binary";
  return folder / (name + ".vst3");
}

TEST(PluginLibraryBinary, TakesOnlyRegularFilesInThePluginFormsAndFollowsNoLink) {
  test_support::TemporaryFolder temporary;
  const fs::path root = temporary.path();
  std::ofstream(root / "Plain.clap") << "binary";
  std::ofstream(root / "Upper.CLAP") << "binary";
  std::ofstream(root / "Library.so") << "binary";
  std::ofstream(root / "File.vst3") << "binary";
  fs::create_symlink(root / "Plain.clap", root / "Linked.clap");
  fs::create_directory(root / "Folder.clap");
  // A blocking open of a pipe waits for a writer, so this case would hang if the check opened it
  // that way.
  ASSERT_EQ(mkfifo((root / "Pipe.clap").c_str(), 0600), 0);
  const fs::path good = make_bundle(root, "Good");
  fs::create_directory_symlink(good, root / "LinkedBundle.vst3");
  const fs::path linked_contents = root / "LinkedContents.vst3";
  fs::create_directory(linked_contents);
  // The linked tree holds Good.so and no LinkedContents.so. Following the link would therefore end
  // in a missing file, and not_regular shows that the link itself was refused.
  fs::create_directory_symlink(good / "Contents", linked_contents / "Contents");
  const fs::path linked_binary = make_bundle(root, "LinkedBinary");
  // The real binary goes first, because create_symlink throws when the name exists.
  fs::remove(linked_binary / "Contents" / "x86_64-linux" / "LinkedBinary.so");
  fs::create_symlink(root / "Plain.clap", linked_binary / "Contents" / "x86_64-linux" / "LinkedBinary.so");
  const fs::path empty_bundle = make_bundle(root, "Empty");
  fs::remove(empty_bundle / "Contents" / "x86_64-linux" / "Empty.so");

  const struct {
    fs::path path;
    std::optional<fs::path> binary;  // nothing: refused with `kind`
    // Compared only in rows without a binary; the accepted rows leave it value-initialised.
    Kind kind;
  } cases[] = {
      {root / "Plain.clap", root / "Plain.clap", {}},
      {root / "Upper.CLAP", root / "Upper.CLAP", {}},
      {good, good / "Contents" / "x86_64-linux" / "Good.so", {}},
      {root / "Library.so", std::nullopt, Kind::wrong_form},
      {root / ".clap", std::nullopt, Kind::wrong_form},
      {root / "Linked.clap", std::nullopt, Kind::not_regular},
      {root / "Folder.clap", std::nullopt, Kind::not_regular},
      {root / "Pipe.clap", std::nullopt, Kind::not_regular},
      {root / "File.vst3", std::nullopt, Kind::not_regular},
      {root / "LinkedBundle.vst3", std::nullopt, Kind::not_regular},
      {linked_contents, std::nullopt, Kind::not_regular},
      {linked_binary, std::nullopt, Kind::not_regular},
      {empty_bundle, std::nullopt, Kind::io},
      {root / "Missing.clap", std::nullopt, Kind::io},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.path.string());
    const auto binary = plugin_library_binary(entry.path);
    if (entry.binary.has_value()) {
      ASSERT_TRUE(binary.has_value()) << binary.error().text();
      EXPECT_EQ(*binary, *entry.binary);
    } else {
      ASSERT_FALSE(binary.has_value());
      EXPECT_EQ(binary.error().kind, entry.kind) << binary.error().text();
    }
  }
  EXPECT_EQ(plugin_library_binary(root / "Missing.clap").error().text(), "plug-in library: open: No such file or directory");
  EXPECT_EQ(plugin_library_binary(root / "Linked.clap").error().text(), "plug-in library is not a regular file");
}

}  // namespace
}  // namespace brindlex::platform
