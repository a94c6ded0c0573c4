// The nested CLAP C interface: the editor and the request poll that serves it.
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

#include "abi_handles.hpp"
#include "nested_clap_abi_common.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/c_abi/entry.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"
#include "brindlex/plugin_host/native_mirror/native_owner.hpp"
#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"

using brindlex::plugin_host::nested_clap::NestedClapInstance;
using brindlex::plugin_host::nested_clap::abi::kOk;
using brindlex::plugin_host::nested_clap::abi::kInvalid;
using brindlex::plugin_host::nested_clap::abi::kFailed;

namespace brindlex::plugin_host::nested_clap::abi {

// The private editor flag: an editor hosted without a parent window whose input comes only as
// remote input. On the mirror desktop the editor takes a slot of its thread's table (its background
// parent is shown at its cascaded place, where the capture reads it). Switched off, an editor made
// without a parent goes, so that the next open embeds a new one, and its picture is no longer
// wanted.
void set_private_editor(brindlex_nested_clap_context& context, bool on) {
  namespace native_mirror = brindlex::plugin_host::native_mirror;
  // Both callers must have ruled out a null context already; nothing here tests it again.
  NestedClapInstance& instance = *context.instance;
  brindlex::plugin_host::editor::NestedClapEditor& editor = instance.editor();
  // Set before either branch acts. Closing a direct editor reads this flag to choose between
  // keeping and destroying the window, and the image entry hands out no pixels while it is false.
  editor.private_editor = on;
  if (on) {
    // The table is chosen only while there is no window. An editor that is already open keeps the
    // table it has, so the switch has to come before the open to have an effect on it.
    if (!editor.window && native_mirror::mirror_desktop_active_flag()) {
      editor.table = &brindlex::platform::RetainedEditor::thread_table();
    }
    // Switching on does not ask for the picture. open_shared_editor does that itself once a window
    // exists.
    return;
  }
  // Capture ends first and for either kind of editor, so no picture is wanted from a window that
  // the next step may destroy.
  instance.mirror().set_private_image_capture(false);
  // Only an editor made without a parent is destroyed here; one embedded in a caller's window
  // stays open. The cancel goes out while the window still exists, and its result is dropped
  // because the window goes in either case.
  if (editor.window && editor.parentless) {
    (void)instance.mirror().forward_input(editor, instance.plugin(), native_mirror::CancelInput{}, 0);
    (void)brindlex::plugin_host::editor::nested_clap_editor_destroy(editor);  // gone whatever the plugin says
  }
}

}  // namespace brindlex::plugin_host::nested_clap::abi

namespace {

using brindlex::plugin_host::nested_clap::abi::set_private_editor;

// A shared editor opens without a parent window (whatever the caller gives), its picture wanted from
// now on, and hosted privately on the mirror desktop; it is never resizable from outside.
brindlex::base::Result<brindlex::plugin_host::editor::EditorSize, std::string> open_shared_editor(
    brindlex_nested_clap_context& context, double scale) {
  // Opens at most one window and can be repeated: each step either finds its work done or does it
  // again, which is what lets the show entry call this for an editor that is already open.
  NestedClapInstance& instance = *context.instance;
  brindlex::plugin_host::editor::NestedClapEditor& editor = instance.editor();
  // Must precede the open, since it sets the private flag and, on the mirror desktop, the table
  // that the new window is to use.
  set_private_editor(context, true);
  // For an editor that is already open this remembered size is the answer, and the scale given by
  // the caller is not used. The size is replaced only when a window is really opened below.
  brindlex::plugin_host::editor::EditorSize size = editor.size;
  if (!editor.window) {
    // The empty optional means no parent window. If the open fails, the private flag stays on but
    // the picture has not been asked for yet.
    auto opened = brindlex::plugin_host::editor::nested_clap_editor_open(editor, instance.plugin(), std::nullopt, scale);
    if (!opened) return std::unexpected(opened.error().text());
    size = opened->size;
  }
  // Asked for on every call, not only on a fresh open, because close_shared_editor turns it off
  // while leaving the window in place.
  instance.mirror().set_private_image_capture(true);
  // A failure here leaves the window open and the picture wanted. The next call then skips the
  // open and goes straight to trying the private hosting again.
  if (auto hosted = instance.mirror().require_private(editor, instance.plugin()); !hosted) {
    return std::unexpected(std::move(hosted.error()));
  }
  return size;
}

// Closing (or hiding) a shared editor lets go of the editor host's gesture and of the picture; the
// editor itself stays for the next open.
brindlex::base::Result<void, std::string> close_shared_editor(brindlex_nested_clap_context& context) {
  NestedClapInstance& instance = *context.instance;
  // The cancel goes first, and a failure returns before the capture flag changes. A caller that
  // gets the error can therefore close again and repeat both steps.
  if (auto released = instance.mirror().forward_input(instance.editor(), instance.plugin(),
                                                      brindlex::plugin_host::native_mirror::CancelInput{}, 0);
      !released) {
    return released;
  }
  // Only the wish for pictures ends. editor.window is untouched, so the next open_shared_editor
  // takes its short way and returns the kept size.
  instance.mirror().set_private_image_capture(false);
  return {};
}

// The focus sample (published to the mirror session's viewers when there is a session), then the
// queued input, delivered from the editor host's own view.
brindlex::base::Result<void, std::string> deliver_editor_input(brindlex_nested_clap_context& context) {
  namespace native_mirror = brindlex::plugin_host::native_mirror;
  // Called from the request poll only, for a shared editor, before the main-thread service runs.
  NestedClapInstance& instance = *context.instance;
  auto& mirror = instance.mirror();
  // One instant serves both the focus sample and the queue, so the two steps of a poll cannot
  // disagree about the time.
  const brindlex::base::MonotonicInstant now = instance.clock().now();
  // The focus is sampled whether or not a desktop session exists; the second half of the condition
  // only decides whether the sample is published. Moving the session test in front would skip the
  // sampling itself.
  if (auto sample = context.editor_host.sample_focus(mirror.private_image_capture(), now);
      sample && mirror.desktop_session() != nullptr) {
    native_mirror::mirror_set_owner_status(*mirror.desktop_session()->state(), *sample);
  }
  // The host decides which queued events to hand over, and the lambda passes each of those on to
  // the plugin's editor. The result goes back to the poll unchanged, which turns an error into
  // last_error.
  return context.editor_host.deliver_queued(
      [&](const native_mirror::Input& event) {
        return mirror.forward_input(instance.editor(), instance.plugin(), event, 0);
      },
      now);
}

// Packs both sides into one integer, the width in the low 32 bits and the height in the high 32.
// An editor of 800 by 600 gives 600 * 4294967296 + 800 = 2576980378400. The height is widened
// before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t packed_size(uint32_t width, uint32_t height) { return uint64_t{width} | (uint64_t{height} << 32); }

// Remote input for a shared editor waits in the editor host's queue until the next request poll;
// a direct editor takes its input from the window system itself.
int32_t enqueue_editor_input(brindlex_nested_clap_context& context, const brindlex::plugin_host::native_mirror::Input& event) {
  // The time comes from the instance's clock, the same one deliver_editor_input reads, so the
  // moment of queuing and the moment of delivery can be compared.
  auto queued = context.editor_host.enqueue(event, context.instance->clock().now());
  if (!queued) {
    // The text is kept in the context here, so the entries that call this need only pass on the
    // status.
    context.last_error = std::move(queued.error());
    return kFailed;
  }
  return kOk;
}

}  // namespace

extern "C" {

// Must be called regularly for a shared editor, as this is where its queued input leaves the
// queue. The order is input first, then the main-thread service, then the service's answer turned
// into bits, so the answer can already reflect what the input caused.
int32_t brindlex_nested_clap_poll_requests(brindlex_nested_clap_context* context,
                                           brindlex_nested_host_requests* requests_out) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_poll_requests");
    if (context == nullptr || requests_out == nullptr) {
      return kInvalid;
    }
    // A direct editor skips this step, since nothing queued for it is delivered by this poll.
    if (context->editor_host.shared()) {
      // A shared editor first gets what was queued for it since the last poll.
      if (auto delivered = deliver_editor_input(*context); !delivered) {
        // A failed delivery ends the poll before the service runs, and requests_out keeps what the
        // caller had in it.
        context->last_error = std::move(delivered.error());
        return kFailed;
      }
    }
    auto served = brindlex::plugin_host::nested_clap::nested_clap_main_thread_service(*context->instance);
    if (!served) {
      return kFailed;  // the text is dropped; the next poll retries the duties left undone
    }
    const auto& requests = *served;
    uint32_t bits = 0;
    // Each request has its own bit, so one poll can report several at once. Width and height are
    // filled in only together with the resize bit and are 0 otherwise, so a caller should test the
    // bit before reading them.
    bits |= requests.resize_requested ? uint32_t{BRINDLEX_NESTED_REQUEST_RESIZE} : 0U;
    bits |= requests.show_requested ? uint32_t{BRINDLEX_NESTED_REQUEST_SHOW} : 0U;
    bits |= requests.hide_requested ? uint32_t{BRINDLEX_NESTED_REQUEST_HIDE} : 0U;
    bits |= requests.closed ? uint32_t{BRINDLEX_NESTED_REQUEST_CLOSED} : 0U;
    bits |= requests.closed_and_destroyed ? uint32_t{BRINDLEX_NESTED_REQUEST_DESTROYED} : 0U;
    bits |= requests.bridge_ready ? uint32_t{BRINDLEX_NESTED_REQUEST_BRIDGE_READY} : 0U;
    // The bit only announces the text; brindlex_nested_clap_take_notice fetches it. There is room
    // for one notice, so a newer one replaces a text that was not taken in time.
    if (requests.notice) {
      context->notice = *requests.notice;
      bits |= BRINDLEX_NESTED_REQUEST_NOTICE;
    }
    *requests_out = brindlex_nested_host_requests{bits, requests.resize_requested ? requests.width : 0U,
                                                  requests.resize_requested ? requests.height : 0U};
    return kOk;
  });
}

// Hands over the notice that a poll announced. A result of 0 means there was none to take.
uint64_t brindlex_nested_clap_take_notice(brindlex_nested_clap_context* context, char* destination,
                                          uint64_t capacity) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_take_notice");
    if (context == nullptr || context->notice.empty()) {
      return 0;
    }
    const uint64_t copied = brindlex::plugin_host::nested_clap::abi::text_truncated(context->notice, destination, capacity);
    // Cleared after the copy, since the copy reads from it. The notice is gone even when it was
    // cut to fit, so asking again with a larger buffer gives 0 and the first buffer should be
    // large enough.
    context->notice.clear();
    return copied;
  });
}

int32_t brindlex_nested_clap_editor_open(brindlex_nested_clap_context* context, void* parent_window, double scale,
                                         brindlex_nested_editor_size* size_out) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_open");
    if (context == nullptr || size_out == nullptr) {
      return kInvalid;
    }
    // A shared editor ignores parent_window altogether and reports itself as not resizable.
    if (context->editor_host.shared()) {
      auto opened = open_shared_editor(*context, scale);
      if (!opened) {
        context->last_error = std::move(opened.error());
        return kFailed;
      }
      *size_out = brindlex_nested_editor_size{packed_size(opened->width, opened->height), 0};
      return kOk;
    }
    // Left empty for a null parent_window, which opens the editor without a parent instead of
    // failing.
    std::optional<brindlex::platform::X11WindowId> parent;
    if (parent_window != nullptr) {
      // The pointer argument carries an X11 window number, not an address. It is converted by
      // value and must not be dereferenced.
      parent = static_cast<brindlex::platform::X11WindowId>(reinterpret_cast<uintptr_t>(parent_window));
    }
    NestedClapInstance& instance = *context->instance;
    auto opened = brindlex::plugin_host::editor::nested_clap_editor_open(instance.editor(), instance.plugin(), parent,
                                                                              scale);
    if (!opened) {
      return kFailed;
    }
    *size_out = brindlex_nested_editor_size{packed_size(opened->size.width, opened->size.height),
                                            static_cast<uint8_t>(opened->resizable ? 1 : 0)};
    return kOk;
  });
}

int32_t brindlex_nested_clap_editor_resize(brindlex_nested_clap_context* context, uint32_t width, uint32_t height,
                                           brindlex_nested_editor_size* size_out) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_resize");
    // Each side must lie in 1..=8192 and the area must not exceed 33554432. The area is the
    // tighter limit for large shapes: 8192 by 4096 is exactly 33554432 and passes, while 8192 by
    // 8192 is 67108864 and is refused.
    if (context == nullptr || size_out == nullptr || width < 1 || width > 8192 || height < 1 || height > 8192 ||
        uint64_t{width} * height > 33554432) {
      return kInvalid;
    }
    // The size reported back is the one this call returns, not the one asked for, so callers
    // should lay out by size_out.
    auto resized = brindlex::plugin_host::editor::nested_clap_editor_resize(context->instance->editor(), width, height);
    if (!resized) {
      return kFailed;
    }
    *size_out = brindlex_nested_editor_size{packed_size(resized->width, resized->height), 1};
    return kOk;
  });
}

int32_t brindlex_nested_clap_editor_show(brindlex_nested_clap_context* context, int32_t visible) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_show");
    if (context == nullptr) {
      return kInvalid;
    }
    if (context->editor_host.shared()) {
      // Shown is open at scale 1, hidden is closed.
      std::optional<std::string> failure;
      // Any nonzero value means shown. Showing an editor that is already open makes no second
      // window; it asks for the picture and the private hosting again.
      if (visible != 0) {
        if (auto opened = open_shared_editor(*context, 1.0); !opened) failure = std::move(opened.error());
      } else if (auto closed = close_shared_editor(*context); !closed) {
        failure = std::move(closed.error());
      }
      // Both directions leave their error in one optional, so last_error is written in a single
      // place and stays untouched on success.
      if (failure) {
        context->last_error = std::move(*failure);
        return kFailed;
      }
      return kOk;
    }
    // A direct editor only changes its visibility here; neither direction opens or destroys a
    // window.
    return brindlex::plugin_host::editor::nested_clap_editor_set_visible(context->instance->editor(), visible != 0)
               ? kOk
               : kFailed;
  });
}

// Closing has three outcomes: a shared editor stays open without its picture, a private direct one
// is detached and kept, and any other is destroyed.
int32_t brindlex_nested_clap_editor_close(brindlex_nested_clap_context* context) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_close");
    if (context == nullptr) {
      return kInvalid;
    }
    if (context->editor_host.shared()) {
      if (auto closed = close_shared_editor(*context); !closed) {
        context->last_error = std::move(closed.error());
        return kFailed;
      }
      return kOk;
    }
    brindlex::plugin_host::editor::NestedClapEditor& editor = context->instance->editor();
    // Reached when the private flag was switched on through brindlex_nested_clap_editor_private
    // for an editor host that is not shared.
    if (editor.private_editor && editor.window) {
      // Kept for the next open: shown, and back in its background parent before the host window goes.
      if (!brindlex::plugin_host::editor::nested_clap_editor_set_visible(editor, true)) {
        // Returns before the detach, so the editor is still attached to the host window when
        // showing it failed.
        return kFailed;
      }
      return editor.window->detach() ? kOk : kFailed;
    }
    // A private editor that has no window ends up here too, since there is nothing to keep.
    return brindlex::plugin_host::editor::nested_clap_editor_destroy(editor) ? kOk : kFailed;
  });
}

int32_t brindlex_nested_clap_editor_private(brindlex_nested_clap_context* context, uint32_t private_mode) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_private");
    // Only 0 and 1 are accepted. Other values are refused rather than read as on, so they cannot
    // switch the mode by accident.
    if (context == nullptr || private_mode > 1) {
      return kInvalid;
    }
    set_private_editor(*context, private_mode == 1);
    return kOk;
  });
}

bool brindlex_nested_clap_editor_input(brindlex_nested_clap_context* context, const uint8_t* bytes, uint64_t length) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    namespace native_mirror = brindlex::plugin_host::native_mirror;
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_input");
    // The length is tested before any byte is read. The text needs no terminating NUL, because the
    // view below is built from the length.
    if (context == nullptr || bytes == nullptr || length > native_mirror::kMaxInputJsonBytes) {
      return false;
    }
    auto event = native_mirror::input_from_json(std::string_view(reinterpret_cast<const char*>(bytes), length));
    // Two separate tests: the first rejects bytes that do not parse as an event, the second an
    // event that parses but is not acceptable.
    if (!event || !native_mirror::native_input_event_is_valid(*event)) {
      return false;
    }
    // True means queued, not delivered; the plugin sees the event at a later poll. A refusal by
    // the queue also leaves a text in last_error, which the refusals above do not.
    return enqueue_editor_input(*context, *event) == kOk;
  });
}

int32_t brindlex_nested_clap_editor_pointer(brindlex_nested_clap_context* context, uint32_t type, double x, double y,
                                            uint32_t button) noexcept {
  return brindlex::c_abi::guarded_entry<int32_t>(kFailed, [&]() -> int32_t {
    namespace native_mirror = brindlex::plugin_host::native_mirror;
    brindlex::plugin_host::nested_clap::check_owner_thread(context, "brindlex_nested_clap_editor_pointer");
    // The button of types 1 to 4 is narrowed to 8 bits further down, so a value above 255 is
    // refused here. Without the test, 256 would arrive as button 0.
    if (context == nullptr || type > 5 || (type >= 1 && type <= 4 && button > 255)) {
      return kInvalid;
    }
    // Type 0 keeps this default, so it sends a cancel and ignores x, y and button.
    native_mirror::Input event = native_mirror::CancelInput{};
    if (type >= 1 && type <= 4) {
      // Types 1 to 4: down, move, up, double.
      static constexpr native_mirror::PointerPhase kPhases[] = {native_mirror::PointerPhase::down,
                                                                native_mirror::PointerPhase::move,
                                                                native_mirror::PointerPhase::up,
                                                                native_mirror::PointerPhase::double_click};
      // The phases are indexed from 0 and the types from 1: type 3 reads kPhases[2], which is up.
      // A new phase needs its entry in the array and wider bounds in both tests of the type.
      event = native_mirror::PointerInput{kPhases[type - 1], x, y, static_cast<uint8_t>(button)};
    } else if (type == 5) {
      // For the wheel the button argument is a signed value in unsigned form, so 4294967295
      // arrives as -1. That is why the 255 limit leaves out type 5.
      event = native_mirror::WheelInput{x, y, static_cast<int32_t>(button)};
    }
    return enqueue_editor_input(*context, event);
  });
}

// A shared editor's latest image, as the main-thread service last captured it.
uint64_t brindlex_nested_clap_editor_image(brindlex_nested_clap_context* context, uint8_t* destination,
                                           uint64_t capacity, int32_t* width_out, int32_t* height_out) noexcept {
  return brindlex::c_abi::guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    if (context == nullptr || destination == nullptr || width_out == nullptr || height_out == nullptr) {
      return 0;
    }
    *width_out = 0;
    *height_out = 0;
    // Width and height are already 0 by now, so the refusal below leaves the caller with an empty
    // size and not an old one.
    NestedClapInstance& instance = *context->instance;
    const auto& image = instance.mirror().editor_image();
    // The image is copied whole or not at all. A buffer that is too small gives 0, the same answer
    // as having no image, so the result does not tell the caller how much room is needed.
    if (!instance.editor().private_editor || !image || image->pixels.size() > capacity) {
      return 0;
    }
    std::memcpy(destination, image->pixels.data(), image->pixels.size());
    *width_out = static_cast<int32_t>(image->width);
    *height_out = static_cast<int32_t>(image->height);
    return image->pixels.size();
  });
}

bool brindlex_nested_clap_editor_owns_message(brindlex_nested_clap_context* context,
                                              const brindlex_nested_editor_message* message) noexcept {
  return brindlex::c_abi::guarded_entry<bool>(false, [&]() -> bool {
    // A direct editor answers false without asking the mirror, as only a shared one has messages
    // to claim here.
    if (context == nullptr || message == nullptr || !context->editor_host.shared()) {
      return false;
    }
    return context->instance->mirror().owns_message(static_cast<brindlex::plugin_host::native_mirror::WindowId>(message->window),
                                                    message->message);
  });
}

void brindlex_nested_clap_editor_option(brindlex_nested_clap_context* context, uint32_t value) noexcept {
  brindlex::c_abi::guarded_entry([&] {
    if (context == nullptr) {
      return;
    }
    // Only the low 8 bits are reported: 0x1FF arrives as 0xFF. The time is from the same clock
    // that the poll uses when it samples the focus.
    context->editor_host.report_focus(static_cast<uint8_t>(value & 0xFFU), context->instance->clock().now());
  });
}

}  // extern "C"
