/*
 * Checks how a plugin's audio and note ports are read, laid out in buffers and chosen for note
 * input. The reading tests script a fixture plugin first and then call the reader, comparing
 * either the ports or the exact error text. The layout tests need no plugin, since they start from
 * port records of the kind the audio reader returns. The last tests cover the choice of one note
 * port and dialect, which depends on the dialect bits the plugin reports.
 */
#include "brindlex/plugin_host/nested_clap/ports.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brindlex/plugin_host/test_plugins/fixture_instance.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using test_plugins::FixtureInstance;
using test_plugins::FixtureScript;
using test_plugins::kEffectId;
using test_plugins::kInstrumentId;

// Ports are flagged as main and carry no type unless the caller changes that, so the rows below
// spell out just the field they are about.
clap_audio_port_info_t audio_port(clap_id id, std::uint32_t channels, std::uint32_t flags = CLAP_AUDIO_PORT_IS_MAIN,
                                  const char* name = "Port") {
  clap_audio_port_info_t info{};
  info.id = id;
  std::snprintf(info.name, sizeof(info.name), "%s", name);
  info.flags = flags;
  info.channel_count = channels;
  info.port_type = nullptr;
  // Must be set explicitly: the zeroed struct would otherwise name port id 0 as its in-place
  // partner, while CLAP_INVALID_ID means there is none.
  info.in_place_pair = CLAP_INVALID_ID;
  return info;
}

clap_note_port_info_t note_port(clap_id id, std::uint32_t supported, std::uint32_t preferred) {
  clap_note_port_info_t info{};
  info.id = id;
  info.supported_dialects = supported;
  info.preferred_dialect = preferred;
  std::snprintf(info.name, sizeof(info.name), "Notes %u", id);
  return info;
}

// The number after "ok" counts inputs and outputs together.
std::string audio_outcome(const FixtureInstance& fixture) {
  auto ports = clap_audio_ports_read(fixture.plugin());
  return ports ? "ok " + std::to_string(ports->size()) : ports.error().text();
}

TEST(AudioPorts, ReadsTheEffectsStereoPair) {
  FixtureInstance fixture(kEffectId);
  auto ports = clap_audio_ports_read(fixture.plugin());
  ASSERT_TRUE(ports.has_value());
  ASSERT_EQ(ports->size(), 2U);
  EXPECT_EQ((*ports)[0].name, "Main In");
  EXPECT_EQ((*ports)[0].direction, PortDirection::input);
  EXPECT_EQ((*ports)[0].port_type, std::optional<std::string>("stereo"));
  EXPECT_FALSE((*ports)[0].not_main);
  EXPECT_EQ((*ports)[1].direction, PortDirection::output);
  EXPECT_EQ((*ports)[1].channel_count, 2U);
  EXPECT_EQ((*ports)[1].id, 1U);
}

TEST(AudioPorts, RefusesWhatBreaksTheirRules) {
  char unterminated_type[300];
  // Writes 299 characters and then a NUL, so the array is a proper C string whose length is beyond
  // the 256 bytes allowed for a type.
  std::memset(unterminated_type, 'x', sizeof(unterminated_type) - 1);
  unterminated_type[sizeof(unterminated_type) - 1] = 0;
  // Static storage starts zeroed, so the byte after the 256 characters is the NUL. It also lets
  // the lambda below use the array without capturing it.
  static char type_256[257];
  std::memset(type_256, 't', 256);
  struct Case {
    std::string name;
    std::function<void(FixtureScript&)> script;
    std::string outcome;
  };
  // The bound of 64 holds per direction: 64 outputs next to the fixture's one input are accepted
  // and read as 65 ports. Claiming 3 ports with one in the list fails at index 1, the first that
  // get cannot serve. Of the flags 0x31 the main bit 0x1 is known, so the message shows just the
  // rest, 0x30. In the name "ab\xC3(" the bracket cannot continue the sequence opened at byte 2.
  const Case cases[] = {
      {"64 outputs", [](FixtureScript& s) { s.audio_outputs = std::vector(64, audio_port(1, 1)); }, "ok 65"},
      {"65 outputs", [](FixtureScript& s) { s.audio_outputs = std::vector(65, audio_port(1, 1)); },
       "plugin advertised more than 64 ports in one direction"},
      {"no count", [](FixtureScript& s) { s.ports_without_count = true; },
       "audio-ports extension has no count callback"},
      {"no get", [](FixtureScript& s) { s.ports_without_get = true; }, "audio-ports extension has no get callback"},
      {"get refused", [](FixtureScript& s) { s.port_get_fails_at = 0; }, "audio-ports get rejected index 0"},
      {"count beyond the list", [](FixtureScript& s) { s.audio_port_count = 3; }, "audio-ports get rejected index 1"},
      {"invalid id", [](FixtureScript& s) { s.audio_outputs = {audio_port(2, 2), audio_port(CLAP_INVALID_ID, 2)}; },
       "audio Output index 1 returned CLAP_INVALID_ID"},
      {"unknown flags", [](FixtureScript& s) { s.audio_inputs = {audio_port(2, 2, 0x31)}; },
       "audio Input index 0 returned unknown flags 0x30"},
      {"name without NUL",
       [](FixtureScript& s) {
         auto port = audio_port(2, 2);
         // Overwrites the NUL that the helper wrote, leaving a name that fills its array to the
         // last byte.
         std::memset(port.name, 'n', sizeof(port.name));
         s.audio_inputs = {port};
       },
       "audio port name is not NUL-terminated within 256 bytes"},
      {"name not UTF-8", [](FixtureScript& s) { s.audio_inputs = {audio_port(2, 2, 1, "ab\xC3(")}; },
       "audio port name is not UTF-8: invalid sequence at byte 2"},
      {"type of 256 bytes",
       [](FixtureScript& s) {
         auto port = audio_port(2, 2);
         // The longest type accepted: the limit counts the text without its NUL.
         port.port_type = type_256;
         s.audio_inputs = {port};
       },
       "ok 2"},
      {"type beyond 256 bytes",
       [&unterminated_type](FixtureScript& s) {
         auto port = audio_port(2, 2);
         // The struct holds just the pointer, so the array has to outlive the read. It does, being
         // a local of the test body that also runs the loop.
         port.port_type = unterminated_type;
         s.audio_inputs = {port};
       },
       "audio port type exceeds 256 bytes"},
      {"type not UTF-8",
       [](FixtureScript& s) {
         auto port = audio_port(2, 2);
         // 0xFF never occurs in UTF-8, so the very first byte is rejected.
         port.port_type = "\xFF";
         s.audio_inputs = {port};
       },
       "audio port type is not UTF-8: invalid sequence at byte 0"},
  };
  for (const Case& test : cases) {
    FixtureInstance fixture(kEffectId);
    test.script(fixture.script());
    EXPECT_EQ(audio_outcome(fixture), test.outcome) << test.name;
  }
}

TEST(AudioPorts, KeepsInPlacePairsOnlyWithAMatchingPartner) {
  FixtureInstance fixture(kEffectId);
  auto input = audio_port(10, 2);
  // Names output 20, which also has two channels. That output does not point back, and the pair is
  // kept all the same.
  input.in_place_pair = 20;
  auto mismatched = audio_port(11, 2, 0);
  // Names output 21, which exists but has one channel against two here. The pair is dropped
  // without failing the read.
  mismatched.in_place_pair = 21;
  auto empty_type = audio_port(12, 1, 0);
  empty_type.port_type = "";
  fixture.script().audio_inputs = {input, mismatched, empty_type};
  fixture.script().audio_outputs = {audio_port(20, 2), audio_port(21, 1, 0)};
  auto ports = clap_audio_ports_read(fixture.plugin());
  ASSERT_TRUE(ports.has_value());
  EXPECT_EQ((*ports)[0].in_place_pair, std::optional<clap_id>(20));
  EXPECT_FALSE((*ports)[1].in_place_pair.has_value()) << "partner has a different channel count";
  EXPECT_FALSE((*ports)[2].port_type.has_value()) << "an empty type counts as none";
  // Inputs come first in the result, so position 2 is still the third input.
  EXPECT_EQ((*ports)[2].index, 2U);
}

TEST(PortLayout, BoundsChannelsAndChoosesTheMainPorts) {
  struct Case {
    std::string name;
    std::vector<NestedAudioPort> ports;
    std::string outcome;
  };
  // Takes a positive main argument and stores its inverse, as the record keeps the flag negated.
  auto port = [](PortDirection direction, std::uint32_t channels, bool main = true, std::string name = "P") {
    NestedAudioPort p;
    p.name = std::move(name);
    p.direction = direction;
    p.channel_count = channels;
    p.not_main = !main;
    return p;
  };
  const auto in = PortDirection::input;
  const auto out = PortDirection::output;
  // Two separate limits apply: 1 to 64 channels for one port, and 256 for the sum over both
  // directions. Four ports of 64 reach exactly 256, and one more mono output makes 257. A port
  // with no channels is refused with the same message as one that is too wide.
  const Case cases[] = {
      {"inputs only", {port(in, 2)}, "plugin exposes no audio output port"},
      {"output only", {port(out, 2)}, "ok"},
      {"64 channels", {port(out, 64)}, "ok"},
      {"65 channels", {port(in, 2), port(out, 65, true, "Wide")}, "plugin port 'Wide' exceeds the 64-channel bound"},
      {"0 channels", {port(out, 0, true, "Empty")}, "plugin port 'Empty' exceeds the 64-channel bound"},
      {"256 channels", {port(in, 64), port(in, 64), port(out, 64), port(out, 64)}, "ok"},
      {"257 channels", {port(in, 64), port(in, 64), port(out, 64), port(out, 64), port(out, 1)},
       "plugin exposes 257 audio channels; maximum is 256"},
  };
  for (const Case& test : cases) {
    auto layout = nested_audio_port_layout(test.ports, 512);
    EXPECT_EQ(layout ? std::string("ok") : layout.error().text(), test.outcome) << test.name;
  }

  // One frame above the largest block allowed. The ports themselves are valid, so the refusal
  // comes from the block bound.
  auto bad_bound = nested_audio_port_layout({port(out, 2)}, 8193);
  ASSERT_FALSE(bad_bound.has_value());
  EXPECT_EQ(bad_bound.error().text(), "audio block bound must be between 1 and 8192 frames");

  // No main-flagged output: the first output is main. The second input carries the main flag.
  auto layout = nested_audio_port_layout({port(in, 1, false), port(in, 2), port(out, 2, false), port(out, 1, false)}, 64);
  ASSERT_TRUE(layout.has_value());
  // Main ports are given as an index within their direction. The input is optional because a
  // layout may have no inputs, while the output is a plain number, since a layout without outputs
  // is refused.
  EXPECT_EQ(layout->main_input(), std::optional<std::uint32_t>(1));
  EXPECT_EQ(layout->main_output(), 0U);
  // Sums over the ports of one direction: 1 + 2 for the inputs and 2 + 1 for the outputs.
  EXPECT_EQ(layout->input_channels(), 3U);
  EXPECT_EQ(layout->output_channels(), 3U);
  // The CLAP tables point at the planar buffers, and keep doing so after a move.
  auto moved = std::move(*layout);
  ASSERT_EQ(moved.clap_inputs().size(), 2U);
  EXPECT_EQ(moved.clap_inputs()[1].channel_count, 2U);
  // Compares addresses, not samples: the table inside the moved object must refer to the buffers
  // that the moved object now owns. The second input has two channels, so channel 1 exists; the
  // second output is mono, which leaves channel 0.
  EXPECT_EQ(moved.clap_inputs()[1].data32[1], moved.input_buffers()[1].channel_data(1));
  EXPECT_EQ(moved.clap_outputs()[1].data32[0], moved.output_buffers()[1].channel_data(0));
}

TEST(NotePorts, ReadsAndRefusesDialectBits) {
  struct Case {
    std::string name;
    std::vector<clap_note_port_info_t> inputs;
    std::string outcome;
  };
  // The four dialects use the bits 1, 2, 4 and 8, so 15 is the full set and 16 the first value
  // outside it. Supported bits must be non-zero and within that set. The preferred value must be 0
  // or a single one of these bits, so 3 is refused, but it need not be among the supported ones: 8
  // with just 1 supported is accepted.
  const Case cases[] = {
      {"supported 0", {note_port(1, 0, 0)}, "note port returned invalid supported dialect bits 0x0"},
      {"supported 16", {note_port(1, 16, 0)}, "note port returned invalid supported dialect bits 0x10"},
      {"preferred two bits", {note_port(1, 3, 3)}, "note port returned invalid preferred dialect bits 0x3"},
      {"preferred beyond the four", {note_port(1, 3, 16)}, "note port returned invalid preferred dialect bits 0x10"},
      {"preferred none", {note_port(1, 15, 0)}, "ok"},
      {"preferred outside the supported", {note_port(1, 1, 8)}, "ok"},
      {"invalid id", {note_port(1, 1, 1), note_port(CLAP_INVALID_ID, 1, 1)}, "note Input index 1 returned CLAP_INVALID_ID"},
      {"65 ports", std::vector(65, note_port(1, 1, 1)), "plugin advertised more than 64 ports in one direction"},
  };
  for (const Case& test : cases) {
    FixtureInstance fixture(kInstrumentId);
    fixture.script().note_inputs = test.inputs;
    auto ports = clap_note_ports_read(fixture.plugin());
    EXPECT_EQ(ports ? std::string("ok") : ports.error().text(), test.outcome) << test.name;
  }
  FixtureInstance fixture(kInstrumentId);
  // 0b1011 sets the bits 1, 2 and 8, so MPE with bit 4 is missing from the list below, which is in
  // ascending bit order.
  fixture.script().note_inputs = {note_port(4, 0b1011, 8)};
  auto ports = clap_note_ports_read(fixture.plugin());
  ASSERT_TRUE(ports.has_value());
  EXPECT_EQ((*ports)[0].supported_dialects,
            (std::vector<NoteDialect>{NoteDialect::clap, NoteDialect::midi, NoteDialect::midi2}));
  EXPECT_EQ((*ports)[0].preferred_dialect, std::optional<NoteDialect>(NoteDialect::midi2));
  EXPECT_EQ((*ports)[0].name, "Notes 4");

  // Set after the successful read above because both reads share this fixture.
  fixture.script().ports_without_get = true;
  auto no_get = clap_note_ports_read(fixture.plugin());
  ASSERT_FALSE(no_get.has_value());
  EXPECT_EQ(no_get.error().text(), "note-ports extension has no get callback");
}

TEST(NotePorts, ChoosesMidiFirstThenPreferenceThenLowestIndex) {
  struct Case {
    std::string name;
    std::vector<clap_note_port_info_t> inputs;
    std::string outcome;  // "dialect index" or the error
  };
  const auto clap = CLAP_NOTE_DIALECT_CLAP;
  const auto midi = CLAP_NOTE_DIALECT_MIDI;
  const auto mpe = CLAP_NOTE_DIALECT_MIDI_MPE;
  const auto midi2 = CLAP_NOTE_DIALECT_MIDI2;
  // MIDI is taken before MPE and MPE before CLAP, even if a port prefers CLAP. Among ports
  // offering the same dialect, one that prefers it beats a lower index: port 0 supports MIDI but
  // prefers CLAP, so port 1 wins. Only then does the lowest index decide.
  const Case cases[] = {
      {"CLAP and MIDI preferring CLAP is driven in MIDI", {note_port(1, clap | midi, clap)}, "1 0"},
      {"a port preferring MIDI wins", {note_port(1, clap | midi, clap), note_port(2, midi, midi)}, "1 1"},
      {"among equals the lowest index", {note_port(1, midi, 0), note_port(2, midi, 0)}, "1 0"},
      {"MPE before CLAP", {note_port(1, clap, clap), note_port(2, mpe, mpe)}, "2 1"},
      {"CLAP alone", {note_port(1, clap, 0)}, "0 0"},
      {"MIDI 2 is never chosen", {note_port(1, midi2, midi2)}, "plugin exposes no MIDI- or CLAP-capable note input port"},
      {"no inputs", {}, "plugin exposes no MIDI- or CLAP-capable note input port"},
  };
  for (const Case& test : cases) {
    FixtureInstance fixture(kInstrumentId);
    fixture.script().note_inputs = test.inputs;
    auto chosen = nested_note_input_choose(fixture.plugin());
    // The first number is the value of the dialect enumerator, with CLAP 0, MIDI 1 and MPE 2. It
    // is not the rank in the choice.
    const std::string outcome =
        chosen ? std::to_string(static_cast<int>(chosen->dialect)) + " " + std::to_string(chosen->port_index)
               : chosen.error().text();
    EXPECT_EQ(outcome, test.outcome) << test.name;
  }
  // The last port that the 64-port bound admits can be the note input.
  FixtureInstance fixture(kInstrumentId);
  // The first 63 ports offer just MIDI 2 and cannot be chosen, so the search has to reach index 63
  // to succeed.
  std::vector<clap_note_port_info_t> inputs(64, note_port(1, midi2, 0));
  inputs[63] = note_port(2, midi, 0);
  fixture.script().note_inputs = inputs;
  auto last = nested_note_input_choose(fixture.plugin());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->port_index, 63);
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
