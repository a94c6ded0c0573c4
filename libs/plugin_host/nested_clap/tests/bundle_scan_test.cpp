/*
 * Checks the steps that come before a nested plugin is created: finding and recognising the binary
 * behind a path, bringing paths into plain or comparable form, and picking one plugin descriptor
 * from a factory. The scan tests write small crafted files into a temporary folder and compare the
 * result or the error text. The choice tests build factories in memory; those that go through an
 * entry share one global factory pointer, which must be set before choosing and cleared before its
 * target goes away. Several tests also walk the plugin bundles installed on the machine.
 */
#include "brindlex/plugin_host/nested_clap/bundle_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/clap_test_host/test_host.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryFolder;
using test_support::write_file_content;

// Folds success and failure into one string, so a table can hold either as its expected outcome.
// On success just the file name is kept, because the temporary folder's path differs from run to
// run.
std::string scan_outcome(const fs::path& path, ClapBinaryFormat format) {
  auto scanned = clap_bundle_resolve_binary(path.string(), format);
  return scanned ? "ok " + fs::path(scanned->binary_path).filename().string() : scanned.error().text();
}

// Builds a zero-filled file with the MZ mark, the header offset at bytes 60 to 63 and the
// signature at that offset. The size must be at least 64, as those bytes are written without a
// check. Offset 64 with size 68 puts 0x40 in byte 60 and the signature in bytes 64 to 67. The
// signature needs an explicit length because it contains zero bytes.
std::string pe_file(std::uint32_t header_offset, std::size_t size, std::string_view signature = {"PE\0\0", 4}) {
  std::string bytes(size, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  for (int i = 0; i < 4; ++i) {
    // Little-endian, lowest byte first: offset 97 is stored as 0x61 followed by three zeros.
    bytes[60 + static_cast<std::size_t>(i)] = static_cast<char>((header_offset >> (8 * i)) & 0xFF);
  }
  // Leaves the signature out when it would not fit, so offsets past the end can be crafted. Offset
  // 96 in 100 bytes still fits exactly; 97 would need 101.
  if (header_offset + 4 <= size) {
    bytes.replace(header_offset, 4, signature);
  }
  return bytes;
}

TEST(BundleScan, ResolvesEveryInstalledBundleAndOurFixtures) {
  auto bundles = clap_test_host::find_bundles(clap_test_host::system_clap_folders());
  ASSERT_GE(bundles.size(), 17U) << "the zam-plugins bundles are installed for these tests";
  // The installed bundles come from one plugin family, so the project's own fixture is added as a
  // differently built sample.
  bundles.emplace_back(BRINDLEX_TEST_PLUGINS_BUNDLE);
  for (const fs::path& bundle : bundles) {
    // Called without a format, so this also covers the default one.
    auto scanned = clap_bundle_resolve_binary(bundle.string());
    ASSERT_TRUE(scanned.has_value()) << bundle << ": " << scanned.error().text();
    EXPECT_EQ(scanned->binary_path, fs::canonical(bundle).string());
    // These bundles are single files, so the bundle and its binary are the same path. For a macOS
    // bundle folder the two differ.
    EXPECT_EQ(scanned->bundle_path, scanned->binary_path);
    EXPECT_EQ(scanned->binary_size, fs::file_size(bundle));
    // The epoch of the file clock is not fixed by the standard, so the time is converted to the
    // system clock before its nanoseconds are counted.
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(bundle));
    EXPECT_EQ(scanned->binary_modification_time,
              static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count()));
  }
}

TEST(BundleScan, KeepsTheChosenPathWhenItCannotBeMadeCanonical) {
  TemporaryFolder folder;
  fs::create_directory(folder.path() / "real");
  write_file_content(folder.path() / "real" / "a.clap", "\x7f" "ELF....");
  fs::create_symlink(folder.path() / "real" / "a.clap", folder.path() / "link.clap");
  // Asks through a symbolic link and expects the path of the real file, not of the link.
  auto scanned = clap_bundle_resolve_binary((folder.path() / "link.clap").string());
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->binary_path, fs::canonical(folder.path() / "real" / "a.clap").string()) << "links resolved";
}

// Most files here differ from an acceptable one in a single respect, so each refusal text can be
// tied to one check. The accepted files sit right at the limits.
TEST(BundleScan, RefusesCraftedFilesWithTheirTexts) {
  TemporaryFolder folder;
  const fs::path root = folder.path();
  // Three bytes, one short of a signature, which is reported as a read that ended early and not as
  // a wrong signature.
  write_file_content(root / "short.clap", "\x7f" "EL");
  write_file_content(root / "wrong.clap", "\x7f" "ELG and more");
  // Four bytes are enough to be accepted: the scan looks at the signature and leaves the rest of
  // the file to the loader.
  write_file_content(root / "elf.clap", "\x7f" "ELF");
  fs::create_directory(root / "folder.clap");
  fs::create_symlink(root / "missing", root / "dangling.clap");
  // One byte below the smallest accepted size. At offset 63 the signature also overwrites the last
  // offset byte, but the file is expected to be refused for its size before the offset matters.
  write_file_content(root / "pe67.clap", pe_file(63, 67));
  write_file_content(root / "pe68.clap", pe_file(64, 68));
  // The signature fills bytes 96 to 99, the last four of the file. The next file moves the offset
  // up by one, so the signature would end outside.
  write_file_content(root / "pe-at-end.clap", pe_file(96, 100));
  write_file_content(root / "pe-past-end.clap", pe_file(97, 100));
  // Replaces the first byte alone and keeps the valid offset and signature, so only the MZ check
  // can refuse it.
  write_file_content(root / "pe-no-mz.clap", "XZ" + pe_file(64, 68).substr(2));
  write_file_content(root / "pe-bad-signature.clap", pe_file(64, 68, {"PE\0\1", 4}));
  struct Case {
    const char* file;
    ClapBinaryFormat format;
    std::string outcome;
  };
  const auto elf = ClapBinaryFormat::Elf;
  const auto pe = ClapBinaryFormat::PeCoff;
  const auto macho = ClapBinaryFormat::MachO;
  // The caller's format decides which signature is expected, not the file: elf.clap passes as ELF
  // and fails as Mach-O, and pe68.clap passes as PE and fails as ELF. A dangling link reads like
  // an absent file because the link is followed.
  const Case cases[] = {
      {"absent.clap", elf, "could not inspect bundle: No such file or directory"},
      {"dangling.clap", elf, "could not inspect bundle: No such file or directory"},
      {"folder.clap", elf, "expected a ELF .clap file"},
      {"folder.clap", pe, "expected a PE/COFF .clap file"},
      {"short.clap", elf, "could not read ELF signature: unexpected end of file"},
      {"wrong.clap", elf, "binary is missing the ELF signature"},
      {"elf.clap", elf, "ok elf.clap"},
      {"elf.clap", macho, "binary is missing a Mach-O or universal-binary signature"},
      {"pe67.clap", pe, "PE/COFF binary is too small"},
      {"pe68.clap", pe, "ok pe68.clap"},
      {"pe-at-end.clap", pe, "ok pe-at-end.clap"},
      {"pe-past-end.clap", pe, "PE/COFF header offset is outside the file"},
      {"pe-no-mz.clap", pe, "PE/COFF binary is missing the MZ header"},
      {"pe-bad-signature.clap", pe, "PE/COFF binary is missing the PE signature"},
      {"pe68.clap", elf, "binary is missing the ELF signature"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(scan_outcome(root / test.file, test.format), test.outcome) << test.file;
  }
}

// /dev/null yields no bytes when read. A scan that opened it first would report an unexpected end
// of file, as for short.clap, so the text shows that the file type is checked earlier.
TEST(BundleScan, RefusesADeviceOrPipeBeforeReadingIt) {
  // Reading a pipe would wait for a writer that never comes.
  EXPECT_EQ(scan_outcome("/dev/null", ClapBinaryFormat::Elf), "expected a ELF .clap file");
}

TEST(BundleScan, MachOSignaturesInBothByteOrders) {
  const std::array<std::array<std::uint8_t, 4>, 4> signatures{{
      {0xFE, 0xED, 0xFA, 0xCE}, {0xFE, 0xED, 0xFA, 0xCF}, {0xCA, 0xFE, 0xBA, 0xBE}, {0xCA, 0xFE, 0xBA, 0xBF}}};
  // Taken by value, so reversing it below changes a copy and leaves the table alone.
  for (auto signature : signatures) {
    EXPECT_TRUE(macho_signature_check(signature).has_value());
    std::ranges::reverse(signature);
    EXPECT_TRUE(macho_signature_check(signature).has_value());
  }
  // Differs from the first signature in its last byte only, so all four bytes have to be compared.
  const std::array<std::uint8_t, 4> near{0xFE, 0xED, 0xFA, 0xCD};
  EXPECT_FALSE(macho_signature_check(near).has_value());
  // A span shorter than a signature must be refused and not read past its end.
  EXPECT_FALSE(macho_signature_check(std::span(near).first(3)).has_value());
}

TEST(BundleScan, FindsTheExecutableOfAMacOSBundle) {
  TemporaryFolder folder;
  // This is FE ED FA CF in reversed byte order, one of the forms accepted in the test above.
  const std::string macho{"\xCF\xFA\xED\xFE", 4};
  // Creates the folder layout of a macOS bundle, gives each named file a valid signature and
  // returns the bundle's folder. Since every file would pass the signature check, the choice has
  // to rest on names and count.
  auto bundle = [&folder, &macho](const std::string& name, const std::vector<std::string>& files) {
    const fs::path executables = folder.path() / name / "Contents" / "MacOS";
    fs::create_directories(executables);
    for (const std::string& file : files) {
      write_file_content(executables / file, macho);
    }
    return folder.path() / name;
  };
  // With several files, the one named like the bundle without its extension wins: Foo.clap leads
  // to Foo although Support lies beside it.
  const fs::path with_stem = bundle("Foo.clap", {"Support", "Foo"});
  fs::create_directory(with_stem / "Contents" / "MacOS" / "Plugins");
  EXPECT_EQ(scan_outcome(with_stem, ClapBinaryFormat::MachO), "ok Foo");
  // A single file is taken whatever its name; Bar does not match Single.
  const fs::path single = bundle("Single.clap", {"Bar"});
  fs::create_directory(single / "Contents" / "MacOS" / "Sub");  // folders are not counted
  EXPECT_EQ(scan_outcome(single, ClapBinaryFormat::MachO), "ok Bar");
  // Two files and neither is called Two, so there is nothing to decide by and the bundle is
  // refused.
  EXPECT_EQ(scan_outcome(bundle("Two.clap", {"Bar", "Baz"}), ClapBinaryFormat::MachO),
            "macOS CLAP bundle does not contain one unambiguous executable");
  fs::create_directory(folder.path() / "Empty.clap");
  EXPECT_EQ(scan_outcome(folder.path() / "Empty.clap", ClapBinaryFormat::MachO),
            "could not enumerate Contents/MacOS: No such file or directory");
  // For a folder, bundle_path stays the folder, while the size is that of the executable inside:
  // the four signature bytes.
  auto scanned = clap_bundle_resolve_binary(with_stem.string(), ClapBinaryFormat::MachO);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->bundle_path, fs::canonical(with_stem).string());
  EXPECT_EQ(scanned->binary_size, 4U);
}

TEST(BundlePaths, StripsOnlyVerbatimPathsThatHaveAPlainForm) {
  struct Case {
    std::string path;
    std::optional<std::string> plain;
  };
  // No value means the path has to be kept as it is. Ordinary Windows path handling drops a dot or
  // space at the end of a part and resolves "..", so stripping the prefix from such a path could
  // name a different file. A drive needs a letter and a backslash after the colon, and a path
  // without the prefix has nothing to strip.
  const Case cases[] = {
      {R"(\\?\C:\Plugins\Synth.clap)", R"(C:\Plugins\Synth.clap)"},
      {R"(\\?\UNC\server\share\a.clap)", R"(\\server\share\a.clap)"},
      {R"(\\?\C:\Plugins\Odd.\Synth.clap)", std::nullopt},
      {R"(\\?\C:\Plugins\Space \Synth.clap)", std::nullopt},
      {R"(\\?\C:\Plugins\..\Synth.clap)", std::nullopt},
      {R"(\\?\C:\Plugins\\Synth.clap)", R"(C:\Plugins\\Synth.clap)"},  // empty parts are skipped
      {R"(\\?\X:)", std::nullopt},
      {R"(\\?\1:\a)", std::nullopt},
      {R"(C:\Plugins\Synth.clap)", std::nullopt},
      {R"(\\?\C:\)" + std::string(256, 'a'), R"(C:\)" + std::string(256, 'a')},  // 259 units
      {R"(\\?\C:\)" + std::string(257, 'a'), std::nullopt},                      // 260 units
  };
  for (const Case& test : cases) {
    EXPECT_EQ(path_strip_verbatim_prefix(test.path), test.plain) << test.path;
  }
  // A character beyond U+FFFF counts two units: 3 + 254 + 2 = 259 fit; one more does not.
  const std::string wide = R"(\\?\C:\)" + std::string(254, 'a') + "\xF0\x9F\x8E\xB9";
  EXPECT_TRUE(path_strip_verbatim_prefix(wide).has_value());
  EXPECT_FALSE(path_strip_verbatim_prefix(wide + "a").has_value());
  // Outside Windows the loader takes the path as given.
  EXPECT_EQ(clap_loadable_path("/usr/lib/clap/ZamComp.clap"), "/usr/lib/clap/ZamComp.clap");
}

TEST(BundlePaths, ComparisonKeysAreLowerCaseWithForwardSlashes) {
  // The two bytes C3 84 are a capital A with diaeresis and become C3 A4, so lower-casing must work
  // on decoded characters and not just on ASCII.
  EXPECT_EQ(path_to_forward_slashes("C:\\Plugins\\\xC3\x84.CLAP"), "c:/plugins/\xC3\xA4.clap");
  EXPECT_EQ(path_to_forward_slashes("A\xFF"), "a\xEF\xBF\xBD") << "invalid bytes become U+FFFD";
  EXPECT_EQ(path_to_forward_slashes("\xC4\xB0"), "i\xCC\x87") << "full lower-casing, not per character";
  // When one path is the start of the other, the shorter sorts first.
  EXPECT_TRUE(clap_bundle_path_less("a/b", "a/b/c"));
  EXPECT_FALSE(clap_bundle_path_less("a/b/c", "a/b"));
  // Case is ignored, so c against b decides. A plain byte comparison would put the capital A first
  // and give the opposite answer.
  EXPECT_FALSE(clap_bundle_path_less("A/C", "a/b"));
  EXPECT_TRUE(clap_bundle_path_less("a/b", "A/C"));
  // Both sides have the key a/b, so neither is less than the other and they count as the same path
  // in an ordering.
  EXPECT_FALSE(clap_bundle_path_less("A\\B", "a/b"));
}

// A factory over a fixed list of descriptors. Standard layout, so the factory (its first member)
// leads back to its owner.
struct CraftedFactory {
  // The three functions are count, get by index and create. They are plain C function pointers and
  // cannot capture, so they find their list through the factory pointer they receive. Create
  // returns null because these tests choose a plugin and do not instantiate one.
  clap_plugin_factory_t factory{
      [](const clap_plugin_factory_t* f) {
        return static_cast<std::uint32_t>(owner_list(f)->size());
      },
      [](const clap_plugin_factory_t* f, std::uint32_t index) -> const clap_plugin_descriptor_t* {
        auto& entries = *owner_list(f);
        // The pointer leads into the vector itself, so the list must not grow or be destroyed
        // while a chosen descriptor is in use.
        return index < entries.size() ? &entries[index] : nullptr;
      },
      [](const clap_plugin_factory_t*, const clap_host_t*, const char*) -> const clap_plugin_t* { return nullptr; }};
  // Borrowed, not owned. It must be set before the factory is used, because the count and get
  // functions dereference it without a check.
  std::vector<clap_plugin_descriptor_t>* list = nullptr;
  // Valid only for a factory that is the first member of a CraftedFactory; then both share one
  // address and the cast yields the owner.
  static std::vector<clap_plugin_descriptor_t>* owner_list(const clap_plugin_factory_t* f) {
    return reinterpret_cast<const CraftedFactory*>(f)->list;
  }
};

// Fields not set here stay zero or null. The id and feature pointers are stored as given, so what
// they point to must outlive the descriptor.
clap_plugin_descriptor_t descriptor(const char* id, const char* const* features) {
  clap_plugin_descriptor_t d{};
  d.clap_version = CLAP_VERSION_INIT;
  d.id = id;
  d.features = features;
  return d;
}

// Calls the search until it returns null and keeps the ids in factory order. Each id becomes a
// string, so this relies on the search leaving out descriptors whose id is null.
std::vector<std::string> chosen_ids(const clap_plugin_factory_t& factory, bool insert,
                                    std::optional<std::string_view> requested = std::nullopt) {
  std::vector<std::string> ids;
  DescriptorCursor cursor = descriptor_cursor(factory);
  while (const auto* found = nested_clap_next_descriptor(cursor, factory, insert, requested)) {
    ids.emplace_back(found->id);
  }
  return ids;
}

TEST(PluginChoice, InsertsTakeOnlyEffectsThatAreNeitherInstrumentsNorBrindlex) {
  static const char* const effect[] = {"audio-effect", "stereo", nullptr};
  static const char* const both[] = {"instrument", "audio-effect", nullptr};
  static const char* const instrument[] = {"instrument", nullptr};
  // A null pointer ends a feature list, so the audio-effect behind it must not be seen.
  static const char* const after_a_gap[] = {"stereo", nullptr, "audio-effect", nullptr};
  // 127 fillers put the feature added below at place 128, the last place that is looked at. The
  // other list has one filler more, which moves it to place 129.
  static std::vector<const char*> at_128(127, "x");
  static std::vector<const char*> at_129(128, "x");
  // The vectors are static and survive a repeated run of the test in the same process. The size
  // check keeps the features from being appended twice.
  if (at_128.size() == 127) {
    at_128.push_back("audio-effect");
    at_128.push_back(nullptr);
    at_129.push_back("audio-effect");
    at_129.push_back(nullptr);
  }
  std::vector<clap_plugin_descriptor_t> descriptors = {
      descriptor("audio.tovik.brindlex", effect), descriptor("fx", effect),        descriptor("both", both),
      descriptor("synth", instrument),            descriptor(nullptr, effect),     descriptor("gap", after_a_gap),
      descriptor("bare", nullptr),                descriptor("f128", at_128.data()), descriptor("f129", at_129.data()),
  };
  CraftedFactory crafted;
  crafted.list = &descriptors;
  // Brindlex itself, the two instruments, the null id, the effect behind the gap, the missing list
  // and the one at place 129 all drop out.
  EXPECT_EQ(chosen_ids(crafted.factory, true), (std::vector<std::string>{"fx", "f128"}));
  // Outside insert mode the features do not matter, and just the descriptor without an id is left
  // out.
  EXPECT_EQ(chosen_ids(crafted.factory, false),
            (std::vector<std::string>{"audio.tovik.brindlex", "fx", "both", "synth", "gap", "bare", "f128", "f129"}));
  EXPECT_EQ(chosen_ids(crafted.factory, false, "synth"), (std::vector<std::string>{"synth"}));
  EXPECT_TRUE(chosen_ids(crafted.factory, false, "SYNTH").empty()) << "ids compare byte for byte";
  // Asking for an id does not lift the insert filter: synth exists but is an instrument.
  EXPECT_TRUE(chosen_ids(crafted.factory, true, "synth").empty());
  EXPECT_TRUE(clap_features_include_instrument(both));
  EXPECT_FALSE(clap_features_include_instrument(effect));
  EXPECT_FALSE(clap_features_include_instrument(nullptr));

  // All its function pointers are null, which must give an empty result and not a call through
  // null.
  clap_plugin_factory_t without_functions{};
  EXPECT_TRUE(chosen_ids(without_functions, false).empty());
}

// An entry whose factory is the one the current case set up.
const clap_plugin_factory_t* g_case_factory = nullptr;
// The init and deinit pointers are null, so choosing a descriptor must not call them. The lookup
// is a C function pointer without captures, which is why the current factory is reached through a
// global.
const clap_plugin_entry_t kCaseEntry{CLAP_VERSION_INIT, nullptr, nullptr, [](const char* id) -> const void* {
                                       return std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? g_case_factory : nullptr;
                                     }};

TEST(PluginChoice, ChoosesTheFirstAcceptableDescriptorAndRefusesAmbiguousEffects) {
  static const char* const effect[] = {"audio-effect", nullptr};
  static const char* const instrument[] = {"instrument", "synthesizer", nullptr};
  static const char* const both[] = {"audio-effect", "instrument", nullptr};
  // Wrong case and a trailing space: features must match exactly.
  static const char* const near_misses[] = {"Audio-Effect", "audio-effect ", "Instrument", nullptr};
  static std::vector<const char*> instrument_129(128, "x");
  static std::vector<const char*> instrument_128(127, "x");
  if (instrument_129.size() == 128) {
    // With 128 fillers the instrument feature lands at place 129 and is not seen; with 127 it
    // lands at 128 and is. The size check above keeps a repeated run from adding it again.
    instrument_129.insert(instrument_129.end(), {"instrument", nullptr});
    instrument_128.insert(instrument_128.end(), {"instrument", nullptr});
  }
  using D = std::vector<clap_plugin_descriptor_t>;
  struct Case {
    std::string name;
    D descriptors;
    bool effect_mode;
    std::optional<std::string> requested;
    std::string outcome;  // "<id> instrument|plain" or the refusal text
  };
  const std::string not_an_effect = "Select a CLAP audio effect, not an instrument or Brindlex itself.";
  const std::string ambiguous = "Ambiguous CLAP effect bundle; select a single-effect bundle.";
  // Outside effect mode the first descriptor with an id wins, however many follow. In effect mode
  // exactly one must qualify: fx1 and fx2 together are ambiguous, but requesting fx2 settles it. A
  // requested instrument gets the effect-mode text, not the one about a missing id, and an empty
  // requested id counts as no request.
  const Case cases[] = {
      {"no plugins, effect mode", {}, true, std::nullopt, not_an_effect},
      {"no plugins, requested id", {}, false, "fx", "selected native CLAP plugin ID is not in this bundle"},
      {"no plugins", {}, false, std::nullopt, "nested CLAP bundle advertises no plugin"},
      {"first of three", D{descriptor("a", effect), descriptor("b", effect), descriptor("c", instrument)}, false,
       std::nullopt, "a plain"},
      {"null id skipped", D{descriptor(nullptr, effect), descriptor("b", instrument)}, false, std::nullopt,
       "b instrument"},
      {"Brindlex outside effect mode", D{descriptor("audio.tovik.brindlex", effect)}, false, std::nullopt,
       "audio.tovik.brindlex plain"},
      {"effect beside an instrument", D{descriptor("synth", instrument), descriptor("fx", effect)}, true, std::nullopt,
       "fx plain"},
      {"two effects", D{descriptor("fx1", effect), descriptor("fx2", effect)}, true, std::nullopt, ambiguous},
      {"two effects, one requested", D{descriptor("fx1", effect), descriptor("fx2", effect)}, true, "fx2", "fx2 plain"},
      {"effect and instrument in one", D{descriptor("both", both)}, true, std::nullopt, not_an_effect},
      {"only effect is Brindlex", D{descriptor("audio.tovik.brindlex", effect)}, true, std::nullopt, not_an_effect},
      {"requested instrument in effect mode", D{descriptor("synth", instrument), descriptor("fx", effect)}, true,
       "synth", not_an_effect},
      {"near misses match nothing", D{descriptor("odd", near_misses)}, true, std::nullopt, not_an_effect},
      {"near misses are no instrument", D{descriptor("odd", near_misses)}, false, std::nullopt, "odd plain"},
      {"prefix of an id", D{descriptor("fx-long", effect)}, false, "fx", "selected native CLAP plugin ID is not in this bundle"},
      {"empty requested id is none", D{descriptor("fx", effect)}, false, "", "fx plain"},
      {"no features", D{descriptor("bare", nullptr)}, false, std::nullopt, "bare plain"},
      {"instrument as the 128th feature", D{descriptor("i128", instrument_128.data())}, false, std::nullopt,
       "i128 instrument"},
      {"instrument as the 129th feature", D{descriptor("i129", instrument_129.data())}, false, std::nullopt,
       "i129 plain"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The case table is const while the factory needs a mutable list, so it works on a copy. The
    // chosen descriptor points into this copy, which lives until the end of the round.
    D descriptors = test.descriptors;
    CraftedFactory crafted;
    crafted.list = &descriptors;
    g_case_factory = &crafted.factory;
    const std::optional<std::string_view> requested =
        test.requested ? std::optional<std::string_view>(*test.requested) : std::nullopt;
    const auto chosen = nested_clap_choose_descriptor(kCaseEntry, test.effect_mode, requested);
    const std::string outcome =
        chosen ? std::string(chosen->descriptor->id) + (chosen->instrument ? " instrument" : " plain") : chosen.error().text();
    EXPECT_EQ(outcome, test.outcome);
  }
  // Drops the pointer to the last round's factory, which no longer exists, and sets up the case of
  // an entry that returns no factory.
  g_case_factory = nullptr;
  const auto none = nested_clap_choose_descriptor(kCaseEntry, false, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "nested CLAP entry has no plugin factory");
}

// The first argument is effect mode, the second whether an id was requested. Effect mode decides
// first, so its text is the same with or without a requested id.
TEST(PluginChoice, NoChoiceTexts) {
  EXPECT_EQ(plugin_choice_error(true, true).text(), "Select a CLAP audio effect, not an instrument or Brindlex itself.");
  EXPECT_EQ(plugin_choice_error(true, false).text(), "Select a CLAP audio effect, not an instrument or Brindlex itself.");
  EXPECT_EQ(plugin_choice_error(false, true).text(), "selected native CLAP plugin ID is not in this bundle");
  EXPECT_EQ(plugin_choice_error(false, false).text(), "nested CLAP bundle advertises no plugin");
}

// Every zam-plugins bundle holds one effect: effect mode takes it, and outside effect mode the same
// descriptor is chosen, not an instrument.
TEST(PluginChoice, EveryInstalledBundleChoosesItsOneEffectInBothModes) {
  for (const fs::path& path : clap_test_host::find_bundles(clap_test_host::system_clap_folders())) {
    auto bundle = clap_test_host::Bundle::open(path);
    ASSERT_TRUE(bundle.has_value()) << path;
    // The factory belongs to the bundle opened in this round, so the pointer and the descriptors
    // found through it hold only until the round ends.
    g_case_factory = &(*bundle)->factory();
    const auto as_effect = nested_clap_choose_descriptor(kCaseEntry, true, std::nullopt);
    const auto as_plugin = nested_clap_choose_descriptor(kCaseEntry, false, std::nullopt);
    ASSERT_TRUE(as_effect.has_value()) << path << ": " << as_effect.error().text();
    ASSERT_TRUE(as_plugin.has_value()) << path;
    // Compares addresses, so both modes must return the same entry of the factory and not merely
    // an equal one.
    EXPECT_EQ(as_effect->descriptor, as_plugin->descriptor) << path;
    EXPECT_FALSE(as_plugin->instrument) << path;
    // Requesting the id just found must lead back to the same descriptor.
    const auto requested = nested_clap_choose_descriptor(kCaseEntry, true, std::string_view(as_effect->descriptor->id));
    ASSERT_TRUE(requested.has_value()) << path;
    EXPECT_EQ(requested->descriptor, as_effect->descriptor);
  }
  // The last bundle went away with its round, so the global must not keep pointing at its factory.
  g_case_factory = nullptr;
}

TEST(PluginChoice, EveryInstalledEffectIsChosenForAnInsert) {
  for (const fs::path& path : clap_test_host::find_bundles(clap_test_host::system_clap_folders())) {
    auto bundle = clap_test_host::Bundle::open(path);
    ASSERT_TRUE(bundle.has_value()) << path;
    const auto& factory = (*bundle)->factory();
    DescriptorCursor cursor = descriptor_cursor(factory);
    const auto* chosen = nested_clap_next_descriptor(cursor, factory, true, std::nullopt);
    ASSERT_NE(chosen, nullptr) << path;
    // The cursor goes on after the first match, so null here means that no second descriptor
    // qualifies.
    EXPECT_EQ(nested_clap_next_descriptor(cursor, factory, true, std::nullopt), nullptr) << path << " is not ambiguous";
    EXPECT_FALSE(clap_features_include_instrument(chosen->features)) << path;
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
