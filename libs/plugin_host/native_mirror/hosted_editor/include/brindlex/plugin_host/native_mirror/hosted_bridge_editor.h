/* The hosted bridge's editor entries, served by the mirror room: the VST3 adapter's private editor
   window, mirrored to the browsers of its "daw-mirrors" session. The adapter owns the window; the
   context holds the mirror for this room and ends it before anything else of its own. Every entry
   runs on the thread that owns the editor window, the one that opened the context (debug builds
   report the first entry called elsewhere), and answers its failure value (0, null or nothing) for
   a null context and while no mirror is open; only the opening entry works without one. Failures
   carry no text: the mirror tells its browsers itself. */
#ifndef BRINDLEX_PLUGIN_HOST_NATIVE_MIRROR_HOSTED_BRIDGE_EDITOR_H
#define BRINDLEX_PLUGIN_HOST_NATIVE_MIRROR_HOSTED_BRIDGE_EDITOR_H

#include <stddef.h>
#include <stdint.h>

#include "brindlex/c_abi/editor_message.h"
#include "brindlex/plugin_host/hosted_bridge/hosted_bridge.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { BRINDLEX_HOSTED_EDITOR_INPUT_MAX_BYTES = 1024 };
enum { BRINDLEX_HOSTED_EDITOR_SURFACE_MAX_WIDTH = 1600, BRINDLEX_HOSTED_EDITOR_SURFACE_MAX_HEIGHT = 1200 };
enum { BRINDLEX_HOSTED_EDITOR_SURFACE_MAX_AGE_MS = 1000 };

/* Pointer entry types. */
enum {
  BRINDLEX_HOSTED_POINTER_CANCEL = 0,
  BRINDLEX_HOSTED_POINTER_DOWN = 1,
  BRINDLEX_HOSTED_POINTER_MOVE = 2,
  BRINDLEX_HOSTED_POINTER_UP = 3,
  BRINDLEX_HOSTED_POINTER_DOUBLE = 4,
  BRINDLEX_HOSTED_POINTER_WHEEL = 5,
};

/* Opens the mirror for the editor window (its X11 window id): 1 when open, replacing an open one;
   0 keeps the previous one. Refused unless this process is an owned native host whose calling
   thread is on the mirror desktop and the window is of this thread. owned_surface: the editor
   hands its images in through brindlex_hosted_bridge_editor_surface. retained_queue: injected
   input waits for brindlex_hosted_bridge_editor_next_message instead of going out at once. */
int brindlex_hosted_bridge_editor_private(BrindlexHostedBridge* bridge, uint64_t window, uint8_t owned_surface,
                                          uint8_t retained_queue) BRINDLEX_C_NOEXCEPT;
/* Ends the mirror and its session. */
void brindlex_hosted_bridge_editor_closed(BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
/* Whether the host window has the focus, as the capture cycle is told; any other value reads as
   not reported. */
enum {
  BRINDLEX_HOSTED_EDITOR_UNFOCUSED = 0,
  BRINDLEX_HOSTED_EDITOR_FOCUSED = 1,
};

/* One capture cycle: focus BRINDLEX_HOSTED_EDITOR_UNFOCUSED or _FOCUSED (anything else: not
   reported); sync nonzero when run from a loop of the plugin's own (a menu or dialog). 1 when the
   cycle succeeded. */
int brindlex_hosted_bridge_mirror_tick(BrindlexHostedBridge* bridge, uint8_t visible, int focus,
                                       int sync) BRINDLEX_C_NOEXCEPT;
/* The latest editor image (RGBA rows without padding): its byte length, or 0 and nothing written
   without one, for a null pointer or when capacity is short. */
uint64_t brindlex_hosted_bridge_editor_image(BrindlexHostedBridge* bridge, uint8_t* destination, uint64_t capacity,
                                             int32_t* width, int32_t* height) BRINDLEX_C_NOEXCEPT;
/* One input event as JSON text of at most 1024 bytes: 1 when applied. */
int brindlex_hosted_bridge_editor_input(BrindlexHostedBridge* bridge, const char* text,
                                        size_t length) BRINDLEX_C_NOEXCEPT;
/* A pointer event (BRINDLEX_HOSTED_POINTER_*) at the normalized point; value is the button (below
   256) or, for the wheel, the signed delta in two's complement: 1 when applied. */
int brindlex_hosted_bridge_editor_pointer(BrindlexHostedBridge* bridge, uint32_t type, double x, double y,
                                          uint32_t value) BRINDLEX_C_NOEXCEPT;
/* 1 when the message is pointer input for the mirrored editor or one of its popups while injected
   pointer input is under way: the adapter drops it instead of dispatching it. */
int brindlex_hosted_bridge_editor_owns_message(BrindlexHostedBridge* bridge,
                                               const brindlex_editor_message* message) BRINDLEX_C_NOEXCEPT;
/* With the retained queue: the oldest retained input that can still be dispatched (stale ones are
   retired), 1 when one was written; without the queue there never is one. */
int brindlex_hosted_bridge_editor_next_message(BrindlexHostedBridge* bridge,
                                               brindlex_editor_message* out) BRINDLEX_C_NOEXCEPT;
/* An image the editor rendered itself: width 1..1600, height 1..1200, length width * height * 4,
   rendered at most 1000 ms (age) ago, for the mirrored window at its present size: 1 when stored. */
int brindlex_hosted_bridge_editor_surface(BrindlexHostedBridge* bridge, uint64_t window, uint32_t width,
                                          uint32_t height, const uint8_t* pixels, uint64_t length,
                                          uint32_t age) BRINDLEX_C_NOEXCEPT;
/* The mirrored window's id as a pointer-sized value; null without a mirror. */
void* brindlex_hosted_bridge_mirror_handle(BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
/* Before the editor is rebuilt (after a vendor preset): held input let go, popups and the owned
   image cleared, a fresh frame asked for. */
void brindlex_hosted_bridge_mirror_reset(BrindlexHostedBridge* bridge) BRINDLEX_C_NOEXCEPT;
/* The mirror's last capture failure (empty without one or without a mirror), cut to capacity - 1
   bytes after a whole character and NUL-terminated: the bytes copied, 0 for a null buffer or no
   capacity. */
size_t brindlex_hosted_bridge_diagnostics(BrindlexHostedBridge* bridge, char* buffer,
                                          size_t capacity) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
