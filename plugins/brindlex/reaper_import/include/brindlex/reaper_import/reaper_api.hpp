#pragma once
// The part of REAPER's extension interface the FX import speaks: the plug-in context selectors of
// its CLAP host extension and the 23 functions looked up by name through the record's `GetFunc`.
// These are our own declarations of what the import relies on; REAPER's objects stay opaque.

#include <clap/host.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace brindlex::processor::reaper {

struct ReaProject;
struct MediaTrack;
struct TrackEnvelope;

// A GUID as its 16 bytes in memory order.
using Guid = std::array<uint8_t, 16>;

// "clap_get_reaper_context": (host, selector) → a pointer-sized value.
using ContextFunction = void* (*)(const clap_host_t* host, int32_t selector);
inline constexpr int32_t kContextTrack = 1;
inline constexpr int32_t kContextTakeFx = 2;
inline constexpr int32_t kContextProject = 3;
inline constexpr int32_t kContextFxIndex = 6;  // 1-based; below 1 when REAPER cannot tell

// `Register` of REAPER's plug-in info record.
using RegisterFunction = int (*)(const char* name, void* info);

// The functions in the order they are looked up; a table is complete or not bound at all.
struct ReaperApi {
  int (*trackFxGetCount)(MediaTrack* track) = nullptr;
  const Guid* (*trackFxGetFxGuid)(MediaTrack* track, int fx) = nullptr;
  bool (*validatePtr2)(ReaProject* project, void* pointer, const char* type) = nullptr;
  bool (*validatePtr)(void* pointer, const char* type) = nullptr;
  int (*trackFxGetChainVisible)(MediaTrack* track) = nullptr;
  bool (*trackFxGetNamedConfigParm)(MediaTrack* track, int fx, const char* name, char* buffer, int size) = nullptr;
  bool (*trackFxGetEnabled)(MediaTrack* track, int fx) = nullptr;
  bool (*trackFxGetOffline)(MediaTrack* track, int fx) = nullptr;
  void (*trackFxSetEnabled)(MediaTrack* track, int fx, bool enabled) = nullptr;
  int (*trackFxGetNumParams)(MediaTrack* track, int fx) = nullptr;
  TrackEnvelope* (*getFxEnvelope)(MediaTrack* track, int fx, int parameter, bool create) = nullptr;
  int (*trackFxGetIoSize)(MediaTrack* track, int fx, int* inputPins, int* outputPins) = nullptr;
  int (*trackFxGetPinMappings)(MediaTrack* track, int fx, int isOutput, int pin, int* highBits) = nullptr;
  int (*trackFxGetParamFromIdent)(MediaTrack* track, int fx, const char* ident) = nullptr;
  double (*trackFxGetParamNormalized)(MediaTrack* track, int fx, int parameter) = nullptr;
  void (*undoBeginBlock2)(ReaProject* project) = nullptr;
  void (*undoEndBlock2)(ReaProject* project, const char* description, int flags) = nullptr;
  const char* (*undoCanUndo2)(ReaProject* project) = nullptr;
  double (*getMediaTrackInfoValue)(MediaTrack* track, const char* name) = nullptr;
  bool (*setMediaTrackInfoValue)(MediaTrack* track, const char* name, double value) = nullptr;
  int (*getPlayStateEx)(ReaProject* project) = nullptr;
  const Guid* (*getTrackGuid)(MediaTrack* track) = nullptr;
  void (*trackFxShow)(MediaTrack* track, int fx, int showFlag) = nullptr;
};

// GetPlayStateEx's bit while recording.
inline constexpr int kPlayStateRecording = 4;

// The table through `GetFunc`, in order; the name of the first function it lacks otherwise.
[[nodiscard]] std::expected<ReaperApi, std::string> bindReaperApi(void* (*getFunction)(const char* name));

}  // namespace brindlex::processor::reaper
