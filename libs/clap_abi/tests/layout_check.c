/* Compiled as C: the declarations must stay valid C11, and their x86_64 layout must not drift. */
#include <clap/clap.h>

#include <stddef.h>

/* These checks run at compile time, so a changed member stops the build instead of breaking a peer
   at run time. */
_Static_assert(sizeof(clap_version_t) == 12, "clap_version_t");
_Static_assert(sizeof(clap_plugin_entry_t) == 40, "clap_plugin_entry_t");
/* 12 bytes of version, 4 of padding to align the first pointer, then nine pointers: 16 + 72 = 88. */
_Static_assert(sizeof(clap_plugin_descriptor_t) == 88, "clap_plugin_descriptor_t");
_Static_assert(sizeof(clap_plugin_t) == 96, "clap_plugin_t");
_Static_assert(sizeof(clap_host_t) == 88, "clap_host_t");
_Static_assert(sizeof(clap_event_header_t) == 16, "clap_event_header_t");
_Static_assert(sizeof(clap_event_param_value_t) == 56, "clap_event_param_value_t");
_Static_assert(offsetof(clap_event_param_value_t, value) == 48, "param value offset");
_Static_assert(sizeof(clap_event_transport_t) == 104, "clap_event_transport_t");
_Static_assert(sizeof(clap_event_midi_t) == 24, "clap_event_midi_t");
_Static_assert(sizeof(clap_event_note_t) == 40, "clap_event_note_t");
/* frames_count is followed by 4 bytes of padding, while the two port counts share 8 bytes and need
   none. */
_Static_assert(sizeof(clap_process_t) == 64, "clap_process_t");
_Static_assert(sizeof(clap_audio_buffer_t) == 32, "clap_audio_buffer_t");
_Static_assert(sizeof(clap_param_info_t) == 1320, "clap_param_info_t");
/* Together with the size above, this leaves 1320 - 1296 = 24 bytes from min_value to the end. */
_Static_assert(offsetof(clap_param_info_t, min_value) == 1296, "param info ranges");
_Static_assert(sizeof(clap_audio_port_info_t) == 288, "clap_audio_port_info_t");
_Static_assert(sizeof(clap_note_port_info_t) == 268, "clap_note_port_info_t");
_Static_assert(sizeof(clap_window_t) == 16, "clap_window_t");
_Static_assert(sizeof(clap_plugin_gui_t) == 15 * sizeof(void *), "clap_plugin_gui_t");
_Static_assert(sizeof(clap_preset_discovery_metadata_receiver_t) == 11 * sizeof(void *), "receiver");
_Static_assert(sizeof(clap_preset_discovery_indexer_t) == 88, "indexer");

/* Gives the C++ test something to call, which also proves that the inline version check works when
   compiled as C. */
int brindlex_clap_layout_checked_as_c(void) { return clap_version_is_compatible(CLAP_VERSION) ? 1 : 0; }
