/*
 * Makes a separate controller of the plugin's controller class: the component gives the class id,
 * the bundle's binary gives the factory, and the factory makes the object, which is then
 * initialised with the reading host. Each step needs the one before it, so the constructor returns
 * at the first failure and leaves the later pointers null, which is all a caller sees of it. The
 * destructor gives up what was gained in reverse order, and the library member goes only after its
 * body has run.
 */
#include "vst3_made_controller.hpp"

#include <filesystem>

#include "brindlex/platform/plugin_files.hpp"

namespace brindlex::plugin_kinds::vst3_detail {

Steinberg::tresult PLUGIN_API ReadingHost::getName(Steinberg::Vst::String128 name) {
  const char16_t* text = u"Brindlex";
  int at = 0;
  // The eight letters and the terminating zero take 9 of the 128 places in the caller's buffer.
  for (; text[at] != 0; ++at) name[at] = static_cast<Steinberg::Vst::TChar>(text[at]);
  name[at] = 0;
  return Steinberg::kResultOk;
}

Steinberg::tresult PLUGIN_API ReadingHost::createInstance(Steinberg::TUID, Steinberg::TUID, void** object) {
  *object = nullptr;
  return Steinberg::kNotImplemented;
}

Steinberg::tresult PLUGIN_API ReadingHost::queryInterface(const Steinberg::TUID asked, void** object) {
  // No reference is counted here, because the host object's lifetime does not depend on addRef and
  // release.
  if (Steinberg::FUnknownPrivate::iidEqual(asked, Steinberg::FUnknown::iid) ||
      Steinberg::FUnknownPrivate::iidEqual(asked, Steinberg::Vst::IHostApplication::iid)) {
    *object = this;
    return Steinberg::kResultOk;
  }
  *object = nullptr;
  return Steinberg::kNoInterface;
}

// These calls go into the hosted plugin's own objects, which need only the interfaces' binary
// layout (zam-plugins builds them in C), so the dynamic-type check is off for them.
__attribute__((no_sanitize("vptr"))) MadeController::MadeController(Steinberg::Vst::IComponent& component,
                                                                    const juce::String& bundle) {
  Steinberg::TUID controllerClass{};
  if (component.getControllerClassId(controllerClass) != Steinberg::kResultOk) return;
  const auto binary = platform::plugin_library_binary(std::filesystem::path(bundle.toStdString()));
  if (!binary) return;
  auto library = platform::SharedLibrary::open(*binary);
  if (!library) return;
  const auto entry = library->symbol("GetPluginFactory");
  if (!entry) return;
  // The library moves into the member before its entry is called, so the factory's and
  // controller's code stays loaded as long as this object uses them.
  library_.emplace(std::move(*library));
  using FactoryEntry = Steinberg::IPluginFactory* (*)();
  factory_ = reinterpret_cast<FactoryEntry>(*entry)();
  if (factory_ == nullptr) return;
  void* made = nullptr;
  if (factory_->createInstance(controllerClass, Steinberg::Vst::IEditController_iid, &made) != Steinberg::kResultOk ||
      made == nullptr) {
    return;
  }
  controller_ = static_cast<Steinberg::Vst::IEditController*>(made);
  if (controller_->initialize(&host_) != Steinberg::kResultOk) {
    // A controller that failed to initialise is released without terminate, and the null pointer
    // keeps the destructor from touching it again.
    controller_->release();
    controller_ = nullptr;
    return;
  }
  void* units = nullptr;
  // The query hands over a reference of its own, which the destructor releases separately from the
  // controller's.
  if (controller_->queryInterface(Steinberg::Vst::IUnitInfo_iid, &units) == Steinberg::kResultOk && units != nullptr) {
    units_ = static_cast<Steinberg::Vst::IUnitInfo*>(units);
  }
}

__attribute__((no_sanitize("vptr"))) MadeController::~MadeController() {
  // The unit interface goes first, while the controller behind it is still initialised.
  if (units_ != nullptr) units_->release();
  if (controller_ != nullptr) {
    controller_->terminate();
    controller_->release();
  }
  if (factory_ != nullptr) factory_->release();
}

}  // namespace brindlex::plugin_kinds::vst3_detail
