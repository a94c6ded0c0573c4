// The editor entries of the hosted bridge's C interface: each checks its arguments, needs an open
// mirror and hands the work to the context's private editor mirror, which the context holds for
// this room.
#include "brindlex/plugin_host/native_mirror/hosted_bridge_editor.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/text_out.hpp"
#include "brindlex/plugin_host/hosted_bridge/bridge_attachment.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"
#include "brindlex/plugin_host/native_mirror/private_editor_mirror.hpp"
#include "hosted_editor_message.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

namespace nm = native_mirror;

constexpr std::string_view kHostedSynthLabel = "Hosted synth";

// The private editor's window and its mirror, held by the context while an editor is open privately.
struct HostedEditorSlot final : hosted_bridge::BridgeAttachment {
  // Holds the mirror and its surface as one unit: they arrive together from a successful open and
  // leave together when the context's slot is replaced or cleared.
  explicit HostedEditorSlot(DesktopEditorMirror opened) : desktop(std::move(opened)) {}
  DesktopEditorMirror desktop;
};

// Only this room fills the context's editor slot.
HostedEditorSlot* slot_of(BrindlexHostedBridge* bridge) {
  // The cast is unchecked and rests on the rule above: brindlex_hosted_bridge_editor_private
  // attaches a HostedEditorSlot and nothing else. A second kind of attachment in this slot would
  // have to change this line too.
  return static_cast<HostedEditorSlot*>(hosted_bridge::hosted_bridge_editor_attachment(bridge));
}

// Null while no slot is attached, so an entry needs a single test before it uses the mirror. The
// pointer is borrowed from the slot: use it within the entry and don't keep it, as the next open
// or close may end the mirror behind it.
nm::PrivateEditorMirror* mirror_of(BrindlexHostedBridge* bridge) {
  HostedEditorSlot* slot = slot_of(bridge);
  return slot == nullptr ? nullptr : slot->desktop.mirror.get();
}

// Borrowed on the same terms as the mirror. The entries that deal with the retained queue, the
// owned image or the window id go straight to the surface.
nm::WindowEditorSurface* surface_of(BrindlexHostedBridge* bridge) {
  HostedEditorSlot* slot = slot_of(bridge);
  return slot == nullptr ? nullptr : slot->desktop.surface.get();
}

// The event must pass the validator before it reaches the editor, whatever built it.
int apply(nm::PrivateEditorMirror& mirror, const nm::Input& event) {
  // pointer_event passes coordinates and the wheel delta on unchecked, so this is where a value
  // such as x 1.01 has to be caught.
  if (!nm::native_input_event_is_valid(event)) return 0;
  return mirror.apply_input(event, nm::InputSource::host).has_value() ? 1 : 0;
}

// Turns the C arguments into an input event, or none for an unknown type or a button of 256 and
// more. A cancel ignores the point and the value.
std::optional<nm::Input> pointer_event(std::uint32_t type, double x, double y, std::uint32_t value) {
  if (type == BRINDLEX_HOSTED_POINTER_CANCEL) return nm::Input{nm::CancelInput{}};
  if (type == BRINDLEX_HOSTED_POINTER_WHEEL) {
    // The cast brings back the sign the caller packed into the unsigned value: 4294967196 becomes
    // -100.
    return nm::Input{nm::WheelInput{x, y, static_cast<std::int32_t>(value)}};
  }
  // Cancel (0) and wheel (5) have returned already, so types 1 to 4 are left and type - 1 stays
  // within the four phases. The bound on value keeps the narrowing below from turning one button
  // into another: 300 would become 44.
  if (type > BRINDLEX_HOSTED_POINTER_DOUBLE || value >= 256) return std::nullopt;
  // The order must follow the numbering of the BRINDLEX_HOSTED_POINTER_ constants from DOWN to
  // DOUBLE, since the type is used as an index.
  constexpr nm::PointerPhase kPhases[] = {nm::PointerPhase::down, nm::PointerPhase::move, nm::PointerPhase::up,
                                          nm::PointerPhase::double_click};
  return nm::Input{nm::PointerInput{kPhases[type - 1], x, y, static_cast<std::uint8_t>(value)}};
}

// Windows' key bits of the buttons held (left 0x1, right 0x2, middle 0x10), which the editor side
// reads from a pointer message's word parameter.
std::uint64_t held_key_bits(std::uint32_t state) {
  // X numbers the middle button 2 and the right one 3, hence the crossed order of the tests. Left
  // and right held together give 0x3.
  std::uint64_t bits = 0;
  if ((state & nm::kButton1Held) != 0) bits |= 0x1;
  if ((state & nm::kButton3Held) != 0) bits |= 0x2;
  if ((state & nm::kButton2Held) != 0) bits |= 0x10;
  return bits;
}

std::int64_t point_bits(std::int32_t x, std::int32_t y) {
  // Packs y into bits 16 to 31 and x into bits 0 to 15: x 80 and y 100 give 6553680. Going through
  // unsigned first lets a negative coordinate keep its low 16 bits (-1 becomes 0xFFFF) without
  // spilling into the other half, and the widened result is never negative.
  return static_cast<std::int64_t>((static_cast<std::uint32_t>(y) & 0xFFFFU) << 16 |
                                   (static_cast<std::uint32_t>(x) & 0xFFFFU));
}

}  // namespace

std::optional<brindlex_editor_message> editor_message_of(const nm::InjectedEvent& event) {
  using Kind = nm::InjectedEvent::Kind;
  // Starts every message in the pointer form, with the held buttons and the point. The key and
  // cancel cases below overwrite the parts that don't fit them.
  brindlex_editor_message message{event.window, 0, held_key_bits(event.state), point_bits(event.x, event.y)};
  // X reports the wheel as buttons 4 and 5. For a key event detail may have the same values by
  // chance, which does no harm as only the button cases read this flag.
  const bool wheel = event.detail == 4 || event.detail == 5;
  switch (event.kind) {
    case Kind::motion:
      message.message = 0x200;
      return message;
    case Kind::button_down:
      if (wheel) {
        // Narrowed to 16 bits before the shift, so that a negative delta fills only its own half:
        // -120 becomes 0xFF88 and lands as 0xFF880000, with the held buttons still in the low
        // half. A reader gets the sign back by taking the high half as a signed 16-bit value.
        const std::uint64_t delta = static_cast<std::uint16_t>(event.detail == 4 ? 120 : -120);
        message.message = 0x20A;
        message.word_parameter = delta << 16 | message.word_parameter;
        return message;
      }
      [[fallthrough]];
    case Kind::button_up: {
      // A wheel press has returned above, so this is its release. It gives no message, or each
      // notch would count twice.
      if (wheel) return std::nullopt;
      const bool down = event.kind == Kind::button_down;
      switch (event.detail) {
        // Again in X numbering: 2 is the middle button and 3 the right one, which is why the
        // message numbers of these cases don't rise in step.
        case 1: message.message = down ? 0x201 : 0x202; return message;
        case 2: message.message = down ? 0x207 : 0x208; return message;
        case 3: message.message = down ? 0x204 : 0x205; return message;
        default: return std::nullopt;
      }
    }
    case Kind::key_down:
    case Kind::key_up:
    case Kind::character:
      message.message = event.kind == Kind::key_down ? 0x100 : event.kind == Kind::key_up ? 0x101 : 0x102;
      // Replaces the held button bits, and the next line the point, neither of which may reach the
      // reader of a key message.
      message.word_parameter = event.detail;
      message.long_parameter = 0;
      return message;
    case Kind::cancel:
      message.message = 0x1F;
      // Only the held buttons are cleared; the long parameter still carries the event's point.
      message.word_parameter = 0;
      return message;
  }
  return std::nullopt;
}

}  // namespace brindlex::plugin_host::native_mirror

namespace hb = brindlex::plugin_host::hosted_bridge;
namespace nm = brindlex::plugin_host::native_mirror;
using brindlex::c_abi::guarded_entry;

extern "C" {

int brindlex_hosted_bridge_editor_private(BrindlexHostedBridge* bridge, uint64_t window, uint8_t owned_surface,
                                          uint8_t retained_queue) noexcept {
  return guarded_entry<int>(0, [&]() -> int {
    // Comes first in each entry. The slot is read and replaced without a lock, so the entries
    // depend on being called from the one thread that owns the editor window.
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_editor_private");
    if (bridge == nullptr) return 0;
    auto identity = hb::hosted_bridge_mirror_identity(*bridge);
    if (!identity) return 0;
    // The two strings are moved out of the local identity; source and instance are read from it
    // afterwards and are not affected by that.
    const nm::PrivateEditorSessionParameters parameters{std::move(identity->runtime_directory),
                                                        std::string(nm::kHostedSynthLabel),
                                                        std::move(identity->instance_key), identity->source,
                                                        identity->instance};
    // Opened before the slot is touched: if this fails, the previous mirror is still attached and
    // keeps running. On success both exist for a moment, until the attach below puts the new one
    // in place.
    auto opened = nm::private_editor_mirror_open(window, parameters, owned_surface != 0, retained_queue != 0);
    if (!opened) return 0;
    hb::hosted_bridge_attach_editor(*bridge, std::make_unique<nm::HostedEditorSlot>(std::move(*opened)));
    return 1;
  });
}

void brindlex_hosted_bridge_editor_closed(BrindlexHostedBridge* bridge) noexcept {
  guarded_entry([&] {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_editor_closed");
    // Attaching nothing is all that closing takes. From then on mirror_of and surface_of find no
    // slot, and the other entries answer their failure values.
    if (bridge != nullptr) hb::hosted_bridge_attach_editor(*bridge, nullptr);
  });
}

int brindlex_hosted_bridge_mirror_tick(BrindlexHostedBridge* bridge, uint8_t visible, int focus, int sync) noexcept {
  return guarded_entry<int>(0, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_mirror_tick");
    nm::PrivateEditorMirror* mirror = nm::mirror_of(bridge);
    if (mirror == nullptr) return 0;
    // Focus has three states on purpose: a value such as 2 must not be read as focused or
    // unfocused.
    const nm::HostFocus state = focus == BRINDLEX_HOSTED_EDITOR_UNFOCUSED ? nm::HostFocus::no
                                 : focus == BRINDLEX_HOSTED_EDITOR_FOCUSED ? nm::HostFocus::yes
                                                                           : nm::HostFocus::not_reported;
    // 0 stands for a failed cycle as well as for a missing mirror; after a failed capture
    // brindlex_hosted_bridge_diagnostics has the text.
    return mirror->tick(nm::HostView{visible != 0, state}, sync != 0).has_value() ? 1 : 0;
  });
}

uint64_t brindlex_hosted_bridge_editor_image(BrindlexHostedBridge* bridge, uint8_t* destination, uint64_t capacity,
                                             int32_t* width, int32_t* height) noexcept {
  return guarded_entry<uint64_t>(0, [&]() -> uint64_t {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_editor_image");
    nm::PrivateEditorMirror* mirror = nm::mirror_of(bridge);
    if (mirror == nullptr || destination == nullptr || width == nullptr || height == nullptr) return 0;
    const auto& frame = mirror->last_frame();
    // Every check is made before the first write, so a refused call leaves all three outputs as
    // they were. A 320 x 200 image needs 256000 bytes; with 255999 the answer is 0, and the size
    // needed is not reported.
    if (!frame || frame->pixels.empty() || capacity < frame->pixels.size()) return 0;
    std::memcpy(destination, frame->pixels.data(), frame->pixels.size());
    *width = static_cast<int32_t>(frame->width);
    *height = static_cast<int32_t>(frame->height);
    return frame->pixels.size();
  });
}

int brindlex_hosted_bridge_editor_input(BrindlexHostedBridge* bridge, const char* text, size_t length) noexcept {
  return guarded_entry<int>(0, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_editor_input");
    nm::PrivateEditorMirror* mirror = nm::mirror_of(bridge);
    // The length is bounded before the text is decoded, so an oversized text costs no parsing. The
    // text needs no terminating NUL, as the length goes along with it.
    if (mirror == nullptr || text == nullptr || length > BRINDLEX_HOSTED_EDITOR_INPUT_MAX_BYTES) return 0;
    auto event = nm::input_from_json(std::string_view(text, length));
    return event ? nm::apply(*mirror, *event) : 0;
  });
}

int brindlex_hosted_bridge_editor_pointer(BrindlexHostedBridge* bridge, uint32_t type, double x, double y,
                                          uint32_t value) noexcept {
  return guarded_entry<int>(0, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_editor_pointer");
    nm::PrivateEditorMirror* mirror = nm::mirror_of(bridge);
    if (mirror == nullptr) return 0;
    const auto event = nm::pointer_event(type, x, y, value);
    return event ? nm::apply(*mirror, *event) : 0;
  });
}

int brindlex_hosted_bridge_editor_owns_message(BrindlexHostedBridge* bridge,
                                               const brindlex_editor_message* message) noexcept {
  return guarded_entry<int>(0, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_editor_owns_message");
    nm::PrivateEditorMirror* mirror = nm::mirror_of(bridge);
    if (mirror == nullptr || message == nullptr) return 0;
    // Only the window and the message number decide; the word and long parameters are not looked
    // at.
    return mirror->owns_message(static_cast<nm::WindowId>(message->window), message->message) ? 1 : 0;
  });
}

int brindlex_hosted_bridge_editor_next_message(BrindlexHostedBridge* bridge, brindlex_editor_message* out) noexcept {
  return guarded_entry<int>(0, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_editor_next_message");
    nm::WindowEditorSurface* surface = nm::surface_of(bridge);
    if (surface == nullptr || out == nullptr) return 0;
    // Some retained events have no message, such as the release half of a wheel notch. They are
    // passed over here instead of being answered with 0, which a caller draining the queue would
    // take for its end while later input is still waiting.
    while (auto event = surface->next_deferred_input()) {
      if (auto message = nm::editor_message_of(*event)) {
        *out = *message;
        return 1;
      }
    }
    return 0;
  });
}

int brindlex_hosted_bridge_editor_surface(BrindlexHostedBridge* bridge, uint64_t window, uint32_t width,
                                          uint32_t height, const uint8_t* pixels, uint64_t length,
                                          uint32_t age) noexcept {
  return guarded_entry<int>(0, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_editor_surface");
    nm::WindowEditorSurface* surface = nm::surface_of(bridge);
    if (surface == nullptr || pixels == nullptr) return 0;
    if (width < 1 || width > BRINDLEX_HOSTED_EDITOR_SURFACE_MAX_WIDTH || height < 1 ||
        height > BRINDLEX_HOSTED_EDITOR_SURFACE_MAX_HEIGHT || age > BRINDLEX_HOSTED_EDITOR_SURFACE_MAX_AGE_MS) {
      return 0;
    }
    // The cast makes the whole product 64 bits wide. With the bounds above it is at least 4 and at
    // most 1600 * 1200 * 4 = 7680000, so a length of 0 never matches and the span below covers
    // exactly the image.
    if (length != static_cast<uint64_t>(width) * height * 4) return 0;
    const std::span<const std::uint8_t> bytes(pixels, static_cast<std::size_t>(length));
    // The surface adds the checks that need the mirror: that it was opened for owned images, and
    // that window and size fit. Its own age limit is one second, so exactly 1000 ms passes both.
    return surface->submit_owned_surface(static_cast<nm::WindowId>(window), width, height, bytes,
                                        std::chrono::milliseconds(age))
                   .has_value()
               ? 1
               : 0;
  });
}

void* brindlex_hosted_bridge_mirror_handle(BrindlexHostedBridge* bridge) noexcept {
  return guarded_entry<void*>(nullptr, [&]() -> void* {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_mirror_handle");
    const nm::WindowEditorSurface* surface = nm::surface_of(bridge);
    if (surface == nullptr) return nullptr;
    // The id itself in pointer form, for callers that keep window handles as pointers. It points
    // at no memory and must not be dereferenced.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(surface->container()));
  });
}

void brindlex_hosted_bridge_mirror_reset(BrindlexHostedBridge* bridge) noexcept {
  guarded_entry([&] {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_mirror_reset");
    if (nm::PrivateEditorMirror* mirror = nm::mirror_of(bridge)) mirror->reset();
  });
}

size_t brindlex_hosted_bridge_diagnostics(BrindlexHostedBridge* bridge, char* buffer, size_t capacity) noexcept {
  return guarded_entry<size_t>(0, [&]() -> size_t {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_diagnostics");
    const nm::PrivateEditorMirror* mirror = nm::mirror_of(bridge);
    // Without a mirror an empty text still goes through the copy, so the caller's buffer is
    // terminated in that case too.
    return brindlex::c_abi::copy_cut_text(mirror == nullptr ? std::string_view() : mirror->last_error(),
                                                       buffer, capacity);
  });
}

}  // extern "C"
