# Sourced by qtractor_e2e.sh for its editor_nest session: Brindlex's editor, opened from qtractor's
# plugin menu ("Edit"), stays open while a user changes what it hosts from the editor itself: a
# plugin nested from its "Load plug-in..." chooser, an effect racked from its "+ Effect..." chip, and
# both unloaded with its Unload button. Throughout, qtractor's window for the editor and Brindlex's
# window inside it keep their ids and stay mapped, and once each change has settled qtractor's window
# is the size of Brindlex's (which grows to the nested plugin's editor); qtractor does not crash.
# (qtractor hides and destroys a plugin's editor when it answers a restart request, which is why
# the wrapper never asks it for one.)
# Uses the servers, qtractor and the helpers qtractor_e2e.sh has set up.

command -v xwininfo >/dev/null 2>&1 ||
  { echo "SKIP: xwininfo is not installed (scripts/install-deps installs x11-utils)"; exit 77; }
. "$here/editor_open.sh"

nested_plugin=/usr/lib/clap/ZamCompX2.clap
rack_plugin=/usr/lib/vst3/ZamCompX2.vst3
# The X class zam-plugins give their editors' windows.
zam_class='"ZamAudio-ZamCompX2"'
# A change that comes through: the chooser shows within this, and the editor shows the change.
change_limit=60
# An unoptimised sanitizer build loads and lays out the plugins several times slower.
[ -n "$sanitizer_runtime" ] && change_limit=$((change_limit * 3))

# facts ID: "<map state> <width> <height>" of the window, or "gone"
facts() {
  xwininfo -id "$1" 2>/dev/null |
    awk '/Map State:/ { m = $3 } /^ +Width:/ { w = $2 } /^ +Height:/ { h = $2 } END { print (m == "" ? "gone" : m " " w " " h) }'
}
# first_child ID: the id of the window's first child, if it has one
first_child() { xwininfo -children -id "$1" 2>/dev/null | awk '/ child(ren)?:$/ { getline; print $1; exit }'; }
# zam_window: the id of the zam-plugins editor window shown inside Brindlex's, if there is one
zam_window() { xwininfo -tree -id "$plugin_window" 2>/dev/null | awk -v class="$zam_class" 'index($0, class) { print $1; exit }'; }

# holds WHEN: fails the test unless qtractor runs and shows the same two windows, mapped
editor="" plugin_window=""
holds() {
  local outer inner
  alive "$1"
  outer=$(facts "$editor") inner=$(facts "$plugin_window")
  case $outer in
    gone) fail "qtractor closed Brindlex's editor window $1" ;;
    IsViewable\ *) ;;
    *) fail "qtractor's window for Brindlex's editor is ${outer%% *} $1" ;;
  esac
  case $inner in
    gone) fail "Brindlex's window inside qtractor's editor window was destroyed $1" ;;
    IsViewable\ *) ;;
    *) fail "Brindlex's window inside qtractor's editor window is ${inner%% *} $1" ;;
  esac
  [ "$(first_child "$editor")" = "$plugin_window" ] ||
    fail "qtractor's editor window holds another window than Brindlex's $1: $(first_child "$editor")"
}
# settled WHEN: holds for three seconds more (a host that answers late closes an editor late), and
# qtractor's window comes to Brindlex's size, at least its editor's least (360 by 300)
settled() {
  local end=$((SECONDS + 3)) deadline=$((SECONDS + 30)) outer inner
  while [ $SECONDS -lt $end ]; do holds "$1"; sleep 0.25; done
  while :; do
    holds "$1"
    outer=$(facts "$editor") inner=$(facts "$plugin_window")
    [ "${outer#* }" = "${inner#* }" ] && break
    [ $SECONDS -lt $deadline ] || fail "qtractor's editor window stays ${outer#* } around Brindlex's ${inner#* } $1"
    sleep 0.25
  done
  read -r _ width height <<<"$inner"
  [ "$width" -ge 360 ] && [ "$height" -ge 300 ] || fail "Brindlex's editor is ${width}x$height $1"
}

# choose X Y TITLE FILE: presses the editor's control at X Y, which opens the chooser of that title,
# and chooses FILE in it (typed into its file box, then Open); status 1 when no chooser came
choose() {
  local x=$1 y=$2 title=$3 file=$4 chooser="" deadline try
  for try in 1 2 3; do
    holds "before pressing for the chooser \"$title\""
    click "$plugin_window" "$x" "$y"
    deadline=$((SECONDS + change_limit / 3))
    while [ -z "$chooser" ] && [ $SECONDS -lt $deadline ]; do
      chooser=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | tail -n 1)
      [ -n "$chooser" ] || { holds "while waiting for the chooser"; sleep 0.3; }
    done
    [ -n "$chooser" ] && break
  done
  [ -n "$chooser" ] || return 1
  local width height attempt
  read -r _ width height <<<"$(facts "$chooser")"
  # JUCE's chooser: its file box along the bottom, above the Open button at the right. Typed again
  # (over what the box holds) when the chooser is still open after Open: a key sent before the box
  # had the focus went nowhere.
  for attempt in 1 2 3; do
    sleep 0.5
    click "$chooser" $((width / 2)) $((height - 64))
    sleep 0.3
    press ctrl+a
    xdotool type --delay 30 "$file"
    sleep 0.3
    click "$chooser" $((width - 57)) $((height - 24))
    deadline=$((SECONDS + 10 * attempt))
    while [ "$(facts "$chooser")" != gone ] && [ $SECONDS -lt $deadline ]; do holds "while the chooser closes"; sleep 0.3; done
    [ "$(facts "$chooser")" = gone ] && return 0
  done
  fail "the chooser \"$title\" stayed open after choosing $file"
}

# shows WHAT CONDITION: waits, checking the windows meanwhile, until CONDITION holds
shows() {
  local what=$1 deadline=$((SECONDS + change_limit))
  shift
  until "$@"; do
    holds "while waiting for $what"
    [ $SECONDS -lt $deadline ] || fail "Brindlex's editor did not show $what within $change_limit s"
    sleep 0.3
  done
}
zam_shown() { [ -n "$(zam_window)" ]; }
other_zam_shown() { local now; now=$(zam_window); [ -n "$now" ] && [ "$now" != "$nested_window" ]; }
no_zam_shown() { [ -z "$(zam_window)" ]; }

session="$work/editor.qtr"
session_tool audio "$session" "$brindlex"
open_session "$session"
editor_title="Brindlex - " nested_probe=()
editor_opened
# The probe names windows in decimal, xwininfo in hexadecimal.
editor=$(printf '0x%x' "$(fact top | cut -d' ' -f1)")
plugin_window=$(printf '0x%x' "$(fact plugin | cut -d' ' -f1)")
settled "once opened"
read -r _ opened_width _ <<<"$(facts "$plugin_window")"
step "Brindlex's editor is open in qtractor's window $editor, ${opened_width} wide"

# "Load plug-in..." is the controls row's first button (left of the editor, 264 to 370 by 64 to 92).
choose 317 78 "Choose a CLAP or VST3 plugin" "$nested_plugin" || fail "no chooser after pressing \"Load plug-in...\""
shows "the nested ZamCompX2's editor" zam_shown
nested_window=$(zam_window)
settled "after the nest"
read -r _ width _ <<<"$(facts "$plugin_window")"
[ "$width" -gt "$opened_width" ] || fail "Brindlex's editor did not grow to the nested editor (${width} wide)"
step "nested ZamCompX2: the editor stays open, ${width} wide with the nested editor in it"

# "+ Effect..." is the rack's first chip, left in its row, 46 pixels above the editor's bottom.
read -r _ _ height <<<"$(facts "$plugin_window")"
choose 113 $((height - 46)) "Insert a stereo CLAP or VST3 audio effect" "$rack_plugin" ||
  fail "no chooser after pressing \"+ Effect...\""
shows "the racked ZamCompX2's editor in place of the nested one" other_zam_shown
settled "after the rack change"
step "racked ZamCompX2: the editor stays open, showing the rack's editor"

# Unload, the second button of that row (376 to 436), unloads the nested plugin and the rack; pressed
# again (a press once unloaded does nothing) when a click went astray.
for try in 1 2 3; do
  holds "before unloading"
  click "$plugin_window" 406 78
  deadline=$((SECONDS + change_limit / 3))
  until no_zam_shown || [ $SECONDS -ge $deadline ]; do holds "while unloading"; sleep 0.3; done
  no_zam_shown && break
done
no_zam_shown || fail "Brindlex's editor still shows a hosted editor after Unload was pressed three times"
settled "after the unload"
step "unloaded: the editor stays open"
close_session
