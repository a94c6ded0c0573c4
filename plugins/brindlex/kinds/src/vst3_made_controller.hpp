#pragma once
// A hosted VST3 plugin's edit controller made apart from the one JUCE keeps to itself, for what
// JUCE does not tell (the plugin's units, its parameters' flags) when the plugin's component does
// not answer for it, as a plugin whose controller is a class of its own does not.

#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <optional>

#include "brindlex/platform/shared_library.hpp"

namespace brindlex::plugin_kinds::vst3_detail {

// The SDK's interfaces have no virtual destructor (objects end through release()).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// The context a controller made here is initialised with: it names the host and makes nothing.
class ReadingHost final : public Steinberg::Vst::IHostApplication {
 public:
  Steinberg::tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override;
  Steinberg::tresult PLUGIN_API createInstance(Steinberg::TUID, Steinberg::TUID, void** object) override;
  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID asked, void** object) override;
  // Lives on the caller's stack for the controller's whole life.
  Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
  Steinberg::uint32 PLUGIN_API release() override { return 1; }
};
#pragma GCC diagnostic pop

// A controller of the plugin's own class, made by its bundle's factory and initialised; ended and
// released with this object. The bundle's library is the one the hosting side loaded, opened once
// more for the time.
class MadeController {
 public:
  MadeController(Steinberg::Vst::IComponent& component, const juce::String& bundle);
  ~MadeController();
  MadeController(const MadeController&) = delete;
  MadeController& operator=(const MadeController&) = delete;

  // Both borrowed: none when the controller could not be made or has no unit information.
  [[nodiscard]] Steinberg::Vst::IUnitInfo* units() const { return units_; }
  [[nodiscard]] Steinberg::Vst::IEditController* controller() const { return controller_; }

 private:
  ReadingHost host_;
  std::optional<platform::SharedLibrary> library_;
  Steinberg::IPluginFactory* factory_ = nullptr;
  Steinberg::Vst::IEditController* controller_ = nullptr;
  Steinberg::Vst::IUnitInfo* units_ = nullptr;
};

}  // namespace brindlex::plugin_kinds::vst3_detail
