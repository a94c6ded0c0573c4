/* A host extension through which the host puts the plugin's questions to its user (whether a
   participant may audition the hosted synth, whether a proposed sound may replace the live one)
   instead of the plugin's own dialog boxes: for a host without a screen, or one with its own way
   of asking. The plugin takes the table only at version 1 with every entry set. Both functions
   run on the host's main thread. */
#ifndef BRINDLEX_HOST_QUESTIONS_ABI_HOST_QUESTIONS_H
#define BRINDLEX_HOST_QUESTIONS_ABI_HOST_QUESTIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRINDLEX_HOST_QUESTIONS_EXTENSION "org.brindlex.host-questions/1"

/* What ask answers. */
enum { BRINDLEX_HOST_QUESTIONS_NO = 0, BRINDLEX_HOST_QUESTIONS_YES = 1 };

typedef struct brindlex_host_questions {
  uint32_t struct_version; /* 1 */
  void* context;
  /* 1 when a question can be put now; a question that cannot is kept for later by the plugin. */
  int32_t (*can_ask)(void* context);
  /* Asks and answers at once: BRINDLEX_HOST_QUESTIONS_YES for the first button ("yes"), _NO for the
     second or no answer. The texts are NUL-terminated UTF-8. */
  int32_t (*ask)(void* context, const char* title, const char* message, const char* yes, const char* no);
} brindlex_host_questions;

#ifdef __cplusplus
}
#endif

#endif
