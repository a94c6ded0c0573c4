// A test-only VST3 effect that is its own controller, with a factory program list whose programs
// carry the three musical attributes: the audio passes through unchanged, and the one
// program-change parameter selects among the three programs of the root unit's list. Built with
// BRINDLEX_SEPARATE_CONTROLLER, the controller (with the unit information) is a class of its own
// that the factory makes, as most VST3 plug-ins have it, and the component answers neither.
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// {B7A1D3E4-5C6F-4A8B-9D0E-1F2A3B4C5D6E}
const TUID kClassId = INLINE_UID(0xB7A1D3E4, 0x5C6F4A8B, 0x9D0E1F2A, 0x3B4C5D6E);
// {C4E2A1B9-7D3F-4E6A-8B5C-2D1E0F9A8B7C}
const TUID kControllerId = INLINE_UID(0xC4E2A1B9, 0x7D3F4E6A, 0x8B5C2D1E, 0x0F9A8B7C);
#ifdef BRINDLEX_SEPARATE_CONTROLLER
constexpr bool kSeparateController = true;
#else
constexpr bool kSeparateController = false;
#endif
// What one object answers: everything, or (separate controller) the component's or the controller's part.
enum class Role : std::uint8_t { whole, component, controller };
constexpr ParamID kProgramParameter = 1;
constexpr ProgramListID kProgramList = 7;
constexpr int32 kPrograms = 3;

struct Program {
  const char* name;
  const char* instrument;
  const char* style;  // null: the plugin gives no such attribute
  const char* character;
};
constexpr Program kProgramTable[kPrograms] = {
    {"Warm Pad", "Synth", "Ambient", "Warm"},
    {"Bright Lead", "Synth", "Electronic", "Bright"},
    {"Deep Bass", "Bass", nullptr, "Deep"},
};

// Array parameters decay to pointers, so the length comes from the type TUID and not from left or
// right.
bool same(const TUID left, const TUID right) { return std::memcmp(left, right, sizeof(TUID)) == 0; }

// String128 holds 128 units, so at most 127 characters are kept and the last unit stays free for
// the terminator. Each char is widened by itself, which is enough for the ASCII texts used here.
void copyText(String128 target, std::string_view text) {
  const std::size_t length = std::min<std::size_t>(text.size(), 127);
  for (std::size_t at = 0; at < length; ++at) target[at] = static_cast<TChar>(text[at]);
  target[length] = 0;
}

// The capacity counts the terminator and must be at least 1, since capacity - 1 would wrap around
// at 0. Longer text is cut; empty text still writes the terminator.
void copyText(char8* target, std::size_t capacity, std::string_view text) {
  const std::size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(target, text.data(), length);
  target[length] = 0;
}

// The SDK's interfaces have no virtual destructor (objects end through release()).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class ProgramsEffect final : public IComponent, public IAudioProcessor, public IEditController, public IUnitInfo {
 public:
  // The role is fixed for the object's life and decides which interfaces queryInterface hands out.
  // The methods of all four interfaces exist in each role.
  explicit ProgramsEffect(Role role) : role_(role) {}
  virtual ~ProgramsEffect() = default;
  ProgramsEffect(const ProgramsEffect&) = delete;
  ProgramsEffect& operator=(const ProgramsEffect&) = delete;

  // ---- FUnknown ----
  tresult PLUGIN_API queryInterface(const TUID interfaceId, void** object) override {
    void* found = nullptr;
    // The whole role passes both tests, so a combined object answers for both halves, while a
    // split object answers for just one.
    const bool component = role_ != Role::controller;
    const bool controller = role_ != Role::component;
    if (same(interfaceId, FUnknown_iid) || same(interfaceId, IPluginBase_iid)) {
      // FUnknown and IPluginBase are reachable through both IComponent and IEditController, so a
      // direct cast would be ambiguous. Going through one fixed base per role also gives the same
      // FUnknown pointer on each query, which hosts use to tell whether two interfaces belong to
      // one object.
      found = component ? static_cast<FUnknown*>(static_cast<IComponent*>(this))
                        : static_cast<FUnknown*>(static_cast<IEditController*>(this));
    } else if (component && same(interfaceId, IComponent_iid)) {
      found = static_cast<IComponent*>(this);
    } else if (component && same(interfaceId, IAudioProcessor_iid)) {
      found = static_cast<IAudioProcessor*>(this);
    } else if (controller && same(interfaceId, IEditController_iid)) {
      found = static_cast<IEditController*>(this);
    } else if (controller && same(interfaceId, IUnitInfo_iid)) {
      found = static_cast<IUnitInfo*>(this);
    }
    *object = found;
    if (found == nullptr) return kNoInterface;
    // The caller owns one reference for each successful query and must release it; a refused query
    // leaves the count alone and the pointer null.
    addRef();
    return kResultOk;
  }
  uint32 PLUGIN_API addRef() override { return ++references_; }
  uint32 PLUGIN_API release() override {
    // The new count is kept in a local because the members are gone after the delete. Just one
    // caller can see the atomic decrement reach zero.
    const uint32 left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // ---- IPluginBase (for both the component and the controller) ----
  tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
  tresult PLUGIN_API terminate() override { return kResultOk; }

  // ---- IComponent ----
  tresult PLUGIN_API getControllerClassId(TUID controller) override {
    // A combined object names no other controller class, so the host has to query the component
    // itself for IEditController. A split component gives the id that the factory lists at index
    // 1.
    if (role_ != Role::component) return kNotImplemented;
    std::memcpy(controller, kControllerId, sizeof(TUID));
    return kResultOk;
  }
  tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
  // One audio bus in each direction and no event buses; getBusInfo accepts the same single index.
  int32 PLUGIN_API getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
  tresult PLUGIN_API getBusInfo(MediaType type, BusDirection direction, int32 index, BusInfo& bus) override {
    if (type != kAudio || index != 0) return kInvalidArgument;
    bus.mediaType = kAudio;
    bus.direction = direction;
    bus.channelCount = 2;
    copyText(bus.name, "Main");
    bus.busType = kMain;
    bus.flags = BusInfo::kDefaultActive;
    return kResultOk;
  }
  tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult PLUGIN_API activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
  tresult PLUGIN_API setActive(TBool) override { return kResultOk; }
  tresult PLUGIN_API setState(IBStream* state) override {
    int32 program = 0;
    int32 read = 0;
    // The state is one int32 in the machine's own byte order. The null test comes first so that
    // nothing is read through a missing stream, and a short read is refused before program_
    // changes.
    if (state == nullptr || state->read(&program, sizeof program, &read) != kResultOk || read != sizeof program) return kResultFalse;
    // A stored 9 becomes 2 and a stored -1 becomes 0, which keeps program_ within the table's
    // range.
    program_ = std::clamp<int32>(program, 0, kPrograms - 1);
    return kResultOk;
  }
  tresult PLUGIN_API getState(IBStream* state) override {
    // write() needs the address of plain bytes, so the atomic is first copied into a local.
    int32 program = program_;
    return state != nullptr ? state->write(&program, sizeof program, nullptr) : kResultFalse;
  }

  // ---- IAudioProcessor ----
  tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 inputCount, SpeakerArrangement* outputs,
                                        int32 outputCount) override {
    // The counts are tested first, so the arrays are read only when each has exactly one entry.
    // Any layout but stereo in and stereo out is refused.
    const bool stereo = inputCount == 1 && outputCount == 1 && inputs[0] == SpeakerArr::kStereo && outputs[0] == SpeakerArr::kStereo;
    return stereo ? kResultTrue : kResultFalse;
  }
  tresult PLUGIN_API getBusArrangement(BusDirection, int32 index, SpeakerArrangement& arrangement) override {
    if (index != 0) return kInvalidArgument;
    arrangement = SpeakerArr::kStereo;
    return kResultOk;
  }
  tresult PLUGIN_API canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultTrue : kResultFalse; }
  uint32 PLUGIN_API getLatencySamples() override { return 0; }
  tresult PLUGIN_API setupProcessing(ProcessSetup&) override { return kResultOk; }
  tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
  tresult PLUGIN_API process(ProcessData& data) override {
    // A host may call without audio buffers just to pass parameter changes, so this is a success
    // with nothing to do.
    if (data.numOutputs < 1 || data.outputs[0].channelBuffers32 == nullptr) return kResultOk;
    AudioBusBuffers& out = data.outputs[0];
    for (int32 channel = 0; channel < out.numChannels; ++channel) {
      Sample32* target = out.channelBuffers32[channel];
      // Decided for each output channel: with a mono input and a stereo output, channel 0 is
      // copied and channel 1 is filled with silence.
      const bool hasInput = data.numInputs > 0 && data.inputs[0].channelBuffers32 != nullptr && channel < data.inputs[0].numChannels;
      const Sample32* source = hasInput ? data.inputs[0].channelBuffers32[channel] : nullptr;
      if (source == nullptr) {
        // Output buffers may hold old data, so a channel without a source has to be cleared
        // explicitly.
        std::fill_n(target, data.numSamples, 0.0f);
      } else if (source != target) {
        // When the host processes in place, source and target are the same buffer and the samples
        // are already where they belong.
        std::copy_n(source, data.numSamples, target);
      }
    }
    return kResultOk;
  }
  uint32 PLUGIN_API getTailSamples() override { return 0; }

  // ---- IEditController ----
  tresult PLUGIN_API setComponentState(IBStream*) override { return kResultOk; }
  int32 PLUGIN_API getParameterCount() override { return 1; }
  tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override {
    if (index != 0) return kInvalidArgument;
    // Clears the fields not set below, among them the units and the default value, which leaves
    // the first program as the default.
    info = ParameterInfo{};
    info.id = kProgramParameter;
    copyText(info.title, "Program");
    copyText(info.shortTitle, "Program");
    // Counts steps between values, not values: 2 steps make three programs, at 0, 0.5 and 1.
    info.stepCount = kPrograms - 1;
    info.unitId = kRootUnitId;
    // The program-change flag together with the unit id ties this parameter to the list that
    // getUnitInfo reports for the root unit.
    info.flags = ParameterInfo::kCanAutomate | ParameterInfo::kIsProgramChange | ParameterInfo::kIsList;
    return kResultOk;
  }
  tresult PLUGIN_API getParamStringByValue(ParamID id, ParamValue value, String128 text) override {
    if (id != kProgramParameter) return kInvalidArgument;
    // programOf clamps its result, so the table index is in range for values outside 0 to 1 too.
    copyText(text, kProgramTable[programOf(value)].name);
    return kResultOk;
  }
  tresult PLUGIN_API getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
  ParamValue PLUGIN_API normalizedParamToPlain(ParamID, ParamValue value) override { return programOf(value); }
  ParamValue PLUGIN_API plainParamToNormalized(ParamID, ParamValue plain) override {
    // The inverse of programOf for whole programs: 1 gives 0.5, and 5 is first clamped to 2 and
    // gives 1.
    return std::clamp(plain, 0.0, static_cast<double>(kPrograms - 1)) / (kPrograms - 1);
  }
  ParamValue PLUGIN_API getParamNormalized(ParamID id) override {
    // Without the cast this would be an integer division, and program 1 would read as 0 instead of
    // 0.5.
    return id == kProgramParameter ? static_cast<double>(program_) / (kPrograms - 1) : 0.0;
  }
  tresult PLUGIN_API setParamNormalized(ParamID id, ParamValue value) override {
    if (id != kProgramParameter) return kInvalidArgument;
    // Stores the program and not the value, so the parameter snaps: setting 0.6 selects program 1,
    // and reading it back gives 0.5.
    program_ = programOf(value);
    return kResultOk;
  }
  tresult PLUGIN_API setComponentHandler(IComponentHandler*) override { return kResultOk; }
  IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }

  // ---- IUnitInfo ----
  int32 PLUGIN_API getUnitCount() override { return 1; }
  tresult PLUGIN_API getUnitInfo(int32 index, UnitInfo& info) override {
    if (index != 0) return kInvalidArgument;
    info.id = kRootUnitId;
    info.parentUnitId = kNoParentUnitId;
    copyText(info.name, "Root");
    // Must match the id from getProgramListInfo, since the name and attribute queries refuse any
    // other list.
    info.programListId = kProgramList;
    return kResultOk;
  }
  int32 PLUGIN_API getProgramListCount() override { return 1; }
  tresult PLUGIN_API getProgramListInfo(int32 index, ProgramListInfo& info) override {
    if (index != 0) return kInvalidArgument;
    info.id = kProgramList;
    copyText(info.name, "Factory");
    info.programCount = kPrograms;
    return kResultOk;
  }
  tresult PLUGIN_API getProgramName(ProgramListID list, int32 program, String128 name) override {
    if (list != kProgramList || program < 0 || program >= kPrograms) return kInvalidArgument;
    copyText(name, kProgramTable[program].name);
    return kResultOk;
  }
  tresult PLUGIN_API getProgramInfo(ProgramListID list, int32 program, Steinberg::Vst::CString attribute, String128 value) override {
    // The null test has to precede the string_view below, which measures the string as it is
    // built.
    if (list != kProgramList || program < 0 || program >= kPrograms || attribute == nullptr) return kInvalidArgument;
    const Program& entry = kProgramTable[program];
    const std::string_view name(attribute);
    const char* text = name == "MusicalInstrument" ? entry.instrument
                       : name == "MusicalStyle"    ? entry.style
                       : name == "MusicalCharacter" ? entry.character
                                                    : nullptr;
    // Reached for an unknown attribute and for one the program lacks, such as the style of "Deep
    // Bass"; value is left untouched in both cases.
    if (text == nullptr) return kResultFalse;
    copyText(value, text);
    return kResultOk;
  }
  tresult PLUGIN_API hasProgramPitchNames(ProgramListID, int32) override { return kResultFalse; }
  tresult PLUGIN_API getProgramPitchName(ProgramListID, int32, int16, String128) override { return kResultFalse; }
  UnitID PLUGIN_API getSelectedUnit() override { return kRootUnitId; }
  tresult PLUGIN_API selectUnit(UnitID) override { return kResultOk; }
  tresult PLUGIN_API getUnitByBus(MediaType, BusDirection, int32, int32, UnitID& unit) override {
    // The root is the sole unit, so each bus belongs to it.
    unit = kRootUnitId;
    return kResultOk;
  }
  tresult PLUGIN_API setUnitProgramData(int32, int32, IBStream*) override { return kNotImplemented; }

 private:
  // Clamps, scales to 0 to 2 and rounds to the nearest program: 0.2 becomes 0.4 and gives 0, while
  // 0.25 becomes 0.5, which lround takes away from zero to 1.
  static int32 programOf(ParamValue normalized) {
    return static_cast<int32>(std::lround(std::clamp(normalized, 0.0, 1.0) * (kPrograms - 1)));
  }

  Role role_;
  // Starts at 1 for whoever creates the object, who has to release that reference.
  std::atomic<uint32> references_{1};
  // Stays within 0 to kPrograms - 1, because both writers, setState and setParamNormalized, clamp.
  // Atomic, so that calls from different threads do not race on it.
  std::atomic<int32> program_{0};
};

// One factory for the module's life: the host releases it when it unloads the module.
class Factory final : public IPluginFactory {
 public:
  Factory() = default;
  virtual ~Factory() = default;
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  tresult PLUGIN_API queryInterface(const TUID interfaceId, void** object) override {
    if (same(interfaceId, FUnknown_iid) || same(interfaceId, IPluginFactory_iid)) {
      *object = this;
      // No reference is added, as this object is not counted.
      return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
  }
  // Constant counts: the factory is a static object, so no release may ever delete it.
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
    if (info == nullptr) return kInvalidArgument;
    // Zeroes the whole struct so that no stray bytes remain after the short strings. The cast to
    // void* keeps the compiler from warning about memset on a type with constructors.
    std::memset(static_cast<void*>(info), 0, sizeof(*info));
    copyText(info->vendor, sizeof(info->vendor), "Brindlex Test Fixtures");
    copyText(info->url, sizeof(info->url), "");
    copyText(info->email, sizeof(info->email), "");
    info->flags = PFactoryInfo::kUnicode;
    return kResultOk;
  }
  // Index 0 is the effect and index 1, present only in the separate build, its controller;
  // getClassInfo relies on this order.
  int32 PLUGIN_API countClasses() override { return kSeparateController ? 2 : 1; }
  tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
    if (index < 0 || index >= countClasses() || info == nullptr) return kInvalidArgument;
    std::memset(static_cast<void*>(info), 0, sizeof(*info));
    std::memcpy(info->cid, index == 0 ? kClassId : kControllerId, sizeof(TUID));
    info->cardinality = PClassInfo::kManyInstances;
    // The category is how a host tells the two classes apart, as both carry the same name.
    copyText(info->category, sizeof(info->category), index == 0 ? kVstAudioEffectClass : kVstComponentControllerClass);
    copyText(info->name, sizeof(info->name), "Test Programs");
    return kResultOk;
  }
  tresult PLUGIN_API createInstance(FIDString cid, FIDString interfaceId, void** object) override {
    *object = nullptr;
    if (cid == nullptr || interfaceId == nullptr) return kInvalidArgument;
    Role role = Role::whole;
    // In the combined build both role tests fail, so kClassId keeps the whole role and the
    // controller's id falls through to the refusal.
    if (kSeparateController && same(cid, kClassId)) {
      role = Role::component;
    } else if (kSeparateController && same(cid, kControllerId)) {
      role = Role::controller;
    } else if (!same(cid, kClassId)) {
      return kInvalidArgument;
    }
    auto* made = new ProgramsEffect(role);
    // The new object holds one reference and a successful query adds a second, so the release
    // below leaves exactly the caller's. If the interface is refused, that release drops the count
    // to 0 and deletes the object, and the caller gets null.
    const tresult answer = made->queryInterface(interfaceId, object);
    made->release();
    return answer;
  }
};

#pragma GCC diagnostic pop

}  // namespace

extern "C" {
// The host looks up these functions by name, so they need C linkage and default visibility even if
// the module is built with hidden symbols.
__attribute__((visibility("default"))) Steinberg::IPluginFactory* GetPluginFactory() {
  // Built on the first call; later calls return the same address.
  static Factory factory;
  return &factory;
}
// The module has nothing to set up or tear down, but Linux hosts expect both entry points and take
// false as a failure.
__attribute__((visibility("default"))) bool ModuleEntry(void*) { return true; }
__attribute__((visibility("default"))) bool ModuleExit() { return true; }
}
