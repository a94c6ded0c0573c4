/* jack_transport_state FILE: watches the JACK transport of the server named by JACK_DEFAULT_SERVER
 * and appends to FILE a line "<unix time> transport <state> frame <frame> ..." at once and then
 * each time the state ("rolling", "starting": asked to roll, waiting for its clients to be ready,
 * or "stopped") changes or the play-head jumps (moves other than by the time that passed), and a
 * line for each xrun and each freewheel change, until the server ends or the program is
 * signalled. Status 1 when there is no such server.
 *
 * One client that stays: a client opened for each look can be refused by a loaded server, and a
 * look now and then misses a stop and start that came between two. */
#include <jack/jack.h>
#include <jack/transport.h>

#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* state_text(jack_transport_state_t state) {
  switch (state) {
    case JackTransportRolling: return "rolling";
    case JackTransportStarting: return "starting";
    default: return "stopped";
  }
}

static atomic_int xruns;
static atomic_int freewheel_changes;
static atomic_int freewheeling;
static atomic_int server_gone;
static volatile sig_atomic_t ended;

static int on_xrun(void* arg) {
  (void)arg;
  atomic_fetch_add(&xruns, 1);
  return 0;
}
static void on_freewheel(int starting, void* arg) {
  (void)arg;
  atomic_store(&freewheeling, starting);
  atomic_fetch_add(&freewheel_changes, 1);
}
static void on_shutdown(void* arg) {
  (void)arg;
  atomic_store(&server_gone, 1);
}
static void on_signal(int sig) {
  (void)sig;
  ended = 1;
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int watch(jack_client_t* client, const char* path) {
  FILE* out = fopen(path, "a");
  if (out == NULL) {
    fprintf(stderr, "jack_transport_state: cannot append to %s\n", path);
    return 1;
  }
  setvbuf(out, NULL, _IOLBF, 0);
  jack_set_xrun_callback(client, on_xrun, NULL);
  jack_set_freewheel_callback(client, on_freewheel, NULL);
  jack_on_shutdown(client, on_shutdown, NULL);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  /* Activated with no ports and no process callback, so that the server calls it back on an xrun. */
  if (jack_activate(client) != 0) {
    fprintf(stderr, "jack_transport_state: cannot activate\n");
    return 1;
  }
  const double rate = (double)jack_get_sample_rate(client);
  jack_transport_state_t last_state = (jack_transport_state_t)-1;
  jack_nframes_t last_frame = 0;
  double last_time = 0;
  int last_xruns = 0, last_freewheel = 0;
  int first = 1;
  const struct timespec pace = {0, 20 * 1000 * 1000};
  while (!ended && !atomic_load(&server_gone)) {
    jack_position_t pos;
    memset(&pos, 0, sizeof pos);
    const jack_transport_state_t state = jack_transport_query(client, &pos);
    const double t = now_seconds();
    /* A rolling play-head moves by the time that passed; a jump of more than a second besides that
     * (a locate, a loop, a restart at the session's start) is written down. */
    const double moved = ((double)pos.frame - (double)last_frame) / rate;
    const double expected = state == JackTransportRolling && last_state == JackTransportRolling ? t - last_time : 0;
    const int jumped = !first && (moved - expected > 1.0 || moved - expected < -1.0);
    if (first || state != last_state || jumped) {
      fprintf(out, "%.3f transport %s frame %u (%.2f s)%s%s\n", t, state_text(state), (unsigned)pos.frame,
              (double)pos.frame / rate, jumped ? " jumped" : "",
              (pos.valid & JackPositionBBT) ? " timebase" : "");
    }
    const int x = atomic_load(&xruns);
    if (x != last_xruns) {
      fprintf(out, "%.3f xrun (%d so far)\n", t, x);
      last_xruns = x;
    }
    const int f = atomic_load(&freewheel_changes);
    if (f != last_freewheel) {
      fprintf(out, "%.3f freewheel %s\n", t, atomic_load(&freewheeling) ? "on" : "off");
      last_freewheel = f;
    }
    last_state = state;
    last_frame = pos.frame;
    last_time = t;
    first = 0;
    nanosleep(&pace, NULL);
  }
  if (atomic_load(&server_gone)) fprintf(out, "%.3f server gone\n", now_seconds());
  fclose(out);
  jack_client_close(client);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: jack_transport_state FILE\n");
    return 2;
  }
  jack_status_t status;
  jack_client_t* client = jack_client_open("transport_watch", JackNoStartServer, &status);
  if (client == NULL) {
    fprintf(stderr, "jack_transport_state: no JACK server (status 0x%x)\n", (unsigned)status);
    return 1;
  }
  return watch(client, argv[1]);
}
