/* editor_window_shot: finds a plugin's editor window in qtractor's windows and takes its screenshot,
 * with the X server grabbed, so that the window found is the window shot.
 *
 *   editor_window_shot popup PID
 *       "<id> <width> <height>" of the one shown popup (a menu) of the process PID; status 3 when
 *       there is none or more than one
 *   editor_window_shot editor PID TITLE SHOT.ppm [NESTED_NAME NESTED_CLASS]
 *       the plugin's window: the one shown child of PID's shown top-level window whose title starts
 *       with TITLE (qtractor gives that window to the plugin). Prints
 *         top <id> <x> <y> <width> <height>         qtractor's window, on the screen
 *         plugin <id> <width> <height>              the plugin's window in it
 *         look <colours> <commonest>                its screenshot: the number of distinct colours
 *                                                   and the share of the commonest one
 *       and with NESTED_NAME, for a window of that name inside the plugin's (an editor's area for
 *       the editor of a plugin it hosts) and in that one a window of the class NESTED_CLASS:
 *         nested <id> <x> <y> <width> <height>      the area, in the plugin's window
 *         nested_plugin <id> <width> <height>       the hosted plugin's window in it (or "none")
 *         nested_look <colours> <commonest>         that area of the screenshot
 *       The screenshot is written to SHOT.ppm. Status 3 when qtractor shows no such window, 4 when
 *       another window covers part of it (it is raised, to be asked again).
 * Status 2 when there is no X display. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Display* display;
static Atom pid_atom, net_name_atom, utf8_atom;

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static long window_pid(Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(display, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != NULL && format == 32 && count == 1) {
    pid = (long)*(unsigned long*)data;
  }
  if (data != NULL) XFree(data);
  return pid;
}

/* The window's title as a window manager shows it (_NET_WM_NAME), else its WM_NAME; "" when none. */
static void window_title(Window w, char* out, size_t size) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  out[0] = '\0';
  if (XGetWindowProperty(display, w, net_name_atom, 0, 256, False, utf8_atom, &type, &format, &count, &after, &data) ==
          Success &&
      data != NULL && format == 8 && count > 0) {
    snprintf(out, size, "%.*s", (int)count, (const char*)data);
  } else {
    char* name = NULL;
    if (XFetchName(display, w, &name) && name != NULL) {
      snprintf(out, size, "%s", name);
      XFree(name);
    }
  }
  if (data != NULL) XFree(data);
}

static int has_class(Window w, const char* wanted) {
  XClassHint hint = {NULL, NULL};
  if (!XGetClassHint(display, w, &hint)) return 0;
  const int found = (hint.res_name != NULL && strcmp(hint.res_name, wanted) == 0) ||
                    (hint.res_class != NULL && strcmp(hint.res_class, wanted) == 0);
  if (hint.res_name != NULL) XFree(hint.res_name);
  if (hint.res_class != NULL) XFree(hint.res_class);
  return found;
}

static int viewable(Window w, XWindowAttributes* attributes) {
  return XGetWindowAttributes(display, w, attributes) && attributes->map_state == IsViewable;
}

/* The children of w, bottom first; *count 0 when none. */
static Window* children_of(Window w, unsigned* count) {
  Window root, parent, *children = NULL;
  *count = 0;
  if (!XQueryTree(display, w, &root, &parent, &children, count)) *count = 0;
  return children;
}

/* The first window below w (depth first) named name, or of the class wanted when name is NULL. */
static Window find_below(Window w, const char* name, const char* wanted) {
  unsigned count;
  Window* children = children_of(w, &count);
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char title[512];
    window_title(children[i], title, sizeof title);
    if (name != NULL ? strcmp(title, name) == 0 : has_class(children[i], wanted)) found = children[i];
    if (found == 0) found = find_below(children[i], name, wanted);
  }
  if (children != NULL) XFree(children);
  return found;
}

/* Distinct colours and the commonest one's share in a region of the image, in an open table. */
static void look(XImage* image, int x0, int y0, int width, int height, const char* label) {
  const size_t slots = (size_t)1 << 21;
  uint32_t* keys = calloc(slots, sizeof *keys);
  uint32_t* counts = calloc(slots, sizeof *counts);
  if (keys == NULL || counts == NULL) {
    printf("%s none\n", label);
    free(keys);
    free(counts);
    return;
  }
  size_t colours = 0;
  uint32_t commonest = 0;
  for (int y = y0; y < y0 + height; ++y) {
    for (int x = x0; x < x0 + width; ++x) {
      /* One more than the pixel, so that a slot of 0 is empty. */
      const uint32_t key = (uint32_t)(XGetPixel(image, x, y) & 0xffffff) + 1;
      size_t slot = (key * 2654435761u) & (slots - 1);
      while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & (slots - 1);
      if (keys[slot] == 0) {
        keys[slot] = key;
        ++colours;
      }
      if (++counts[slot] > commonest) commonest = counts[slot];
    }
  }
  printf("%s %zu %.3f\n", label, colours, width > 0 && height > 0 ? (double)commonest / ((double)width * height) : 1.0);
  free(keys);
  free(counts);
}

static void write_ppm(XImage* image, const XWindowAttributes* attributes, const char* path) {
  FILE* out = fopen(path, "wb");
  if (out == NULL) return;
  const Visual* visual = attributes->visual;
  const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
  fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      for (int c = 0; c < 3; ++c) {
        unsigned long value = pixel & masks[c];
        for (unsigned long mask = masks[c]; mask != 0 && (mask & 1) == 0; mask >>= 1) value >>= 1;
        fputc((int)value, out);
      }
    }
  }
  fclose(out);
}

static int popup(long pid) {
  unsigned count;
  Window* tops = children_of(DefaultRootWindow(display), &count);
  Window found = 0;
  int shown = 0;
  XWindowAttributes attributes, found_attributes;
  for (unsigned i = 0; i < count; ++i) {
    if (viewable(tops[i], &attributes) && attributes.override_redirect && window_pid(tops[i]) == pid) {
      found = tops[i];
      found_attributes = attributes;
      ++shown;
    }
  }
  if (tops != NULL) XFree(tops);
  if (shown != 1) {
    printf("popups %d\n", shown);
    return 3;
  }
  printf("%lu %d %d\n", (unsigned long)found, found_attributes.width, found_attributes.height);
  return 0;
}

static int editor(long pid, const char* title_start, const char* shot, const char* nested_name,
                  const char* nested_class) {
  const Window root = DefaultRootWindow(display);
  unsigned count;
  Window* tops = children_of(root, &count);
  Window top = 0, plugin = 0;
  unsigned top_index = 0;
  int candidates = 0;
  XWindowAttributes top_attributes = {0}, plugin_attributes = {0}, attributes = {0};
  for (unsigned i = 0; i < count; ++i) {
    char title[512];
    window_title(tops[i], title, sizeof title);
    if (strncmp(title, title_start, strlen(title_start)) != 0 || window_pid(tops[i]) != pid ||
        !viewable(tops[i], &attributes)) {
      continue;
    }
    /* qtractor's own windows (its form of the plugin's parameters has the same title) hold no
     * window of their own: the one that does is the one it gave the plugin. */
    unsigned inner_count;
    Window* inner = children_of(tops[i], &inner_count);
    int shown = 0;
    Window child = 0;
    for (unsigned j = 0; j < inner_count; ++j) {
      if (viewable(inner[j], &plugin_attributes)) {
        child = inner[j];
        ++shown;
      }
    }
    if (inner != NULL) XFree(inner);
    if (shown == 0) continue;
    ++candidates;
    if (shown > 1) {
      printf("%d windows in %lu\n", shown, (unsigned long)tops[i]);
      continue;
    }
    top = tops[i];
    top_index = i;
    top_attributes = attributes;
    plugin = child;
  }
  if (candidates != 1 || plugin == 0 || !viewable(plugin, &plugin_attributes)) {
    printf("editor windows %d\n", candidates);
    if (tops != NULL) XFree(tops);
    return 3;
  }
  /* Shown windows above qtractor's that cover part of it would be in the screenshot. */
  for (unsigned i = top_index + 1; i < count; ++i) {
    if (!viewable(tops[i], &attributes)) continue;
    if (attributes.x < top_attributes.x + top_attributes.width && top_attributes.x < attributes.x + attributes.width &&
        attributes.y < top_attributes.y + top_attributes.height && top_attributes.y < attributes.y + attributes.height) {
      printf("covered by %lu\n", (unsigned long)tops[i]);
      XRaiseWindow(display, top);
      XFree(tops);
      return 4;
    }
  }
  XFree(tops);
  printf("top %lu %d %d %d %d\n", (unsigned long)top, top_attributes.x, top_attributes.y, top_attributes.width,
         top_attributes.height);
  printf("plugin %lu %d %d\n", (unsigned long)plugin, plugin_attributes.width, plugin_attributes.height);
  /* Only what shows on the screen is in a screenshot: the part of the window inside it. */
  int x0, y0;
  Window unused;
  XTranslateCoordinates(display, plugin, root, 0, 0, &x0, &y0, &unused);
  const int left = x0 < 0 ? -x0 : 0, top_edge = y0 < 0 ? -y0 : 0;
  int width = plugin_attributes.width - left, height = plugin_attributes.height - top_edge;
  if (x0 + plugin_attributes.width > DisplayWidth(display, DefaultScreen(display))) {
    width -= x0 + plugin_attributes.width - DisplayWidth(display, DefaultScreen(display));
  }
  if (y0 + plugin_attributes.height > DisplayHeight(display, DefaultScreen(display))) {
    height -= y0 + plugin_attributes.height - DisplayHeight(display, DefaultScreen(display));
  }
  if (left != 0 || top_edge != 0 || width != plugin_attributes.width || height != plugin_attributes.height) {
    printf("off the screen: %d,%d %dx%d\n", x0, y0, plugin_attributes.width, plugin_attributes.height);
    XMoveWindow(display, top, 0, 0);
    return 4;
  }
  XImage* image = XGetImage(display, plugin, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
  if (image == NULL) {
    printf("no screenshot\n");
    return 3;
  }
  write_ppm(image, &plugin_attributes, shot);
  look(image, 0, 0, width, height, "look");
  if (nested_name != NULL) {
    const Window area = find_below(plugin, nested_name, NULL);
    XWindowAttributes area_attributes;
    if (area == 0 || !viewable(area, &area_attributes)) {
      printf("nested none\n");
    } else {
      int ax, ay;
      XTranslateCoordinates(display, area, plugin, 0, 0, &ax, &ay, &unused);
      printf("nested %lu %d %d %d %d\n", (unsigned long)area, ax, ay, area_attributes.width, area_attributes.height);
      const Window inner = find_below(area, NULL, nested_class);
      XWindowAttributes inner_attributes;
      if (inner == 0 || !viewable(inner, &inner_attributes)) {
        printf("nested_plugin none\n");
      } else {
        printf("nested_plugin %lu %d %d\n", (unsigned long)inner, inner_attributes.width, inner_attributes.height);
      }
      /* The area's part inside the plugin's window. */
      const int x1 = ax < 0 ? 0 : ax, y1 = ay < 0 ? 0 : ay;
      const int x2 = ax + area_attributes.width > width ? width : ax + area_attributes.width;
      const int y2 = ay + area_attributes.height > height ? height : ay + area_attributes.height;
      if (x2 > x1 && y2 > y1) look(image, x1, y1, x2 - x1, y2 - y1, "nested_look");
    }
  }
  XDestroyImage(image);
  return 0;
}

int main(int argc, char** argv) {
  const int is_popup = argc == 3 && strcmp(argv[1], "popup") == 0;
  const int is_editor = (argc == 5 || argc == 7) && strcmp(argv[1], "editor") == 0;
  if (!is_popup && !is_editor) {
    fprintf(stderr, "usage: %s popup PID | editor PID TITLE SHOT.ppm [NESTED_NAME NESTED_CLASS]\n", argv[0]);
    return 2;
  }
  display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "no X display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  net_name_atom = XInternAtom(display, "_NET_WM_NAME", False);
  utf8_atom = XInternAtom(display, "UTF8_STRING", False);
  const long pid = strtol(argv[2], NULL, 10);
  /* Nothing changes while the server is held: the window found is the window shot. */
  XGrabServer(display);
  const int status = is_popup ? popup(pid) : editor(pid, argv[3], argv[4], argc == 7 ? argv[5] : NULL,
                                                   argc == 7 ? argv[6] : NULL);
  XUngrabServer(display);
  XCloseDisplay(display);
  return status;
}
