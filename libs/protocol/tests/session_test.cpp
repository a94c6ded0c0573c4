/*
 * Tests the session setup from handle table to wire payload. Handle assignments go through
 * session_handle_table_new, the resulting table and the manifest entries through
 * session_manifest_validate, and the setup that comes out is encoded and decoded again. Error
 * cases start from a valid input, change it and expect the text of the first broken rule. Payload
 * cases use a separate raw description, because typed identities and entries cannot hold the bad
 * values needed. The last test covers error texts alone.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "brindlex/proto3/writer.hpp"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using testing::kSession;
using testing::numbered;

// The A identities have to sort before their B partners: the manifest case that expects the lowest
// id to be named depends on it.
const Identity kSourceA = numbered(0x10);
const Identity kSourceB = numbered(0x11);
const Identity kInstanceA = numbered(0x20);
const Identity kInstanceB = numbered(0x21);
const Identity kPlugin = numbered(0x30);
const Identity kParameterA = numbered(0x40);
const Identity kParameterB = numbered(0x41);

// A valid table listed in descending order, so that building it also exercises the sorting.
// Instance entries hold source handle, own handle and id; parameter entries hold instance handle,
// own handle and id. Both instances belong to source 1, and source 2 has none. Parameter A appears
// under both instances with handle 1, which is allowed because parameter handles count per
// instance.
struct TableInput {
  ProtocolVersion version{1, 5};
  std::uint32_t epoch = 1;
  std::vector<SourceHandleAssignment> sources{{2, kSourceB}, {1, kSourceA}};
  std::vector<InstanceHandleAssignment> instances{{1, 2, kInstanceB}, {1, 1, kInstanceA}};
  std::vector<ParameterHandleAssignment> parameters{{2, 1, kParameterA}, {1, 2, kParameterB}, {1, 1, kParameterA}};
};

base::Result<SessionHandleTable, HandleTableError> build(const TableInput& in) {
  return session_handle_table_new(in.version, kSession, in.epoch, in.sources, in.instances, in.parameters);
}

// The rows run from the version and the size limits to the epoch, then to sources, instances and
// parameters. Where a row breaks two rules, it fixes which one wins: two equal source entries
// share id and handle, and the id is reported.
TEST(SessionHandleTable, ChecksInSortedOrder) {
  struct Case {
    const char* name;
    std::function<void(TableInput&)> change;
    std::string error;
  };
  // In the "unknown source handle first" row, the second instance repeats both the id and the
  // handle of the first, yet its missing source 9 must be reported.
  const std::vector<Case> cases = {
      {"version 1.1", [](auto& t) { t.version = {1, 1}; },
       "session handles require supported protocol 1.2 or newer, not 1.1"},
      {"version 1.6", [](auto& t) { t.version = {1, 6}; },
       "session handles require supported protocol 1.2 or newer, not 1.6"},
      {"4097 sources with duplicates", [](auto& t) {
         // The 4097 equal entries are duplicates as well as one over the limit, so the size must
         // be checked before uniqueness.
         t.sources.assign(4097, SourceHandleAssignment{1, kSourceA});
       }, "handle table Sources contains 4097 entries; maximum is 4096"},
      {"65537 instances", [](auto& t) { t.instances.assign(65537, InstanceHandleAssignment{1, 1, kInstanceA}); },
       "handle table Instances contains 65537 entries; maximum is 65536"},
      {"65537 parameters", [](auto& t) { t.parameters.assign(65537, ParameterHandleAssignment{1, 1, kParameterA}); },
       "handle table Parameters contains 65537 entries; maximum is 65536"},
      {"zero epoch", [](auto& t) { t.epoch = 0; }, "session handles and epochs must be non-zero"},
      {"source id before handle", [](auto& t) { t.sources = {{1, kSourceA}, {1, kSourceA}}; },
       "duplicate source ID " + kSourceA.text() + " in handle table"},
      {"source handle", [](auto& t) { t.sources = {{1, kSourceA}, {1, kSourceB}}; }, "duplicate source handle 1"},
      {"unknown source handle first", [](auto& t) { t.instances = {{1, 1, kInstanceA}, {9, 1, kInstanceA}}; },
       "unknown source handle 9"},
      {"instance id", [](auto& t) { t.instances = {{1, 1, kInstanceA}, {2, 2, kInstanceA}}; },
       "duplicate instance ID " + kInstanceA.text() + " in handle table"},
      {"instance handle", [](auto& t) { t.instances = {{1, 1, kInstanceA}, {2, 1, kInstanceB}}; },
       "duplicate instance handle 1"},
      {"unknown instance handle", [](auto& t) { t.parameters = {{7, 1, kParameterA}}; }, "unknown instance handle 7"},
      {"address twice under one instance", [](auto& t) { t.parameters = {{1, 1, kParameterA}, {1, 2, kParameterA}}; },
       "duplicate parameter address " + kInstanceA.text() + ":" + kParameterA.text()},
      {"handle twice under one instance", [](auto& t) { t.parameters = {{1, 3, kParameterA}, {1, 3, kParameterB}}; },
       "duplicate parameter handle 3 for instance handle 1"},
  };
  for (const auto& c : cases) {
    // A new valid input for each case, so that only the change under test is wrong.
    TableInput input;
    c.change(input);
    const auto table = build(input);
    ASSERT_FALSE(table.has_value()) << c.name;
    EXPECT_EQ(table.error().text(), c.error) << c.name;
  }

  // The table comes out sorted. The parameters run by instance handle and then by own handle:
  // (1,1), (1,2), (2,1), so index 1 has handle 2 and index 2 belongs to instance 2.
  const auto table = build(TableInput{}).value();
  EXPECT_EQ(table.sources().front().source_id, kSourceA);
  EXPECT_EQ(table.parameters()[1].handle, 2U);
  EXPECT_EQ(table.parameters()[2].instance_handle, 2U);
  EXPECT_EQ(table.source_handle(kSourceB), 2U);
  EXPECT_EQ(table.instance(2)->instance_id, kInstanceB);
  // Looking up a parameter takes the instance as well as the parameter. Handle 2 resolves to
  // parameter B under instance 1, but instance 2 has only handle 1, so the pair (2, 2) finds
  // nothing.
  EXPECT_EQ(table.parameter_handle({kInstanceB, kParameterA}), 1U);
  EXPECT_EQ(table.parameter_id(1, 2), kParameterB);
  EXPECT_FALSE(table.parameter_id(2, 2).has_value());
  // Follows the source handle of an instance to the source id. Both instances use source 1, so the
  // second one also gives source A, although it is instance B.
  const auto sources = session_handle_table_instance_sources(table);
  ASSERT_EQ(sources.size(), 2U);
  EXPECT_EQ(sources[1].instance_id, kInstanceB);
  EXPECT_EQ(sources[1].source_id, kSourceA);
  // Accepts minors 2 to 5; the first two error rows cover the neighbours 1 and 6.
  for (std::uint16_t minor = 2; minor <= 5; ++minor) {
    TableInput input;
    input.version = {1, minor};
    EXPECT_TRUE(build(input).has_value()) << minor;
  }
  // Empty lists are valid: a session may have no sources, instances or parameters.
  EXPECT_TRUE(session_handle_table_new({1, 5}, kSession, 1, {}, {}, {}).has_value());
}

// Entries that match the default table, again with B before A. Source B needs an entry although no
// instance uses it, because the source manifest must cover the whole table. One plugin entry is
// enough since both instances refer to it. The results are dereferenced directly, which requires
// names that the entry constructors accept.
struct ManifestInput {
  std::vector<SourceManifestEntry> sources{*source_manifest_entry_new(kSourceB, "B"),
                                           *source_manifest_entry_new(kSourceA, "A")};
  std::vector<PluginManifestEntry> plugins{*plugin_manifest_entry_new(kPlugin, "Synth")};
  std::vector<PluginInstanceManifestEntry> instances{
      *plugin_instance_manifest_entry_new(kInstanceB, kSourceA, kPlugin, "Synth 2"),
      *plugin_instance_manifest_entry_new(kInstanceA, kSourceA, kPlugin, "Synth 1")};
};

// The table stays the same in these cases and only the manifest changes. Coverage must be exact in
// both directions, so a missing entry and an extra one give the same error, for sources and for
// plugins.
TEST(SessionSetup, ValidatesManifestsInOrder) {
  const Identity other = numbered(0x50);
  struct Case {
    const char* name;
    std::function<void(ManifestInput&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"duplicate source before coverage", [](auto& m) {
         // Two faults at once: source A is repeated and the instances are gone. The duplicate must
         // be reported before the missing coverage.
         m.sources.push_back(*source_manifest_entry_new(kSourceA, "again"));
         m.instances.clear();
       }, "source " + kSourceA.text() + " is duplicated"},
      {"duplicate plugin", [](auto& m) { m.plugins.push_back(*plugin_manifest_entry_new(kPlugin, "x")); },
       "plugin " + kPlugin.text() + " is duplicated"},
      {"duplicate instance", [](auto& m) { m.instances.push_back(m.instances.front()); },
       "instance " + kInstanceB.text() + " is duplicated"},
      {"missing source", [](auto& m) { m.sources.pop_back(); },
       "source manifest does not exactly cover the handle table"},
      {"extra source", [&](auto& m) { m.sources.push_back(*source_manifest_entry_new(other, "x")); },
       "source manifest does not exactly cover the handle table"},
      {"missing instance", [](auto& m) { m.instances.pop_back(); },
       "instance manifest does not exactly cover the handle table"},
      {"wrong source, lowest id named", [](auto& m) {
         // Both instances name source B while the table puts them under source A. Instance B is
         // listed first, but the error must name instance A, so the result does not depend on the
         // input order.
         m.instances = {*plugin_instance_manifest_entry_new(kInstanceB, kSourceB, kPlugin, "2"),
                        *plugin_instance_manifest_entry_new(kInstanceA, kSourceB, kPlugin, "1")};
       }, "instance " + kInstanceA.text() + " names a source different from its handle assignment"},
      {"unreferenced plugin", [&](auto& m) { m.plugins.push_back(*plugin_manifest_entry_new(other, "x")); },
       "plugin manifest does not exactly cover referenced plugin definitions"},
      {"plugin without entry", [](auto& m) { m.plugins.clear(); },
       "plugin manifest does not exactly cover referenced plugin definitions"},
  };
  for (const auto& c : cases) {
    ManifestInput input;
    c.change(input);
    const auto setup = session_manifest_validate(build(TableInput{}).value(), input.sources, input.plugins, input.instances);
    ASSERT_FALSE(setup.has_value()) << c.name;
    EXPECT_EQ(setup.error().text(), c.error) << c.name;
  }
  // Names are checked when an entry is built, before a manifest exists. The limit counts bytes, so
  // 257 is the first length refused.
  EXPECT_EQ(source_manifest_entry_new(kSourceA, " ").error().text(), "source name cannot be blank");
  EXPECT_EQ(plugin_instance_manifest_entry_new(kInstanceA, kSourceA, kPlugin, std::string(257, 'x')).error().text(),
            "instance name is 257 UTF-8 bytes; maximum is 256");
  // An empty table is exactly covered by empty manifests.
  EXPECT_TRUE(session_manifest_validate(*session_handle_table_new({1, 5}, kSession, 1, {}, {}, {}), {}, {}, {})
                  .has_value());
}

// A session.setup payload written field by field, so that each case can break one element.
struct Wire {
  // Loose types on purpose: the version can be left out, its parts can exceed 16 bits, and ids are
  // plain byte vectors that can have a wrong length or be nil.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> version = std::pair{1U, 5U};
  std::vector<std::uint8_t> session{kSession.bytes().begin(), kSession.bytes().end()};
  std::uint32_t epoch = 1;
  struct Source {
    std::vector<std::uint8_t> id;
    std::uint32_t handle;
  };
  // The order of the members follows the wire fields, with the id first, and differs from
  // InstanceHandleAssignment, where the id comes last. Brace lists cannot be copied from one to
  // the other.
  struct Instance {
    std::vector<std::uint8_t> id;
    std::uint32_t source_handle;
    std::uint32_t handle;
  };
  struct Parameter {
    std::uint32_t instance_handle;
    std::vector<std::uint8_t> id;
    std::uint32_t handle;
  };
  // One shape serves the three manifest lists. Only instance entries write source and plugin; for
  // the other two lists encode_wire ignores them, so they stay empty.
  struct Entry {
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> source;
    std::vector<std::uint8_t> plugin;
    std::string name;
  };
  std::vector<Source> sources;
  std::vector<Instance> instances;
  std::vector<Parameter> parameters;
  std::vector<Entry> source_entries;
  std::vector<Entry> plugin_entries;
  std::vector<Entry> instance_entries;
};

std::vector<std::uint8_t> bytes(const Identity& id) { return {id.bytes().begin(), id.bytes().end()}; }

// One source, one instance and one parameter, linked through handle 1, with manifest entries for
// the source, the plugin and the instance. A case changes this value, so keep it valid, or rows
// would fail for a reason other than their own.
Wire valid_wire() {
  Wire w;
  w.sources = {{bytes(kSourceA), 1}};
  w.instances = {{bytes(kInstanceA), 1, 1}};
  w.parameters = {{1, bytes(kParameterA), 1}};
  w.source_entries = {{bytes(kSourceA), {}, {}, "Source"}};
  w.plugin_entries = {{bytes(kPlugin), {}, {}, "Synth"}};
  w.instance_entries = {{bytes(kInstanceA), bytes(kSourceA), bytes(kPlugin), "Synth 1"}};
  return w;
}

// Fields 1 to 3 hold version, session and epoch, 4 to 6 the handle table, and 7 to 9 the
// manifests. A repeated field is written as one message per element. No checks are made here, so
// broken values reach the decoder as given.
std::vector<std::uint8_t> encode_wire(const Wire& w) {
  return proto3::encode([&](auto& sink) {
    if (w.version) {
      sink.message(1, [&](auto& inner) {
        inner.uint32(1, w.version->first);
        inner.uint32(2, w.version->second);
      });
    }
    sink.bytes(2, w.session);
    sink.uint32(3, w.epoch);
    for (const auto& s : w.sources) sink.message(4, [&](auto& i) { i.bytes(1, s.id); i.uint32(2, s.handle); });
    for (const auto& s : w.instances) {
      sink.message(5, [&](auto& i) { i.bytes(1, s.id); i.uint32(2, s.source_handle); i.uint32(3, s.handle); });
    }
    for (const auto& s : w.parameters) {
      sink.message(6, [&](auto& i) { i.uint32(1, s.instance_handle); i.bytes(2, s.id); i.uint32(3, s.handle); });
    }
    for (const auto& e : w.source_entries) sink.message(7, [&](auto& i) { i.bytes(1, e.id); i.string(2, e.name); });
    for (const auto& e : w.plugin_entries) sink.message(8, [&](auto& i) { i.bytes(1, e.id); i.string(2, e.name); });
    for (const auto& e : w.instance_entries) {
      sink.message(9, [&](auto& i) {
        i.bytes(1, e.id);
        i.bytes(2, e.source);
        i.bytes(3, e.plugin);
        i.string(4, e.name);
      });
    }
  });
}

// The rows go through the payload from the version to the manifests. They also fix the order
// within an element: a source or instance with a short id and zero handles reports the id, while a
// parameter with instance handle 0 and a short id reports the handle.
TEST(SessionSetupPayload, DecodesInOrder) {
  // One byte short, and filled with ones so that it is not mistaken for the nil case; the vector
  // below has the right length but is nil.
  const std::vector<std::uint8_t> fifteen(15, 1);
  const std::vector<std::uint8_t> zeros(16, 0);
  struct Case {
    const char* name;
    std::function<void(Wire&)> change;
    std::string error;
  };
  // Rules of the table and the manifests must come through the decoder with their own text:
  // instance handle 4 has no instance, version 1.1 is too old for handles, and clearing the source
  // entries breaks the coverage.
  const std::vector<Case> cases = {
      {"missing version", [](auto& w) { w.version.reset(); }, "negotiated version is required"},
      {"minor 70000", [](auto& w) { w.version = std::pair{1U, 70000U}; }, "protocol minor version exceeds u16"},
      {"short session", [&](auto& w) { w.session = fifteen; }, "session_id has 15 bytes; expected 16"},
      {"nil session", [&](auto& w) { w.session = zeros; }, "invalid session_id: nil UUID is not a valid identity"},
      {"zero epoch", [](auto& w) { w.epoch = 0; }, "session handles and epochs must be non-zero"},
      {"5000 sources, one with handle 0", [](auto& w) {
         // Adds 4999 sources to the one already there, 5000 in total and above the table limit of
         // 4096. The cast wraps at 256, so the ids are not distinct either. The zero handle on the
         // last one must still be reported, which shows that elements are checked while they are
         // read, before the table rules.
         for (std::uint32_t h = 2; h <= 5000; ++h) w.sources.push_back({bytes(numbered(0x60, static_cast<std::uint8_t>(h))), h});
         w.sources.back().handle = 0;
       }, "session handles and epochs must be non-zero"},
      {"source id before handle", [&](auto& w) { w.sources[0] = {fifteen, 0}; }, "source_id has 15 bytes; expected 16"},
      {"instance id before handles", [&](auto& w) { w.instances[0] = {fifteen, 0, 0}; },
       "instance_id has 15 bytes; expected 16"},
      {"instance source handle 0", [](auto& w) { w.instances[0].source_handle = 0; },
       "session handles and epochs must be non-zero"},
      {"parameter zero handle before id", [&](auto& w) { w.parameters[0] = {0, fifteen, 1}; },
       "session handles and epochs must be non-zero"},
      {"parameter id", [&](auto& w) { w.parameters[0].id = zeros; },
       "invalid parameter_id: nil UUID is not a valid identity"},
      {"table rule", [](auto& w) { w.parameters[0].instance_handle = 4; }, "unknown instance handle 4"},
      {"version 1.1 in the table", [](auto& w) { w.version = std::pair{1U, 1U}; },
       "session handles require supported protocol 1.2 or newer, not 1.1"},
      {"source entry id", [&](auto& w) { w.source_entries[0].id = fifteen; }, "source_id has 15 bytes; expected 16"},
      {"source entry name", [](auto& w) { w.source_entries[0].name = " "; }, "source name cannot be blank"},
      {"plugin entry id", [&](auto& w) { w.plugin_entries[0].id = zeros; },
       "invalid plugin_id: nil UUID is not a valid identity"},
      {"plugin name after the table", [](auto& w) { w.plugin_entries[0].name = ""; }, "plugin name cannot be blank"},
      {"instance entry plugin id", [&](auto& w) { w.instance_entries[0].plugin = fifteen; },
       "plugin_id has 15 bytes; expected 16"},
      {"instance name", [](auto& w) { w.instance_entries[0].name = std::string("a\0", 2); },
       "instance name cannot contain NUL"},
      {"coverage", [](auto& w) { w.source_entries.clear(); }, "source manifest does not exactly cover the handle table"},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case, then changed and encoded, so that the decoder sees a complete payload
    // with one element altered.
    Wire w = valid_wire();
    c.change(w);
    const auto setup = protocol_decode_session_setup(encode_wire(w));
    ASSERT_FALSE(setup.has_value()) << c.name;
    EXPECT_EQ(setup.error().text(), c.error) << c.name;
  }
  // One byte over 4194304, the limit for this payload, which is far larger than the 4096 bytes
  // allowed for a resume request. The size is reported although the zero bytes are not a valid
  // message either.
  EXPECT_EQ(protocol_decode_session_setup(std::vector<std::uint8_t>(4194305, 0)).error().text(),
            "structured payload is 4194305 bytes; maximum is 4194304");
  // 0x22 0x02 announces field 4 with two bytes, but only one follows.
  EXPECT_EQ(protocol_decode_session_setup(testing::bytes_of({0x22, 0x02, 0x10})).error().text(),
            "malformed protobuf payload: field 4 runs past the end of the input");
}

// Equal content must give equal bytes, whatever order the caller used. The default inputs are in
// descending order, and the second setup is built from the same entries in ascending order.
TEST(SessionSetupPayload, EncodesSortedWhateverTheInputOrder) {
  ManifestInput input;
  const auto setup = session_manifest_validate(build(TableInput{}).value(), input.sources, input.plugins, input.instances).value();
  TableInput sorted_table;
  sorted_table.sources = {{1, kSourceA}, {2, kSourceB}};
  sorted_table.instances = {{1, 1, kInstanceA}, {1, 2, kInstanceB}};
  sorted_table.parameters = {{1, 1, kParameterA}, {1, 2, kParameterB}, {2, 1, kParameterA}};
  ManifestInput sorted_input;
  // Reversing the two-element lists puts A before B. The plugin list has a single entry and needs
  // no change.
  std::reverse(sorted_input.sources.begin(), sorted_input.sources.end());
  std::reverse(sorted_input.instances.begin(), sorted_input.instances.end());
  const auto same = session_manifest_validate(build(sorted_table).value(), sorted_input.sources, sorted_input.plugins,
                                              sorted_input.instances)
                        .value();
  const auto encoded = protocol_encode_session_setup(setup);
  EXPECT_EQ(encoded, protocol_encode_session_setup(same));
  // The size function must agree with the encoder, so that a caller can rely on the size without
  // encoding first.
  EXPECT_EQ(encoded.size(), protocol_encoded_session_setup_size(setup));
  // The round trip compares whole setups, so a field lost in either direction shows up here.
  EXPECT_EQ(protocol_decode_session_setup(encoded).value(), setup);
}

}  // namespace
}  // namespace brindlex::protocol

namespace brindlex::protocol {
namespace {

// The lookup and compact-batch variants have no producer among these operations; their texts stay fixed.
TEST(HandleTableError, RendersTheVariantsNoTableOperationProduces) {
  using Kind = HandleTableError::Kind;
  // Clears the error and sets only the kind and the two numbers. Rows that print an id, an address
  // or a carried text set that member afterwards, which is why those errors are named variables.
  const auto make = [](Kind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
    HandleTableError error{};
    error.kind = kind;
    error.first = first;
    error.second = second;
    return error;
  };
  auto unknown_source = make(Kind::unknown_source);
  unknown_source.id = kSourceA;
  auto unknown_instance = make(Kind::unknown_instance);
  unknown_instance.id = kInstanceA;
  auto unknown_address = make(Kind::unknown_parameter_address);
  unknown_address.address = ParameterAddress{kInstanceA, kParameterA};
  // This kind prints the text it carries, unchanged, so the sentence appears both here and in the
  // expected column.
  auto state_sync = make(Kind::state_sync);
  state_sync.state_sync_text = "state delta cannot be empty";
  // What the two numbers mean depends on the kind. For an unknown parameter handle they are the
  // instance handle 3 and the parameter handle 9, although the text names them in the opposite
  // order. For an epoch mismatch they are expected 1 and received 2, and for the batch size the
  // count 300 and the maximum 256.
  const std::vector<std::pair<HandleTableError, std::string>> cases = {
      {state_sync, "state delta cannot be empty"},
      {make(Kind::batch_protocol_mismatch), "batch protocol does not match its bound session"},
      {make(Kind::batch_session_mismatch), "batch runtime session does not match its binding"},
      {unknown_source, "unknown source " + kSourceA.text()},
      {unknown_instance, "unknown instance " + kInstanceA.text()},
      {unknown_address, "unknown parameter address " + kInstanceA.text() + ":" + kParameterA.text()},
      {make(Kind::unknown_parameter_handle, 3, 9), "unknown parameter handle 9 for instance handle 3"},
      {make(Kind::epoch_mismatch, 1, 2), "handle-table epoch mismatch: expected 1, received 2"},
      {make(Kind::invalid_compact_batch_range), "invalid compact batch revision range"},
      {make(Kind::compact_batch_size, 300, 256), "compact batch contains 300 changes; allowed range is 1..=256"},
      {make(Kind::compact_batch_handles_out_of_order), "compact batch handles are duplicated or out of order"},
      {make(Kind::compact_batch_revision_out_of_range), "compact batch parameter revision is invalid for its range"},
  };
  // Calls the free display function directly, while the table cases above go through text().
  for (const auto& [error, text] : cases) EXPECT_EQ(protocol_display_handle_table_error(error), text);
}

}  // namespace
}  // namespace brindlex::protocol
