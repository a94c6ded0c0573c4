/*
 * Lets a host show a plugin's editor, embedded in a host window or floating on its own. The host
 * settles on an api and calls create, then set_parent for an embedded editor or set_transient for
 * a floating one, and show; destroy ends it. The plugin sends its own wishes back through
 * clap_host_gui.
 */
#pragma once
#include "../plugin.h"

static const CLAP_CONSTEXPR char CLAP_EXT_GUI[] = "clap.gui";

static const CLAP_CONSTEXPR char CLAP_WINDOW_API_WIN32[] = "win32";
static const CLAP_CONSTEXPR char CLAP_WINDOW_API_COCOA[] = "cocoa";
static const CLAP_CONSTEXPR char CLAP_WINDOW_API_X11[] = "x11";
static const CLAP_CONSTEXPR char CLAP_WINDOW_API_WAYLAND[] = "wayland";

#ifdef __cplusplus
extern "C" {
#endif

typedef void *clap_hwnd;
typedef void *clap_nsview;
typedef unsigned long clap_xwnd;

/* api tells which union member is set, and must be compared as text. */
typedef struct clap_window {
   const char *api;
   union {
      clap_nsview cocoa;
      clap_xwnd x11;
      clap_hwnd win32;
      void *ptr;
   };
} clap_window_t;

/* The two ratio numbers count only when preserve_aspect_ratio is true, as 16 and 9 for a wide
   editor. */
typedef struct clap_gui_resize_hints {
   bool can_resize_horizontally;
   bool can_resize_vertically;
   bool preserve_aspect_ratio;
   uint32_t aspect_ratio_width;
   uint32_t aspect_ratio_height;
} clap_gui_resize_hints_t;

typedef struct clap_plugin_gui {
   bool(CLAP_ABI *is_api_supported)(const clap_plugin_t *plugin, const char *api, bool is_floating);
   bool(CLAP_ABI *get_preferred_api)(const clap_plugin_t *plugin, const char **api, bool *is_floating);
   bool(CLAP_ABI *create)(const clap_plugin_t *plugin, const char *api, bool is_floating);
   void(CLAP_ABI *destroy)(const clap_plugin_t *plugin);
   /* Meant for apis that size windows in physical pixels (win32, x11); cocoa uses logical sizes. */
   bool(CLAP_ABI *set_scale)(const clap_plugin_t *plugin, double scale);
   bool(CLAP_ABI *get_size)(const clap_plugin_t *plugin, uint32_t *width, uint32_t *height);
   bool(CLAP_ABI *can_resize)(const clap_plugin_t *plugin);
   bool(CLAP_ABI *get_resize_hints)(const clap_plugin_t *plugin, clap_gui_resize_hints_t *hints);
   /* Changes the proposed size in place to the nearest one the plugin can take, without resizing;
      set_size applies it. */
   bool(CLAP_ABI *adjust_size)(const clap_plugin_t *plugin, uint32_t *width, uint32_t *height);
   bool(CLAP_ABI *set_size)(const clap_plugin_t *plugin, uint32_t width, uint32_t height);
   bool(CLAP_ABI *set_parent)(const clap_plugin_t *plugin, const clap_window_t *window);
   bool(CLAP_ABI *set_transient)(const clap_plugin_t *plugin, const clap_window_t *window);
   void(CLAP_ABI *suggest_title)(const clap_plugin_t *plugin, const char *title);
   bool(CLAP_ABI *show)(const clap_plugin_t *plugin);
   bool(CLAP_ABI *hide)(const clap_plugin_t *plugin);
} clap_plugin_gui_t;

typedef struct clap_host_gui {
   void(CLAP_ABI *resize_hints_changed)(const clap_host_t *host);
   /* True means the size is accepted; the host need not call set_size afterwards. */
   bool(CLAP_ABI *request_resize)(const clap_host_t *host, uint32_t width, uint32_t height);
   bool(CLAP_ABI *request_show)(const clap_host_t *host);
   bool(CLAP_ABI *request_hide)(const clap_host_t *host);
   /* With was_destroyed true, the host must still call destroy to acknowledge it. */
   void(CLAP_ABI *closed)(const clap_host_t *host, bool was_destroyed);
} clap_host_gui_t;

#ifdef __cplusplus
}
#endif
