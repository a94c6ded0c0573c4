#pragma once
// A REAPER track for the import's tests: Brindlex first, then zam-plugins' stereo VST3 compressor,
// maximiser and compressor again, with their real class identities and states; the chain window
// around Brindlex's editor; and a probe log in a folder of the test's own.

#include "brindlex/reaper_import/import_state.hpp"
#include "brindlex/plugin_kinds/vst3_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

#include "brindlex/test_support/temporary_folder.hpp"
#include "fake_reaper.hpp"
#include "brindlex/plugin_kinds/testing/vst3_class_ids.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace brindlex::processor {

// Delivers every message posted so far (the import's requests, JUCE's timer ticks).
inline void deliverPostedMessages() {
  while (juce::dispatchNextMessageOnSystemQueue(true)) {
  }
}

// A chunk's bytes as REAPER's standard base-64 text.
inline std::string reaperBase64(const juce::MemoryBlock& bytes) {
  return juce::Base64::toBase64(bytes.getData(), bytes.getSize()).toStdString();
}

// REAPER's "vst_chunk" of a VST3 state JUCE saved: its component and controller states as two
// length-prefixed records.
inline std::string reaperChunkOfJuceState(const juce::MemoryBlock& state) {
  const auto document = juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
  if (document == nullptr || document->getChildByName("IComponent") == nullptr) return {};
  juce::MemoryBlock component, controller;
  if (!component.fromBase64Encoding(document->getChildByName("IComponent")->getAllSubText())) return {};
  if (auto* child = document->getChildByName("IEditController"); child != nullptr && !controller.fromBase64Encoding(child->getAllSubText())) {
    return {};
  }
  juce::MemoryOutputStream out;
  for (const auto& [kind, bytes] : {std::pair{1, &component}, std::pair{0, &controller}}) {
    out.writeInt(static_cast<int>(bytes->getSize()));
    out.writeInt(kind);
    out.write(bytes->getData(), bytes->getSize());
  }
  return reaperBase64(out.getMemoryBlock());
}

inline reaper::ChainWindowEvent eventOf(reaper::ChainEventKind kind, reaper::WindowPoint point = {}) {
  reaper::ChainWindowEvent event;
  event.kind = kind;
  event.point = point;
  event.leftButtonHeld = kind == reaper::ChainEventKind::mouse_move;
  return event;
}

// What REAPER knows of one zam-plugins VST3 effect in its default state.
struct ZamVst3 {
  std::string ident;
  std::string chunk;
};
inline ZamVst3 zamVst3(const std::string& name) {
  static std::map<std::string, ZamVst3> known;
  if (const auto found = known.find(name); found != known.end()) return found->second;
  // The class ids are read from the bundles' own factories before JUCE loads any of them: a
  // zam-plugins module entered and left by hand after JUCE holds another one does not survive
  // JUCE's scan.
  static const std::map<std::string, std::string> idents = [] {
    std::map<std::string, std::string> found;
    for (const char* bundleName : {"ZamCompX2", "ZaMaximX2", "ZamGateX2"}) {
      const juce::File bundle("/usr/lib/vst3/" + juce::String(bundleName) + ".vst3");
      const auto ids = plugin_kinds::audioClassIdsOf(bundle);
      if (ids.size() == 1) found[bundleName] = bundle.getFullPathName().toStdString() + "<5653545A{" + ids[0].toStdString() + "}";
    }
    return found;
  }();
  const juce::File bundle("/usr/lib/vst3/" + name + ".vst3");
  ZamVst3 effect;
  if (idents.count(name) == 0) return effect;
  effect.ident = idents.at(name);
  NestedPluginSavedState record;
  record.format = kNestedFormatVst3;
  record.bundlePath = bundle.getFullPathName();
  auto adapter = plugin_kinds::JuceVst3NestedAdapter::create(record, "0123456789abcdef0123456789abcdef", true, {}, true);
  if (!adapter) return effect;
  NestedPluginSavedState saved;
  (*adapter)->captureSavedState(saved);
  effect.chunk = reaperChunkOfJuceState(saved.opaqueState);
  return known[name] = effect;
}

inline fake::Fx vst3Fx(int number, const std::string& bundle, const std::string& name) {
  fake::Fx fx;
  fx.guid = fake::guidOf(number);
  const ZamVst3 effect = zamVst3(bundle);
  fx.config = {{"fx_type", "VST3"}, {"fx_ident", effect.ident}, {"fx_name", name}, {"vst_chunk", effect.chunk}};
  return fx;
}

class ReaperImportFixture : public ::testing::Test {
 public:
  // Called again by table tests for each case: everything starts afresh.
  void SetUp() override {
    folder = std::make_unique<test_support::TemporaryFolder>();
    ::setenv("BRINDLEX_REAPER_FX_PROBE_DIR", folder->path().c_str(), 1);
    fake::state() = fake::Reaper{};
    fake::Fx brindlex;
    brindlex.guid = fake::guidOf(0);
    brindlex.config = {{"fx_type", "CLAP"}, {"fx_ident", kBrindlexClapId}, {"fx_name", "Brindlex"}};
    fake::state().fx = {brindlex, vst3Fx(1, "ZamCompX2", "Comp"), vst3Fx(2, "ZaMaximX2", "Maxim")};
    fake::Fx third = vst3Fx(3, "ZamCompX2", "Comp 2");
    fake::state().fx.push_back(third);
    windows = std::make_shared<fake::ChainWindows>();
    mainWindow = windows->make(nullptr, {0, 0, 1600, 1000});
    fake::pluginInfo().mainWindow = mainWindow;
    chain = windows->make(mainWindow, {100, 100, 900, 600});
    list = windows->make(chain, {10, 10, 300, 490}, true);
    list->selected.assign(fake::state().fx.size(), false);
    editorArea = windows->make(chain, {320, 10, 790, 450});
    editor = windows->make(editorArea, {0, 0, 400, 300});
    backups = {guidText(fake::guidOf(1)), guidText(fake::guidOf(2))};
    clock = std::make_shared<base::ManualClock>();
    soundError.clear();
    soundChecks = 0;
    notices.clear();
  }
  void TearDown() override { ::unsetenv("BRINDLEX_REAPER_FX_PROBE_DIR"); }

  // Callbacks that answer as a processor that always accepts, for the parts of the import that
  // do not reach the rack; the transaction's tests use the processor's own.
  ReaperFxImport::HostCallbacks acceptingCallbacks() {
    ReaperFxImport::HostCallbacks callbacks;
    callbacks.canAcceptImport = [] { return true; };
    callbacks.destinationIsEmpty = [] { return false; };
    callbacks.destinationStamp = [] { return std::pair<uint64_t, uint64_t>{1, 1}; };
    callbacks.checkUnchangedSound = [this]() -> ProcessorResult<> {
      ++soundChecks;
      if (soundError.empty()) return {};
      return processorFailure(soundError);
    };
    callbacks.isOwnBackup = [this](const juce::String&, const juce::String& fx) { return backups.count(fx) != 0; };
    callbacks.setImportNotice = [this](const juce::String& text) { notices.push_back(text.toStdString()); };
    return callbacks;
  }
  ReaperFxImportOptions options() {
    ReaperFxImportOptions given;
    given.port = windows;
    given.clock = clock;
    return given;
  }
  std::unique_ptr<ReaperChainImport> makeImport() { return makeImport(acceptingCallbacks()); }
  std::unique_ptr<ReaperChainImport> makeImport(ReaperFxImport::HostCallbacks callbacks) {
    auto made = constructReaperFxImport(std::move(callbacks), options());
    if (!made) return nullptr;
    return std::unique_ptr<ReaperChainImport>(static_cast<ReaperChainImport*>(made->release()));
  }

  FxSelection selectionOf(const std::vector<int>& fx) const {
    FxSelection selection;
    selection.project = fake::project();
    selection.track = fake::track();
    selection.trackGuid = fake::state().trackGuid;
    selection.rackGuid = fake::state().fx[0].guid;
    for (const int index : fx) selection.fx.push_back(fake::state().fx[static_cast<size_t>(index)].guid);
    return selection;
  }
  void select(const std::vector<int>& rows) {
    list->selected.assign(fake::state().fx.size(), false);
    for (const int row : rows) list->selected[static_cast<size_t>(row)] = true;
  }

  juce::File probeFile() const { return juce::File(juce::String(folder->path().c_str())).getChildFile("import-events.txt"); }
  std::string probeText() const { return probeFile().loadFileAsString().toStdString(); }
  std::vector<std::string> probeLines() const {
    std::vector<std::string> lines;
    juce::StringArray split;
    split.addTokens(probeFile().loadFileAsString(), "\r\n", "");
    for (const juce::String& line : split) {
      if (line.isNotEmpty()) lines.push_back(line.toStdString());
    }
    return lines;
  }

  juce::ScopedJuceInitialiser_GUI juce;
  std::unique_ptr<test_support::TemporaryFolder> folder;
  std::shared_ptr<fake::ChainWindows> windows;
  fake::Window* mainWindow = nullptr;
  fake::Window* chain = nullptr;
  fake::Window* list = nullptr;
  fake::Window* editorArea = nullptr;
  fake::Window* editor = nullptr;
  std::set<juce::String> backups;
  std::string soundError;
  int soundChecks = 0;
  std::vector<std::string> notices;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
};

}  // namespace brindlex::processor
