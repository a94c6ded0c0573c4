/* A window-system message of a privately hosted editor, as the C interfaces that drive one pass it:
   the window (the X11 window id), the message id in the Windows numbering the editor side speaks
   (0x200 move, 0x201/0x202 left down/up, 0x204/0x205 right, 0x207/0x208 middle, 0x20A wheel,
   0x100/0x101 key down/up, 0x102 character, 0x1F cancel) and its two parameters. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct brindlex_editor_message {
  uint64_t window;
  uint32_t message;
  uint64_t word_parameter;
  int64_t long_parameter;
} brindlex_editor_message;

#ifdef __cplusplus
}
#endif
