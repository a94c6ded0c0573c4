/* The processor's link to the per-user daemon, one per processor. */
#ifndef BRINDLEX_PLUGIN_CORE_DAEMON_LINK_H
#define BRINDLEX_PLUGIN_CORE_DAEMON_LINK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BrindlexDaemonLink BrindlexDaemonLink;

enum {
  BRINDLEX_DAEMON_LINK_DISCONNECTED = 0,
  BRINDLEX_DAEMON_LINK_CONNECTING = 1,
  BRINDLEX_DAEMON_LINK_REGISTERING = 2,
  BRINDLEX_DAEMON_LINK_READY = 3,
  BRINDLEX_DAEMON_LINK_RETRYING = 4,
  BRINDLEX_DAEMON_LINK_ASSIGNING_COPY_IDENTITY = 5,
};

enum {
  BRINDLEX_GAIN_CAUSE_PLUGIN_EDITOR = 2,
  BRINDLEX_GAIN_CAUSE_HOST_AUTOMATION = 3,
  BRINDLEX_GAIN_CAUSE_OTHER = 4,
};

/* Null unless identity is UTF-8 text and gain a finite normalized value in [0, 1]. */
BrindlexDaemonLink* brindlex_daemon_link_new(const char* identity, float gain);
/* Null is ignored. */
void brindlex_daemon_link_free(BrindlexDaemonLink* link);
/* False for a null link, a value outside [0, 1] or not finite, or a cause outside 2..4. */
bool brindlex_daemon_link_set_gain(BrindlexDaemonLink* link, float value, uint32_t cause);
/* One of the BRINDLEX_DAEMON_LINK_ states; RETRYING for a null link. */
uint32_t brindlex_daemon_link_status(const BrindlexDaemonLink* link);

#ifdef __cplusplus
}
#endif

#endif
