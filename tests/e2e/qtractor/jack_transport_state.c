/* jack_transport_state: prints the JACK transport's state, "rolling", "starting" (asked to roll,
 * waiting for its clients to be ready) or "stopped", of the server named by JACK_DEFAULT_SERVER;
 * status 1 when there is no such server. */
#include <jack/jack.h>

#include <stdio.h>

int main(void) {
  jack_status_t status;
  jack_client_t* client = jack_client_open("transport_state", JackNoStartServer, &status);
  if (client == NULL) {
    fprintf(stderr, "jack_transport_state: no JACK server (status 0x%x)\n", (unsigned)status);
    return 1;
  }
  const jack_transport_state_t state = jack_transport_query(client, NULL);
  const char* text = "stopped";
  if (state == JackTransportRolling) {
    text = "rolling";
  } else if (state == JackTransportStarting) {
    text = "starting";
  }
  printf("%s\n", text);
  jack_client_close(client);
  return 0;
}
