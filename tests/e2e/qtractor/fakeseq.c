/* A stand-in for the ALSA sequencer, preloaded into qtractor on a machine without /dev/snd/seq:
 * a sequencer with no other clients, where every call qtractor makes at start and while it plays
 * succeeds and no event ever arrives. Only the calls qtractor makes are here; the version script
 * (fakeseq.map) exports them under the library's own version, so that they take the place of the
 * real ones. No system header is needed: the one structure used is declared as the C library
 * declares it. */
#include <stddef.h>

struct pollfd {
  int fd;
  short events;
  short revents;
};
int pipe(int fds[2]);

const unsigned int snd_seq_event_types[256] = {0};
long snd_seq_alloc_queue(){ return 0; }
int snd_seq_client_id(void* h){ return 130; }
int snd_seq_client_info_get_client(const void* i){ return -1; }
const char* snd_seq_client_info_get_name(void* i){ return ""; }
long snd_seq_client_info_set_client(){ return 0; }
size_t snd_seq_client_info_sizeof(void){ return 1024; }
long snd_seq_close(){ return 0; }
long snd_seq_control_queue(){ return 0; }
long snd_seq_create_simple_port(){ return 0; }
long snd_seq_delete_simple_port(){ return 0; }
long snd_seq_drain_output(){ return 0; }
long snd_seq_drop_input(){ return 0; }
long snd_seq_drop_output(){ return 0; }
int snd_seq_event_input(void* h, void** ev){ if(ev) *ev=0; return -11; }
int snd_seq_event_input_pending(void* h, int f){ return 0; }
long snd_seq_event_output(){ return 0; }
long snd_seq_event_output_direct(){ return 0; }
int snd_seq_free_event(void* e){ return 0; }
long snd_seq_free_queue(){ return 0; }
int snd_seq_get_any_client_info(void* h, int c, void* i){ return -1; }
int snd_seq_get_any_port_info(void* h, int c, int p, void* i){ return -1; }
long snd_seq_get_port_info(){ return 0; }
long snd_seq_get_queue_status(){ return 0; }
long snd_seq_get_queue_tempo(){ return 0; }
int snd_seq_open(void** h, const char* n, int s, int m){ static char fake[4096]; *h = fake; return 0; }
/* A descriptor that never becomes readable, so that qtractor's input thread waits for ever. */
int snd_seq_poll_descriptors(void* h, struct pollfd* p, unsigned int space, short e){ static int fds[2]={-1,-1}; if(fds[0]<0 && pipe(fds)!=0) return 0; if(space<1) return 0; p[0].fd=fds[0]; p[0].events=e; p[0].revents=0; return 1; }
int snd_seq_poll_descriptors_count(void* h, short e){ return 1; }
long snd_seq_port_info_get_capability(){ return 0; }
const char* snd_seq_port_info_get_name(const void* i){ return ""; }
long snd_seq_port_info_get_port(){ return 0; }
long snd_seq_port_info_set_client(){ return 0; }
long snd_seq_port_info_set_port(){ return 0; }
long snd_seq_port_info_set_timestamp_queue(){ return 0; }
long snd_seq_port_info_set_timestamp_real(){ return 0; }
long snd_seq_port_info_set_timestamping(){ return 0; }
size_t snd_seq_port_info_sizeof(void){ return 1024; }
long snd_seq_port_subscribe_set_dest(){ return 0; }
long snd_seq_port_subscribe_set_sender(){ return 0; }
size_t snd_seq_port_subscribe_sizeof(void){ return 1024; }
int snd_seq_query_next_client(void* h, void* i){ return -1; }
int snd_seq_query_next_port(void* h, void* i){ return -1; }
int snd_seq_query_port_subscribers(void* h, void* q){ return -1; }
const void* snd_seq_query_subscribe_get_addr(const void* i){ static char a[8]; return a; }
long snd_seq_query_subscribe_get_index(){ return 0; }
long snd_seq_query_subscribe_set_index(){ return 0; }
long snd_seq_query_subscribe_set_root(){ return 0; }
long snd_seq_query_subscribe_set_type(){ return 0; }
size_t snd_seq_query_subscribe_sizeof(void){ return 1024; }
long snd_seq_queue_status_get_tick_time(){ return 0; }
size_t snd_seq_queue_status_sizeof(void){ return 1024; }
unsigned int snd_seq_queue_tempo_get_skew(const void* i){ return 0x10000; }
unsigned int snd_seq_queue_tempo_get_skew_base(const void* i){ return 0x10000; }
long snd_seq_queue_tempo_set_ppq(){ return 0; }
long snd_seq_queue_tempo_set_skew(){ return 0; }
long snd_seq_queue_tempo_set_tempo(){ return 0; }
size_t snd_seq_queue_tempo_sizeof(void){ return 1024; }
long snd_seq_queue_timer_set_id(){ return 0; }
long snd_seq_queue_timer_set_type(){ return 0; }
size_t snd_seq_queue_timer_sizeof(void){ return 1024; }
long snd_seq_remove_events(){ return 0; }
long snd_seq_remove_events_set_channel(){ return 0; }
long snd_seq_remove_events_set_condition(){ return 0; }
long snd_seq_remove_events_set_queue(){ return 0; }
long snd_seq_remove_events_set_tag(){ return 0; }
long snd_seq_remove_events_set_time(){ return 0; }
size_t snd_seq_remove_events_sizeof(void){ return 1024; }
long snd_seq_set_client_name(){ return 0; }
long snd_seq_set_port_info(){ return 0; }
long snd_seq_set_queue_tempo(){ return 0; }
long snd_seq_set_queue_timer(){ return 0; }
long snd_seq_subscribe_port(){ return 0; }
long snd_seq_unsubscribe_port(){ return 0; }
