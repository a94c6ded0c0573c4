/*
 * Fills a table of REAPER function pointers by asking the host's lookup function for each one by
 * name. The result is all or nothing: a caller gets either a table with every slot bound here
 * filled, or the name of the function that could not be found. A new entry needs both a slot in
 * the table and a bind line before the final check.
 */
#include "brindlex/reaper_import/reaper_api.hpp"

#include <utility>

namespace brindlex::processor::reaper {

namespace {

template <class Function>
bool bindOne(void* (*getFunction)(const char*), const char* name, Function& slot) {
  void* found = getFunction(name);
  if (found == nullptr) return false;
  // The cast takes its type from the slot and nothing checks it against the name, so a wrong
  // pairing compiles and fails only when called.
  slot = reinterpret_cast<Function>(found);
  return true;
}

}  // namespace

std::expected<ReaperApi, std::string> bindReaperApi(void* (*getFunction)(const char* name)) {
  ReaperApi api;
  // A null lookup function is reported in the same form as a missing name.
  if (getFunction == nullptr) return std::unexpected(std::string("GetFunc"));
  const char* missing = nullptr;
  const auto bind = [&](const char* name, auto& slot) {
    // The null test comes first, so if TrackFX_GetEnabled is absent, later calls look nothing up
    // and that name stays.
    if (missing == nullptr && !bindOne(getFunction, name, slot)) missing = name;
  };
  // The lookup stops at the first function REAPER lacks, in this order.
  bind("TrackFX_GetCount", api.trackFxGetCount);
  bind("TrackFX_GetFXGUID", api.trackFxGetFxGuid);
  bind("ValidatePtr2", api.validatePtr2);
  bind("ValidatePtr", api.validatePtr);
  bind("TrackFX_GetChainVisible", api.trackFxGetChainVisible);
  bind("TrackFX_GetNamedConfigParm", api.trackFxGetNamedConfigParm);
  bind("TrackFX_GetEnabled", api.trackFxGetEnabled);
  bind("TrackFX_GetOffline", api.trackFxGetOffline);
  bind("TrackFX_SetEnabled", api.trackFxSetEnabled);
  bind("TrackFX_GetNumParams", api.trackFxGetNumParams);
  bind("GetFXEnvelope", api.getFxEnvelope);
  bind("TrackFX_GetIOSize", api.trackFxGetIoSize);
  bind("TrackFX_GetPinMappings", api.trackFxGetPinMappings);
  bind("TrackFX_GetParamFromIdent", api.trackFxGetParamFromIdent);
  bind("TrackFX_GetParamNormalized", api.trackFxGetParamNormalized);
  bind("Undo_BeginBlock2", api.undoBeginBlock2);
  bind("Undo_EndBlock2", api.undoEndBlock2);
  bind("Undo_CanUndo2", api.undoCanUndo2);
  bind("GetMediaTrackInfo_Value", api.getMediaTrackInfoValue);
  bind("SetMediaTrackInfo_Value", api.setMediaTrackInfoValue);
  bind("GetPlayStateEx", api.getPlayStateEx);
  bind("GetTrackGUID", api.getTrackGuid);
  bind("TrackFX_Show", api.trackFxShow);
  if (missing != nullptr) return std::unexpected(std::string(missing));
  return api;
}

}  // namespace brindlex::processor::reaper
