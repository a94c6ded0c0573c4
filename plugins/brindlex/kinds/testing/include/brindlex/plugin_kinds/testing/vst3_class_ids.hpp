#pragma once
// What a VST3 bundle's own factory says about its classes, to check what JUCE's scan and REAPER's
// identities make of them.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_processors/format_types/VST3_SDK/pluginterfaces/base/ipluginbase.h>

#include <string>
#include <vector>

namespace brindlex::plugin_kinds {

// The class ids of a bundle's audio classes, as its own factory gives them.
__attribute__((no_sanitize("vptr"))) inline std::vector<juce::String> audioClassIdsOf(const juce::File& bundle) {
  const auto modules = bundle.getChildFile("Contents").findChildFiles(juce::File::findFiles, true, "*.so");
  juce::DynamicLibrary library;
  std::vector<juce::String> ids;
  if (modules.size() != 1 || !library.open(modules[0].getFullPathName())) return ids;
  // A Linux VST3 module is entered before its factory is used, and left after.
  using ModuleEntry = bool (*)(void*);
  using ModuleExit = bool (*)();
  auto enter = reinterpret_cast<ModuleEntry>(library.getFunction("ModuleEntry"));
  auto leave = reinterpret_cast<ModuleExit>(library.getFunction("ModuleExit"));
  if (enter == nullptr || leave == nullptr || !enter(library.getNativeHandle())) return ids;
  using GetFactory = Steinberg::IPluginFactory* (*)();
  auto getFactory = reinterpret_cast<GetFactory>(library.getFunction("GetPluginFactory"));
  Steinberg::IPluginFactory* factory = getFactory != nullptr ? getFactory() : nullptr;
  if (factory == nullptr) {
    leave();
    return ids;
  }
  for (Steinberg::int32 index = 0; index < factory->countClasses(); ++index) {
    Steinberg::PClassInfo info{};
    if (factory->getClassInfo(index, &info) != Steinberg::kResultOk || std::string(info.category) != "Audio Module Class") continue;
    juce::String hex;
    for (const char byte : info.cid) hex << juce::String::toHexString(static_cast<uint8_t>(byte)).paddedLeft('0', 2);
    ids.push_back(hex.toUpperCase());
  }
  factory->release();
  leave();
  return ids;
}

}  // namespace brindlex::plugin_kinds
