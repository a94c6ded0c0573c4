/* Drives the daemon link's C ABI the way the processor does, from plain C: a 20 ms timer that
   activates the link, watches for a refused identity, applies the daemon's commands to a gain
   value and confirms each one. Prints one line per event for the test that runs it:
     status <n>            the link's status changed
     command <token> <epoch> <phase> <has_value> <value> <current>
     freed                 the link was freed at the end
   Usage: brindlex_link_driver <instance id> <seconds> */
#include <stdio.h>
#include <stdlib.h>
#include <threads.h>
#include <time.h>

#include "brindlex/plugin_core/daemon_link.h"

static void apply(const BrindlexDaemonLinkCommand* command, float* gain) {
  switch (command->phase) {
    case BRINDLEX_GESTURE_BEGIN:
    case BRINDLEX_GESTURE_UPDATE:
    case BRINDLEX_GESTURE_END:
      if (command->has_value == 1) *gain = command->value;
      break;
    default: break;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: brindlex_link_driver <instance id> <seconds>\n");
    return 2;
  }
  const long ticks = atol(argv[2]) * 50;
  float gain = 10.0f / 11.0f;
  BrindlexDaemonLink* link = brindlex_daemon_link_new(argv[1], gain);
  if (link == NULL) {
    fprintf(stderr, "the link refused its arguments\n");
    return 2;
  }
  int last_status = -1;
  const struct timespec tick = {0, 20 * 1000 * 1000};
  for (long count = 0; count < ticks; ++count) {
    thrd_sleep(&tick, NULL);
    brindlex_daemon_link_activate(link);
    if (brindlex_daemon_link_take_identity_conflict(link) == 1) {
      printf("identity_conflict\n");
      fflush(stdout);
      break;
    }
    const int status = brindlex_daemon_link_status(link);
    if (status != last_status) {
      printf("status %d\n", status);
      fflush(stdout);
      last_status = status;
    }
    BrindlexDaemonLinkCommand command;
    for (int polled = 0; polled < 64 && brindlex_daemon_link_poll_command(link, &command) == 1; ++polled) {
      const int current = brindlex_daemon_link_command_is_current(link, command.epoch, command.change_count);
      if (current == 1) apply(&command, &gain);
      printf("command %llu %llu %u %u %.6f %d\n", (unsigned long long)command.token,
             (unsigned long long)command.epoch, command.phase, command.has_value, (double)command.value, current);
      fflush(stdout);
      brindlex_daemon_link_confirm(link, command.token, gain);
    }
  }
  brindlex_daemon_link_free(link);
  printf("freed\n");
  fflush(stdout);
  return 0;
}
