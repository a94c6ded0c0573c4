/* The processor's link to the per-user daemon, one per processor. No function blocks on the
   network; the link's own thread does all of that. Like every C interface of the core, no entry
   lets an exception out: one that would comes back as the entry's failure value (null, 0, or
   BRINDLEX_DAEMON_LINK_FAILED for the status).
   Threads: any thread for each entry, except poll_command and confirm, which serve one queue end
   each and so run on one thread, the first that calls either (the message thread's tick); debug
   builds report the first call from another. */
#ifndef BRINDLEX_PLUGIN_CORE_DAEMON_LINK_H
#define BRINDLEX_PLUGIN_CORE_DAEMON_LINK_H

#include <stdint.h>

#include "brindlex/c_abi/parameter_records.h"
#include "brindlex/c_abi/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BrindlexDaemonLink BrindlexDaemonLink;

enum {
  BRINDLEX_DAEMON_LINK_IDLE = 0,
  BRINDLEX_DAEMON_LINK_WAITING = 1,
  BRINDLEX_DAEMON_LINK_REGISTERING = 2,
  BRINDLEX_DAEMON_LINK_REGISTERED = 3,
  BRINDLEX_DAEMON_LINK_FAILED = 4,
  BRINDLEX_DAEMON_LINK_IDENTITY_CONFLICT = 5,
};

enum {
  BRINDLEX_GAIN_CAUSE_PLUGIN_EDITOR = 2,
  BRINDLEX_GAIN_CAUSE_HOST_AUTOMATION = 3,
  BRINDLEX_GAIN_CAUSE_OTHER = 4,
};

/* One daemon command for the gain parameter. */
typedef struct BrindlexDaemonLinkCommand {
  uint64_t token;               /* handed back with the confirmation; never 0 */
  uint64_t epoch;               /* the connection that delivered it */
  uint64_t change_count;        /* the local change count when it was forwarded */
  float value;                  /* the target; for cancel the link's current gain */
  brindlex_gesture_phase phase; /* BRINDLEX_GESTURE_ */
  uint32_t has_value;           /* 1 unless cancel */
} BrindlexDaemonLinkCommand;

/* Null, and nothing started, unless instance_id is the text of a non-nil UUID and gain a finite
   value in [0, 1]. The link stays off the network until it is activated. */
BrindlexDaemonLink* brindlex_daemon_link_new(const char* instance_id, float gain) BRINDLEX_C_NOEXCEPT;
/* Stops the thread (closing a registered connection first) and releases the link. Null is ignored. */
void brindlex_daemon_link_free(BrindlexDaemonLink* link) BRINDLEX_C_NOEXCEPT;
/* Lets the link connect, 750 ms after the first call. 0 for null, else 1. */
int brindlex_daemon_link_activate(BrindlexDaemonLink* link) BRINDLEX_C_NOEXCEPT;
/* One of BRINDLEX_DAEMON_LINK_; FAILED for null. */
int brindlex_daemon_link_status(const BrindlexDaemonLink* link) BRINDLEX_C_NOEXCEPT;
/* Has the link's thread call wake(context) after each read that put commands on the queue, so that
   the processor can poll them at once rather than at its next timer tick. wake must not block; it
   is never called once brindlex_daemon_link_free has returned. A null wake removes it. 0 for a
   null link, else 1. */
int brindlex_daemon_link_set_command_wake(BrindlexDaemonLink* link, void (*wake)(void* context), void* context) BRINDLEX_C_NOEXCEPT;
/* Takes the oldest command into *out: 1, or 0 when there is none (or an argument is null). */
int brindlex_daemon_link_poll_command(BrindlexDaemonLink* link, BrindlexDaemonLinkCommand* out) BRINDLEX_C_NOEXCEPT;
/* 1 while the command's connection is the registered one and no local change came after it. */
int brindlex_daemon_link_command_is_current(const BrindlexDaemonLink* link, uint64_t epoch, uint64_t change_count) BRINDLEX_C_NOEXCEPT;
/* Hands back a polled command's token with the gain as it now stands; 0 for a bad argument, a full
   queue (which also ends the connection, to register afresh) or a closed one. */
int brindlex_daemon_link_confirm(BrindlexDaemonLink* link, uint64_t token, float value) BRINDLEX_C_NOEXCEPT;
/* A local gain change (cause: BRINDLEX_GAIN_CAUSE_); wait-free, for any thread. */
int brindlex_daemon_link_observe_gain(BrindlexDaemonLink* link, float value, uint32_t cause) BRINDLEX_C_NOEXCEPT;
/* 1 exactly once after the daemon refused the instance id as held by a live instance. */
int brindlex_daemon_link_take_identity_conflict(BrindlexDaemonLink* link) BRINDLEX_C_NOEXCEPT;
/* 1 while the link's last attempt found no daemon to answer: no owner file in the runtime folder
   names one, or nothing listens where it says (brindlex-daemon is not running); 0 once a daemon
   answers, and for null. */
int brindlex_daemon_link_daemon_unreachable(const BrindlexDaemonLink* link) BRINDLEX_C_NOEXCEPT;

/* Why the runtime folder, where the plugin meets the daemon and where its hosted plugin's presets,
   voice service and mirror live, cannot be named: the user's text, copied as every C interface of
   the core copies a failure's text; 0 when it can be named. */
uint64_t brindlex_runtime_folder_problem(char* destination, uint64_t capacity) BRINDLEX_C_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
