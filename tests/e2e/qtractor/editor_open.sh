# Sourced by the qtractor sessions that open a plugin's editor (editor_windows.sh, editor_nest.sh):
# the probe that finds the window qtractor gives the plugin (editor_window_shot.c) and the opening
# of the editor from the plugin's menu in qtractor's track list. The session sets editor_title (the
# start of the title of qtractor's window for the editor) and nested_probe (empty, or the name of an
# area inside the plugin's window and the class of a window in it) before it probes.
# Uses the servers, qtractor and the helpers qtractor_e2e.sh has set up.

cc -O1 -o "$work/editor_window_shot" "$here/editor_window_shot.c" -lX11 2>"$work/cc.err" ||
  fail "the editor window probe does not build: $(head -c 400 "$work/cc.err")"
shot="$work/editor.ppm"
# probe: the probe's view of qtractor's window titled $editor_title, in $work/probe.out; its status
probe() {
  "$work/editor_window_shot" editor "$qpid" "$editor_title" "$shot" "${nested_probe[@]+"${nested_probe[@]}"}" >"$work/probe.out" 2>&1
}
fact() { awk -v what="$1" '$1 == what { $1 = ""; print substr($0, 2); exit }' "$work/probe.out"; }
# editor_window: the probe finds an editor window of qtractor's (status 0); status 1 when none
editor_window() {
  probe
  case $? in
    0 | 4) return 0 ;;
    3) return 1 ;;
    *) fail "the editor window probe failed: $(head -c 300 "$work/probe.out")" ;;
  esac
}
# open_editor: the plugin's editor opened from its menu in the track's plugin list (a right click on
# it, then "Edit", which shows or hides it: never pressed while it shows); status 1 when qtractor
# showed no editor window within the time
open_editor() {
  local menu="" deadline
  editor_window && return 0
  # A menu left open by a click that went astray is closed first.
  if "$work/editor_window_shot" popup "$qpid" >/dev/null; then
    press Escape
    for _ in $(seq 20); do "$work/editor_window_shot" popup "$qpid" >/dev/null || break; sleep 0.25; done
  fi
  click "$window" 180 180 3
  deadline=$((SECONDS + 10))
  while [ $SECONDS -lt $deadline ]; do
    alive "while waiting for the plugin's menu"
    menu=$("$work/editor_window_shot" popup "$qpid") && break
    menu=""
    sleep 0.3
  done
  [ -n "$menu" ] || { echo "no plugin menu after the right click"; return 1; }
  read -r menu_id menu_width menu_height <<<"$menu"
  # "Edit" is the menu's thirteenth row, below Properties.
  [ "$menu_height" -ge 300 ] || { press Escape; echo "a menu of ${menu_width}x$menu_height, not the plugin's"; return 1; }
  click "$menu_id" 40 283
  deadline=$((SECONDS + open_limit / 4))
  while [ $SECONDS -lt $deadline ]; do
    alive "while its editor opens"
    editor_window && return 0
    sleep 0.3
  done
  echo "no editor window after Edit: $(head -n 1 "$work/probe.out")"
  return 1
}
# editor_opened: open_editor, tried again when no editor came (a click lost on a loaded machine);
# fails the test after the third
editor_opened() {
  local try
  for try in 1 2 3; do open_editor && return 0; done
  fail "qtractor showed no editor window for the plugin"
}
