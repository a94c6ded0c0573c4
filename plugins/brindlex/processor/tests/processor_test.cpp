// The processor's parts on their own: the gate, the transport, the timing log, the adapter
// defaults, and the processor driven directly through JUCE.
#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_kinds/block_transport.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/processor/process_gate.hpp"

#include <gtest/gtest.h>


#include "../../core/tests/fake_daemon.hpp"
#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/plugin_core/runtime_dir.hpp"
#include "brindlex/platform/user_folders.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>


// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::processor {
namespace {

// One thread stands inside the gate while another retires it. The test follows the count of
// suspensions from 0 to 2 and back to 0, and checks at each stage who may enter.
TEST(ProcessGate, SuspensionWaitsForCallersAndRetiresUntilTheLastResume) {
  ProcessGate gate;
  ASSERT_TRUE(gate.tryEnter());
  std::atomic<bool> suspended{false};
  // The suspension has to run on its own thread. suspend() blocks until the caller inside has
  // left, and that caller is the test thread, so calling it here directly would never return.
  std::thread message([&] {
    gate.suspend();
    suspended = true;
  });
  // The pause lets the other thread get into suspend(), which retires the gate first and then
  // waits. The two checks below look at that middle state: already closed to newcomers, but the
  // suspension not yet complete.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(suspended.load()) << "the suspension must wait for the caller inside";
  EXPECT_FALSE(gate.tryEnter()) << "a retired gate admits nobody new";
  // The caller inside must leave before the join. suspend() returns only once nobody is inside, so
  // joining first would leave both threads waiting for each other.
  gate.leave();
  message.join();
  EXPECT_TRUE(suspended.load());
  gate.suspend();  // nested: does not wait on itself
  // Two suspensions are outstanding here, the thread's and the nested one. This resume takes them
  // from 2 to 1, so the gate stays retired, and the next takes them from 1 to 0 and opens it.
  gate.resume();
  EXPECT_TRUE(gate.isRetired());
  gate.resume();
  EXPECT_FALSE(gate.isRetired());
  // The tryEnter() that was refused while the gate was retired must not have counted as an entry.
  // If it had, this would read 1 and the next suspension would wait for a caller that does not
  // exist.
  EXPECT_EQ(gate.callersInside(), 0);
  EXPECT_TRUE(gate.tryEnter());
  gate.leave();
}

// Every way out of a scope that stopped the audio reopens it, and an extra resume cannot push the
// gate below open.
TEST(ProcessGate, AudioStoppedReopensOnEveryPathAndResumeNeverGoesBelowOpen) {
  juce::CriticalSection lock;
  ProcessGate gate;
  // Leaves the scope by an early return or by running to its end, with one or two AudioStopped
  // objects alive. Reopening is left to their destructors, so no path through the lambda calls
  // resume() itself.
  const auto stopThenLeave = [&](bool early) {
    const AudioStopped stopped(lock, gate);
    EXPECT_TRUE(gate.isRetired());
    if (early) return;
    // juce::CriticalSection is re-entrant, so the thread that already stopped the audio can do so
    // again with the same lock. The gate must count both stops, because the inner object goes
    // first and must not open it for the outer one.
    const AudioStopped inner(lock, gate);  // nested on the same thread
    EXPECT_TRUE(gate.isRetired());
  };
  for (const bool early : {true, false}) {
    stopThenLeave(early);
    EXPECT_FALSE(gate.isRetired());
    // Entering is tried as well as asking isRetired(), since admitting a caller is what the audio
    // depends on. The matching leave() keeps the count at 0; without it the second round's
    // suspension would wait for ever.
    EXPECT_TRUE(gate.tryEnter());
    gate.leave();
  }
  // If this took the count from 0 to -1, the next suspension would only bring it back to 0 and the
  // gate would look open while the audio was meant to be stopped. The count has to stay at 0 here
  // so that the next stop makes it 1.
  gate.resume();  // unmatched
  {
    const AudioStopped stopped(lock, gate);
    EXPECT_TRUE(gate.isRetired()) << "an unmatched resume must not cancel the next suspension";
  }
  EXPECT_FALSE(gate.isRetired());
}

class FixedPlayHead final : public juce::AudioPlayHead {
 public:
  // Empty until a test fills it, which stands for a host that supplies a play head but no
  // position. getPosition() hands back a copy, so later edits to the PositionInfo a test assigned
  // here do not show through.
  juce::Optional<PositionInfo> position;
  juce::Optional<PositionInfo> getPosition() const override { return position; }
};

// Covers three inputs: no play head at all, a play head without a position, and a position that
// carries some fields and lacks others. The first two must give the same answer with valid at 0,
// so a reader can tell defaults from real data.
TEST(BlockTransport, FromPlayHeadKeepsDefaultsAndClampsTheSignature) {
  const BlockTransport none = plugin_kinds::blockTransportFromPlayHead(nullptr);
  EXPECT_EQ(none.valid, 0);
  EXPECT_EQ(none.tempo, 120.0);
  EXPECT_EQ(none.time_signature_numerator, 4);
  EXPECT_EQ(none.time_signature_denominator, 4);

  FixedPlayHead head;
  EXPECT_EQ(plugin_kinds::blockTransportFromPlayHead(&head).valid, 0) << "no position: defaults";
  juce::AudioPlayHead::PositionInfo info;
  info.setIsPlaying(true);
  info.setBpm(93.5);
  // A denominator of 0 cannot stand in a time signature and would be a division by zero in bar
  // arithmetic. It is raised to 1 while the numerator 7 passes through, so the result reads 7/1.
  info.setTimeSignature(juce::AudioPlayHead::TimeSignature{7, 0});
  // 2 to the power 40 does not fit the 32-bit bar_count. A plain narrowing would keep the low 32
  // bits, which are all zero, and report bar 0; the conversion must saturate at 2147483647
  // instead.
  info.setBarCount(int64_t{1} << 40);
  info.setPpqPosition(12.25);
  head.position = info;
  const BlockTransport transport = plugin_kinds::blockTransportFromPlayHead(&head);
  EXPECT_EQ(transport.valid, 1);
  EXPECT_EQ(transport.playing, 1);
  // Recording was not set on the PositionInfo, so it stays at JUCE's default of false and must not
  // be inferred from the playing flag.
  EXPECT_EQ(transport.recording, 0);
  EXPECT_EQ(transport.tempo, 93.5);
  EXPECT_EQ(transport.position_quarter_notes, 12.25);
  EXPECT_EQ(transport.time_seconds, 0.0) << "not carried: the default stays";
  EXPECT_EQ(transport.bar_count, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(transport.time_signature_numerator, 7);
  EXPECT_EQ(transport.time_signature_denominator, 1);
}

// ---- adapter defaults --------------------------------------------------------------------------

// A hosted plugin that does nothing and has the audio role only: the answers every kind must
// give, so that a test adapter states only what it does differently.
class StubAdapter : public NestedPluginAdapter, public NestedAudioRole {
 public:
  // Public, so that a test or a factory lambda can put a record in and have the adapter report it
  // through savedState() and captureSavedState().
  NestedPluginSavedState saved;
  int kind() const override { return 0; }
  juce::String pluginIdentity() const override { return {}; }
  juce::String instanceIdentity() const override { return {}; }
  juce::String lastError() const override { return {}; }
  bool pollHostRequests(HostRequests&) override { return true; }
  const NestedPluginSavedState& savedState() const override { return saved; }
  // Copies the saved record into the caller's and returns a reference to the caller's record, not
  // to the member, so the caller may go on to change it without touching this adapter.
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override { return record = saved; }
  NestedAudioRole* audio() override { return this; }

  bool activate(double, int, int, int, bool) override { return true; }
  void deactivate() override {}
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer&, juce::AudioPlayHead*) override { return true; }
  void reset() override {}
  int latencySamples() const override { return 0; }
  uint32_t tailSamples() const override { return 0; }
};

// Every role, with only what each role requires.
class FullAdapter final : public StubAdapter,
                          public NestedParameterRole,
                          public NestedStateRole,
                          public NestedEditorRole {
 public:
  std::vector<NestedParameterDescriptor> list;
  // Each role accessor returns this same object, so a role pointer is valid exactly as long as the
  // adapter lives and must never be deleted on its own.
  NestedParameterRole* parameterRole() override { return this; }
  NestedStateRole* stateRole() override { return this; }
  NestedEditorRole* editor() override { return this; }

  const std::vector<NestedParameterDescriptor>& parameters() const override { return list; }
  bool pushParameterChange(int, float, GesturePhase) override { return false; }
  bool popParameterEvent(HostedParameterEvent&) override { return false; }
  // Fails with an empty error. A caller that asks this adapter for a fresh state has to cope with
  // getting none.
  ProcessorResult<NestedPluginSavedState> captureFreshState() override { return processorFailure({}); }
  bool takeProjectDirty() override { return false; }
  bool createEditor(void*, double, EditorSize&) override { return false; }
  bool resizeEditor(int, int, EditorSize&) override { return false; }
  void setEditorVisible(bool) override {}
  void closeEditor() override {}
  juce::Component* editorComponent() override { return nullptr; }
  bool sendEditorInput(const juce::String&) override { return false; }
};

// Checks the base classes' own answers in two steps: StubAdapter shows which roles are null when a
// kind does not override their accessors, and FullAdapter shows what the operations inside a role
// answer when left alone. Changing one of these defaults changes every kind that relies on it.
TEST(NestedPluginAdapter, RolesAKindLeavesOutAreAbsentAndOptionalOperationsAnswerTheDefaults) {
  StubAdapter minimal;
  EXPECT_NE(minimal.audio(), nullptr);
  EXPECT_EQ(minimal.parameterRole(), nullptr);
  EXPECT_EQ(minimal.stateRole(), nullptr);
  EXPECT_EQ(minimal.editor(), nullptr);
  EXPECT_EQ(minimal.presets(), nullptr) << "no preset role: nothing pending, nothing to apply";
  EXPECT_TRUE(minimal.isReady());
  EXPECT_TRUE(minimal.diagnosticsText().isEmpty());
  EXPECT_TRUE(minimal.audio()->canProcess());
  EXPECT_TRUE(minimal.audio()->flushParameters());

  FullAdapter adapter;
  NestedParameterRole& parameters = *adapter.parameterRole();
  EXPECT_FALSE(parameters.needsMetadataRefresh());
  EXPECT_TRUE(parameters.refreshMetadata());
  NestedEditorRole& editor = *adapter.editor();
  EXPECT_FALSE(editor.ownsEditorMessage(plugin_kinds::EditorMessage{}));
  EXPECT_FALSE(editor.supportsPrivateEditor());
  plugin_kinds::PrivateEditorGeometry geometry;
  EXPECT_FALSE(editor.privateEditorReady(geometry));
  plugin_kinds::EditorMessage message;
  EXPECT_FALSE(editor.takeEditorMessage(message));
  EXPECT_FALSE(editor.sendEditorPointer(1, 0, 0, 0));
  // Private mode is accepted and reported as in use even though supportsPrivateEditor() answered
  // false above. These two answers alone therefore do not tell whether a kind has a private
  // editor.
  EXPECT_TRUE(editor.setPrivateEditorMode(true));
  EXPECT_TRUE(editor.usesPrivateEditor());
  int width = 7, height = 7;
  // The variable width doubles as a small destination buffer of sizeof width bytes, since nothing
  // is expected to be written. A result of 0 means no image bytes were copied.
  EXPECT_EQ(editor.copyEditorImage(&width, sizeof width, width, height), 0u);
  EXPECT_EQ(editor.mirrorHandle(), nullptr);
  NestedStateRole& state = *adapter.stateRole();
  EXPECT_EQ(state.auditionSnapshot().getSize(), 0u);
  EXPECT_FALSE(state.loadState(juce::MemoryBlock("x", 1)));
  EXPECT_TRUE(state.auditionIdentity().isEmpty());

  // The cheap bindings refresh never carries the plugin's own state.
  adapter.saved.pluginId = "id";
  // Both blocks are filled so that the refresh has something to leave out and something to carry.
  // Of the two, only the 3 bytes of bridgeIdentities may arrive in the refreshed record.
  adapter.saved.opaqueState = juce::MemoryBlock("state", 5);
  adapter.saved.bridgeIdentities = juce::MemoryBlock("ids", 3);
  NestedPluginSavedState refreshed;
  adapter.refreshSavedBindings(refreshed);
  EXPECT_EQ(refreshed.pluginId, "id");
  EXPECT_EQ(refreshed.opaqueState.getSize(), 0u);
  EXPECT_EQ(refreshed.bridgeIdentities, adapter.saved.bridgeIdentities);

  // Copies are deep: changing the copy leaves the source alone.
  NestedPluginSavedState copy = adapter.saved;
  // The first byte of "state" becomes 'X' in the copy. If the two records shared their memory, the
  // source would change as well and its first byte would no longer read 's'.
  copy.opaqueState[0] = 'X';
  EXPECT_EQ(adapter.saved.opaqueState[0], 's');
}

// ---- the processor through JUCE ----------------------------------------------------------------

class ProcessorTest : public ::testing::Test {
 protected:
  // JUCE's message manager has to exist before a processor is made and until after it is
  // destroyed. As a fixture member this is built before the test body runs and outlives the
  // processors declared in it.
  juce::ScopedJuceInitialiser_GUI juce;
};

// The helper takes main input, side input and output in that order. The accepted cases have a main
// input that is disabled or equal to the output, with the side input disabled, mono or stereo. The
// refused ones break one rule each: stereo into mono, a three-channel side input, and four
// channels throughout.
TEST_F(ProcessorTest, BusLayoutRule) {
  BrindlexAudioProcessor processor;
  using Set = juce::AudioChannelSet;
  const auto layout = [](Set main_in, Set side, Set out) {
    juce::AudioProcessor::BusesLayout result;
    result.inputBuses.add(main_in);
    result.inputBuses.add(side);
    result.outputBuses.add(out);
    return result;
  };
  EXPECT_TRUE(processor.checkBusesLayoutSupported(layout(Set::stereo(), Set::disabled(), Set::stereo())));
  EXPECT_TRUE(processor.checkBusesLayoutSupported(layout(Set::disabled(), Set::mono(), Set::stereo())));
  EXPECT_TRUE(processor.checkBusesLayoutSupported(layout(Set::mono(), Set::stereo(), Set::mono())));
  EXPECT_FALSE(processor.checkBusesLayoutSupported(layout(Set::stereo(), Set::disabled(), Set::mono())));
  EXPECT_FALSE(processor.checkBusesLayoutSupported(layout(Set::stereo(), Set::createLCR(), Set::stereo())));
  EXPECT_FALSE(processor.checkBusesLayoutSupported(layout(Set::quadraphonic(), Set::disabled(), Set::quadraphonic())));
  EXPECT_EQ(processor.getTailLengthSeconds(), 0.0) << "before prepareToPlay";
}

// Sends the same command with no worker, with a sink that accepts it and with a sink that refuses
// it. The answer of sendShareCommand() must be the sink's own, so that a caller learns whether the
// worker took the line.
TEST_F(ProcessorTest, ShareCommandsGoOutAsOneLineOnlyToAWorker) {
  BrindlexAudioProcessor processor;
  // A DynamicObject is reference counted. The juce::var made from it below takes a share in it and
  // frees it with the last reference, so there is no delete for this pointer.
  auto* object = new juce::DynamicObject();
  object->setProperty("action", "invite");
  object->setProperty("note", "two\nlines");
  object->setProperty("level", 0.25);
  const juce::var command(object);
  EXPECT_FALSE(processor.facets().sharing.sendShareCommand(command)) << "no worker";
  EXPECT_FALSE(processor.facets().sharing.attachShare()) << "no synth to share";
  EXPECT_FALSE(processor.facets().sharing.hasWorker());
  EXPECT_TRUE(processor.facets().sharing.midiBankStatus().isVoid());
  EXPECT_FALSE(processor.facets().sharing.sendMidiBankCommand(command));

  std::vector<juce::String> lines;
  bool accept = true;
  // The sink refers to lines and accept by reference, so changing accept later changes its answer
  // without installing a new sink.
  processor.setShareCommandSink([&](const juce::String& line) {
    lines.push_back(line);
    return accept;
  });
  EXPECT_TRUE(processor.facets().sharing.sendShareCommand(command));
  accept = false;
  EXPECT_FALSE(processor.facets().sharing.sendShareCommand(command)) << "the worker's refusal comes back";
  // The refused command was still handed to the sink before the refusal came back, so there are 2
  // lines, not 1.
  ASSERT_EQ(lines.size(), 2u);
  // The note holds a real line break, and a raw one would split the command in two for a reader
  // that takes one command per line. JSON writes it as a backslash and an n, which the check on
  // the note below looks for.
  EXPECT_FALSE(lines[0].containsChar('\n'));
  EXPECT_TRUE(lines[0].startsWith(R"({"action":"invite")")) << lines[0];
  EXPECT_TRUE(lines[0].contains(R"("note":"two\nlines")")) << lines[0];
  // The number is parsed back rather than compared as text, so the test does not depend on how
  // many digits the writer puts out for 0.25.
  EXPECT_EQ(static_cast<double>(juce::JSON::parse(lines[0]).getProperty("level", {})), 0.25);
}

// The MIDI bank lives in the share worker. Where none is installed, its status says what is
// missing and where Brindlex looked; where one is installed but stops, it says so in words, and
// the status keeps the worker's code.
TEST_F(ProcessorTest, TheMidiBankSaysInWordsWhatOfTheShareWorkerIsMissing) {
  const test_support::TemporaryFolder data("brindlex-share-data");
  // Set before any processor is made, so that the search for the worker looks in this empty folder
  // and not in the user's data folder. The expected paths below are built from the same folder.
  ASSERT_EQ(setenv("XDG_DATA_HOME", data.path().c_str(), 1), 0);
  const std::string sharing = (data.path() / "Brindlex" / "sharing").string();
  {
    BrindlexAudioProcessor processor;
    EXPECT_FALSE(processor.facets().sharing.attachMidiBank());
    const juce::var missing = processor.facets().sharing.midiBankStatus();
    EXPECT_EQ(missing["phase"].toString(), "unavailable");
    EXPECT_EQ(missing["message"].toString().toStdString(), "The share worker is not installed: Brindlex looked for " + sharing +
                                                               "/node, " + sharing + "/src/plugin-share-worker.mjs and " +
                                                               sharing + "/runtime.json.");
  }
  // A runtime that ends at once.
  std::filesystem::create_directories(std::filesystem::path(sharing) / "src");
  // Each of these streams is a temporary, so the file is flushed and closed at the end of its
  // statement. The script is therefore complete before its permissions are set and before anything
  // tries to run it.
  std::ofstream(sharing + "/node") << "#!/bin/sh\nexit 3\n";
  // A newly created file has no execute permission. Without this step the runtime could not be
  // started at all, and the case of a worker that starts and then ends would not be reached.
  std::filesystem::permissions(sharing + "/node", std::filesystem::perms::owner_all);
  std::ofstream(sharing + "/src/plugin-share-worker.mjs") << "\n";
  std::ofstream(sharing + "/runtime.json") << "{}\n";
  {
    BrindlexAudioProcessor processor;
    // The script exits at once, so whether the start is seen to succeed depends on timing. Either
    // answer is allowed, and the expected message follows from it: a worker that had started is
    // said to have stopped, the other not to have started.
    const bool attached = processor.facets().sharing.attachMidiBank();
    const juce::String expected = attached ? "The share worker stopped. Close and reopen this window to start it again."
                                           : "The share worker did not start. Close and reopen this window to try again.";
    // The end of a child process is noticed some time after it happens, so the status is asked for
    // repeatedly until the message appears. On failure the whole status is printed.
    EXPECT_TRUE(test_support::eventually([&] { return processor.facets().sharing.midiBankStatus()["message"].toString() == expected; }))
        << juce::JSON::toString(processor.facets().sharing.midiBankStatus(), true);
    if (attached) {
      EXPECT_EQ(processor.facets().sharing.midiBankStatus()["error"].toString(), "sharing_worker_stopped");
    }
  }
  // The environment belongs to the whole process, so the variable is removed again; later tests
  // would otherwise look in a folder that is about to be deleted.
  unsetenv("XDG_DATA_HOME");
}

TEST_F(ProcessorTest, SavedIdentitiesNotInJucesDashedFormAreReplaced) {
  BrindlexAudioProcessor processor;
  const juce::String canonical = juce::Uuid().toDashedString();
  // The upper-case and undashed forms name the same UUID as the canonical text but are spelled
  // differently, and they are replaced just like plain nonsense and the all-zero UUID. The
  // comparison is on the spelling, not on the value it parses to.
  for (const juce::String& stored : {canonical.toUpperCase(), canonical.removeCharacters("-"), juce::String("nonsense"),
                                     juce::String("00000000-0000-0000-0000-000000000000")}) {
    processor.facets().output.parameterTree().state.setProperty(BrindlexAudioProcessor::brindlexInstanceId, stored, nullptr);
    // The answer is true when the identity was replaced. The argument false asks for a replacement
    // only where the stored text is unusable; the last part of the test passes true, which
    // replaces even a good one.
    EXPECT_TRUE(processor.claimInstanceIdentity(false)) << stored;
    EXPECT_TRUE(processor.identityWasRegenerated());
    EXPECT_NE(processor.instanceIdentity(), stored);
    // The fresh identity must also be written back into the parameter tree. That is the copy a
    // save takes, so a mismatch would bring the rejected text back with the next restore.
    EXPECT_EQ(processor.facets().output.parameterTree().state.getProperty(BrindlexAudioProcessor::brindlexInstanceId).toString(),
              processor.instanceIdentity());
  }
  processor.facets().output.parameterTree().state.setProperty(BrindlexAudioProcessor::brindlexInstanceId, canonical, nullptr);
  EXPECT_FALSE(processor.claimInstanceIdentity(false));
  EXPECT_EQ(processor.instanceIdentity(), canonical);
  EXPECT_TRUE(processor.claimInstanceIdentity(true));
  EXPECT_NE(processor.instanceIdentity(), canonical);
}

// The outcome of a restore: every status with its text, the marker's forms, states cut short, and
// the switch and values a refused document leaves as they were.
TEST_F(ProcessorTest, RestoreOutcomesAndTheirTexts) {
  BrindlexAudioProcessor source;
  // A value different from the 0.75 that each receiving processor is given below, so the gain
  // alone tells whether a document was applied.
  source.facets().output.parameterTree().getParameter("gain")->setValueNotifyingHost(0.25f);
  juce::MemoryBlock saved;
  source.getStateInformation(saved);
  const auto xml = juce::AudioProcessor::getXmlFromBinary(saved.getData(), static_cast<int>(saved.getSize()));
  ASSERT_NE(xml, nullptr);
  EXPECT_EQ(xml->getIntAttribute("brindlexProjectStateSchema"), 2);
  EXPECT_TRUE(xml->hasAttribute("brindlexHearLocally")) << "written on every save";

  // Works on a copy of the saved XML, so each case differs from a valid document in exactly the
  // one edit it names, and the cases cannot affect each other.
  const auto edited = [&](const std::function<void(juce::XmlElement&)>& edit) {
    juce::XmlElement copy(*xml);
    edit(copy);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(copy, block);
    return block;
  };
  // The marker is set as text, not as a number, so that spellings such as "02" or " 2" reach the
  // reader exactly as written here.
  const auto marked = [&](const char* marker) {
    return edited([marker](juce::XmlElement& root) { root.setAttribute("brindlexProjectStateSchema", marker); });
  };
  // Drops bytes from the end and leaves the start alone. JUCE's binary form opens with a marker
  // and the length of its text, so a shortened block still looks like a state at first and is
  // given away by its missing end.
  const auto cut = [&](size_t bytes) { return juce::MemoryBlock(saved.getData(), saved.getSize() - bytes); };
  const juce::String invalid = "Project state: rejected invalid document. Restore a backup or resave it with a supported Brindlex version.";
  const juce::String badMarker =
      "Project state: rejected invalid schema marker. Restore a backup or resave it with a supported Brindlex version.";
  // The marker is judged in steps. Text that is not a plain decimal number, such as "02", "2a" or
  // "-0", is an invalid marker. A plain number outside the known range, here 0 and 6, is an
  // unsupported schema. "3" passes both steps and fails later, because the document lacks the
  // insert that schema calls for. No marker at all counts as schema 1.
  const struct {
    const char* name;
    juce::MemoryBlock state;
    ProjectStateStatus status;
    juce::String text;
  } cases[] = {
      {"current", saved, ProjectStateStatus::current, "Project state: current schema 2"},
      {"no marker", edited([](juce::XmlElement& root) { root.removeAttribute("brindlexProjectStateSchema"); }),
       ProjectStateStatus::upgraded, "Project state: upgraded schema 1 to 2"},
      {"marker 1", marked("1"), ProjectStateStatus::upgraded, "Project state: upgraded schema 1 to 2"},
      {"marker 02", marked("02"), ProjectStateStatus::invalid_marker, badMarker},
      {"marker  2", marked(" 2"), ProjectStateStatus::invalid_marker, badMarker},
      {"marker 2a", marked("2a"), ProjectStateStatus::invalid_marker, badMarker},
      {"marker abc", marked("abc"), ProjectStateStatus::invalid_marker, badMarker},
      {"marker empty", marked(""), ProjectStateStatus::invalid_marker, badMarker},
      {"marker -0", marked("-0"), ProjectStateStatus::invalid_marker, badMarker},
      {"marker 0", marked("0"), ProjectStateStatus::unsupported_schema,
       "Project state: rejected schema 0. Update Brindlex to a version that supports it."},
      {"marker 6", marked("6"), ProjectStateStatus::unsupported_schema,
       "Project state: rejected schema 6. Update Brindlex to a version that supports it."},
      {"marker 3 without an insert", marked("3"), ProjectStateStatus::invalid_document, invalid},
      {"another processor's", edited([](juce::XmlElement& root) { root.setTagName("OTHERSTATE"); }),
       ProjectStateStatus::incompatible_document,
       "Project state: rejected incompatible document. Open it with the plugin that created it."},
      {"cut by one byte", cut(1), ProjectStateStatus::invalid_document, invalid},
      {"cut by ten bytes", cut(10), ProjectStateStatus::invalid_document, invalid},
      {"empty", juce::MemoryBlock(), ProjectStateStatus::invalid_document, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrindlexAudioProcessor processor;
    EXPECT_EQ(processor.facets().status.checkProjectStateSchema(), "Project state: current schema 2") << "before any restore";
    auto* gain = processor.facets().output.parameterTree().getParameter("gain");
    // The gain and the switch are both moved away from what the document holds: 0.75 against 0.25,
    // and off against on. An accepted restore has to change both, and a refused one has to leave
    // both, so a partly applied document shows up too.
    gain->setValueNotifyingHost(0.75f);
    processor.facets().output.toggleHearLocally();
    const juce::String identity = processor.instanceIdentity();
    const bool accepted = c.status == ProjectStateStatus::current || c.status == ProjectStateStatus::upgraded;
    // The dry check comes first and must give the same verdict as the restore that follows,
    // without having applied anything.
    EXPECT_EQ(processor.canRestoreState(c.state.getData(), static_cast<int>(c.state.getSize())), accepted);
    EXPECT_EQ(processor.restoreState(c.state.getData(), static_cast<int>(c.state.getSize())), accepted);
    EXPECT_EQ(processor.projectStateStatus(), c.status);
    EXPECT_EQ(processor.facets().status.checkProjectStateSchema(), c.text);
    // Only an upgrade marks the project dirty, since the host's stored copy is then in an older
    // form than what the processor would write now. A current document needs no new save, and a
    // refused one must not cause one.
    EXPECT_EQ(processor.takeProjectDirty(), c.status == ProjectStateStatus::upgraded) << "an upgrade is saved back";
    if (accepted) {
      EXPECT_FLOAT_EQ(gain->getValue(), 0.25f);
      EXPECT_TRUE(processor.facets().output.isHearingLocally());
      juce::MemoryBlock again;
      // Saves again to show that the old marker was not carried along: a document that came in as
      // schema 1 goes out as 2.
      processor.getStateInformation(again);
      const auto resaved = juce::AudioProcessor::getXmlFromBinary(again.getData(), static_cast<int>(again.getSize()));
      ASSERT_NE(resaved, nullptr);
      EXPECT_EQ(resaved->getStringAttribute("brindlexProjectStateSchema"), "2") << "saved back as the current schema";
    } else {
      EXPECT_FLOAT_EQ(gain->getValue(), 0.75f);
      EXPECT_FALSE(processor.facets().output.isHearingLocally());
      EXPECT_EQ(processor.instanceIdentity(), identity);
    }
  }
  // 9 matches no known status. The text function must still return a sentence for it.
  EXPECT_EQ(projectStateStatusText(9, 2, 2), "Project state: rejected unknown compatibility outcome.");
}

// The hear-locally switch travels with the project, and a project from before it hears locally.
TEST_F(ProcessorTest, HearLocallyIsRestoredAndOnWhenMissing) {
  BrindlexAudioProcessor source;
  source.facets().output.toggleHearLocally();
  juce::MemoryBlock off;
  source.getStateInformation(off);
  auto xml = juce::AudioProcessor::getXmlFromBinary(off.getData(), static_cast<int>(off.getSize()));
  ASSERT_NE(xml, nullptr);
  // Starts from a save with the switch off and removes just that attribute. The restore at the end
  // therefore finds no value and has to fall back to on, not keep the off that the processor
  // already has.
  xml->removeAttribute("brindlexHearLocally");
  juce::MemoryBlock missing;
  juce::AudioProcessor::copyXmlToBinary(*xml, missing);

  BrindlexAudioProcessor processor;
  ASSERT_TRUE(processor.restoreState(off.getData(), static_cast<int>(off.getSize())));
  EXPECT_FALSE(processor.facets().output.isHearingLocally());
  // The switch is changed elsewhere by toggling, so a restore that toggled without comparing would
  // turn it on again here. A second restore of the same document must end in the same state.
  ASSERT_TRUE(processor.restoreState(off.getData(), static_cast<int>(off.getSize())));
  EXPECT_FALSE(processor.facets().output.isHearingLocally()) << "restoring the same switch leaves it";
  ASSERT_TRUE(processor.restoreState(missing.getData(), static_cast<int>(missing.getSize())));
  EXPECT_TRUE(processor.facets().output.isHearingLocally());
}

TEST_F(ProcessorTest, OutputStageMixesTheDryCopyAndHandlesEmptyBlocks) {
  BrindlexAudioProcessor processor;
  processor.prepareToPlay(48000, 64);
  auto& tree = processor.facets().output.parameterTree();
  // Takes a value in the parameter's own units, such as 50 for the dry and wet levels, and
  // converts it, because setValueNotifyingHost() expects the normalised range from 0 to 1.
  const auto set = [&](const char* id, float value) {
    auto* parameter = tree.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
  };
  set("dry", 50.0f);
  set("wet", 50.0f);
  juce::AudioBuffer<float> buffer(2, 64);
  for (int channel = 0; channel < 2; ++channel) {
    for (int i = 0; i < 64; ++i) buffer.setSample(channel, i, 0.4f);
  }
  juce::MidiBuffer midi;
  processor.processBlock(buffer, midi);
  EXPECT_EQ(processor.processStatus(), ProcessStatus::ok);
  // wet half of the input, plus the dry copy at half level, at 0 dB
  EXPECT_NEAR(buffer.getSample(0, 10), 0.4f * 0.5f + 0.4f * 0.5f, 1e-6);
  // The other channel and the last sample of the block: half of 0.4 from the wet path and half
  // from the dry copy add up to 0.4 again, so the mix reaches both channels and the block's end.
  EXPECT_NEAR(buffer.getSample(1, 63), 0.4f, 1e-6);

  // Hosts may call with no samples at all. Such a block counts as processed, with status ok, and
  // not as an error.
  juce::AudioBuffer<float> empty(2, 0);
  processor.processBlock(empty, midi);
  EXPECT_EQ(processor.processStatus(), ProcessStatus::ok);

  // One sample more than the 64 announced in prepareToPlay(). The processor must report this and
  // not write past what it prepared for 64.
  juce::AudioBuffer<float> too_long(2, 65);
  too_long.clear();
  processor.processBlock(too_long, midi);
  EXPECT_EQ(processor.processStatus(), ProcessStatus::too_large) << "a block longer than prepared fails the output stage";
  processor.releaseResources();
}

TEST_F(ProcessorTest, OutputChannelsWithoutAnInputAreSilent) {
  BrindlexAudioProcessor processor;
  auto layout = processor.getBusesLayout();
  // Index 0 is the main input. The layout has to be changed before prepareToPlay(), since JUCE
  // does not expect the buses to change while a processor is prepared.
  layout.inputBuses.getReference(0) = juce::AudioChannelSet::disabled();
  ASSERT_TRUE(processor.setBusesLayout(layout));
  processor.prepareToPlay(48000, 64);
  juce::AudioBuffer<float> buffer(2, 64);
  // JUCE passes input and output in the same buffer, so a channel without an input arrives with
  // whatever was left in it. The 0.4 stands for such leftovers, and a processor that merely left
  // the channel alone would play them.
  for (int channel = 0; channel < 2; ++channel) juce::FloatVectorOperations::fill(buffer.getWritePointer(channel), 0.4f, 64);
  juce::MidiBuffer midi;
  processor.processBlock(buffer, midi);
  EXPECT_EQ(processor.processStatus(), ProcessStatus::ok);
  EXPECT_EQ(buffer.getMagnitude(0, 64), 0.0f);
  processor.releaseResources();
}

}  // namespace
}  // namespace brindlex::processor

namespace brindlex::processor {
namespace {

// A hosted plugin that passes audio through and remembers what it was given.
class RecordingAdapter final : public StubAdapter {
 public:
  // Shared between the test and the adapter, because the processor owns the adapter and may
  // destroy or remake it while the test still needs the results. The block count, event count and
  // active flag are written by the adapter; processResult and lastError are set by the test to
  // script its answers.
  struct Record {
    int blocks = 0;
    int lastMidiEvents = 0;
    bool processResult = true;
    bool active = false;
    juce::String lastError;
  };
  explicit RecordingAdapter(std::shared_ptr<Record> record) : seen(std::move(record)) { saved.pluginName = "Recorder"; }
  bool activate(double, int, int, int, bool) override { return seen->active = true; }
  void deactivate() override { seen->active = false; }
  // Leaves the audio untouched, so what comes out of the processor is the input plus whatever the
  // processor itself did to it. That makes silence or a fade in the output attributable to the
  // processor.
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer& midi, juce::AudioPlayHead*) override {
    ++seen->blocks;
    seen->lastMidiEvents = midi.getNumEvents();
    return seen->processResult;
  }
  juce::String lastError() const override { return seen->lastError; }

 private:
  std::shared_ptr<Record> seen;
};

class NestedProcessing : public ::testing::Test {
 protected:
  // The factory has to be in place before a test loads a plugin. Every adapter it makes shares the
  // same record, so the counts go on across a reload; GoogleTest makes a new fixture, and so a new
  // record, for each test.
  void SetUp() override {
    processor.setNestedAdapterFactory([this](const NestedPluginSavedState&, const juce::String&) {
      return std::make_unique<RecordingAdapter>(record);
    });
    processor.prepareToPlay(48000, 128);
  }
  juce::AudioBuffer<float> constant_block(float value, int samples = 128) {
    juce::AudioBuffer<float> buffer(2, samples);
    for (int channel = 0; channel < 2; ++channel) juce::FloatVectorOperations::fill(buffer.getWritePointer(channel), value, samples);
    return buffer;
  }
  // The order of these members matters. They are destroyed in reverse, so the processor goes
  // first, while JUCE's message manager and the record its adapter writes to are still there.
  juce::ScopedJuceInitialiser_GUI juce;
  std::shared_ptr<RecordingAdapter::Record> record = std::make_shared<RecordingAdapter::Record>();
  BrindlexAudioProcessor processor;
};

TEST_F(NestedProcessing, AFailedLoadSilencesTheBlockAndSaysWhy) {
  // Replaces the recording factory from SetUp() with one that makes nothing, so the load fails for
  // want of the format and not because of the file's path.
  processor.setNestedAdapterFactory(unavailableNestedAdapterFactory());
  juce::String error;
  EXPECT_FALSE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Missing.clap", false), error));
  EXPECT_EQ(error, "This nested plugin format is not enabled in this build.");
  // The failed request is remembered as pending although no plugin is there. That is what makes
  // the processor output silence below instead of letting the input through as if no plugin had
  // been chosen.
  EXPECT_TRUE(processor.facets().hosted.isNestedLoadPending());
  EXPECT_FALSE(processor.facets().hosted.hasNestedPlugin());
  auto buffer = constant_block(0.5f);
  juce::MidiBuffer midi;
  processor.processBlock(buffer, midi);
  EXPECT_EQ(processor.processStatus(), ProcessStatus::not_running);
  EXPECT_EQ(buffer.getMagnitude(0, 128), 0.0f);
  EXPECT_EQ(processor.facets().hosted.hostedAudioStatusText(), error);
}

TEST_F(NestedProcessing, TheActivePluginGetsEveryEventOfTheBlock) {
  juce::String error;
  ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Recorder.clap", false), error)) << error;
  EXPECT_TRUE(record->active);
  EXPECT_EQ(processor.facets().hosted.nestedPluginName(), "Recorder");
  auto buffer = constant_block(0.5f);
  juce::MidiBuffer midi;
  // 300 events spread over the block's 128 samples: the position wraps after 127, so each of the
  // samples 0 to 43 gets three events and the rest two. All positions stay inside the block.
  for (int i = 0; i < 300; ++i) midi.addEvent(juce::MidiMessage::noteOn(1, i % 128, uint8_t{100}), i % 128);
  processor.processBlock(buffer, midi);
  EXPECT_EQ(processor.processStatus(), ProcessStatus::ok);
  EXPECT_EQ(record->blocks, 1);
  EXPECT_EQ(record->lastMidiEvents, 300) << "more than 256 events still reach the plugin whole";
  EXPECT_FLOAT_EQ(buffer.getSample(1, 100), 0.5f);

  // The adapter now reports failure but still leaves 0.5 in the buffer. The processor must not
  // trust that audio and clears the whole block, so a failing plugin is heard as silence.
  record->processResult = false;
  buffer = constant_block(0.5f);
  processor.processBlock(buffer, midi);
  EXPECT_EQ(processor.processStatus(), ProcessStatus::hosted_failed);
  EXPECT_EQ(buffer.getMagnitude(0, 128), 0.0f);
  EXPECT_EQ(processor.facets().hosted.hostedAudioStatusText(), "Hosted audio processing failed (status 4).");
}

TEST_F(NestedProcessing, TheBlockMidiGoesThroughTheStationEngine) {
  juce::String error;
  ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Recorder.clap", false), error)) << error;
  // The host's wrapper sets the rate that processBlock reads; prepareToPlay alone does not.
  processor.setRateAndBufferSizeDetails(48000, 128);
  midi_station::MidiStationEngine& station = processor.midiStationEngine();
  // Posts the command from outside the audio path. Whether capture is running is asked only after
  // the next block has been processed.
  ASSERT_TRUE(station.post_command(midi_station::MidiStationCommand::start_capture));
  auto buffer = constant_block(0.5f);
  juce::MidiBuffer midi;
  midi.addEvent(juce::MidiMessage::noteOn(1, 60, uint8_t{100}), 0);
  midi.addEvent(juce::MidiMessage::controllerEvent(1, 64, 127), 10);
  midi.addEvent(juce::MidiMessage::noteOff(1, 60), 90);
  const uint64_t blocks = station.block_counter();
  processor.processBlock(buffer, midi);
  EXPECT_EQ(station.block_counter(), blocks + 1);
  EXPECT_EQ(record->lastMidiEvents, 3) << "the station passes the live MIDI on";
  EXPECT_TRUE(station.recording());
  EXPECT_EQ(station.captured_events(), 3u);
  // The two low bytes come from the note-on above: 0x3c is note 60 and 0x64 is velocity 100.
  // Neither the controller event nor the note-off after it may replace them.
  EXPECT_EQ(station.last_daw_note_on(), 0x01003c64u);
  processor.midiStationOutputMeter().set_enabled(true);
  buffer = constant_block(0.5f);
  processor.processBlock(buffer, midi);
  midi_station::MidiStationOutputReading reading;
  ASSERT_TRUE(processor.midiStationOutputMeter().read(reading));
  // Two blocks of 128 samples have run by now, but the meter was enabled between them. It reads
  // 128 and not 256 because the first block went unmeasured.
  EXPECT_EQ(reading.samples, 128u) << "the meter measures blocks that used the station's MIDI";
  EXPECT_EQ(reading.daw_note_ons, 1u);
  // A block too large for the station still reaches the plugin, and the live state follows it.
  juce::MidiBuffer many;
  for (int i = 0; i < 300; ++i) many.addEvent(juce::MidiMessage::noteOn(2, i % 128, uint8_t{90}), i % 128);
  buffer = constant_block(0.5f);
  processor.processBlock(buffer, many);
  EXPECT_EQ(record->lastMidiEvents, 300);
  // Notes wrap after 127, so note 5 is struck by i = 5, 133 and 261, three times with no note-off.
  // The MIDI channel 2 is index 1 here. A tracker that kept a flag instead of a count would give
  // 1.
  EXPECT_EQ(station.live_tracker().channels[1].notes[5].held, 3);
}

// The adapter's own message takes precedence whether or not the audio runs. The general sentence
// about inactive audio is used only when the adapter has nothing to say and the resources were
// released, and a running plugin without a message gives an empty line.
TEST_F(NestedProcessing, StatusLineSaysWhyTheHostedAudioIsQuiet) {
  const struct {
    const char* adapterError;
    bool release;
    const char* expected;
  } cases[] = {
      {"", false, ""},
      {"", true, "Hosted audio is not active (waiting for activation or stopped after a host/state change)."},
      {"Compatibility: editor drawn by the GPU.", false, "Compatibility: editor drawn by the GPU."},
      {"Compatibility: editor drawn by the GPU.", true, "Compatibility: editor drawn by the GPU."},
      {"The plugin lost its audio device.", true, "The plugin lost its audio device."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapterError);
    record->lastError = c.adapterError;
    juce::String error;
    ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Recorder.clap", false), error)) << error;
    if (c.release) processor.releaseResources();
    auto buffer = constant_block(0.5f);
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    EXPECT_EQ(processor.processStatus(), c.release ? ProcessStatus::not_running : ProcessStatus::ok);
    EXPECT_EQ(processor.facets().hosted.hostedAudioStatusText(), c.expected);
    // Prepares again for the next case, since a case that released its resources would otherwise
    // leave the following one without active audio.
    processor.prepareToPlay(48000, 128);
  }
}

TEST_F(NestedProcessing, HearLocallyOffFadesOneBlockThenSilences) {
  juce::String error;
  ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Recorder.clap", false), error)) << error;
  ASSERT_TRUE(processor.facets().output.isHearingLocally());
  processor.facets().output.toggleHearLocally();
  ASSERT_FALSE(processor.facets().output.isHearingLocally());
  juce::MidiBuffer midi;
  auto fading = constant_block(1.0f);
  processor.processBlock(fading, midi);
  // The fade falls in a straight line across the block, by 1/128 for each sample: 1.0 at sample 0,
  // 0.75 at 32, 0.5 at 64 and about 0.008 at 127. The block after it starts from silence, so there
  // is no step between the two.
  for (const int i : {0, 32, 64, 127}) EXPECT_NEAR(fading.getSample(0, i), 1.0f - i / 128.0f, 1e-5) << i;
  auto silent = constant_block(1.0f);
  processor.processBlock(silent, midi);
  EXPECT_EQ(silent.getMagnitude(0, 128), 0.0f);
  processor.facets().output.toggleHearLocally();
  auto rising = constant_block(1.0f);
  processor.processBlock(rising, midi);
  // Turning the switch on again ramps up over one block in the same way, so sample 64 of 128 is at
  // half level. Jumping straight to 1.0 would click.
  EXPECT_NEAR(rising.getSample(1, 64), 0.5f, 1e-5);
}

}  // namespace
}  // namespace brindlex::processor

namespace brindlex::processor {
namespace {

// ---- the processor and the daemon ----------------------------------------------------------------

namespace link_testing = brindlex::plugin_core::testing;
using namespace std::chrono_literals;

// The program's runtime directory, where a nested plugin's connector looks for the daemon, is a
// private temporary folder, not the user's; a test that sets its own puts the private one back.
TEST(ProcessorTestRuntime, IsAPrivateFolderAndNeverTheUsersOwn) {
  const auto resolved = plugin_core::runtime_dir_resolve();
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*resolved)) << resolved->string();
  EXPECT_TRUE(resolved->string().starts_with(std::filesystem::temp_directory_path().string())) << resolved->string();
  // The user's own folder can be worked out only when the environment gives a local data folder.
  // Where it does not, there is nothing to compare with and the check is left out.
  if (const auto local = platform::local_data_folder(platform::read_process_environment)) {
    EXPECT_NE(*resolved, platform::runtime_folder(*local));
  }
  {
    test_support::TemporaryFolder other{"brindlex-processor-other"};
    const test_support::ScopedRuntimeDirectory scoped(other.path().string());
    EXPECT_EQ(plugin_core::runtime_dir_resolve(), other.path());
  }
  EXPECT_EQ(plugin_core::runtime_dir_resolve(), resolved);
}

// A scripted daemon announced through an owner file in a private runtime directory.
class ProcessorWithDaemon : public ProcessorTest {
 protected:
  // The owner file is written and the runtime directory redirected in the constructor, before the
  // test body makes a processor. Its first search for a daemon therefore already finds this one.
  explicit ProcessorWithDaemon(link_testing::Script script = {}) : daemon(std::move(script)) {
    daemon.announce_in(runtime.path());
    runtimeVariable.emplace(runtime.path().string());
  }

  // Runs the processor's timer, as JUCE would, until `done` or the time is up.
  template <class Done>
  bool tick_until(BrindlexAudioProcessor& processor, Done done, std::chrono::milliseconds limit = 3000ms) {
    return test_support::eventually(
        [&] {
          // No message loop runs in these tests, so the test calls the timer itself and on its own
          // thread. The condition is checked after each tick and sees what that tick did.
          processor.timerCallback();
          return done();
        },
        limit, 5ms);
  }

  link_testing::FakeDaemon daemon;
  test_support::TemporaryFolder runtime{"brindlex-processor-link"};
  // Put back afterwards: the program's own private directory serves the other tests.
  std::optional<test_support::ScopedRuntimeDirectory> runtimeVariable;
  // The instance identity the processor registered with the daemon.
  static auto instance_of(BrindlexAudioProcessor& processor) {
    // Reads the identity from the parameter tree, the same value that is saved with the project.
    // The value() call takes it for granted that the text parses, which holds for the dashed form
    // the processor writes.
    return protocol::protocol_parse_identity(
               processor.facets().output.parameterTree().state.getProperty(BrindlexAudioProcessor::brindlexInstanceId).toString().toStdString())
        .value();
  }
};

// Follows one value in each direction. A command from the daemon becomes a parameter change and
// one echo; a change from the host becomes one observation. The cause in each message keeps the
// two apart, so the daemon can tell its own command coming back from a new change.
TEST_F(ProcessorWithDaemon, DaemonCommandsMoveTheGainAndChangesGoBack) {
  BrindlexAudioProcessor processor;
  ASSERT_TRUE(tick_until(processor, [&] { return processor.facets().status.bridgeStatus() == BRINDLEX_DAEMON_LINK_REGISTERED; }));
  auto session = daemon.next_session(100ms);
  ASSERT_NE(session, nullptr);
  const auto instance = instance_of(processor);
  const auto gain_id = plugin_bridge::gain_parameter_id().value();
  auto* gain = processor.facets().output.parameterTree().getParameter("gain");
  ASSERT_NE(gain, nullptr);

  // The daemon's command reaches the gain parameter, and its echo carries the applied value.
  const auto origin = session->send_command(instance, gain_id, GesturePhase::update, 0.25);
  ASSERT_TRUE(tick_until(processor, [&] { return std::abs(gain->getValue() - 0.25f) < 1e-6f; }));
  const auto echo = session->read(1000ms);
  ASSERT_TRUE(echo.has_value());
  const auto confirmed = protocol::protocol_decode_parameter_observation(echo->payload).value();
  EXPECT_EQ(confirmed.cause, protocol::ObservationCause::command_echo);
  EXPECT_EQ(confirmed.normalized_value, static_cast<double>(gain->getValue()));
  // The echo repeats the origin of the command it answers, which lets the daemon match it to the
  // sender of that command.
  EXPECT_EQ(echo->origin, origin);
  // Applying it was not reported as a local change as well.
  EXPECT_FALSE(session->read(100ms).has_value());

  // A change of the host's goes to the daemon as host automation.
  gain->setValueNotifyingHost(0.5f);
  // The test runs no timer tick between the change and this read, so a change of the host's has to
  // go out without waiting for one.
  const auto change = session->read(1000ms);
  ASSERT_TRUE(change.has_value());
  const auto observed = protocol::protocol_decode_parameter_observation(change->payload).value();
  EXPECT_EQ(observed.cause, protocol::ObservationCause::host_automation);
  EXPECT_EQ(observed.normalized_value, static_cast<double>(gain->getValue()));
}

// A browser begins a gesture on the gain and the daemon goes before it ends it: the DAW's gesture
// ends as the link leaves ready, not at some later command.
TEST_F(ProcessorWithDaemon, ADaemonThatGoesEndsItsGainGesture) {
  // Counts the start and end of gestures as a DAW would see them. It is declared before the
  // processor and so outlives the parameter it listens to, and it is removed again at the end of
  // the test.
  struct Gestures final : juce::AudioProcessorParameter::Listener {
    void parameterValueChanged(int, float) override {}
    void parameterGestureChanged(int, bool starting) override { (starting ? begun : ended)++; }
    int begun = 0;
    int ended = 0;
  } gestures;
  BrindlexAudioProcessor processor;
  auto* gain = processor.facets().output.parameterTree().getParameter("gain");
  ASSERT_NE(gain, nullptr);
  gain->addListener(&gestures);
  ASSERT_TRUE(tick_until(processor, [&] { return processor.facets().status.bridgeStatus() == BRINDLEX_DAEMON_LINK_REGISTERED; }));
  auto session = daemon.next_session(100ms);
  ASSERT_NE(session, nullptr);
  const auto instance = instance_of(processor);
  static_cast<void>(session->send_command(instance, plugin_bridge::gain_parameter_id().value(), GesturePhase::begin, 0.4));
  ASSERT_TRUE(tick_until(processor, [&] { return gestures.begun == 1; }));
  EXPECT_EQ(gestures.ended, 0);
  session.reset();  // the daemon's end of the connection goes
  // Nothing sends an end command after the connection has gone. The ticks let the processor notice
  // the loss and close the gesture itself; otherwise the DAW would hold the gain as touched.
  EXPECT_TRUE(tick_until(processor, [&] { return gestures.ended == 1; }));
  EXPECT_EQ(gestures.begun, 1);
  gain->removeListener(&gestures);
}

// A browser begins again while its first gesture on the gain is still open (its end was lost, or
// another page took over): the DAW's gesture ends before the next one begins, so that its touch
// automation sees two gestures and never one begun twice.
TEST_F(ProcessorWithDaemon, ABeginWhileAGainGestureIsOpenEndsItFirst) {
  // Keeps the notifications as text in the order they arrive. Counters would not do here, because
  // two begins and one end look the same whether or not the end came between them.
  struct Gestures final : juce::AudioProcessorParameter::Listener {
    void parameterValueChanged(int, float) override {}
    void parameterGestureChanged(int, bool starting) override { seen += starting ? "begin " : "end "; }
    std::string seen;
  } gestures;
  BrindlexAudioProcessor processor;
  auto* gain = processor.facets().output.parameterTree().getParameter("gain");
  ASSERT_NE(gain, nullptr);
  gain->addListener(&gestures);
  ASSERT_TRUE(tick_until(processor, [&] { return processor.facets().status.bridgeStatus() == BRINDLEX_DAEMON_LINK_REGISTERED; }));
  auto session = daemon.next_session(100ms);
  ASSERT_NE(session, nullptr);
  const auto instance = instance_of(processor);
  const auto gain_id = plugin_bridge::gain_parameter_id().value();
  static_cast<void>(session->send_command(instance, gain_id, GesturePhase::begin, 0.4));
  ASSERT_TRUE(tick_until(processor, [&] { return gestures.seen == "begin "; }));
  static_cast<void>(session->send_command(instance, gain_id, GesturePhase::begin, 0.6));
  // Waits for the value 0.6, which shows that the second begin has been applied in full. Only then
  // is the order of the gesture notifications certain enough to compare.
  EXPECT_TRUE(tick_until(processor, [&] { return std::abs(gain->getValue() - 0.6f) < 1e-6f; }));
  EXPECT_EQ(gestures.seen, "begin end begin ");
  static_cast<void>(session->send_command(instance, gain_id, GesturePhase::end, 0.7));
  EXPECT_TRUE(tick_until(processor, [&] { return gestures.seen == "begin end begin end "; })) << gestures.seen;
  gain->removeListener(&gestures);
}

// A document the processor refuses (cut short, a bad marker, a rack over the parameter limit)
// reaches nothing the daemon sees: no value of the refused document, no registration again, no new
// connection. Each refusal is followed by a change of the host's, which must be the very next
// message on the same connection.
TEST_F(ProcessorWithDaemon, ARefusedRestoreShowsTheDaemonNothing) {
  BrindlexAudioProcessor processor;
  processor.setNestedAdapterFactory([](const NestedPluginSavedState& record, const juce::String&) {
    auto adapter = std::make_unique<StubAdapter>();
    adapter->saved = record;
    return adapter;
  });
  // The insert factory refers to this count by reference. Raising it before a restore makes the
  // inserts that the restore builds report more parameters, while those already in the rack keep
  // their list.
  size_t insertParameters = 1;
  processor.setInsertAdapterFactory([&](const NestedPluginSavedState& record, const juce::String&) {
    auto insert = std::make_unique<FullAdapter>();
    insert->saved = record;
    insert->saved.pluginId = "org.test.insert";
    insert->saved.opaqueState = juce::MemoryBlock("state", 5);  // the rack keeps only an effect with a state
    for (size_t index = 0; index < insertParameters; ++index) {
      NestedParameterDescriptor descriptor;
      // Ids run from 1 upwards and differ within one insert, so the descriptors of an insert stay
      // distinguishable however long the list is made.
      descriptor.id = static_cast<uint32_t>(index + 1);
      descriptor.name = "P" + juce::String(index);
      insert->list.push_back(descriptor);
    }
    return insert;
  });
  juce::String error;
  ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Nested.clap", false), error)) << error;
  ASSERT_TRUE(into(processor.facets().rack.add("/plugins/A.clap"), error)) << error;
  ASSERT_TRUE(into(processor.facets().rack.add("/plugins/B.clap"), error)) << error;
  ASSERT_TRUE(tick_until(processor, [&] { return processor.facets().status.bridgeStatus() == BRINDLEX_DAEMON_LINK_REGISTERED; }));
  auto session = daemon.next_session(100ms);
  ASSERT_NE(session, nullptr);
  auto* gain = processor.facets().output.parameterTree().getParameter("gain");
  // Takes the next message whatever it is and gives nothing if it is not an observation that
  // decodes. It does not skip over other kinds, so a new registration sent in between makes the
  // check fail instead of going unnoticed.
  const auto nextObservation = [&]() -> std::optional<protocol::ParameterObservation> {
    const auto message = session->read(2000ms);
    if (!message || message->message_type != protocol::MessageType::ParameterObservation) return std::nullopt;
    auto observation = protocol::protocol_decode_parameter_observation(message->payload);
    return observation ? std::optional(*observation) : std::nullopt;
  };
  // The gain is moved to 0.25 and its message read off before the save. The saved document then
  // holds a value that none of the later changes uses, so it can be recognised if it leaks out.
  gain->setValueNotifyingHost(0.25f);
  ASSERT_TRUE(nextObservation().has_value());
  juce::MemoryBlock saved;
  processor.getStateInformation(saved);
  const auto xml = juce::AudioProcessor::getXmlFromBinary(saved.getData(), static_cast<int>(saved.getSize()));
  ASSERT_NE(xml, nullptr);
  juce::XmlElement marked(*xml);
  marked.setAttribute("brindlexProjectStateSchema", "02");
  juce::MemoryBlock badMarker;
  juce::AudioProcessor::copyXmlToBinary(marked, badMarker);
  const juce::String identity = processor.instanceIdentity();

  // The first two documents are damaged. The third is the untouched save and is refused only
  // because each of its 2 inserts now reports 20000 parameters, which is found out after adapters
  // have been made, so it tests the undoing of a restore that got further.
  const struct {
    const char* name;
    juce::MemoryBlock state;
    size_t insertParameters;
  } refused[] = {
      {"cut by one byte", juce::MemoryBlock(saved.getData(), saved.getSize() - 1), 1},
      {"bad marker", badMarker, 1},
      {"rack over the parameter limit", saved, 20000},
  };
  float value = 0.5f;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    insertParameters = c.insertParameters;
    // The gain takes a new value before and after each refusal: 0.50 and 0.55, then 0.60 and 0.65,
    // then 0.70 and 0.75. Every step is a real change that has to be reported, and none equals the
    // saved 0.25.
    gain->setValueNotifyingHost(value);
    // Reading this observation empties the connection before the restore, so anything that arrives
    // afterwards was caused by the restore or its ticks.
    const auto before = nextObservation();
    ASSERT_TRUE(before.has_value());
    ASSERT_FALSE(processor.restoreState(c.state.getData(), static_cast<int>(c.state.getSize())));
    // Several ticks are run because some of the processor's work towards the daemon happens on its
    // timer. Without them a restart of the link or a late publication might not show yet.
    for (int tick = 0; tick < 10; ++tick) processor.timerCallback();
    // Whatever a restore would send goes out at once; a late message could only hide a fault,
    // never invent one.
    const auto unexpected = session->read(300ms);
    // The message type is read only when the expectation fails, since GoogleTest evaluates the
    // streamed text only then. There is then a message to read it from.
    EXPECT_FALSE(unexpected.has_value()) << "message type " << static_cast<int>(unexpected->message_type);
    value += 0.05f;
    gain->setValueNotifyingHost(value);
    const auto after = nextObservation();
    ASSERT_TRUE(after.has_value()) << "the next message is the host's change";
    EXPECT_EQ(after->cause, protocol::ObservationCause::host_automation);
    EXPECT_EQ(after->normalized_value, static_cast<double>(gain->getValue())) << "not the refused document's gain";
    EXPECT_EQ(processor.instanceIdentity(), identity);
    EXPECT_EQ(processor.facets().rack.insertCount(), 2);
    EXPECT_EQ(processor.facets().status.bridgeStatus(), BRINDLEX_DAEMON_LINK_REGISTERED);
    value += 0.05f;
  }
  EXPECT_EQ(daemon.next_session(200ms), nullptr) << "the link was not started again";
}

// A daemon that holds this instance's identity for another live instance: the processor takes a
// fresh identity, and its nested plugin is made again without its old bridge identities, so that
// its hosted bridge does not go on registering under the old one.
class ProcessorWithConflictingDaemon : public ProcessorWithDaemon {
 protected:
  ProcessorWithConflictingDaemon() : ProcessorWithDaemon(conflicting()) {}
  // Static because the script has to exist before the base class, and with it the daemon, is
  // constructed; no member of this fixture is available yet at that point.
  static link_testing::Script conflicting() {
    link_testing::Script script;
    script.acknowledgement = link_testing::Acknowledgement::close_duplicate;
    return script;
  }
};

TEST_F(ProcessorWithConflictingDaemon, AnIdentityConflictRemakesTheNestedPluginWithFreshBridgeIdentities) {
  // Keeps a copy of every record the factory is given, in order: the first from the load itself,
  // the last from the most recent remake. It is declared before the processor, whose factory
  // refers to it.
  std::vector<NestedPluginSavedState> made;
  BrindlexAudioProcessor processor;
  processor.setNestedAdapterFactory([&](const NestedPluginSavedState& record, const juce::String&) {
    made.push_back(record);
    auto adapter = std::make_unique<StubAdapter>();
    adapter->saved = record;
    // Gives the running plugin bridge identities that could be carried over. Without them the
    // check at the end would pass even if the processor handed the old record on unchanged.
    adapter->saved.bridgeIdentities = juce::MemoryBlock("bridge", 6);
    return adapter;
  });
  juce::String error;
  ASSERT_TRUE(into(processor.facets().hosted.loadNestedClapPlugin("/plugins/Nested.clap", false), error)) << error;
  const juce::String before = processor.instanceIdentity();
  // At least two, not exactly two: the scripted daemon answers registrations as duplicates, so a
  // further round may already have happened by the time the condition is looked at.
  ASSERT_TRUE(tick_until(processor, [&] { return made.size() >= 2; }, 5000ms));
  EXPECT_NE(processor.instanceIdentity(), before);
  // The remade plugin is the same one. Only the identities are dropped, while the path it was
  // loaded from comes along.
  EXPECT_EQ(made.back().bundlePath, "/plugins/Nested.clap");
  EXPECT_TRUE(made.back().bridgeIdentities.isEmpty()) << "made again with fresh bridge identities";
}

}  // namespace
}  // namespace brindlex::processor

namespace brindlex::processor {
namespace {

// The worker's 2,048-byte limit is on the line as sent: a command that fits in compact JSON is sent
// compact, its strings (blanks, quotes and backslashes in them) unchanged.
TEST(ShareCommandLine, IsCompactJsonWithItsStringsIntact) {
  auto* object = new juce::DynamicObject();
  object->setProperty("action", "invite");
  // One value of each kind: an integer, a fraction, a boolean and an empty var, which has to come
  // out as null.
  object->setProperty("list", juce::Array<juce::var>{1, 2.5, true, juce::var()});
  // Holds blanks after a comma and a colon, and escaped quotes and a backslash. Stripping blanks
  // from finished JSON text without regard to strings would damage this value, and the expected
  // line would no longer match.
  object->setProperty("name", "a, b: \"c\" \\ d");
  auto* nested = new juce::DynamicObject();
  nested->setProperty("empty", juce::var(new juce::DynamicObject()));
  object->setProperty("nested", juce::var(nested));
  // The expected text up to and including the opening quote of the note, with the properties in
  // the order they were set. The raw string shows the backslashes as they are sent.
  const juce::String head = R"({"action":"invite","list":[1,2.5,true,null],"name":"a, b: \"c\" \\ d","nested":{"empty":{}},"note":")";
  // The 2 is for the closing quote and brace. The head is 100 characters long, so the note gets
  // 1946, and 100 + 1946 + 2 is 2048. All of it is ASCII, so characters and bytes agree, and a
  // single extra blank anywhere would take the line over the limit.
  const juce::String note = juce::String::repeatedString("x", 2048 - head.length() - 2);
  object->setProperty("note", note);
  const juce::String line = shareCommandLine(juce::var(object));
  EXPECT_EQ(line, head + note + "\"}");
  EXPECT_EQ(line.getNumBytesAsUTF8(), 2048u) << "just at the limit";
}

}  // namespace
}  // namespace brindlex::processor
