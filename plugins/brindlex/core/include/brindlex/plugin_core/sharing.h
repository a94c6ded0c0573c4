/* Remote sharing as the processor reaches it: every instance registers in the registration of its
   host scope (one REAPER project, or one processor elsewhere), binds the project and the hosted
   source it publishes, and opens attachments on the scope's share worker (started on demand and
   supervised by the core library) to send the panels' commands and read the worker's status.
   Null pointers are accepted and make a call fail; nothing is logged; nothing unwinds. */
#ifndef BRINDLEX_PLUGIN_CORE_SHARING_H
#define BRINDLEX_PLUGIN_CORE_SHARING_H

#include <stdbool.h>
#include <stdint.h>

#include "brindlex/c_abi/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BrindlexShareRegistration BrindlexShareRegistration;
typedef struct BrindlexShareAttachment BrindlexShareAttachment;

/* Registers the instance (32 lower-case hexadecimal digits; "-" removed first) in the scope of the
   host key. Null for a 65th instance of a scope or an id already registered there. */
BrindlexShareRegistration* brindlex_sharing_open_registration(const void* host_key, const char* instance_id) BRINDLEX_C_NOEXCEPT;
void brindlex_sharing_registration_free(BrindlexShareRegistration* registration) BRINDLEX_C_NOEXCEPT;
/* The project binding: a 32-digit id (no "-" removal), a name of 1..160 bytes without control
   characters, and the scope ("project" when project_scope, else "plugin"). */
bool brindlex_sharing_bind_project(BrindlexShareRegistration* registration, const char* project_id,
                                   const char* project_name, bool project_scope) BRINDLEX_C_NOEXCEPT;
/* The hosted source the instance publishes; two empty texts publish nothing. False when another
   instance of the scope already binds the same source instance. */
bool brindlex_sharing_store_registration(BrindlexShareRegistration* registration, const char* source_id,
                                         const char* source_instance_id, uint64_t incarnation_counter) BRINDLEX_C_NOEXCEPT;
/* What of the share worker (the runtime "node", its script and runtime.json in the sharing folder)
   is missing: the user's text naming the paths looked for, copied as every C interface of the core
   copies a failure's text; 0 when all of it is there. */
uint64_t brindlex_sharing_worker_missing(char* destination, uint64_t capacity) BRINDLEX_C_NOEXCEPT;
/* A share attachment for the source instance the registration binds, on the scope's worker. */
BrindlexShareAttachment* brindlex_sharing_start(BrindlexShareRegistration* registration, const char* source_instance_id) BRINDLEX_C_NOEXCEPT;
/* The MIDI bank attachment of the instance itself. */
BrindlexShareAttachment* brindlex_sharing_bank_attach(BrindlexShareRegistration* registration) BRINDLEX_C_NOEXCEPT;
/* A panel's command: a JSON object of at most 2,048 bytes on one line. */
bool brindlex_sharing_send_command(BrindlexShareAttachment* attachment, const char* json) BRINDLEX_C_NOEXCEPT;
/* The attachment's status JSON and a NUL, when it is shorter than the buffer; else nothing. */
bool brindlex_sharing_status_json(BrindlexShareAttachment* attachment, char* destination, uint64_t destination_length) BRINDLEX_C_NOEXCEPT;
void brindlex_sharing_attachment_free(BrindlexShareAttachment* attachment) BRINDLEX_C_NOEXCEPT;
/* Before the library is unloaded (the bundle's entry deinit): stops every share worker this library
   supervises and joins its supervisor at once, without the workers' grace. Its attachments read
   "sharing_worker_stopped" afterwards; a later attachment starts a worker again. */
void brindlex_sharing_unload(void) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
