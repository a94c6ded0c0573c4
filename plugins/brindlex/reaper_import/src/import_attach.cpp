// The import object's life, its binding to REAPER, its attachment to the FX chain window around
// the editor, the lookups every step shares, the drag gesture and the review functions.
#include "brindlex/reaper_import/import_state.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>

namespace brindlex::processor {

using reaper::ChainEventAnswer;
using reaper::ChainEventKind;
using reaper::ChainWindowEvent;
using reaper::Guid;
using reaper::WindowHandle;
using reaper::WindowRect;

namespace {

// findFxByGuid reports a chain with more effects than this as not found instead of searching it.
constexpr int kFxLimit = 4096;
// The row after this many empties the captured selection: 32 selected rows are kept, 33 give none,
// so a selection is not cut short silently.
constexpr int kSelectionRowLimit = 32;
constexpr int kNamedTextBytes = 32768;
constexpr int kNamedNumberBytes = 64;
// Both minimums apply to what is left after dropAreaOf has taken off its margins, not to the
// window itself.
constexpr int kDropAreaMinimumWidth = 160;
constexpr int kDropAreaMinimumHeight = 80;
constexpr int kReviewFxLimit = 9;

// REAPER calls its windows' procedures and the script functions on its one user-interface
// thread, and those carry no context of ours: the chain windows attached in this process, and how
// many import states registered the review functions, are process-wide and used without locks.
std::map<WindowHandle, ReaperImportState*>& attachedChains() {
  // The map holds plain pointers and owns nothing, so an entry must go before its state does:
  // detach, the chain window's destroyed event and the destructor remove it.
  static std::map<WindowHandle, ReaperImportState*> chains;
  return chains;
}
int& reviewRegistrations() {
  // Counts states, not names: a state adds one when it sets registeredWith and takes it back in
  // teardown.
  static int count = 0;
  return count;
}

// fxGuid and currentTrackGuid return sixteen zero bytes when REAPER has no answer, so zero means
// "unknown" and must not be compared as an identity.
bool isZero(const Guid& guid) { return std::all_of(guid.begin(), guid.end(), [](uint8_t byte) { return byte == 0; }); }

// ---- the review functions REAPER's scripts call ------------------------------------------------

bool reviewImportFx(reaper::MediaTrack* track, int sourceFx, int destinationFx) {
  return ReaperImportState::reviewImportChain(track, sourceFx, 1, destinationFx);
}
bool reviewImportChain(reaper::MediaTrack* track, int firstFx, int numberOfFx, int destinationFx) {
  return ReaperImportState::reviewImportChain(track, firstFx, numberOfFx, destinationFx);
}
// An integer argument arrives in a pointer-sized slot. The cast through uint32_t drops the upper
// half, so a slot whose low 32 bits are FFFFFFFF reads as -1 whatever lies above them.
int lowInt(void* argument) { return static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument))); }
void* reviewImportFxVararg(void** arguments, int count) {
  if (count != 3 || arguments == nullptr) return nullptr;
  // The bool travels back in the pointer's value: true becomes 1, false a null pointer. The result
  // must not be dereferenced.
  return reinterpret_cast<void*>(static_cast<intptr_t>(
      reviewImportFx(static_cast<reaper::MediaTrack*>(arguments[0]), lowInt(arguments[1]), lowInt(arguments[2]))));
}
void* reviewImportChainVararg(void** arguments, int count) {
  if (count != 4 || arguments == nullptr) return nullptr;
  return reinterpret_cast<void*>(static_cast<intptr_t>(reviewImportChain(
      static_cast<reaper::MediaTrack*>(arguments[0]), lowInt(arguments[1]), lowInt(arguments[2]), lowInt(arguments[3]))));
}

// Four NUL-terminated fields: return type, argument types, argument names, help.
constexpr char kReviewFxDefinition[] =
    "bool\0MediaTrack*,int,int\0track,sourceFx,destinationFx\0Isolated native import review; requires an armed empty "
    "Brindlex.";
constexpr char kReviewChainDefinition[] =
    "bool\0MediaTrack*,int,int,int\0track,firstFx,numberOfFx,destinationFx\0Private test profile only; exercises the "
    "production group transaction, not the hardware gesture.";

// `function` holds code for the API_ and APIvararg_ names but the definition text for the APIdef_
// names, hence the untyped pointer.
struct ReviewName {
  const char* name;
  void* function;
};
// Static, because teardown withdraws the names with the very pointers that registerReviewApi
// passed in.
const std::array<ReviewName, 6>& reviewNames() {
  static const std::array<ReviewName, 6> names{{
      {"API_Brindlex_ReviewImportFX", reinterpret_cast<void*>(&reviewImportFx)},
      {"APIdef_Brindlex_ReviewImportFX", const_cast<char*>(kReviewFxDefinition)},
      {"APIvararg_Brindlex_ReviewImportFX", reinterpret_cast<void*>(&reviewImportFxVararg)},
      {"API_Brindlex_ReviewImportChain", reinterpret_cast<void*>(&reviewImportChain)},
      {"APIdef_Brindlex_ReviewImportChain", const_cast<char*>(kReviewChainDefinition)},
      {"APIvararg_Brindlex_ReviewImportChain", reinterpret_cast<void*>(&reviewImportChainVararg)},
  }};
  return names;
}

// Delivered after the window procedure that posted it has returned, so that the import never
// runs inside REAPER's own drag handling.
class ImportRequestMessage final : public juce::MessageManager::MessageBase {
 public:
  // The message owns a copy of the selection, so a later drag cannot change what was asked for,
  // and its weak reference does not prolong the state's life.
  ImportRequestMessage(std::weak_ptr<ReaperImportState> impl, FxSelection selection)
      : impl_(std::move(impl)), selection_(std::move(selection)) {}
  void messageCallback() override {
    // The lock keeps the state in existence for the whole call. `alive` is tested as well because
    // teardown may have run while another shared reference still held the state.
    if (const auto impl = impl_.lock(); impl != nullptr && impl->alive) impl->beginImport(selection_);
  }

 private:
  std::weak_ptr<ReaperImportState> impl_;
  FxSelection selection_;
};

}  // namespace

// Two characters per byte, high half first: a byte A7 at index 1 fills characters 2 and 3 with
// "a7". 16 bytes make 32 digits, and the last place is for the NUL.
juce::String guidText(const Guid& guid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[33];
  for (size_t index = 0; index < guid.size(); ++index) {
    text[2 * index] = kDigits[guid[index] >> 4];
    text[2 * index + 1] = kDigits[guid[index] & 15];
  }
  text[32] = '\0';
  return juce::String(text);
}

void moveCallbacksInto(ReaperFxImport::HostCallbacks& target, ReaperFxImport::HostCallbacks& source) noexcept {
  // A moved-from std::function is only "valid but unspecified": each source slot is emptied too.
  const auto take = [](auto& into, auto& from) {
    into = std::move(from);
    from = nullptr;
  };
  // The slots are listed by hand: one added to HostCallbacks needs a line here too, or it stays
  // empty in the import.
  take(target.canAcceptImport, source.canAcceptImport);
  take(target.destinationIsEmpty, source.destinationIsEmpty);
  take(target.destinationStamp, source.destinationStamp);
  take(target.checkUnchangedSound, source.checkUnchangedSound);
  take(target.stageChain, source.stageChain);
  take(target.stagedAudioState, source.stagedAudioState);
  take(target.commitChain, source.commitChain);
  take(target.cancelChain, source.cancelChain);
  take(target.isOwnBackup, source.isOwnBackup);
  take(target.recordBackups, source.recordBackups);
  take(target.setImportNotice, source.setImportNotice);
}

ProcessorResult<std::unique_ptr<ReaperFxImport>> constructReaperFxImport(ReaperFxImport::HostCallbacks callbacks,
                                                                       ReaperFxImportOptions options) {
  // The third argument selects the template in import_state.hpp, so this is not a call to itself.
  // Tests can pass an allocator of their own there.
  return constructReaperFxImport(std::move(callbacks), std::move(options), std::allocator<ReaperImportState>());
}

// Null unless the host offers the extension with exactly the expected version and a GetFunc.
// attach makes the same tests itself because it answers differently to a host that is not ready
// and to one that does not fit.
const ReaperPluginInfo* findReaperPluginInfo(const clap_host_t* host) {
  if (host == nullptr || host->get_extension == nullptr) return nullptr;
  const auto* info = static_cast<const ReaperPluginInfo*>(host->get_extension(host, kReaperExtensionId));
  if (info == nullptr || info->callerVersion != kReaperPluginInfoVersion || info->getFunction == nullptr) return nullptr;
  return info;
}

ReaperFxImportFactory defaultReaperFxImportFactory() {
  return [](ReaperFxImport::HostCallbacks callbacks) -> std::unique_ptr<ReaperFxImport> {
    // Default options carry no window port, and without one attach finds no chain window. When
    // construction fails, its error text is dropped and the caller gets a null pointer.
    auto made = constructReaperFxImport(std::move(callbacks), {});
    return made ? std::move(*made) : nullptr;
  };
}

// =============================================================================================
// life
// =============================================================================================

ReaperImportState::ReaperImportState(ReaperFxImportOptions options) : options_(std::move(options)) {}

// Searches by state rather than by window, so it does not depend on chainWindow still naming the
// entry's key.
ReaperImportState::~ReaperImportState() {
  stopTimer();
  // Never left in the map: a window procedure must not find a dead state.
  auto& chains = attachedChains();
  for (auto entry = chains.begin(); entry != chains.end();) {
    // erase returns the entry after the removed one; advancing the erased iterator instead would
    // be undefined.
    entry = entry->second == this ? chains.erase(entry) : std::next(entry);
  }
}

// A hook or message that has locked its weak reference can keep the state going past this object,
// so the shutdown is explicit and does not wait for the state's destructor.
ReaperChainImport::~ReaperChainImport() { state_->teardown(); }

bool ReaperChainImport::attach(const clap_host_t* host, void* window) { return state_->attach(host, window); }

void ReaperImportState::teardown() {
  // Cleared first, so that a request still in the message queue finds it false and starts nothing.
  alive = false;
  stopTimer();
  if (registeredWith != nullptr) {
    // The last registered state withdraws the names for all: with two states the count goes from 2
    // to 1 and the names stay, then from 1 to 0 and they go. Clearing registeredWith afterwards
    // keeps a second teardown from counting down again.
    if (--reviewRegistrations() == 0) {
      for (const ReviewName& entry : reviewNames()) {
        // REAPER's Register takes a name back when it is given again with a leading "-" and the
        // same pointer.
        const std::string name = std::string("-") + entry.name;
        (void)registeredWith(name.c_str(), entry.function);
      }
    }
    registeredWith = nullptr;
  }
  endUndo("Brindlex transfer interrupted (originals retained)");
  detach();
}

double ReaperImportState::now() const {
  // Options may carry a null clock; the steady clock then stands in.
  return (options_.clock ? options_.clock : base::steady_clock())->milliseconds();
}

// =============================================================================================
// attach
// =============================================================================================

bool ReaperImportState::refuseAttach(const juce::String& text, bool result) {
  // A situation that repeats on every editor tick is logged once.
  if (text != lastAttachMessage) {
    // Just the latest text is remembered, so two situations that alternate are logged at every
    // change.
    lastAttachMessage = text;
    writeProbeEvent("attach: " + text);
  }
  return result;
}

// Lays the area to the right of the FX list, in the chain window's coordinates. With a list whose
// top is 0 and right edge 200 in a client area of 600 by 400, it runs from 216,110 to 584,360: 368
// by 250, large enough. `area` is filled in even when it proves too small, but left alone when a
// window is absent.
bool ReaperImportState::dropAreaOf(WindowRect& area) const {
  const auto& port = options_.port;
  if (port == nullptr || chainWindow == nullptr || fxList == nullptr) return false;
  const WindowRect client = port->clientRect(chainWindow);
  const WindowRect list = port->rectIn(fxList, chainWindow);
  area.left = list.right + 16;
  area.top = std::max(list.top + 110, 100);
  area.right = client.right - 16;
  area.bottom = client.bottom - 40;
  return area.right - area.left >= kDropAreaMinimumWidth && area.bottom - area.top >= kDropAreaMinimumHeight;
}

// True does not mean attached: it is also the answer to refusals such as a take effect, an absent
// REAPER function or a foreign identity. False marks conditions that may pass, such as a hidden
// editor, a track not yet known or a chain window not found. Nothing is hooked until the lookups
// have succeeded, and a failure after that is undone through detach.
bool ReaperImportState::attach(const clap_host_t* host, WindowHandle editorWindow) {
  if (gaveUp) return true;
  const auto& port = options_.port;
  // The usual case on repeated calls: the windows still exist, the editor is still inside them and
  // the map still names this state. If one of these fails, the whole lookup runs again.
  if (port != nullptr && chainWindow != nullptr && hintWindow != nullptr && port->isWindow(chainWindow) &&
      port->isDescendant(chainWindow, editorWindow)) {
    const auto found = attachedChains().find(chainWindow);
    if (found != attachedChains().end() && found->second == this) return true;
  }
  if (editorWindow == nullptr || (port != nullptr && !port->isVisible(editorWindow))) return false;

  if (host == nullptr || host->get_extension == nullptr) return refuseAttach("host or editor not ready", false);
  const auto* info = static_cast<const ReaperPluginInfo*>(host->get_extension(host, kReaperExtensionId));
  if (info == nullptr || info->callerVersion != kReaperPluginInfoVersion || info->getFunction == nullptr) {
    // Not REAPER, or a REAPER this code does not speak: one query, then never again.
    gaveUp = true;
    return refuseAttach("host API unavailable; version=" + juce::String(info == nullptr ? -1 : info->callerVersion), true);
  }
  const auto context = reinterpret_cast<reaper::ContextFunction>(info->getFunction("clap_get_reaper_context"));
  // A non-null take effect means this instance sits on a media item's take, while the functions
  // used here address track effects.
  if (context == nullptr || context(host, reaper::kContextTakeFx) != nullptr) {
    return refuseAttach("context unavailable or take FX", true);
  }
  track = static_cast<reaper::MediaTrack*>(context(host, reaper::kContextTrack));
  project = static_cast<reaper::ReaProject*>(context(host, reaper::kContextProject));
  if (track == nullptr || project == nullptr) return refuseAttach("track/project not ready", false);
  // The table is copied only when complete, so apiBound stands for every pointer in it and the
  // lookups test that one flag.
  auto bound = reaper::bindReaperApi(info->getFunction);
  if (!bound) return refuseAttach("missing " + juce::String(bound.error()), true);
  api = *bound;
  apiBound = true;

  // The index comes as a pointer's value and counts from 1: a value of 3 is effect 2 here. The
  // signed cast keeps negative answers negative, so they fail the test below together with 0.
  const auto position = static_cast<int64_t>(reinterpret_cast<intptr_t>(context(host, reaper::kContextFxIndex)));
  if (position < 1 || position > api.trackFxGetCount(track)) {
    return refuseAttach("unsupported context index=" + juce::String(position), true);
  }
  // The position has been checked against an int count, so narrowing it loses nothing.
  const int index = static_cast<int>(position - 1);
  const int count = api.trackFxGetCount(track);
  if (index >= count) return refuseAttach("index=" + juce::String(index) + " count=" + juce::String(count), true);
  const juce::String ident = namedConfigText(index, "fx_ident");
  if (ident != kBrindlexClapId) {
    return refuseAttach("identity mismatch at index=" + juce::String(index) + " ident=" + ident, true);
  }
  const int visible = api.trackFxGetChainVisible(track);
  // The chain window must be showing this very effect; otherwise the editor's ancestors need not
  // be the chain that belongs to it.
  if (visible != index) {
    return refuseAttach("waiting for matching embedded editor; context=" + juce::String(index) +
                            " visible=" + juce::String(visible),
                        false);
  }
  // The index shifts when effects are added, removed or reordered, so later steps find Brindlex
  // again through this GUID.
  rackGuid = fxGuid(index);

  // The chain window is the nearest ancestor of the editor below REAPER's main window that holds
  // exactly one FX list with a row for every FX.
  WindowHandle foundChain = nullptr;
  WindowHandle foundList = nullptr;
  if (port != nullptr) {
    for (WindowHandle ancestor = port->parentOf(editorWindow); ancestor != nullptr && ancestor != info->mainWindow;
         ancestor = port->parentOf(ancestor)) {
      std::vector<WindowHandle> lists = port->fxListsBelow(ancestor);
      // The row count tells the lists apart: for a chain of 5 effects, lists with 5 and 12 rows
      // leave one candidate. Two lists with 5 rows would be ambiguous, and the search climbs on.
      std::erase_if(lists, [&](WindowHandle list) { return port->itemCount(list) != count; });
      if (lists.size() == 1) {
        foundChain = ancestor;
        foundList = lists.front();
        break;
      }
    }
  }
  if (foundChain == nullptr) return refuseAttach("FX chain list not found in editor ancestors", false);

  // Must precede the new assignments: detach releases the windows named by the fields, and
  // overwriting those first would lose the old hooks and hint.
  detach();
  auto& chains = attachedChains();
  // One state per chain window. The former holder lets go before this state hooks it, since its
  // later detach would unhook the same handle.
  if (const auto other = chains.find(foundChain); other != chains.end() && other->second != this) other->second->detach();
  chainWindow = foundChain;
  fxList = foundList;
  // Entered before the remaining steps can fail; each failure below goes through detach, which
  // takes the entry out again.
  chains[chainWindow] = this;

  // dropAreaOf reads chainWindow and fxList, so both have to be set by now.
  if (!dropAreaOf(dropArea)) {
    detach();
    return refuseAttach("chain editor area too small", false);
  }
  hintWindow = port->createHint(chainWindow);
  // The port keeps the handler, so it holds a weak reference: once the state is gone, events pass
  // on to REAPER untouched.
  const std::weak_ptr<ReaperImportState> self = weak_from_this();
  const auto handler = [self](WindowHandle receiver, const ChainWindowEvent& event) {
    const auto impl = self.lock();
    return impl != nullptr ? impl->chainEvent(receiver, event) : ChainEventAnswer::pass_on;
  };
  // Stops at the first step that fails; detach then clears the fields, the map entry and whatever
  // hint or hook was made.
  if (hintWindow == nullptr || !port->hook(chainWindow, handler) || !port->hook(fxList, handler)) {
    detach();
    return false;
  }
  writeProbeEvent("attached target=" + juce::String(index) + " area=" + juce::String(dropArea.left) + "," +
                  juce::String(dropArea.top) + "," + juce::String(dropArea.right) + "," + juce::String(dropArea.bottom));
  registerReviewApi(*info);
  return true;
}

// Lets go of the windows but leaves the transfer and its selection as they are. A repeated call
// finds null handles and has nothing left to release.
void ReaperImportState::detach() {
  dragArmed = false;
  const auto& port = options_.port;
  if (port != nullptr) {
    if (fxList != nullptr) port->unhook(fxList);
    if (chainWindow != nullptr) port->unhook(chainWindow);
  }
  auto& chains = attachedChains();
  // The entry is erased only if it is still this state's own, as another state may have taken the
  // window over.
  if (const auto found = chains.find(chainWindow); chainWindow != nullptr && found != chains.end() && found->second == this) {
    chains.erase(found);
  }
  if (port != nullptr && hintWindow != nullptr) port->destroyHint(hintWindow);
  chainWindow = nullptr;
  fxList = nullptr;
  hintWindow = nullptr;
}

void ReaperImportState::registerReviewApi(const ReaperPluginInfo& info) {
  // A set registeredWith means this state is already counted, so attaching again does not count it
  // twice.
  if (registeredWith != nullptr || info.registerFunction == nullptr) return;
  if (juce::SystemStats::getEnvironmentVariable("BRINDLEX_REAPER_FX_IMPORT_REVIEW", {}) != "1") return;
  // Set before the count is looked at, so that states which register no names themselves still
  // count down in teardown.
  registeredWith = info.registerFunction;
  // The old count decides: the first state sees 0 and registers the names, the second sees 1 and
  // leaves.
  if (reviewRegistrations()++ != 0) return;
  for (const ReviewName& entry : reviewNames()) (void)registeredWith(entry.name, entry.function);
}

// =============================================================================================
// shared lookups
// =============================================================================================

bool ReaperImportState::projectAndTrackValid() const {
  // The order matters: the function pointers are null until bound, and the project has to be valid
  // before REAPER can be asked whether the track belongs to it.
  return apiBound && project != nullptr && track != nullptr && api.validatePtr(project, "ReaProject*") &&
         api.validatePtr2(project, track, "MediaTrack*");
}

// Needs a bound table and a track that still exists; callers establish both. The bytes are copied
// out, so the result does not depend on REAPER's storage.
Guid ReaperImportState::fxGuid(int fx) const {
  Guid guid{};
  if (const Guid* found = api.trackFxGetFxGuid(track, fx); found != nullptr) std::memcpy(guid.data(), found, guid.size());
  return guid;
}

int ReaperImportState::findFxByGuid(const Guid& guid) const {
  // Without the zero test, an unknown GUID would match the first effect whose own GUID could not
  // be read, as that is zero too.
  if (isZero(guid) || !projectAndTrackValid()) return -1;
  const int count = api.trackFxGetCount(track);
  if (count > kFxLimit) return -1;
  for (int fx = 0; fx < count; ++fx) {
    if (fxGuid(fx) == guid) return fx;
  }
  return -1;
}

Guid ReaperImportState::currentTrackGuid() const {
  Guid guid{};
  if (!projectAndTrackValid()) return guid;
  if (const Guid* found = api.getTrackGuid(track); found != nullptr) std::memcpy(guid.data(), found, guid.size());
  return guid;
}

bool ReaperImportState::selectionStillMatches(const FxSelection& selection) const {
  // Pointers alone would not do, since an address can be reused for another track; the GUIDs
  // settle it. The zero test keeps two failed lookups from comparing as equal. The list of effects
  // is not compared here: the button release captures it afresh for that.
  return selection.project == project && selection.track == track && selection.rackGuid == rackGuid &&
         !isZero(selection.trackGuid) && selection.trackGuid == currentTrackGuid() && findFxByGuid(selection.rackGuid) >= 0;
}

// Establishes that a list row and an effect index are the same number, which captureSelection and
// the drag rely on. `checkList` adds the comparison with the window's rows and so fails without a
// window.
bool ReaperImportState::chainListIsPlain(bool checkList) const {
  if (!apiBound || track == nullptr) return false;
  const int count = api.trackFxGetCount(track);
  if (checkList) {
    const auto& port = options_.port;
    if (port == nullptr || fxList == nullptr || port->itemCount(fxList) != count) return false;
  }
  for (int fx = 0; fx < count; ++fx) {
    // Any answer marks a container, even a count of "0"; an effect that is none gives empty text.
    if (namedConfigText(fx, "container_count").isNotEmpty()) return false;
  }
  return true;
}

// The project, track and GUIDs are filled in whatever happens; an empty `fx` means that nothing is
// selected or the selection cannot be used.
FxSelection ReaperImportState::captureSelection() const {
  FxSelection selection;
  selection.project = project;
  selection.track = track;
  selection.trackGuid = currentTrackGuid();
  selection.rackGuid = rackGuid;
  const auto& port = options_.port;
  if (port == nullptr || fxList == nullptr || !chainListIsPlain(true)) return selection;
  const int count = api.trackFxGetCount(track);
  // Starts before the first row and ends at a negative answer, so the effects are collected in the
  // order the list reports its rows.
  for (int row = port->nextSelected(fxList, -1); row >= 0; row = port->nextSelected(fxList, row)) {
    // A row past the chain's end means the list and the chain disagree. The whole selection is
    // dropped, because a part of it would not be what the user chose.
    if (row >= count || static_cast<int>(selection.fx.size()) == kSelectionRowLimit) {
      selection.fx.clear();
      return selection;
    }
    selection.fx.push_back(fxGuid(row));
  }
  return selection;
}

juce::String ReaperImportState::namedConfigText(int fx, const char* name) const {
  // One byte is kept for the NUL, so at most 32767 bytes of text come through. A failed query and
  // an empty value both give an empty string.
  std::vector<char> buffer(kNamedTextBytes, '\0');
  if (!apiBound || !api.trackFxGetNamedConfigParm(track, fx, name, buffer.data(), kNamedTextBytes)) return {};
  buffer.back() = '\0';
  return juce::String::fromUTF8(buffer.data());
}

bool ReaperImportState::namedConfigIsNonZero(int fx, const char* name) const {
  char buffer[kNamedNumberBytes] = {};
  if (!apiBound || !api.trackFxGetNamedConfigParm(track, fx, name, buffer, kNamedNumberBytes)) return false;
  buffer[kNamedNumberBytes - 1] = '\0';
  std::string_view text(buffer);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // from_chars accepts neither leading blanks nor a "+", so they are taken off first. " +1" is
  // then non-zero and "0.0" is not; "1x" counts as 1 because the rest is ignored, and text without
  // a number gives false.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  return error == std::errc() && value != 0;
}

juce::String ReaperImportState::ownerKeyOf(const FxSelection& selection) const {
  // 32 digits, a colon and 32 digits: built from GUIDs, so the key does not depend on addresses or
  // chain positions.
  return guidText(selection.trackGuid) + ":" + guidText(selection.rackGuid);
}

juce::String ReaperImportState::describeSelection(const FxSelection& selection) const {
  juce::StringArray fx;
  for (const Guid& guid : selection.fx) fx.add(guidText(guid));
  return "track=" + guidText(selection.trackGuid) + " rack=" + guidText(selection.rackGuid) +
         " ordered_fx=" + fx.joinIntoString(",");
}

// =============================================================================================
// the gesture
// =============================================================================================

void ReaperImportState::hideHint() {
  if (options_.port != nullptr && hintWindow != nullptr) options_.port->hideHint(hintWindow);
}

// One handler serves the chain window and its list. `pass_on` leaves the event to REAPER, and
// `consumed` keeps it from REAPER. A drag is armed at its beginning, followed on each move and
// settled at the release.
ChainEventAnswer ReaperImportState::chainEvent(WindowHandle receiver, const ChainWindowEvent& event) {
  const auto& port = options_.port;
  if (port == nullptr) return ChainEventAnswer::pass_on;
  // The null test keeps a null receiver from matching a list that has already been let go.
  const bool onList = receiver == fxList && fxList != nullptr;
  switch (event.kind) {
    case ChainEventKind::escape_key:
      // Escape is taken over only while an import waits in the queue; once staging has begun it
      // goes to REAPER.
      if (onList && transfer == Transfer::queued) {
        cancelQueued("Queued import cancelled. The originals are still active.");
        return ChainEventAnswer::consumed;
      }
      return ChainEventAnswer::pass_on;
    case ChainEventKind::left_button_down:
      if (!onList) return ChainEventAnswer::pass_on;
      // A click on one of several selected rows makes REAPER collapse the selection to that row
      // before the drag begins: what was selected at the press is kept to notice that.
      mouseDownSelection = FxSelection{};
      // Shift and Control clicks alter the selection themselves, so a difference after them is no
      // sign of a collapse and no snapshot is kept.
      if (const int row = port->hitTest(fxList, event.point);
          row >= 0 && !event.shift && !event.control && port->selectedCount(fxList) >= 2 && port->isSelected(fxList, row)) {
        mouseDownSelection = captureSelection();
      }
      return ChainEventAnswer::pass_on;
    case ChainEventKind::begin_drag: {
      // The callback slot is tested first because calling an empty std::function throws.
      // chainListIsPlain comes before the count because it also proves that the table is bound.
      if (transfer != Transfer::idle || !callbacks.canAcceptImport || !callbacks.canAcceptImport() ||
          !chainListIsPlain(true) || event.item < 0 || event.item >= api.trackFxGetCount(track)) {
        return ChainEventAnswer::pass_on;
      }
      dragSelection = captureSelection();
      const Guid dragged = fxGuid(event.item);
      const auto& fx = dragSelection.fx;
      // The dragged row has to be part of the selection, and Brindlex must not be, since it cannot
      // be moved into itself.
      dragArmed = std::find(fx.begin(), fx.end(), dragged) != fx.end() && std::find(fx.begin(), fx.end(), rackGuid) == fx.end();
      // Example: rows 2 and 3 are selected and the press on row 2 collapses them. The snapshot
      // holds two GUIDs, the drag one, so the drag is disarmed rather than moving half of what was
      // meant.
      if (!mouseDownSelection.fx.empty() && !mouseDownSelection.matches(dragSelection)) {
        dragArmed = false;
        reject("REAPER changed the multi-selection before dragging. No FX were moved.");
      }
      writeProbeEvent("drag start " + describeSelection(dragSelection));
      return ChainEventAnswer::pass_on;
    }
    case ChainEventKind::mouse_move:
      if (event.leftButtonHeld && dragArmed && hintWindow != nullptr) {
        // Measured anew on each move, so the hint follows a resized window. The local copy leaves
        // dropArea unchanged when the new area is too small.
        WindowRect area;
        if (dropAreaOf(area)) {
          dropArea = area;
          port->showHint(hintWindow, area);
        } else {
          dragArmed = false;
          hideHint();
        }
      }
      return ChainEventAnswer::pass_on;
    case ChainEventKind::left_button_up: {
      if (!dragArmed) return ChainEventAnswer::pass_on;
      // A release on the list comes in the list's coordinates, while dropArea is in the chain
      // window's.
      const reaper::WindowPoint point = onList ? port->pointIn(event.point, fxList, chainWindow) : event.point;
      // The right and bottom edges are outside: with an area from 216 to 584, x = 216 hits and x =
      // 584 misses.
      const bool inside = point.x >= dropArea.left && point.x < dropArea.right && point.y >= dropArea.top && point.y < dropArea.bottom;
      // First the track and Brindlex, then the selected rows in order; outside the area neither is
      // looked up.
      const bool same = inside && selectionStillMatches(dragSelection) && captureSelection().matches(dragSelection);
      writeProbeEvent("drag release inside=" + juce::String(inside ? 1 : 0) + " same_selection=" + juce::String(same ? 1 : 0) +
                      " " + describeSelection(dragSelection));
      dragArmed = false;
      hideHint();
      // A release elsewhere stays REAPER's own drag and drop. Inside, the drag is cancelled and
      // the event consumed even when the import is refused, so REAPER does not reorder the chain
      // as well.
      if (!inside) return ChainEventAnswer::pass_on;
      port->cancelDrag(receiver);
      if (same) {
        (void)postImportRequest(dragSelection);
      } else {
        reject("The selected FX changed before release. Nothing was imported.");
      }
      return ChainEventAnswer::consumed;
    }
    case ChainEventKind::cancel_mode:
    case ChainEventKind::capture_changed:
      dragArmed = false;
      hideHint();
      return ChainEventAnswer::pass_on;
    case ChainEventKind::destroyed:
      port->unhook(receiver);
      if (receiver == fxList) {
        // With no list, captureSelection returns no effects and dropAreaOf fails, so no new drag
        // can be armed until attach finds a list again.
        fxList = nullptr;
      } else if (receiver == chainWindow) {
        auto& chains = attachedChains();
        if (const auto found = chains.find(chainWindow); found != chains.end() && found->second == this) chains.erase(found);
        // The hint window goes with its parent.
        chainWindow = nullptr;
        fxList = nullptr;
        // Forgotten without destroyHint, so that a later detach does not destroy it a second time.
        hintWindow = nullptr;
      }
      dragArmed = false;
      return ChainEventAnswer::pass_on;
  }
  return ChainEventAnswer::pass_on;
}

// weak_from_this needs a state owned by a shared_ptr, as constructReaperFxImport makes it;
// otherwise the message would hold an empty reference and do nothing. The result tells whether the
// message was queued, not whether an import began.
bool ReaperImportState::postImportRequest(const FxSelection& selection) {
  // JUCE's messages are reference counted: the queue holds it until delivery.
  const juce::MessageManager::MessageBase::Ptr message = new ImportRequestMessage(weak_from_this(), selection);
  return message->post();
}

bool ReaperImportState::reviewImportChain(reaper::MediaTrack* track, int firstFx, int numberOfFx, int destinationFx) {
  // Only states attached to a chain window are in the map, so a track whose chain window is closed
  // gives false.
  for (const auto& [window, impl] : attachedChains()) {
    if (impl->track != track || !impl->apiBound) continue;
    const int rack = impl->findFxByGuid(impl->rackGuid);
    // The sum is formed in 64 bits because a script may pass a firstFx near the top of int. On a
    // chain of 5, firstFx 2 with 3 effects is accepted (2 + 3 = 5) and 4 effects are not. A
    // mismatch moves on to the next state, as one track can hold several.
    if (rack != destinationFx || firstFx < 0 || numberOfFx < 1 || numberOfFx > kReviewFxLimit ||
        static_cast<int64_t>(firstFx) + numberOfFx > impl->api.trackFxGetCount(track) || impl->transfer != Transfer::idle) {
      continue;
    }
    FxSelection selection;
    selection.project = impl->project;
    selection.track = impl->track;
    selection.trackGuid = impl->currentTrackGuid();
    selection.rackGuid = impl->rackGuid;
    for (int fx = firstFx; fx < firstFx + numberOfFx; ++fx) selection.fx.push_back(impl->fxGuid(fx));
    // Takes the same posted route as a drop, so true means that the request was queued.
    return impl->postImportRequest(selection);
  }
  return false;
}

}  // namespace brindlex::processor
