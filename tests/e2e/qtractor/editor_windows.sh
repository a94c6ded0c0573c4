# Sourced by qtractor_e2e.sh for its editor sessions (brindlex_editor, murmelin_editor): the plugin's
# editor opened through qtractor's own plugin menu ("Edit"), found among qtractor's windows as the
# window qtractor gave the plugin, and shot with the X server held, so that the window checked is
# the window shot:
#   brindlex_editor  Brindlex nesting ZamEQ2: Brindlex's window fills qtractor's editor window, is
#                    not blank, and holds its nested editor area at ZamEQ2's own editor size with
#                    ZamEQ2's window in it, that area not blank either
#   murmelin_editor  Murmelin: its window fills qtractor's editor window at the size Murmelin gives
#                    its editor, and is not blank
# Uses the servers, qtractor and the helpers qtractor_e2e.sh has set up.

. "$here/editor_open.sh"
# A screenshot is not blank when it has many colours and no one colour covers nearly all of it (an
# editor's window before it is painted is of one colour).
not_blank() { awk -v colours="$1" -v commonest="$2" 'BEGIN { exit !(colours >= 32 && commonest <= 0.9) }'; }
# gui_size BUNDLE [--strict] [COMMANDS...]: gui set to "<width> <height>" of the editor the plugin
# opens in the headless host after the commands; fails the test when it opens none
gui_size() {
  local bundle=$1; shift
  local strict=""
  if [ "${1:-}" = --strict ]; then strict=--strict; shift; fi
  headless $strict "$bundle" create "$@" "gui 0 open"
  gui=$(grep -E '^ok [0-9]+ [0-9]+$' "$work/headless.out" | tail -n 1 | cut -d' ' -f2-)
  [ -n "$gui" ] || fail "$(basename "$bundle") opens no editor in the headless host"
}
# editor_right: the last probe found the plugin's window as it should be; why not in $why
editor_right() {
  local top plugin look nested nested_plugin nested_look
  top=$(fact top) plugin=$(fact plugin) look=$(fact look)
  [ -n "$plugin" ] || { why="no plugin window: $(head -n 1 "$work/probe.out")"; return 1; }
  read -r _ _ _ top_w top_h <<<"$top"
  read -r plugin_id plugin_w plugin_h <<<"$plugin"
  [ "$plugin_w $plugin_h" = "$top_w $top_h" ] ||
    { why="the plugin's window is ${plugin_w}x$plugin_h in qtractor's window of ${top_w}x$top_h"; return 1; }
  [ -z "$expected_size" ] || [ "$plugin_w $plugin_h" = "$expected_size" ] ||
    { why="the plugin's window is ${plugin_w}x$plugin_h, not the ${expected_size/ /x} its editor is"; return 1; }
  # shellcheck disable=SC2086
  not_blank $look || { why="the plugin's window of ${plugin_w}x$plugin_h is blank ($look)"; return 1; }
  [ ${#nested_probe[@]} -gt 0 ] || return 0
  nested=$(fact nested) nested_plugin=$(fact nested_plugin) nested_look=$(fact nested_look)
  [ -n "$nested" ] && [ "$nested" != none ] || { why="no nested editor area in the plugin's window"; return 1; }
  read -r _ nested_x nested_y nested_w nested_h <<<"$nested"
  [ "$nested_w $nested_h" = "$nested_size" ] ||
    { why="the nested editor area is ${nested_w}x$nested_h, not the ${nested_size/ /x} of the nested editor"; return 1; }
  [ "$nested_x" -ge 0 ] && [ "$nested_y" -ge 0 ] && [ $((nested_x + nested_w)) -le "$plugin_w" ] &&
    [ $((nested_y + nested_h)) -le "$plugin_h" ] ||
    { why="the nested editor area at $nested_x,$nested_y is not wholly inside the plugin's window"; return 1; }
  [ -n "$nested_plugin" ] && [ "$nested_plugin" != none ] || { why="no window of the nested plugin in its area"; return 1; }
  [ "$(echo "$nested_plugin" | cut -d' ' -f2-)" = "$nested_size" ] ||
    { why="the nested plugin's window is $(echo "$nested_plugin" | cut -d' ' -f2- | tr ' ' x)"; return 1; }
  # shellcheck disable=SC2086
  not_blank $nested_look || { why="the nested editor area is blank ($nested_look)"; return 1; }
}

expected_size="" nested_size="" nested_probe=()
if [ "$session_kind" = brindlex_editor ]; then
  timeout 120 "$maker" "$work/made.state" "$nested_clap" >"$work/maker.out" 2>"$work/maker.err" ||
    fail "the project maker failed: $(head -c 300 "$work/maker.err")"
  gui_size "$nested_clap"
  nested_size=$gui
  gui_size "$brindlex" --strict "load 0 $work/made.state"
  # Brindlex's window grows to its nested editor's: its size is checked through that.
  nested_probe=("Brindlex nested editor" ZamAudio-ZamEQ2)
  session="$work/brindlex_editor.qtr"
  session_tool audio "$session" "$brindlex" --state "$work/made.state"
  editor_title="Brindlex - "
else
  gui_size "$murmelin" --strict
  expected_size=$gui
  session_tool midi "$work/chord.mid" 4
  session="$work/murmelin_editor.qtr"
  session_tool instrument "$session" "$murmelin" "$work/chord.mid"
  editor_title="Murmelin"
fi
open_session "$session"
editor_opened
# The editor lays itself out (Brindlex's grows once its nested editor opens) and paints: it is
# shot again until it is right, or the time is up.
shot_limit=$((open_limit / 2))
deadline=$((SECONDS + shot_limit))
why="not shot"
right=""
while [ $SECONDS -lt $deadline ]; do
  alive "with the plugin's editor open"
  if probe; then
    editor_right && { right=1; break; }
  else
    why=$(head -n 1 "$work/probe.out")
  fi
  sleep 0.5
done
[ -n "$right" ] || fail "after $shot_limit s: $why (the last screenshot: $shot, kept with KEEP=1)"
step "the plugin's window $plugin_id in qtractor's editor window: ${plugin_w}x$plugin_h, $(fact look | awk '{ print $1 }') colours"
[ ${#nested_probe[@]} -eq 0 ] ||
  step "ZamEQ2's editor inside Brindlex's: ${nested_w}x$nested_h at $nested_x,$nested_y, $(fact nested_look | awk '{ print $1 }') colours"
# Still that window, shown as it was, a moment after.
shot_id=$plugin_id
probe && editor_right && [ "$plugin_id" = "$shot_id" ] ||
  fail "the plugin's window $shot_id did not stay: $(tr '\n' '|' <"$work/probe.out")"
end_after_form
