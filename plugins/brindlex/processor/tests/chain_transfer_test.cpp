// The chain transfer into the rack, driven as REAPER's FX import drives it: a fake REAPER reached
// through the host extension "cockos.reaper_extension", a fake import that reads its FX chain,
// and fake effects behind real plug-in files (the paths are checked as code about to be loaded).
#include "brindlex/processor/brindlex_processor.hpp"

#include "brindlex/test_support/temporary_folder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::processor {
namespace {

namespace fs = std::filesystem;

// ---- fake effects ------------------------------------------------------------------------------

struct EffectSettings {
  // When false, activate() fails and lastError() gives "activation refused", the text a failed
  // stage passes on.
  bool activates = true;
  // Read at every query, so a test can switch a staged effect between waiting and ready while it
  // is alive.
  bool canProcess = true;
  int latency = 0;
  // This and stateBytes are read only in the adapter's constructor, so a later change reaches only
  // the adapters made after it.
  size_t parameterCount = 2;
  size_t stateBytes = 16;
  int alive = 0;  // adapters of this effect that exist
  // Adapters of this effect that are activated at present; it shows that a staged effect is
  // already active before the commit.
  int active = 0;
};

// One object plays the adapter and both of its roles, so audio() and parameterRole() return the
// object itself. The settings are shared with the test, which can steer the effect while it lives
// and still read the counters after it has been destroyed.
class FakeEffect final : public NestedPluginAdapter, public NestedAudioRole, public NestedParameterRole {
 public:
  // The parameter list takes its size from settings_, which works because settings_ is declared
  // before list_ and is therefore initialised first.
  FakeEffect(const NestedPluginSavedState& record, std::shared_ptr<EffectSettings> settings)
      : saved_(record), settings_(std::move(settings)), list_(settings_->parameterCount) {
    ++settings_->alive;
    // A record read from the track has no id, so one is made from the name: "Synth" gets
    // "fx.Synth", which later shows up in the backup owner.
    if (saved_.pluginId.isEmpty()) saved_.pluginId = "fx." + saved_.pluginName;
    // The state is brought to exactly stateBytes with added bytes zeroed, so a test can reach the
    // rack's state budget without real plug-in data.
    saved_.opaqueState.setSize(settings_->stateBytes, true);
    for (size_t index = 0; index < list_.size(); ++index) list_[index].id = static_cast<uint32_t>(index);
  }
  ~FakeEffect() override {
    // Deactivating first brings the active counter down as well when an effect is destroyed while
    // running.
    deactivate();
    --settings_->alive;
  }
  int kind() const override { return static_cast<int>(saved_.format); }
  juce::String pluginIdentity() const override { return saved_.pluginId; }
  juce::String instanceIdentity() const override { return {}; }
  juce::String lastError() const override { return settings_->activates ? juce::String() : juce::String("activation refused"); }
  bool pollHostRequests(HostRequests&) override { return true; }
  const NestedPluginSavedState& savedState() const override { return saved_; }
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override { return record = saved_; }
  NestedAudioRole* audio() override { return this; }
  NestedParameterRole* parameterRole() override { return this; }

  bool activate(double, int, int, int, bool) override {
    // Activating again first takes back the earlier activation, so an adapter is counted at most
    // once, and a refused activation leaves it inactive.
    deactivate();
    if (!settings_->activates) return false;
    active_ = true;
    ++settings_->active;
    return true;
  }
  void deactivate() override {
    // The flag guards the counter: a second deactivate, such as the destructor's, subtracts
    // nothing.
    if (active_) --settings_->active;
    active_ = false;
  }
  bool canProcess() const override { return settings_->canProcess; }
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer&, juce::AudioPlayHead*) override { return true; }
  void reset() override {}
  int latencySamples() const override { return settings_->latency; }
  uint32_t tailSamples() const override { return 0; }
  const std::vector<NestedParameterDescriptor>& parameters() const override { return list_; }
  bool pushParameterChange(int, float, GesturePhase) override { return false; }
  bool popParameterEvent(HostedParameterEvent&) override { return false; }

 private:
  NestedPluginSavedState saved_;
  std::shared_ptr<EffectSettings> settings_;
  std::vector<NestedParameterDescriptor> list_;
  bool active_ = false;
};

// ---- a fake REAPER behind the host extension ------------------------------------------------------

struct ReaperFx {
  std::string guid;
  std::string ident;  // the plug-in's path
  std::string name;
  bool enabled = true;
};

// REAPER's API is a table of plain functions, so its fake state is the test program's.
struct FakeReaper {
  // Index 0 is the rack's own entry, put there by SetUp; the effects to import start at index 1.
  std::vector<ReaperFx> track;
  // Only the addresses of this and of trackObject matter: they serve as opaque handles, and the
  // numbers in them are not read.
  int project = 0;
  int trackObject = 0;
};
// It outlives a single test, so SetUp replaces it with a fresh one each time.
FakeReaper reaper;

void* reaperContext(const clap_host_t*, int selector) {
  // Selector 3 gives the project, 1 the track and anything else null; the import needs both of the
  // first two.
  return selector == 3 ? static_cast<void*>(&reaper.project) : selector == 1 ? static_cast<void*>(&reaper.trackObject) : nullptr;
}
int trackFxCount(void* track) { return track == &reaper.trackObject ? static_cast<int>(reaper.track.size()) : 0; }
bool trackFxNamedConfig(void*, int fx, const char* name, char* buffer, int size) {
  if (fx < 0 || fx >= static_cast<int>(reaper.track.size())) return false;
  const ReaperFx& entry = reaper.track[static_cast<size_t>(fx)];
  const std::string value = std::strcmp(name, "fx_ident") == 0 ? entry.ident : std::strcmp(name, "fx_name") == 0 ? entry.name : "";
  // An unknown name ends up here as an empty value and is refused. The comparison keeps room for
  // the terminating zero: with a buffer of 4096, 4095 characters fit and 4096 do not, and a
  // refused read leaves the buffer untouched.
  if (value.empty() || static_cast<int>(value.size()) >= size) return false;
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return true;
}
// The index must be in range, and the pointer stays good only while the track list is unchanged,
// so callers copy the text at once.
const char* trackFxGuid(void*, int fx) { return reaper.track[static_cast<size_t>(fx)].guid.c_str(); }
// The comma makes the result true whatever value was stored; it reports that the call worked, not
// whether the effect is enabled.
bool trackFxSetEnabled(void*, int fx, bool enabled) { return reaper.track[static_cast<size_t>(fx)].enabled = enabled, true; }

// An unlisted name gives null, as a host lacking that function would. The pointers lose their
// types here, so the casts in FakeImport::attach must repeat the exact signatures above.
void* reaperFunction(const char* name) {
  const std::map<std::string, void*> table{
      {"clap_get_reaper_context", reinterpret_cast<void*>(&reaperContext)},
      {"TrackFX_GetCount", reinterpret_cast<void*>(&trackFxCount)},
      {"TrackFX_GetNamedConfigParm", reinterpret_cast<void*>(&trackFxNamedConfig)},
      {"TrackFX_GetFXGUID", reinterpret_cast<void*>(&trackFxGuid)},
      {"TrackFX_SetEnabled", reinterpret_cast<void*>(&trackFxSetEnabled)},
  };
  const auto found = table.find(name);
  return found != table.end() ? found->second : nullptr;
}

ReaperPluginInfo reaperInfo{kReaperPluginInfoVersion, nullptr, nullptr, &reaperFunction};
const void* reaperExtension(const clap_host_t*, const char* id) { return std::strcmp(id, kReaperExtensionId) == 0 ? &reaperInfo : nullptr; }
// Only get_extension is filled in among the callbacks; the three request functions are null, so
// this host serves for finding the REAPER record and nothing more.
const clap_host_t reaperHost{CLAP_VERSION_INIT, nullptr, "REAPER", "Cockos", "", "7", &reaperExtension, nullptr, nullptr, nullptr};

// ---- a fake import ----------------------------------------------------------------------------------

// Reads the FX after our own (at index 0) from the track, and moves them as the real import does.
class FakeImport final : public ReaperFxImport {
 public:
  explicit FakeImport(HostCallbacks given) : callbacks(std::move(given)) {}

  bool attach(const clap_host_t* host, void* window) override {
    const ReaperPluginInfo* info = findReaperPluginInfo(host);
    // A missing window is refused even when REAPER is present, which is how the tests stand for an
    // editor that is not open yet.
    if (window == nullptr || info == nullptr) return false;
    const auto context = reinterpret_cast<void* (*)(const clap_host_t*, int)>(info->getFunction("clap_get_reaper_context"));
    count = reinterpret_cast<int (*)(void*)>(info->getFunction("TrackFX_GetCount"));
    named = reinterpret_cast<bool (*)(void*, int, const char*, char*, int)>(info->getFunction("TrackFX_GetNamedConfigParm"));
    guid = reinterpret_cast<const char* (*)(void*, int)>(info->getFunction("TrackFX_GetFXGUID"));
    setEnabled = reinterpret_cast<bool (*)(void*, int, bool)>(info->getFunction("TrackFX_SetEnabled"));
    // The calls that follow use these pointers unchecked, so a single missing function makes the
    // attach fail.
    if (context == nullptr || count == nullptr || named == nullptr || guid == nullptr || setEnabled == nullptr) return false;
    track = context(host, 1);
    return track != nullptr && context(host, 3) != nullptr;
  }

  std::vector<NestedPluginSavedState> chain() const {
    std::vector<NestedPluginSavedState> rows;
    // Starts at 1 because index 0 is the rack itself, which must not be imported into itself.
    for (int fx = 1; fx < count(track); ++fx) {
      char text[4096] = {};
      NestedPluginSavedState row;
      // A failed read leaves the field empty and the row is still added, so rows keep the order
      // and number of the track's effects.
      if (named(track, fx, "fx_ident", text, sizeof text)) row.bundlePath = text;
      if (named(track, fx, "fx_name", text, sizeof text)) row.pluginName = text;
      // Anything without a .vst3 ending, in either letter case, counts as CLAP.
      row.format = row.bundlePath.endsWithIgnoreCase(".vst3") ? kNestedFormatVst3 : kNestedFormatClap;
      rows.push_back(row);
    }
    return rows;
  }
  bool stage(juce::String& error) {
    // The steps stop at the first failure. When canAcceptImport refuses, the error text is left as
    // it was, since only the two later steps write to it.
    return callbacks.canAcceptImport() && into(callbacks.checkUnchangedSound(), error) &&
           into(callbacks.stageChain(chain()), error);
  }
  // The cutover: the sources are bypassed, the staged chain goes live, the sources become backups.
  bool cutOver(juce::String& error) {
    // The identifiers are collected while the sources are being bypassed but recorded only after
    // the commit succeeded, because until then the sources are not backups of anything.
    juce::StringArray moved;
    for (int fx = 1; fx < count(track); ++fx) {
      setEnabled(track, fx, false);
      moved.add(guid(track, fx));
    }
    // The sources are silent before the staged chain goes live, so the two are not heard together.
    // If the commit fails, the sources are enabled again and the staged effects dropped.
    if (!into(callbacks.commitChain(), error)) {
      for (int fx = 1; fx < count(track); ++fx) setEnabled(track, fx, true);
      callbacks.cancelChain();
      return false;
    }
    callbacks.recordBackups(owner, moved);
    return true;
  }

  // Public so that tests can also call single steps directly, for instance a second commit that
  // stage() and cutOver() would not make.
  HostCallbacks callbacks;
  juce::String owner = "track:rack";

 private:
  // Null until attach succeeds, as are the function pointers below; chain() and cutOver() need a
  // successful attach first.
  void* track = nullptr;
  int (*count)(void*) = nullptr;
  bool (*named)(void*, int, const char*, char*, int) = nullptr;
  const char* (*guid)(void*, int) = nullptr;
  bool (*setEnabled)(void*, int, bool) = nullptr;
};

// ---- the fixture ------------------------------------------------------------------------------------

class ChainTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake factories go in before anything is loaded, so the small text files made by path()
    // are never handed to a real loader.
    processor.setNestedAdapterFactory([this](const NestedPluginSavedState& record, const juce::String&) {
      return std::make_unique<FakeEffect>(record, settings(record.pluginName));
    });
    processor.setInsertAdapterFactory([this](const NestedPluginSavedState& record, const juce::String&) {
      return std::make_unique<FakeEffect>(record, settings(record.pluginName));
    });
    processor.chainTransfer().setImportFactory([this](ReaperFxImport::HostCallbacks callbacks) {
      auto made = std::make_unique<FakeImport>(std::move(callbacks));
      import = made.get();
      return made;
    });
    processor.prepareToPlay(48000, 64);
    // The state is shared by the whole program, so it is reset here, and the rack's own entry is
    // added first to take index 0.
    reaper = FakeReaper{};
    reaper.track.push_back({"brindlex", path("Brindlex"), "Brindlex"});
  }
  // Creates the settings on first use, so a test can set up an effect before it exists. All
  // adapters made under one name share one record, and so its counters.
  std::shared_ptr<EffectSettings> settings(const juce::String& name) {
    auto& entry = effects[name];
    if (entry == nullptr) entry = std::make_shared<EffectSettings>();
    return entry;
  }
  // A real file where the chain names a plug-in: the paths are checked before anything loads.
  std::string path(const std::string& name) {
    const fs::path file = folder.path() / (name + ".clap");
    // The content need not be a plug-in, since only the path is checked and the effects are fakes.
    if (!fs::exists(file)) std::ofstream(file) << "binary";
    return file.string();
  }
  void track(std::initializer_list<std::string> names) {
    for (const std::string& name : names) reaper.track.push_back({"guid-" + name, path(name), name});
  }
  void attach() {
    // Only a non-null address is needed: the fake import compares the window with null and does
    // not keep it.
    int window = 0;
    ASSERT_TRUE(processor.chainTransfer().attachImport(&window, &reaperHost));
    ASSERT_NE(import, nullptr);
  }
  void loadPrimary(const juce::String& name) {
    NestedPluginSavedState record;
    record.bundlePath = path(name.toStdString());
    record.pluginName = name;
    juce::String error;
    ASSERT_TRUE(into(processor.loadNestedPlugin(record, false), error)) << error;
  }
  juce::String rackOrder() const {
    juce::StringArray names;
    const InsertRack& rack = processor.insertRack();
    for (int position = 0; position < rack.insertCount(); ++position) {
      // Gives the file name without folder and ending, so inserts from Delay.clap and Reverb.clap
      // read as "Delay,Reverb".
      names.add(juce::File(rack.atPosition(position)->saved.bundlePath).getFileNameWithoutExtension());
    }
    return names.joinIntoString(",");
  }
  // Sums over all names, so the primary plugin counts along with the inserts, staged ones
  // included.
  int liveAdapters() const {
    int alive = 0;
    for (const auto& [name, entry] : effects) alive += entry->alive;
    return alive;
  }

  // The order of these members matters, as they are destroyed from the bottom up: the processor
  // and the adapters it holds go first, while the settings, the folder and JUCE itself are still
  // there.
  juce::ScopedJuceInitialiser_GUI juce;
  test_support::TemporaryFolder folder;
  std::map<juce::String, std::shared_ptr<EffectSettings>> effects;
  BrindlexAudioProcessor processor;
  FakeImport* import = nullptr;
};

TEST(ReaperPluginInfo, OnlyREAPERsRecordOfTheKnownVersionWithItsFunctionTableIsTaken) {
  // It has a function table and noTable has the right version, so each record fails for one reason
  // alone.
  static ReaperPluginInfo oldVersion{0x20D, nullptr, nullptr, &reaperFunction};
  static ReaperPluginInfo noTable{kReaperPluginInfoVersion, nullptr, nullptr, nullptr};
  // Static because the lambda must convert to a plain function pointer and therefore cannot
  // capture anything.
  static const ReaperPluginInfo* served = nullptr;
  const auto serve = [](const clap_host_t*, const char* id) -> const void* { return std::strcmp(id, kReaperExtensionId) == 0 ? served : nullptr; };
  clap_host_t host = reaperHost;
  host.get_extension = serve;
  // The null at the end stands for a host that answers the query but does not know the extension.
  for (const ReaperPluginInfo* record : std::initializer_list<const ReaperPluginInfo*>{&oldVersion, &noTable, nullptr}) {
    served = record;
    EXPECT_EQ(findReaperPluginInfo(&host), nullptr);
  }
  served = &reaperInfo;
  EXPECT_EQ(findReaperPluginInfo(&host), &reaperInfo);
  host.get_extension = nullptr;
  EXPECT_EQ(findReaperPluginInfo(&host), nullptr);
  EXPECT_EQ(findReaperPluginInfo(nullptr), nullptr);
}

// Follows one transfer from start to end: the first effect becomes the primary plugin during
// staging, the other two wait outside the rack, and the cutover places them, bypasses the sources
// and records them.
TEST_F(ChainTransfer, StagesOffTheRackThenCommitsInOneStepAndRecordsTheSourcesAsBackups) {
  EXPECT_FALSE(processor.chainTransfer().attachImport(nullptr, &reaperHost)) << "no editor window yet";
  track({"Synth", "Delay", "Reverb"});
  attach();
  ASSERT_TRUE(import->callbacks.destinationIsEmpty());
  const auto stampBefore = import->callbacks.destinationStamp();

  juce::String error;
  ASSERT_TRUE(import->stage(error)) << error;
  EXPECT_EQ(processor.facets().hosted.nestedPluginName(), "Synth") << "with no primary plugin the chain's first effect becomes it";
  EXPECT_EQ(processor.insertRack().insertCount(), 0) << "nothing reaches the rack before the commit";
  EXPECT_EQ(settings("Delay")->active, 1);
  EXPECT_NE(import->callbacks.destinationStamp(), stampBefore);
  EXPECT_FALSE(import->callbacks.canAcceptImport()) << "one transfer at a time";
  // Goes past the import's own canAcceptImport check, so it is stage() itself that must refuse
  // while a transfer is pending.
  EXPECT_FALSE(into(processor.chainTransfer().stage(import->chain()), error));
  EXPECT_EQ(error, "This rack cannot accept an import right now.");

  // One staged effect that cannot process yet is enough for the whole chain to answer wait, and it
  // turns ready without staging again.
  settings("Reverb")->canProcess = false;
  EXPECT_EQ(import->callbacks.stagedAudioState(error), ReaperFxImport::AudioState::wait);
  settings("Reverb")->canProcess = true;
  ASSERT_EQ(import->callbacks.stagedAudioState(error), ReaperFxImport::AudioState::ready) << error;

  ASSERT_TRUE(import->cutOver(error)) << error;
  EXPECT_EQ(rackOrder(), "Delay,Reverb");
  EXPECT_FALSE(processor.chainTransfer().hasStagedTransfer());
  EXPECT_FALSE(reaper.track[1].enabled || reaper.track[2].enabled || reaper.track[3].enabled);
  // The owner passed by the import is extended with the primary plugin's id, here "track:rack" and
  // "fx.Synth".
  EXPECT_EQ(processor.facets().output.parameterTree().state.getProperty("brindlexBackupOwner").toString(), "track:rack:fx.Synth");
  EXPECT_EQ(processor.facets().output.parameterTree().state.getProperty("brindlexBackupFX").toString(), "guid-Synth;guid-Delay;guid-Reverb");
  EXPECT_TRUE(import->callbacks.isOwnBackup("track:rack", "guid-Delay"));
  EXPECT_FALSE(import->callbacks.isOwnBackup("track:rack", "guid-delay")) << "identifiers compare exactly";
  EXPECT_FALSE(import->callbacks.isOwnBackup("other:rack", "guid-Delay"));
  EXPECT_TRUE(processor.takeProjectDirty());
}

TEST_F(ChainTransfer, RefusesWhatCannotFitOrWouldChangeTheSoundBeforeAnythingIsMade) {
  attach();
  // Nine effects and no primary plugin: one becomes the primary plugin, eight fill the rack.
  std::vector<NestedPluginSavedState> nine(9);
  for (size_t index = 0; index < nine.size(); ++index) {
    nine[index].pluginName = "E" + juce::String(static_cast<int>(index));
    nine[index].bundlePath = path(nine[index].pluginName.toStdString());
  }
  juce::String error;
  // The largest chain an empty rack takes; the refusal below, with the primary plugin and five
  // inserts in place, leaves three free slots for four effects.
  ASSERT_TRUE(into(processor.chainTransfer().stage(nine), error)) << error;
  processor.chainTransfer().cancel();
  EXPECT_FALSE(processor.facets().hosted.isNestedLoadPending()) << "the cancel unloads the primary plugin it made";
  EXPECT_EQ(liveAdapters(), 0);

  loadPrimary("Synth");
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    ASSERT_TRUE(into(processor.facets().rack.add(juce::String(path(name))), error)) << error;
  }
  const std::vector<NestedPluginSavedState> four(nine.begin(), nine.begin() + 4);
  const std::vector<NestedPluginSavedState> one(nine.begin(), nine.begin() + 1);
  auto& state = processor.facets().output.parameterTree();
  const auto set = [&](const char* id, float value) {
    auto* parameter = state.getParameter(id);
    // setValueNotifyingHost takes a value from 0 to 1, so the plain value in dB or percent is
    // converted first.
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
  };
  // The values lie just beside the neutral setting, so a check with a coarse tolerance would let
  // them through. Each undo restores neutral before the next row, otherwise a refusal could come
  // from an earlier change.
  const struct {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    const std::vector<NestedPluginSavedState>* chain;
    const char* text;
  } cases[] = {
      {"four into three free slots", [] {}, [] {}, &four, "The entire selection must fit in the rack."},
      {"gain -0.01 dB", [&] { set("gain", -0.01f); }, [&] { set("gain", 0.0f); }, &one,
       "For an unchanged-sound transfer use Gain 0 dB, Dry 0%, Wet 100%, and enable host monitoring."},
      {"dry 0.1 %", [&] { set("dry", 0.1f); }, [&] { set("dry", 0.0f); }, &one,
       "For an unchanged-sound transfer use Gain 0 dB, Dry 0%, Wet 100%, and enable host monitoring."},
      {"wet 99.9 %", [&] { set("wet", 99.9f); }, [&] { set("wet", 100.0f); }, &one,
       "For an unchanged-sound transfer use Gain 0 dB, Dry 0%, Wet 100%, and enable host monitoring."},
      {"heard locally off", [&] { processor.facets().output.toggleHearLocally(); }, [&] { processor.facets().output.toggleHearLocally(); }, &one,
       "For an unchanged-sound transfer use Gain 0 dB, Dry 0%, Wet 100%, and enable host monitoring."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    row.change();
    EXPECT_FALSE(into(processor.chainTransfer().stage(*row.chain), error));
    EXPECT_EQ(error, row.text);
    // Picks the rows that fail because of a setting; the row about free slots does not concern the
    // sound. The separate check has its own wording for the same condition.
    if (juce::String(row.text).startsWith("For")) {
      juce::String checkError;
      EXPECT_FALSE(into(processor.chainTransfer().checkUnchangedSound(), checkError));
      EXPECT_EQ(checkError, "Use Gain 0 dB, Dry 0%, Wet 100% and host monitoring for an unchanged-sound transfer.");
    }
    row.undo();
    EXPECT_FALSE(processor.chainTransfer().hasStagedTransfer());
    EXPECT_EQ(rackOrder(), "A,B,C,D,E");
  }
  // With all changes undone the check passes again, which shows that the rows themselves caused
  // the refusals.
  EXPECT_TRUE(into(processor.chainTransfer().checkUnchangedSound(), error)) << error;
}

TEST_F(ChainTransfer, APathThatIsNotAPluginsOwnFileIsRefusedBeforeAnythingLoads) {
  loadPrimary("Synth");
  attach();
  track({"Delay", "Linked"});
  fs::create_symlink(folder.path() / "Delay.clap", folder.path() / "Alias.clap");
  // Track index 2 is the second effect of the chain, since index 0 is the rack, so the message
  // says FX 2. The link leads to a good file, and it is the link itself that is refused.
  reaper.track[2].ident = (folder.path() / "Alias.clap").string();
  juce::String error;
  EXPECT_FALSE(import->stage(error));
  EXPECT_EQ(error, "FX 2 (Linked): Select an installed CLAP or VST3 stereo effect. (plug-in library is not a regular file)");
  // Delay comes first and has a proper path, so a count of 0 shows that all paths are checked
  // before any effect is made.
  EXPECT_EQ(settings("Delay")->alive, 0) << "not even the first effect was made";
}

TEST_F(ChainTransfer, AnEffectThatDoesNotActivateLeavesNothingBehind) {
  loadPrimary("Synth");
  attach();
  track({"Delay", "Broken", "Reverb"});
  settings("Broken")->activates = false;
  juce::String error;
  EXPECT_FALSE(import->stage(error));
  EXPECT_EQ(error, "FX 2 (Broken): activation refused");
  // Delay was placed ahead of the failing effect in the chain, so it must be gone again, not just
  // Broken.
  EXPECT_EQ(settings("Delay")->alive, 0);
  EXPECT_EQ(settings("Broken")->alive, 0);
  EXPECT_EQ(settings("Reverb")->alive, 0);
  EXPECT_EQ(processor.insertRack().insertCount(), 0);
  EXPECT_FALSE(processor.chainTransfer().hasStagedTransfer());

  // Budgets: a chain whose states together pass the rack's state budget.
  settings("Broken")->activates = true;
  // Four effects of 8388608 bytes make 33554432, and Flanger's single byte brings the sum to
  // 33554433. With two parameters per effect it is the state size that passes the budget.
  settings("Delay")->stateBytes = 8388608;
  settings("Broken")->stateBytes = 8388608;
  settings("Reverb")->stateBytes = 8388608;
  track({"Chorus"});
  settings("Chorus")->stateBytes = 8388608;
  settings("Flanger")->stateBytes = 1;
  track({"Flanger"});
  EXPECT_FALSE(import->stage(error));
  EXPECT_EQ(error, "Selection exceeds the rack state/parameter budget.");
  EXPECT_EQ(liveAdapters(), 1) << "only the primary plugin";
}

// Covers three cases in turn: a cancel after a commit with an earlier insert present, one where
// the transfer made the primary plugin, and one where the primary plugin was replaced after
// staging.
TEST_F(ChainTransfer, CancelTakesBackExactlyWhatTheTransferAdded) {
  loadPrimary("Synth");
  attach();
  juce::String error;
  ASSERT_TRUE(into(processor.facets().rack.add(juce::String(path("Earlier"))), error)) << error;
  track({"Delay", "Reverb"});
  ASSERT_TRUE(import->stage(error)) << error;
  ASSERT_TRUE(into(import->callbacks.commitChain(), error)) << error;
  EXPECT_EQ(rackOrder(), "Earlier,Delay,Reverb");
  EXPECT_FALSE(into(import->callbacks.commitChain(), error)) << "one commit per transfer";
  EXPECT_EQ(error, "The destination, monitor or audio format changed; nothing was imported.");
  import->callbacks.cancelChain();
  // Cancel works after a commit too, and the insert that was there before the transfer stays.
  EXPECT_EQ(rackOrder(), "Earlier");
  EXPECT_EQ(processor.facets().hosted.nestedPluginName(), "Synth");
  EXPECT_EQ(settings("Delay")->alive + settings("Reverb")->alive, 0);

  // A transfer that made the primary plugin takes it back, with everything in the rack.
  processor.unloadNestedPlugin();
  // The slot's name is copied into a list of its own first, so removing the insert does not take
  // away the text that names it.
  for (const juce::String& slot : juce::StringArray{processor.insertRack().atPosition(0)->slot}) processor.facets().rack.remove(slot);
  // Keeps index 0, the rack's own entry, so the next chain again starts at index 1.
  reaper.track.erase(reaper.track.begin() + 1, reaper.track.end());
  track({"Bass", "Delay"});
  ASSERT_TRUE(import->stage(error)) << error;
  ASSERT_TRUE(into(import->callbacks.commitChain(), error)) << error;
  import->callbacks.cancelChain();
  EXPECT_FALSE(processor.facets().hosted.isNestedLoadPending());
  EXPECT_EQ(processor.insertRack().insertCount(), 0);
  EXPECT_EQ(liveAdapters(), 0);

  // After the primary plugin was replaced in between, a cancel only drops the staged inserts.
  loadPrimary("Synth");
  ASSERT_TRUE(import->stage(error)) << error;
  loadPrimary("Other");
  // Replacing the primary plugin cannot be waited out, so the answer is failed rather than wait,
  // and the commit refuses as well.
  EXPECT_EQ(import->callbacks.stagedAudioState(error), ReaperFxImport::AudioState::failed);
  EXPECT_EQ(error, "The destination changed during staging.");
  EXPECT_FALSE(into(import->callbacks.commitChain(), error));
  import->callbacks.cancelChain();
  // The replacement did not come from the transfer, so the cancel must leave it loaded.
  EXPECT_EQ(processor.facets().hosted.nestedPluginName(), "Other");
  EXPECT_FALSE(processor.chainTransfer().hasStagedTransfer());
  EXPECT_EQ(settings("Bass")->alive + settings("Delay")->alive, 0);
}

// The delays of the primary plugin and the staged effect add up to 262145 samples. Staging still
// succeeds, so the sum is judged at the commit, which leaves the rack empty until the cancel
// destroys the staged effect.
TEST_F(ChainTransfer, ACommitOverTheDelayBudgetChangesNothing) {
  loadPrimary("Synth");
  attach();
  settings("Synth")->latency = 1;
  settings("Long")->latency = 262144;
  track({"Long"});
  juce::String error;
  ASSERT_TRUE(import->stage(error)) << error;
  EXPECT_FALSE(into(import->callbacks.commitChain(), error));
  EXPECT_EQ(error, "The complete chain exceeds the rack delay budget.");
  EXPECT_EQ(processor.insertRack().insertCount(), 0);
  import->callbacks.cancelChain();
  EXPECT_EQ(settings("Long")->alive, 0);
}

TEST_F(ChainTransfer, BackupsBelongToOneOwnerAndOnePrimaryPlugin) {
  attach();
  import->callbacks.recordBackups("A", {"x"});
  EXPECT_FALSE(processor.facets().output.parameterTree().state.hasProperty("brindlexBackupOwner")) << "without a primary plugin nothing changes";
  loadPrimary("Synth");
  import->callbacks.recordBackups("A", {"x", "y"});
  import->callbacks.recordBackups("B", {"z"});
  import->callbacks.recordBackups("B", {"z"});
  // Recording for B replaces A's list, and recording z a second time does not add it again.
  EXPECT_EQ(processor.facets().output.parameterTree().state.getProperty("brindlexBackupFX").toString(), "z");
  EXPECT_FALSE(import->callbacks.isOwnBackup("A", "x"));
  EXPECT_TRUE(import->callbacks.isOwnBackup("B", "z"));
  loadPrimary("Other");
  // The owner was stored with fx.Synth at its end; with Other loaded the same caller name gives
  // fx.Other, which no longer matches.
  EXPECT_FALSE(import->callbacks.isOwnBackup("B", "z")) << "the primary plugin's identity is part of the owner";

  import->callbacks.setImportNotice("Drop the effects to move them.");
  EXPECT_EQ(processor.facets().hosted.hostedAudioStatusText(), "Import: Drop the effects to move them.");
  juce::String error;
  EXPECT_FALSE(into(processor.chainTransfer().stage({}), error));
  // The empty chain is refused, yet the notice is gone, so it is cleared even when staging fails.
  EXPECT_TRUE(processor.importNotice().isEmpty()) << "staging clears the notice";
}

// A saved project's insert names code to load as well: the build's factory refuses links before
// any loader sees the path.
TEST(SavedInsert, TheBuildsFactoryRefusesALinkOrALinkedBundleBinary) {
  const juce::ScopedJuceInitialiser_GUI juce;
  test_support::TemporaryFolder folder;
  std::ofstream(folder.path() / "Real.clap") << "binary";
  fs::create_symlink(folder.path() / "Real.clap", folder.path() / "Alias.clap");
  const fs::path binaries = folder.path() / "Bundle.vst3" / "Contents" / "x86_64-linux";
  fs::create_directories(binaries);
  // The bundle folder itself is real and only the binary inside is a link, so looking at the
  // bundle's path alone would not find it.
  fs::create_symlink(folder.path() / "Real.clap", binaries / "Bundle.so");
  for (const auto& [format, file] : {std::pair{kNestedFormatClap, "Alias.clap"}, std::pair{kNestedFormatVst3, "Bundle.vst3"}}) {
    SCOPED_TRACE(file);
    StereoInsertSpec spec;
    spec.slot = makeSlotIdentity();
    spec.saved.format = format;
    spec.saved.bundlePath = juce::String((folder.path() / file).string());
    spec.saved.pluginId = "x";
    spec.saved.opaqueState = juce::MemoryBlock("s", 1);
    // Uses the real factory instead of a fake. A refused insert still comes back as an object,
    // with no adapter and with the reason in lastError, so its saved data has a place to stay.
    const auto insert = StereoInsert::createFromSpec(spec, defaultInsertAdapterFactory());
    EXPECT_EQ(insert->adapter, nullptr);
    EXPECT_EQ(insert->lastError, "Select an installed CLAP or VST3 stereo effect. (plug-in library is not a regular file)");
  }
}

}  // namespace
}  // namespace brindlex::processor
