/*
 * Produces one RGBA picture of an editor's client window with its popups painted on top, or a
 * CaptureError saying why it could not. A MirrorCaptureState carries what must survive between
 * captures: whether the editor has painted yet, the popups of the last good capture, and a bounded
 * diagnostic log. A capture checks ownership and size, takes pixels from the display or from a
 * surface the host rendered, collects and composites popups, and then judges time and blankness.
 * The state is committed at the very end, so a refused capture leaves the last good size and popup
 * list in place.
 */
#include "brindlex/plugin_host/native_mirror/capture.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "brindlex/base/text.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/retained_editor.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

// Limit per MirrorCaptureState, not per capture; reset() does not renew it.
constexpr std::uint16_t kMaxLogEvents = 128;
constexpr std::size_t kMaxDescendants = 32;

// At most `units` UTF-16 units of a name, invalid bytes replaced by U+FFFD.
std::string cut_name(std::string_view name, std::size_t units) {
  // Repairing first means the loop walks well-formed text and the final cut falls on a character
  // boundary.
  const std::string valid = base::replace_invalid_utf8(name);
  std::size_t used = 0;
  std::size_t offset = 0;
  while (offset < valid.size()) {
    const auto decoded = base::decode_utf8_at(valid, offset);
    if (!decoded) break;
    // Code points from 0x10000 up take a surrogate pair in UTF-16. With a limit of 80 and 79 units
    // used, such a character would make 81, so the name ends before it instead of being split.
    const std::size_t width = decoded->code_point >= 0x10000 ? 2 : 1;
    if (used + width > units) break;
    used += width;
    offset += decoded->length;
  }
  return valid.substr(0, offset);
}

// Pixel predicates over 4-byte pixels; the fourth byte is never looked at.
bool non_black(std::span<const std::uint8_t> pixels) {
  // The bound leaves room for three colour bytes, so an empty buffer reads nothing and counts as
  // black.
  for (std::size_t at = 0; at + 2 < pixels.size(); at += 4) {
    if ((pixels[at] | pixels[at + 1] | pixels[at + 2]) != 0) return true;
  }
  return false;
}

// Compares each pixel with the first one, so an empty or one-pixel image counts as uniform. This
// is stricter than non_black: a plain grey image passes that test but fails this one.
bool non_uniform(std::span<const std::uint8_t> pixels) {
  for (std::size_t at = 4; at + 2 < pixels.size(); at += 4) {
    if (pixels[at] != pixels[0] || pixels[at + 1] != pixels[1] || pixels[at + 2] != pixels[2]) return true;
  }
  return false;
}

using Kind = CaptureError::Kind;

// For kinds whose text is fixed; kinds that carry a detail are built with with_detail or directly.
std::unexpected<CaptureError> refused(Kind kind) { return std::unexpected(CaptureError::of(kind)); }

// Describes the window chain to help tell which toolkit drew nothing: the drawable's class and up
// to three nested first children, joined as "A > B > C > D", each cut to 80 units.
CaptureError blank_capture(const WindowTree& tree, WindowId drawable, std::int32_t width, std::int32_t height) {
  std::string classes = cut_name(tree.class_name(drawable), 80);
  WindowId window = drawable;
  for (int further = 0; further < 3; ++further) {
    window = tree.first_child(window);
    if (window == 0) break;
    classes += " > " + cut_name(tree.class_name(window), 80);
  }
  return {Kind::blank_image, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(classes)};
}

}  // namespace

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::editor_hidden: return std::string(kEditorHidden);
    case Kind::editor_dimensions: return std::string(kEditorDimensions);
    case Kind::editor_too_large: return std::string(kEditorTooLarge);
    case Kind::capture_bitmap: return std::string(kCaptureBitmap);
    case Kind::surface_stale: return std::string(kSurfaceStale);
    case Kind::surface_invalid: return std::string(kSurfaceInvalid);
    case Kind::surface_mismatch: return std::string(kSurfaceMismatch);
    case Kind::popup_composite: return std::string(kPopupComposite);
    case Kind::over_budget: return std::string(kCaptureOverBudget);
    case Kind::waiting_for_first_paint: return std::string(kWaitingForFirstPaint);
    case Kind::never_painted: return std::string(kNeverPainted);
    // An 800 by 600 capture whose chain is "A > B" reads "(800x600; A > B; GPU rendering may be
    // unsupported)".
    case Kind::blank_image:
      return "Native editor returned a blank capture (" + std::to_string(width) + "x" + std::to_string(height) + "; " +
             detail + "; GPU rendering may be unsupported)";
    case Kind::too_many_popups: return std::string(kTooManyPopups);
    case Kind::popup_not_kept_inside: return std::string(kPopupNotKeptInside);
    case Kind::popup_too_large: return std::string(kPopupTooLarge);
    case Kind::no_surface_adapter: return std::string(kNoSurfaceAdapter);
    case Kind::owned_surface_stale: return std::string(kOwnedSurfaceStale);
    case Kind::waiting_for_surface: return std::string(kWaitingForSurface);
    case Kind::display_unreadable: return "Cannot read the private display's windows: " + detail;
    // These two kinds have no fixed wording: the detail is the whole message.
    case Kind::window_unguarded:
    case Kind::surface_refused: return detail;
  }
  return detail;
}

// Must be constructed on the editor's UI thread, since the constructing thread's id is what later
// surface checks compare against. Options left unset are filled from that thread's surroundings:
// its mirror desktop flag, its retained window table and its popup memo.
MirrorCaptureState::MirrorCaptureState(WindowTree& tree, WindowId container, MirrorCaptureOptions options)
    : tree_(tree), container_(container), options_(std::move(options)), ui_thread_(std::this_thread::get_id()) {
  mirror_desktop_ = options_.mirror_desktop.value_or(mirror_desktop_active_flag());
  if (!options_.clock) options_.clock = base::steady_clock();
  if (!options_.retained_windows) {
    options_.retained_windows = [] { return platform::RetainedEditor::thread_table().registered_windows(); };
  }
  if (options_.memo == nullptr) options_.memo = &this_thread_popup_owner_memo();
  const char* switched = std::getenv("BRINDLEX_PRESET_UI_DIAGNOSTICS");
  const char* folder = std::getenv("BRINDLEX_RUNTIME_DIR");
  // The log needs all of these: a mirror desktop, a recorded owner, the switch set to exactly "1"
  // and a non-empty folder.
  if (mirror_desktop_ && native_owner_is_recorded() && switched != nullptr && std::string_view(switched) == "1" &&
      folder != nullptr && *folder != '\0') {
    const auto path = std::filesystem::path(folder) / ("preset-ui-" + std::to_string(platform::current_process_id()) + ".jsonl");
    // Appends, and closes the handle on exec. If the open fails, log_ stays null and logging is
    // simply off.
    log_.reset(std::fopen(path.c_str(), "ae"));
  }
}

MirrorCaptureState::~MirrorCaptureState() {
  // The memo is held by pointer and must outlive this state. Dropping the entries keeps a later
  // editor whose window reuses this id from inheriting old popups.
  options_.memo->forget(container_);
  // Cleared only while it still names this container, because another editor may have become the
  // input target since.
  if (options_.memo->current_input_editor() == container_) options_.memo->set_current_input_editor(0);
}

// The waiting period starts again at the next capture that gets as far as the first-paint check.
void MirrorCaptureState::reset_first_paint() {
  painted_ = false;
  first_attempt_.reset();
}

// Forgetting the tracked popups also means mirror_window_is_editor_owned rejects popup windows
// until a capture succeeds again. The log, its event count and the last logged topology are kept.
void MirrorCaptureState::reset() {
  reset_first_paint();
  last_size_.reset();
  tracked_popups_.clear();
  descendants_logged_ = false;
}

void MirrorCaptureState::write_line(const std::string& line) {
  if (log_ == nullptr || log_events_ >= kMaxLogEvents) return;
  // Counted before writing, so a failed write also uses up one of the allowed events.
  ++log_events_;
  // Write errors do not matter to the capture.
  (void)std::fwrite(line.data(), 1, line.size(), log_.get());
  (void)std::fflush(log_.get());
}

void MirrorCaptureState::log_window_event(std::string_view event, WindowId window, std::int32_t x, std::int32_t y,
                                          std::size_t popups) {
  // Tested before any line is built, so a closed or full log costs no window queries. Windows
  // outside the editor are not described. The x and y written are the caller's numbers, not the
  // window's position, and a window without a rectangle is logged with size 0.
  if (log_ == nullptr || log_events_ >= kMaxLogEvents || !mirror_window_is_editor_owned(*this, window)) return;
  const auto area = tree_.rectangle(window);
  const bool own = tree_.of_this_thread_and_process(window) && std::this_thread::get_id() == ui_thread_;
  // Keys in byte order. X11 has no per-window DPI or awareness: 96, and awareness 0 throughout.
  std::string line = R"({"awareness":0,"callerAwareness":0,"class":)";
  json::append_string(line, cut_name(tree_.class_name(window), 96));
  line += R"(,"dpi":96,"event":)";
  json::append_string(line, event);
  line += R"(,"focused":)";
  line += tree_.focused(window) ? "true" : "false";
  line += R"(,"h":)" + std::to_string(area ? area->height : 0);
  line += R"(,"ownThread":)";
  line += own ? "true" : "false";
  line += R"(,"popups":)" + std::to_string(popups);
  line += R"(,"visible":)";
  line += tree_.visible(window) ? "true" : "false";
  line += R"(,"w":)" + std::to_string(area ? area->width : 0);
  line += R"(,"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}\n";
  write_line(line);
}

// Accepts the container, anything inside it, and the tracked popups with their contents. Tracked
// popups come from the last successful capture, so a menu opened since then is not owned until the
// next one succeeds.
bool mirror_window_is_editor_owned(const MirrorCaptureState& state, WindowId window) {
  const WindowTree& tree = state.tree();
  if (window == 0) return false;
  // A window inside another exists; only the container itself needs the look.
  if (window == state.container()) return tree.exists(window);
  if (tree.is_descendant(window, state.container())) return true;
  if (!tree.exists(window)) return false;
  for (const WindowId popup : state.tracked_popups()) {
    // The list can be out of date: a popup may have closed and its id passed to a foreign window,
    // so each is checked again before it vouches for others.
    if (!tree.of_this_thread_and_process(popup)) continue;
    if (window == popup || tree.is_descendant(window, popup)) return true;
  }
  return false;
}

// Wraps collect_popups with this state's memo and retained windows, and logs the counts when they
// change. Off the mirror desktop it returns an empty list without looking at any window.
base::Result<std::vector<WindowId>, CaptureError> capture_collect_popups(MirrorCaptureState& state) {
  if (!state.mirror_desktop_) return std::vector<WindowId>{};
  const std::vector<WindowId> retained = state.options_.retained_windows();
  PopupTopology topology;
  auto popups = collect_popups(state.tree_, state.container_, retained, *state.options_.memo, &topology);
  // The total of windows counted is left out of the comparison, so a change in that number alone
  // writes nothing.
  const bool changed = !state.topology_logged_ || topology.visible != state.last_topology_.visible ||
                       topology.linked_tools != state.last_topology_.linked_tools ||
                       topology.kept != state.last_topology_.kept;
  // Runs before the result is examined, so the counts are logged even when the collection failed.
  // The remembered topology moves on only when a line is written.
  if (state.log_ != nullptr && changed && state.log_events_ < kMaxLogEvents) {
    state.topology_logged_ = true;
    state.last_topology_ = topology;
    state.write_line(R"({"eligible":)" + std::to_string(topology.kept) + R"(,"event":"topology","linkedTools":)" +
                     std::to_string(topology.linked_tools) + R"(,"visibleOnPrivateThread":)" +
                     std::to_string(topology.visible) + "}\n");
  }
  return popups;
}

// Splits refusals in two: surface_invalid for bad sizes, foreign windows or the wrong thread,
// surface_mismatch for a valid surface that does not cover the drawable exactly.
base::Result<void, CaptureError> mirror_check_owned_surface(const MirrorCaptureState& state, WindowId surface_window,
                                                           std::uint32_t width, std::uint32_t height,
                                                           std::size_t pixel_bytes) {
  const WindowTree& tree = state.tree();
  const WindowId drawable = tree.first_child(state.container());
  // The size limits come first so that the byte product is computed from bounded numbers: 800 by
  // 600 must come with exactly 1,920,000 bytes. The surface may belong to the drawable or to a
  // window nested in it.
  if (width < 1 || width > static_cast<std::uint32_t>(kMaxCaptureWidth) || height < 1 ||
      height > static_cast<std::uint32_t>(kMaxCaptureHeight) || pixel_bytes != std::size_t{width} * height * 4 ||
      !tree.of_this_thread_and_process(surface_window) || drawable == 0 ||
      !mirror_window_is_editor_owned(state, drawable) ||
      !(surface_window == drawable || tree.is_descendant(surface_window, drawable)) ||
      std::this_thread::get_id() != state.ui_thread()) {
    return refused(Kind::surface_invalid);
  }
  // Size and screen position must both agree, so a child of the right size but shifted by one
  // pixel is a mismatch.
  const auto viewport = tree.rectangle(drawable);
  const auto surface = tree.rectangle(surface_window);
  if (!viewport || !surface || viewport->width != static_cast<std::int32_t>(width) ||
      viewport->height != static_cast<std::int32_t>(height) || surface->width != viewport->width ||
      surface->height != viewport->height || surface->x != viewport->x || surface->y != viewport->y) {
    return refused(Kind::surface_mismatch);
  }
  return {};
}

// Pass a surface to use the host's own rendering, or null to read the display. The modal flag
// matters only for a surface that is too old.
base::Result<CapturedImage, CaptureError> mirror_capture_editor_window(MirrorCaptureState& state,
                                                                      const OwnedSurface* surface, bool modal) {
  WindowTree& tree = state.tree_;
  // Ages, the time budget and the first-paint wait all use this clock, so a surface's captured_at
  // must come from the same one.
  const auto now = [&] { return state.options_.clock->now(); };

  const WindowId drawable = tree.first_child(state.container_);
  // X11 has no minimised child window: an unmapped container or ancestor leaves the drawable
  // unviewable, which is refused alike.
  if (drawable == 0 || !mirror_window_is_editor_owned(state, drawable) || !tree.visible(drawable)) {
    return refused(Kind::editor_hidden);
  }
  if (auto guarded = private_text_context_attach(reinterpret_cast<void*>(static_cast<std::uintptr_t>(drawable)));
      !guarded) {
    return std::unexpected(CaptureError::with_detail(Kind::window_unguarded, guarded.error().text()));
  }
  const auto area = tree.rectangle(drawable);
  if (!area) return refused(Kind::editor_dimensions);
  const std::int32_t width = area->width;
  const std::int32_t height = area->height;
  // A zero or negative size is reported with the same kind as one above the maximum.
  if (width < 1 || width > kMaxCaptureWidth || height < 1 || height > kMaxCaptureHeight) {
    return refused(Kind::editor_too_large);
  }

  PixelBuffer bitmap;
  try {
    bitmap.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  } catch (const std::bad_alloc&) {
    return refused(Kind::capture_bitmap);
  }
  // Taken after the bitmap is allocated, so the budget covers checking, reading and compositing
  // but not that allocation.
  const auto started = now();

  if (surface != nullptr) {
    if (auto fits = mirror_check_owned_surface(state, surface->window, surface->width, surface->height,
                                               surface->rgba.size());
        !fits) {
      return std::unexpected(fits.error());
    }
    // Exactly one second still passes. An older surface is accepted only if the caller reports a
    // modal state and a popup is really there; if collecting popups fails, that error is returned
    // instead of the stale one.
    if (now() - surface->captured_at > std::chrono::seconds(1)) {
      // An open menu stops a GPU editor's own drawing: its last image stays, with the menu on it.
      bool excused = false;
      if (modal) {
        auto popups = capture_collect_popups(state);
        if (!popups) return std::unexpected(popups.error());
        excused = !popups->empty();
      }
      if (!excused) return refused(Kind::surface_stale);
    }
    // The drawable's rectangle was read separately here and in the check, so a resize in between
    // could make the sizes differ. Taking the smaller one keeps the copy inside both buffers.
    const std::size_t pixels = std::min(bitmap.size(), surface->rgba.size()) / 4;
    std::fill(bitmap.begin(), bitmap.end(), 0);
    for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
      // Copies colour only and forces alpha to opaque, whatever the host put in the fourth byte.
      std::memcpy(bitmap.data() + pixel * 4, surface->rgba.data() + pixel * 4, 3);
      bitmap[pixel * 4 + 3] = 255;
    }
  } else {
    // A read that fails leaves the bitmap black, which ends in the blank-capture text below.
    if (!tree.read_pixels(drawable, width, height, bitmap)) {
      // The failed read may have written part of the buffer, so every pixel is overwritten.
      for (std::size_t at = 0; at < bitmap.size(); at += 4) {
        bitmap[at] = bitmap[at + 1] = bitmap[at + 2] = 0;
        bitmap[at + 3] = 255;
      }
    }
    if (state.mirror_desktop_ && state.log_ != nullptr && !state.painted_ && !non_black(bitmap)) {
      state.log_window_event("composited_client", drawable, 0, 0, 0);
    }
    // Done once until reset() clears the flag, and only for display reads: the container, the
    // drawable and up to 32 windows inside it.
    if (state.log_ != nullptr && !state.descendants_logged_) {
      state.descendants_logged_ = true;
      state.log_window_event("root", state.container_, 0, 0, 0);
      state.log_window_event("drawable", drawable, 0, 0, 0);
      for (const WindowId descendant : tree.descendants(drawable, kMaxDescendants)) {
        state.log_window_event("descendant", descendant, 0, 0, 0);
      }
    }
  }

  // Collected after the editor's pixels are in hand. The list from the stale check is not reused.
  auto popups = capture_collect_popups(state);
  if (!popups) return std::unexpected(popups.error());
  // Compares order as well as members with the last good capture. While captures keep being
  // refused the tracked list does not move, so the same difference is logged again.
  if (*popups != state.tracked_popups_) state.log_window_event("popup_count", drawable, 0, 0, popups->size());

  // Bottom-most first, so that an upper popup wins where two overlap.
  for (const WindowId popup : *popups) {
    if (auto guarded = private_text_context_attach(reinterpret_cast<void*>(static_cast<std::uintptr_t>(popup)));
        !guarded) {
      return std::unexpected(CaptureError::with_detail(Kind::window_unguarded, guarded.error().text()));
    }
    // A popup that closed since it was collected is skipped. One that disappears later, before its
    // pixels are read, fails the whole capture.
    if (!tree.rectangle(popup)) continue;
    // May move the real window on the screen, so this must come before its pixels are read. An
    // empty placement means the popup does not touch the viewport.
    auto placed = place_popup(tree, popup, area->x, area->y, width, height);
    if (!placed) return std::unexpected(placed.error());
    if (!*placed) continue;
    const PopupPlacement& at = **placed;
    // The buffer belongs to the state and is reused between popups. It holds the entire popup,
    // including parts that will be clipped.
    state.popup_pixels_.resize(static_cast<std::size_t>(at.width) * static_cast<std::size_t>(at.height) * 4);
    if (!tree.read_pixels(popup, at.width, at.height, state.popup_pixels_)) return refused(Kind::popup_composite);
    // Only the part inside the viewport lands in the capture.
    const std::int32_t left = std::max(at.x, 0);
    const std::int32_t right = std::min(at.x + at.width, width);
    for (std::int32_t row = std::max(at.y, 0); row < std::min(at.y + at.height, height); ++row) {
      // For a 200 wide popup at x = -10 in an 800 wide viewport, left is 0 and right is 190, so
      // each row is read from popup column 10 and 190 pixels are copied to column 0. The copied
      // pixels replace the editor's; nothing is blended.
      const std::size_t from = (static_cast<std::size_t>(row - at.y) * static_cast<std::size_t>(at.width) +
                                static_cast<std::size_t>(left - at.x)) * 4;
      const std::size_t to = (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(left)) * 4;
      std::memcpy(bitmap.data() + to, state.popup_pixels_.data() + from, static_cast<std::size_t>(right - left) * 4);
    }
  }
  // Measured once after the work, so it does not interrupt a slow read; it discards the finished
  // picture and leaves the state as it was.
  if (now() - started > kCaptureBudget) return refused(Kind::over_budget);

  if (!state.painted_ && state.mirror_desktop_) {
    // Starts at the first capture to reach this point, so earlier refusals, such as a hidden
    // editor, do not use up the wait.
    if (!state.first_attempt_) state.first_attempt_ = now();
    // Any single colour counts as not painted yet, not just black. Once painted_ is set, a plain
    // non-black picture is accepted.
    if (!non_uniform(bitmap)) {
      // Elapsed time is cut to whole seconds, so 2.9 s counts as 2. After the wait has run out,
      // each further attempt gets never_painted until the picture varies or the state is reset.
      if (std::chrono::duration_cast<std::chrono::seconds>(now() - *state.first_attempt_) >= kFirstPaintWait) {
        return refused(Kind::never_painted);
      }
      return refused(Kind::waiting_for_first_paint);
    }
  }
  // A black picture gets here when the editor has painted before or is not on a mirror desktop;
  // otherwise the first-paint check has already refused it.
  if (!non_black(bitmap)) return std::unexpected(blank_capture(tree, drawable, width, height));

  // From here nothing can refuse the capture, so size, painted flag and popups change together.
  // The popup list recorded here is what later ownership checks rely on.
  state.last_size_ = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  state.painted_ = true;
  state.tracked_popups_ = std::move(*popups);
  return CapturedImage{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(bitmap)};
}

}  // namespace brindlex::plugin_host::native_mirror
