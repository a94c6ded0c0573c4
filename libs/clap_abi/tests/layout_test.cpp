/*
 * Checks at run time the parts of the ABI that sizes cannot show: the version rule, the identifier
 * texts and the enumeration values. It also calls into the C translation unit, so the declarations
 * are exercised from both languages.
 */
#include <clap/clap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

// C linkage keeps the name unmangled, which is how the C file defines it.
extern "C" int brindlex_clap_layout_checked_as_c(void);

namespace {

TEST(ClapAbi, VersionCompatibilityFollowsTheMajorNumber) {
  EXPECT_EQ(brindlex_clap_layout_checked_as_c(), 1);
  EXPECT_TRUE(clap_version_is_compatible(clap_version_t{1, 0, 0}));
  EXPECT_TRUE(clap_version_is_compatible(clap_version_t{1, 2, 2}));
  EXPECT_FALSE(clap_version_is_compatible(clap_version_t{0, 19, 0}));
  EXPECT_EQ(CLAP_VERSION.major, 1u);
  // The minor number is only a lower bound, so a newer 1.x set of headers still passes.
  EXPECT_GE(CLAP_VERSION.minor, 2u);
}

// The identifiers are what peers compare byte for byte; a typo here silently disables a feature.
TEST(ClapAbi, IdentifiersAreTheAbisOwnTexts) {
  const struct {
    const char* declared;
    std::string_view expected;
  } cases[] = {
      {CLAP_PLUGIN_FACTORY_ID, "clap.plugin-factory"},
      {CLAP_PRESET_DISCOVERY_FACTORY_ID, "clap.preset-discovery-factory/2"},
      {CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT, "clap.preset-discovery-factory/draft-2"},
      {CLAP_EXT_AUDIO_PORTS, "clap.audio-ports"},
      {CLAP_EXT_NOTE_PORTS, "clap.note-ports"},
      {CLAP_EXT_PARAMS, "clap.params"},
      {CLAP_EXT_STATE, "clap.state"},
      {CLAP_EXT_GUI, "clap.gui"},
      {CLAP_EXT_LATENCY, "clap.latency"},
      {CLAP_EXT_TAIL, "clap.tail"},
      {CLAP_EXT_RENDER, "clap.render"},
      {CLAP_EXT_TIMER_SUPPORT, "clap.timer-support"},
      {CLAP_EXT_POSIX_FD_SUPPORT, "clap.posix-fd-support"},
      {CLAP_EXT_THREAD_CHECK, "clap.thread-check"},
      {CLAP_EXT_LOG, "clap.log"},
      {CLAP_EXT_PRESET_LOAD, "clap.preset-load/2"},
      {CLAP_EXT_PRESET_LOAD_COMPAT, "clap.preset-load.draft/2"},
      {CLAP_WINDOW_API_X11, "x11"},
      {CLAP_PORT_STEREO, "stereo"},
  };
  // Wrapping the pointer in a string_view compares the characters; comparing two char pointers
  // would compare addresses.
  for (const auto& entry : cases) EXPECT_EQ(std::string_view(entry.declared), entry.expected);
}

// Both sides exchange these as plain numbers, so an enumerator inserted in the middle would shift
// the later ones and make peers misread them.
TEST(ClapAbi, EnumerationsKeepTheirWireValues) {
  EXPECT_EQ(CLAP_EVENT_PARAM_VALUE, 5);
  EXPECT_EQ(CLAP_EVENT_PARAM_GESTURE_END, 8);
  EXPECT_EQ(CLAP_EVENT_TRANSPORT, 9);
  EXPECT_EQ(CLAP_EVENT_MIDI, 10);
  EXPECT_EQ(CLAP_EVENT_MIDI2, 12);
  EXPECT_EQ(CLAP_PROCESS_SLEEP, 4);
  EXPECT_EQ(CLAP_PARAM_IS_ENUM, 1 << 16);
  EXPECT_EQ(CLAP_PARAM_RESCAN_ALL, 1 << 3);
  EXPECT_EQ(CLAP_LOG_PLUGIN_MISBEHAVING, 6);
  // Equals UINT32_MAX, written out in full.
  EXPECT_EQ(CLAP_INVALID_ID, 0xFFFFFFFFu);
  // The 64-bit operand is needed because 1 << 31 does not fit a 32-bit int; the factor is
  // 2147483648.
  EXPECT_EQ(CLAP_BEATTIME_FACTOR, int64_t{1} << 31);
}

}  // namespace
