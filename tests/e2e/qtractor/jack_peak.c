/* jack_peak PATTERN SECONDS: connects to every output port whose name matches PATTERN (a JACK port
 * regular expression) on the server named by JACK_DEFAULT_SERVER, listens for SECONDS, and prints
 * the number of ports it heard and the highest absolute sample, "<ports> <peak>". Status 1 when
 * there is no server or no such port. */
#include <jack/jack.h>

#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <threads.h>

#define MAX_PORTS 8
static jack_port_t* inputs[MAX_PORTS];
static int input_count;
static _Atomic float peak;

static int process(jack_nframes_t frames, void* arg) {
  (void)arg;
  float high = atomic_load(&peak);
  for (int p = 0; p < input_count; ++p) {
    const float* samples = jack_port_get_buffer(inputs[p], frames);
    for (jack_nframes_t i = 0; i < frames; ++i) {
      const float v = fabsf(samples[i]);
      if (v > high) high = v;
    }
  }
  atomic_store(&peak, high);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: jack_peak PATTERN SECONDS\n");
    return 2;
  }
  jack_status_t status;
  jack_client_t* client = jack_client_open("peak", JackNoStartServer, &status);
  if (client == NULL) {
    fprintf(stderr, "jack_peak: no JACK server (status 0x%x)\n", (unsigned)status);
    return 1;
  }
  const char** sources = jack_get_ports(client, argv[1], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  for (int i = 0; sources != NULL && sources[i] != NULL && input_count < MAX_PORTS; ++i) {
    char name[32];
    snprintf(name, sizeof name, "in_%d", input_count + 1);
    inputs[input_count++] = jack_port_register(client, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  }
  if (input_count == 0) {
    fprintf(stderr, "jack_peak: no output port matches %s\n", argv[1]);
    jack_client_close(client);
    return 1;
  }
  jack_set_process_callback(client, process, NULL);
  if (jack_activate(client) != 0) {
    fprintf(stderr, "jack_peak: cannot activate\n");
    return 1;
  }
  for (int p = 0; p < input_count; ++p) jack_connect(client, sources[p], jack_port_name(inputs[p]));
  jack_free(sources);
  const double seconds = atof(argv[2]);
  const struct timespec listen = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  thrd_sleep(&listen, NULL);
  printf("%d %g\n", input_count, (double)atomic_load(&peak));
  jack_client_close(client);
  return 0;
}
