/*
 * Answers the import's REAPER calls from one shared Reaper record that a test fills in beforehand
 * and reads afterwards. Control enters through the extension lookup of `host()`, which hands out
 * the plugin record; its `getFunction` then gives the plain functions in `api`, and these read or
 * change the record through `state()`. Project and track are mere addresses that the functions
 * compare. ChainWindows stands apart from that record: each object owns its windows and hooks, and
 * `send` plays a window event into the handler hooked there. The shared record outlives a single
 * test, so what one test sets stays until it is assigned over.
 */
#pragma once
// An in-process stand-in for REAPER as the FX import reaches it: the host extension's record,
// the context selectors, the 23 functions behind `GetFunc`, one project with one track of FX
// (GUIDs, named configuration values, envelopes, pins, wet, enable and offline states), undo
// blocks and the transport; and a stand-in for its FX chain window and FX list, on which a test
// injects the user's clicks, drags and keys and reads where the hint was shown.
// REAPER's API is a table of plain functions, so the fake's state is one per test program.

#include "brindlex/reaper_import/chain_import.hpp"
#include "brindlex/reaper_import/chain_window_port.hpp"
#include "brindlex/reaper_import/reaper_api.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brindlex::processor::fake {

using reaper::Guid;

// Puts the low 16 bits of the number in the last two bytes, high byte first: 0x7700 gives byte 14
// = 0x77 and byte 15 = 0. The fixed first byte keeps even `guidOf(0)` from being all zero. Numbers
// that differ by a multiple of 65536 give the same GUID.
inline Guid guidOf(int number) {
  Guid guid{};
  guid[0] = 0xA0;
  guid[15] = static_cast<uint8_t>(number);
  guid[14] = static_cast<uint8_t>(number >> 8);
  return guid;
}

struct Fx {
  Guid guid{};
  std::map<std::string, std::string> config;  // fx_ident, fx_type, fx_name, clap_chunk, vst_chunk, ...
  bool enabled = true;
  bool offline = false;
  int parameters = 4;
  // Parameter numbers that have an envelope; `getFxEnvelope` finds nothing for the others.
  std::set<int> envelopes;
  // The number that ":wet" resolves to; -1 answers that the FX has no such parameter.
  int wetParameter = -1;
  double wet = 1.0;
  int inputPins = 2;
  int outputPins = 2;
  // Makes `trackFxGetIoSize` return -1 and leave both outputs unwritten.
  bool ioFails = false;
  std::map<std::pair<int, int>, int> pinMasks;  // (is output, pin) → low bits; standard when absent
  bool ignoresBypass = false;                   // a source REAPER does not bypass when asked
};

// The default is a usable set-up apart from its empty `fx`: project and track exist and are valid,
// and the context index of 1 points at the first FX once a test adds one.
struct Reaper {
  int32_t version = kReaperPluginInfoVersion;
  bool takeFx = false;
  intptr_t contextIndex = 1;  // 1-based
  bool hasTrack = true;
  bool hasProject = true;
  // Function names that `getFunction` answers with null although they are in its table.
  std::set<std::string> missing;
  int chainVisible = 0;
  Guid trackGuid = guidOf(0x7700);
  std::vector<Fx> fx;
  double channels = 2;
  double mute = 0;
  bool muteSettable = true;
  bool projectValid = true;
  bool trackValid = true;
  int playState = 0;
  int extensionQueries = 0;
  // Goes up on begin and down on end, so balanced blocks leave it at 0 and a stray end makes it
  // negative.
  int openUndoBlocks = 0;
  std::vector<std::string> undoSteps;
  std::vector<int> shown;
  std::vector<std::string> registered;
  std::map<std::string, void*> registeredPointers;
  // Refused mute changes and calls for an FX that does not exist are not recorded.
  std::vector<std::string> calls;  // TrackFX_SetEnabled / SetMediaTrackInfo_Value, in order
  std::function<void(int fx, bool enabled)> afterSetEnabled;  // what REAPER does meanwhile
};

inline Reaper& state() {
  static Reaper reaper;
  return reaper;
}

// These carry no data. Two distinct static objects give two distinct non-null addresses, which are
// cast to REAPER's pointer types, compared, and never read through.
struct ProjectToken {};
struct TrackToken {};
inline ProjectToken& projectToken() {
  static ProjectToken token;
  return token;
}
inline TrackToken& trackToken() {
  static TrackToken token;
  return token;
}
inline reaper::ReaProject* project() { return reinterpret_cast<reaper::ReaProject*>(&projectToken()); }
inline reaper::MediaTrack* track() { return reinterpret_cast<reaper::MediaTrack*>(&trackToken()); }

// The index is 0-based, unlike `contextIndex`. Null for a foreign track or an index out of range.
// The pointer goes into the `fx` vector, so adding or removing FX can invalidate it. `trackValid`
// is not consulted: an invalidated track still answers here, and just the validation calls report
// it gone.
inline Fx* fxAt(reaper::MediaTrack* track, int index) {
  Reaper& reaper = state();
  if (track != fake::track() || index < 0 || index >= static_cast<int>(reaper.fx.size())) return nullptr;
  return &reaper.fx[static_cast<size_t>(index)];
}

namespace api {
inline int trackFxGetCount(reaper::MediaTrack* track) { return track == fake::track() ? static_cast<int>(state().fx.size()) : 0; }
// The result points into the FX's own record, so it lives no longer than that element of `fx`.
inline const Guid* trackFxGetFxGuid(reaper::MediaTrack* track, int index) {
  Fx* fx = fxAt(track, index);
  return fx != nullptr ? &fx->guid : nullptr;
}
// The type name must match exactly, star included. Losing the project invalidates the track as
// well, whatever `trackValid` says.
inline bool validatePtr2(reaper::ReaProject* project, void* pointer, const char* type) {
  return project == fake::project() && pointer == fake::track() && std::strcmp(type, "MediaTrack*") == 0 &&
         state().trackValid && state().projectValid;
}
inline bool validatePtr(void* pointer, const char* type) {
  return pointer == fake::project() && std::strcmp(type, "ReaProject*") == 0 && state().projectValid;
}
inline int trackFxGetChainVisible(reaper::MediaTrack*) { return state().chainVisible; }
// False means no such FX, no such key or no room for the terminator, and the buffer is then
// untouched. A key with an empty value returns true with an empty string.
inline bool trackFxGetNamedConfigParm(reaper::MediaTrack* track, int index, const char* name, char* buffer, int size) {
  Fx* fx = fxAt(track, index);
  if (fx == nullptr || size < 1) return false;
  const auto found = fx->config.find(name);
  if (found == fx->config.end()) return false;
  // REAPER cuts a value to the buffer; the import must see that it was cut.
  const size_t length = std::min(found->second.size(), static_cast<size_t>(size - 1));
  // With a size of 4, "hello" is stored as "hel" and the terminator, and the call still returns
  // true. One byte is held back above for that terminator.
  std::memcpy(buffer, found->second.data(), length);
  buffer[length] = '\0';
  return true;
}
inline bool trackFxGetEnabled(reaper::MediaTrack* track, int index) {
  Fx* fx = fxAt(track, index);
  return fx != nullptr && fx->enabled;
}
inline bool trackFxGetOffline(reaper::MediaTrack* track, int index) {
  Fx* fx = fxAt(track, index);
  return fx != nullptr && fx->offline;
}
inline void trackFxSetEnabled(reaper::MediaTrack* track, int index, bool enabled) {
  Fx* fx = fxAt(track, index);
  if (fx == nullptr) return;
  // Recorded before the bypass is applied, so a call that `ignoresBypass` leaves without effect
  // still shows in `calls`.
  state().calls.push_back("enable " + std::to_string(index) + "=" + (enabled ? "1" : "0"));
  if (!fx->ignoresBypass) fx->enabled = enabled;
  // Runs last, when the new state is already in place. The callback may change the `fx` vector,
  // because the `fx` pointer is not used after it.
  if (state().afterSetEnabled) state().afterSetEnabled(index, enabled);
}
inline int trackFxGetNumParams(reaper::MediaTrack* track, int index) {
  Fx* fx = fxAt(track, index);
  return fx != nullptr ? fx->parameters : 0;
}
// The handle is the address of the Fx itself, so every envelope of one FX gives the same value and
// it serves just as a non-null answer. A request to create one gets null, even where the envelope
// exists.
inline reaper::TrackEnvelope* getFxEnvelope(reaper::MediaTrack* track, int index, int parameter, bool create) {
  Fx* fx = fxAt(track, index);
  if (fx == nullptr || create || fx->envelopes.count(parameter) == 0) return nullptr;
  return reinterpret_cast<reaper::TrackEnvelope*>(fx);
}
inline int trackFxGetIoSize(reaper::MediaTrack* track, int index, int* inputs, int* outputs) {
  Fx* fx = fxAt(track, index);
  if (fx == nullptr || fx->ioFails) return -1;
  *inputs = fx->inputPins;
  *outputs = fx->outputPins;
  return 0;
}
// The high bits are cleared in every case, also for an unknown FX. Without an entry, pin 0 gives
// mask 1 and pin 1 gives mask 2, one channel each, and later pins give 0, unconnected. An entry
// {1, 0} → 3 would put output pin 0 on the first two channels.
inline int trackFxGetPinMappings(reaper::MediaTrack* track, int index, int isOutput, int pin, int* high) {
  Fx* fx = fxAt(track, index);
  if (high != nullptr) *high = 0;
  if (fx == nullptr) return 0;
  if (const auto found = fx->pinMasks.find({isOutput, pin}); found != fx->pinMasks.end()) return found->second;
  return pin == 0 ? 1 : pin == 1 ? 2 : 0;
}
inline int trackFxGetParamFromIdent(reaper::MediaTrack* track, int index, const char* ident) {
  Fx* fx = fxAt(track, index);
  return fx != nullptr && std::strcmp(ident, ":wet") == 0 ? fx->wetParameter : -1;
}
inline double trackFxGetParamNormalized(reaper::MediaTrack* track, int index, int parameter) {
  Fx* fx = fxAt(track, index);
  return fx != nullptr && parameter == fx->wetParameter ? fx->wet : 0;
}
inline void undoBeginBlock2(reaper::ReaProject*) { ++state().openUndoBlocks; }
// The step is stored as description and flags joined by a bar: "Import" with flags 2 becomes
// "Import|2".
inline void undoEndBlock2(reaper::ReaProject*, const char* description, int flags) {
  --state().openUndoBlocks;
  state().undoSteps.push_back(std::string(description) + "|" + std::to_string(flags));
}
// Gives the description of the newest step, up to its first bar, so "Import|2" reads back as
// "Import". With no steps it is an empty string, not null. The static string keeps the pointer
// valid after the return, until the next call overwrites it.
inline const char* undoCanUndo2(reaper::ReaProject*) {
  static std::string top;
  const auto& steps = state().undoSteps;
  top = steps.empty() ? std::string() : steps.back().substr(0, steps.back().find('|'));
  return top.c_str();
}
inline double getMediaTrackInfoValue(reaper::MediaTrack*, const char* name) {
  if (std::strcmp(name, "I_NCHAN") == 0) return state().channels;
  if (std::strcmp(name, "B_MUTE") == 0) return state().mute;
  return 0;
}
// Just the mute can be set, and `muteSettable` can refuse that too. The log holds the value cut to
// an integer, while `mute` keeps it in full.
inline bool setMediaTrackInfoValue(reaper::MediaTrack*, const char* name, double value) {
  if (std::strcmp(name, "B_MUTE") != 0 || !state().muteSettable) return false;
  state().calls.push_back("mute=" + std::to_string(static_cast<int>(value)));
  state().mute = value;
  return true;
}
inline int getPlayStateEx(reaper::ReaProject*) { return state().playState; }
inline const Guid* getTrackGuid(reaper::MediaTrack*) { return &state().trackGuid; }
// Records the index for flag 1 and ignores other flags. `chainVisible` does not follow; a test
// sets it itself.
inline void trackFxShow(reaper::MediaTrack*, int index, int flag) {
  if (flag == 1) state().shown.push_back(index);
}
inline void* context(const clap_host_t*, int32_t selector) {
  Reaper& reaper = state();
  switch (selector) {
    // The address is merely a non-null sign that the FX sits on a take.
    case reaper::kContextTakeFx: return reaper.takeFx ? &reaper : nullptr;
    case reaper::kContextTrack: return reaper.hasTrack ? fake::track() : nullptr;
    case reaper::kContextProject: return reaper.hasProject ? fake::project() : nullptr;
    // The number itself travels in the pointer, so an index of 0 arrives as null.
    case reaper::kContextFxIndex: return reinterpret_cast<void*>(reaper.contextIndex);
    default: return nullptr;
  }
}
// A name registered twice appears twice in `registered`, while the map keeps the latest pointer.
inline int registerFunction(const char* name, void* info) {
  state().registered.emplace_back(name);
  state().registeredPointers[name] = info;
  return 1;
}
// The casts erase the signatures, so each function here must have exactly the type that the caller
// casts it back to.
inline void* getFunction(const char* name) {
  static const std::map<std::string, void*> table{
      {"clap_get_reaper_context", reinterpret_cast<void*>(&context)},
      {"TrackFX_GetCount", reinterpret_cast<void*>(&trackFxGetCount)},
      {"TrackFX_GetFXGUID", reinterpret_cast<void*>(&trackFxGetFxGuid)},
      {"ValidatePtr2", reinterpret_cast<void*>(&validatePtr2)},
      {"ValidatePtr", reinterpret_cast<void*>(&validatePtr)},
      {"TrackFX_GetChainVisible", reinterpret_cast<void*>(&trackFxGetChainVisible)},
      {"TrackFX_GetNamedConfigParm", reinterpret_cast<void*>(&trackFxGetNamedConfigParm)},
      {"TrackFX_GetEnabled", reinterpret_cast<void*>(&trackFxGetEnabled)},
      {"TrackFX_GetOffline", reinterpret_cast<void*>(&trackFxGetOffline)},
      {"TrackFX_SetEnabled", reinterpret_cast<void*>(&trackFxSetEnabled)},
      {"TrackFX_GetNumParams", reinterpret_cast<void*>(&trackFxGetNumParams)},
      {"GetFXEnvelope", reinterpret_cast<void*>(&getFxEnvelope)},
      {"TrackFX_GetIOSize", reinterpret_cast<void*>(&trackFxGetIoSize)},
      {"TrackFX_GetPinMappings", reinterpret_cast<void*>(&trackFxGetPinMappings)},
      {"TrackFX_GetParamFromIdent", reinterpret_cast<void*>(&trackFxGetParamFromIdent)},
      {"TrackFX_GetParamNormalized", reinterpret_cast<void*>(&trackFxGetParamNormalized)},
      {"Undo_BeginBlock2", reinterpret_cast<void*>(&undoBeginBlock2)},
      {"Undo_EndBlock2", reinterpret_cast<void*>(&undoEndBlock2)},
      {"Undo_CanUndo2", reinterpret_cast<void*>(&undoCanUndo2)},
      {"GetMediaTrackInfo_Value", reinterpret_cast<void*>(&getMediaTrackInfoValue)},
      {"SetMediaTrackInfo_Value", reinterpret_cast<void*>(&setMediaTrackInfoValue)},
      {"GetPlayStateEx", reinterpret_cast<void*>(&getPlayStateEx)},
      {"GetTrackGUID", reinterpret_cast<void*>(&getTrackGuid)},
      {"TrackFX_Show", reinterpret_cast<void*>(&trackFxShow)},
  };
  // Looked up on every call, unlike the table, which is built once; a test can thus take a
  // function away at any time.
  if (state().missing.count(name) != 0) return nullptr;
  const auto found = table.find(name);
  return found != table.end() ? found->second : nullptr;
}
}  // namespace api

inline ReaperPluginInfo& pluginInfo() {
  static ReaperPluginInfo info{kReaperPluginInfoVersion, nullptr, &api::registerFunction, &api::getFunction};
  // Refreshed at each query because the record is built once; a version changed by a test shows
  // from the next query on.
  info.callerVersion = state().version;
  return info;
}
// Counts queries for any id, also those it answers with null.
inline const void* extension(const clap_host_t*, const char* id) {
  ++state().extensionQueries;
  return std::strcmp(id, kReaperExtensionId) == 0 ? &pluginInfo() : nullptr;
}
inline const void* noExtension(const clap_host_t*, const char*) {
  ++state().extensionQueries;
  return nullptr;
}
// The three request callbacks are null, so code under test must not call them on this host.
inline const clap_host_t& host() {
  static const clap_host_t reaperHost{CLAP_VERSION_INIT, nullptr, "REAPER", "Cockos", "", "7", &extension, nullptr, nullptr, nullptr};
  return reaperHost;
}
// A host without the REAPER extension. It shares the query counter with `host()`, so a test can
// see that the question was asked.
inline const clap_host_t& otherHost() {
  static const clap_host_t other{CLAP_VERSION_INIT, nullptr, "Other", "Other", "", "1", &noExtension, nullptr, nullptr, nullptr};
  return other;
}

// ---- the chain window --------------------------------------------------------------------------

struct Window {
  Window* parent = nullptr;
  bool visible = true;
  bool isFxList = false;
  bool alive = true;
  reaper::WindowRect rect;  // in the parent's client coordinates; the client is the same size
  // One flag for each row, so its size is also the list's item count.
  std::vector<bool> selected;
};

// Windows are never removed while this object lives; destroying a hint just clears `alive`. A
// stale handle therefore stays readable and cannot come to mean a newer window.
class ChainWindows final : public reaper::ChainWindowPort {
 public:
  // The pointer stays valid as more windows are made, since the vector moves the owners and not
  // the windows. The object keeps ownership.
  Window* make(Window* parent, reaper::WindowRect rect, bool isFxList = false) {
    windows_.push_back(std::make_unique<Window>());
    Window* window = windows_.back().get();
    window->parent = parent;
    window->rect = rect;
    window->isFxList = isFxList;
    return window;
  }
  static Window* of(reaper::WindowHandle handle) { return static_cast<Window*>(handle); }

  bool isWindow(reaper::WindowHandle window) const override { return known(window) && of(window)->alive; }
  // Looks at the window's own flag alone; a hidden parent does not make it invisible.
  bool isVisible(reaper::WindowHandle window) const override { return isWindow(window) && of(window)->visible; }
  reaper::WindowHandle parentOf(reaper::WindowHandle window) const override { return isWindow(window) ? of(window)->parent : nullptr; }
  // The walk starts at the parent, so a window is not its own descendant.
  bool isDescendant(reaper::WindowHandle ancestor, reaper::WindowHandle window) const override {
    for (Window* at = isWindow(window) ? of(window)->parent : nullptr; at != nullptr; at = at->parent) {
      if (at == ancestor) return true;
    }
    return false;
  }
  // Lists come in the order they were made, hidden ones included.
  std::vector<reaper::WindowHandle> fxListsBelow(reaper::WindowHandle ancestor) const override {
    std::vector<reaper::WindowHandle> lists;
    for (const auto& window : windows_) {
      if (window->alive && window->isFxList && isDescendant(ancestor, window.get())) lists.push_back(window.get());
    }
    return lists;
  }
  // This and the other row queries read straight through the handle, so it must come from `make`.
  int itemCount(reaper::WindowHandle list) const override { return static_cast<int>(of(list)->selected.size()); }
  int selectedCount(reaper::WindowHandle list) const override {
    return static_cast<int>(std::count(of(list)->selected.begin(), of(list)->selected.end(), true));
  }
  // Start with -1 and pass each result back in. With rows 1 and 3 of four selected, the answers
  // are 1, 3 and then -1. `after` must not be below -1.
  int nextSelected(reaper::WindowHandle list, int after) const override {
    const auto& rows = of(list)->selected;
    for (int row = after + 1; row < static_cast<int>(rows.size()); ++row) {
      if (rows[static_cast<size_t>(row)]) return row;
    }
    return -1;
  }
  bool isSelected(reaper::WindowHandle list, int row) const override {
    const auto& rows = of(list)->selected;
    return row >= 0 && row < static_cast<int>(rows.size()) && rows[static_cast<size_t>(row)];
  }
  // Rows are 20 pixels high from the list's top.
  int hitTest(reaper::WindowHandle list, reaper::WindowPoint point) const override {
    // A y of 45 is row 2. Division rounds toward zero, so -5 would also give row 0; the check for
    // y >= 0 below excludes that.
    const int row = point.y / 20;
    return point.y >= 0 && row < itemCount(list) ? row : -1;
  }
  reaper::WindowRect clientRect(reaper::WindowHandle window) const override {
    const auto& rect = of(window)->rect;
    return {0, 0, rect.right - rect.left, rect.bottom - rect.top};
  }
  // Adds the offset of each parent until it meets the reference. A list at {10, 20, 110, 220} in a
  // panel whose corner is at {5, 30} of the chain becomes {15, 50, 115, 250} in the chain. A
  // reference that is not an ancestor is never met, and the sum then runs through the root.
  reaper::WindowRect rectIn(reaper::WindowHandle window, reaper::WindowHandle reference) const override {
    reaper::WindowRect rect = of(window)->rect;
    for (Window* at = of(window)->parent; at != nullptr && at != reference; at = at->parent) {
      rect = {rect.left + at->rect.left, rect.top + at->rect.top, rect.right + at->rect.left, rect.bottom + at->rect.top};
    }
    return rect;
  }
  // Adds the corner of `from` as seen in `to`, so `to` should be an ancestor of `from`: with the
  // corner at {15, 50}, the point {3, 4} becomes {18, 54}.
  reaper::WindowPoint pointIn(reaper::WindowPoint point, reaper::WindowHandle from, reaper::WindowHandle to) const override {
    const reaper::WindowRect origin = rectIn(from, to);
    return {point.x + origin.left, point.y + origin.top};
  }
  // A window holds one handler; hooking it again replaces the former. `refuseHooks` stops new
  // hooks and leaves existing ones in place.
  bool hook(reaper::WindowHandle window, reaper::ChainEventHandler handler) override {
    if (!isWindow(window) || refuseHooks) return false;
    hooks_[window] = std::move(handler);
    return true;
  }
  void unhook(reaper::WindowHandle window) override { hooks_.erase(window); }
  reaper::WindowHandle createHint(reaper::WindowHandle chain) override {
    if (refuseHint) return nullptr;
    // Made as a child of the chain, so areas given to `showHint` are in the chain's client
    // coordinates.
    Window* hint = make(of(chain), {0, 0, 1, 1});
    hint->visible = false;
    ++hintsAlive;
    return hint;
  }
  void destroyHint(reaper::WindowHandle hint) override {
    // Counted before `alive` is cleared, since `isWindow` depends on it. A second destroy of the
    // same hint changes nothing, and so does a null or unknown handle.
    if (isWindow(hint)) --hintsAlive;
    if (known(hint)) of(hint)->alive = false;
  }
  void showHint(reaper::WindowHandle hint, reaper::WindowRect area) override {
    of(hint)->visible = true;
    of(hint)->rect = area;
    // One entry for each show, even when the area is the same as before; hiding adds none.
    hintMoves.push_back(area);
  }
  void hideHint(reaper::WindowHandle hint) override { of(hint)->visible = false; }
  void cancelDrag(reaper::WindowHandle window) override { cancelledDrags.push_back(window); }

  // What REAPER's window would deliver to the hooked procedure; pass_on when nothing is hooked.
  reaper::ChainEventAnswer send(reaper::WindowHandle window, const reaper::ChainWindowEvent& event) {
    const auto found = hooks_.find(window);
    if (found == hooks_.end()) return reaper::ChainEventAnswer::pass_on;
    // Erasing the map entry would destroy the handler while it is still running, so the call goes
    // through a copy.
    const reaper::ChainEventHandler handler = found->second;  // the event may unhook it
    return handler(window, event);
  }
  bool hooked(reaper::WindowHandle window) const { return hooks_.count(window) != 0; }

  bool refuseHooks = false;
  bool refuseHint = false;
  int hintsAlive = 0;
  std::vector<reaper::WindowRect> hintMoves;
  std::vector<reaper::WindowHandle> cancelledDrags;

 private:
  // Compares addresses without reading through the handle, so null or a foreign pointer simply
  // gives false. Destroyed windows still count as known.
  bool known(reaper::WindowHandle window) const {
    return std::any_of(windows_.begin(), windows_.end(), [&](const auto& owned) { return owned.get() == window; });
  }
  std::vector<std::unique_ptr<Window>> windows_;
  std::map<reaper::WindowHandle, reaper::ChainEventHandler> hooks_;
};

}  // namespace brindlex::processor::fake
