#!/usr/bin/env bash
# qtractor_e2e.sh SESSION BRINDLEX_CLAP MURMELIN_CLAP HEADLESS_HOST PROJECT_MAKER BANK_MAKER
#
# Brindlex and Murmelin in qtractor, a real CLAP host that acts at once (it deactivates a plugin
# from inside its restart request). SESSION is one of:
#   plain      Brindlex alone on an audio track: the session plays, Brindlex's gain is set in
#              qtractor's form of its parameters, and saved and reopened the gain holds
#   nested     Brindlex nesting ZamEQ2 (its master at +12 dB) and racking ZamCompX2: the session
#              opens and plays a tone through both (heard 12 dB louder at qtractor's output),
#              qtractor lists their parameters under Brindlex, the state qtractor saves brings both
#              back, the saved session reopens unmodified, and saved again the master holds +12 dB
#   murmelin   Murmelin (with a voice bank) on a MIDI track with a MIDI clip: it opens, plays the
#              clip's notes, and audio leaves the track's output in JACK; it is saved and reopened
#   hosting    Brindlex hosting that Murmelin on a MIDI track: the same
#   brindlex_editor, murmelin_editor
#              the plugin's editor opened from qtractor's plugin menu and shot (editor_windows.sh)
#   stopped_page
#              Brindlex nesting ZamEQ2, the session open and its transport never started: a page's
#              move of the nested master (a client of the real brindlex-daemon speaking the page's
#              protocol) is acknowledged as applied, and the session qtractor saves holds it
#   editor_nest
#              Brindlex's editor, opened in qtractor, stays open through a nest, a rack change and
#              an unload made from the editor itself (editor_nest.sh)
# Each also runs the plugin through the headless host's strict mode first (no call back into the
# host from inside one of its calls), and each session qtractor saves keeps its plugin switched on.
#
# Every server is the test's own: an Xvfb display, a JACK server of its own name on the dummy
# driver, and a HOME of its own. The machine has no ALSA sequencer, so a stand-in of the calls
# qtractor makes (fakeseq.c) is preloaded into it. The test fails as soon as qtractor exits or
# crashes; it is skipped (status 77) only when qtractor, JACK, the X tools or (for stopped_page)
# Node.js are not installed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 7 ]; then
  echo "usage: $0 plain|nested|murmelin|hosting|stopped_page|brindlex_editor|murmelin_editor|editor_nest BRINDLEX_CLAP MURMELIN_CLAP HEADLESS_HOST PROJECT_MAKER BANK_MAKER DAEMON" >&2
  exit 2
fi
session_kind=$1
brindlex=$(readlink -f "$2")
murmelin=$(readlink -f "$3")
host=$(readlink -f "$4")
maker=$(readlink -f "$5")
bank_maker=$(readlink -f "$6")
daemon=$(readlink -f "$7")
nested_clap=/usr/lib/clap/ZamEQ2.clap
rack_vst3=/usr/lib/vst3/ZamCompX2.vst3
play_seconds=8
tone_level=0.1
# Limits for things that only take long on a loaded machine: qtractor saves Murmelin's voice bank
# in some 15 s on an idle one, and took over a minute with the machine's cores all busy.
open_limit=120
save_limit=180

missing=""
for tool in qtractor jackd jack_wait Xvfb xdotool cc python3 timeout flock; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "SKIP: not installed:$missing (scripts/install-deps installs qtractor, jackd2, xdotool and xvfb)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qtractor-e2e.XXXXXX")
pids=()
# A jackd ended with SIGKILL keeps its entry in JACK's machine-wide registry of eight servers until
# a server of its name starts again, so every process gets up to 10 s to end on SIGTERM first.
# Only a process that is still this script's child is signalled: the list keeps every process the
# session started, and one that ended long ago has left its number to the system, which hands it to
# the next process of anyone (numbers come round within minutes on a busy machine), such as another
# session's jackd or qtractor.
ours() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }  # after the program's name, which may hold anything: its state, then its parent
  [ "$(echo "$stat" | cut -d' ' -f2)" = "$$" ]
}
# end_child PID [GRACE]: the process, if it is still this script's child, is sent SIGTERM, given
# GRACE seconds (10) to end, then SIGKILL, and reaped. Status 1 when it had to be killed;
# end_status is how it ended, as wait tells it (0 when it was no child of ours any more).
end_status=0
end_child() {
  local pid=$1 grace=${2:-10}
  end_status=0
  ours "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  local deadline=$((SECONDS + grace)) killed=0
  while ours "$pid" && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  if ours "$pid"; then
    kill -KILL "$pid" 2>/dev/null
    killed=1
  fi
  wait "$pid" 2>/dev/null
  end_status=$?
  return $killed
}
cleanup() {
  local i
  # The last started first: qtractor before the JACK server and the display it is a client of.
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do end_child "${pids[i]}"; done
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The session's timeline, for a failure to explain itself: what the test did (each key it sent, each
# qtractor it started, asked to save or ended) and, from the moment its JACK server serves, each
# change of the transport's state, each jump of its play-head, xrun and freewheel change (written
# by jack_transport_state), a line each, after the time it came.
started_at=$(date +%s.%N)
note() { printf '%s %s\n' "$(date +%s.%N)" "$*" >>"$work/timeline"; }
# press KEY...: the keys sent, as xdotool key sends them, to the window that has the focus
press() {
  note "key $* (focus on window $(xdotool getwindowfocus 2>/dev/null))"
  xdotool key "$@"
}
xvfb_pid=""
fail() {
  echo "FAIL: $*"
  if [ -n "$xvfb_pid" ] && ! ours "$xvfb_pid"; then
    echo "--- the test's X server had ended: $(tail -c 300 "$work/xvfb.log")"
  fi
  if [ -n "$xvfb_pid" ] && ours "$xvfb_pid" && ! display_served; then
    echo "--- the test's X server runs but no longer serves $DISPLAY: $(tail -c 300 "$work/xvfb.log")"
  fi
  if [ -s "$work/qtractor.log" ]; then
    echo "--- qtractor's last lines:"
    grep -v '^$' "$work/qtractor.log" | tail -n 15
  fi
  if [ -s "$work/timeline" ]; then
    echo "--- the last of the session's timeline (seconds since the test began):"
    awk -v t0="$started_at" '{ $1 = sprintf("%9.3f", $1 - t0); print }' "$work/timeline" | tail -n 40
  fi
  exit 1
}
step() { echo "ok: $*"; }

mkdir -p "$work/home/run" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" BRINDLEX_RUNTIME_DIR="$work/home/run" XDG_RUNTIME_DIR="$work/runtime"
# A sanitizer build of the bundles needs its runtime loaded first into the programs that load them.
sanitizer_runtime=$(ldd "$brindlex" 2>/dev/null | awk '/libasan\.so/ {print $3; exit}')
preload="${sanitizer_runtime:+$sanitizer_runtime:}$work/libfakeseq.so"
# An unoptimised sanitizer build writes and reads a large state (Murmelin's voice bank) several times
# slower.
if [ -n "$sanitizer_runtime" ]; then
  open_limit=$((open_limit * 3))
  save_limit=$((save_limit * 3))
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0"

cc -shared -fPIC -O1 -o "$work/libfakeseq.so" "$here/fakeseq.c" -Wl,--version-script="$here/fakeseq.map" 2>"$work/cc.err" ||
  fail "the ALSA sequencer stand-in does not build: $(head -c 400 "$work/cc.err")"
cc -O1 -o "$work/jack_transport_state" "$here/jack_transport_state.c" -ljack 2>"$work/cc.err" ||
  fail "the JACK transport probe does not build: $(head -c 400 "$work/cc.err")"
cc -O1 -o "$work/jack_peak" "$here/jack_peak.c" -ljack -lm 2>"$work/cc.err" ||
  fail "the JACK level probe does not build: $(head -c 400 "$work/cc.err")"

# ---------------------------------------------------------------- the headless host's view
# headless [--strict] BUNDLE COMMANDS...: runs the headless host on the commands (one a line) and
# leaves its answers in $work/headless.out; fails the test when a command is refused or, with
# --strict, when the plugin called the host back from inside one of its calls.
headless() {
  local strict=""
  if [ "$1" = --strict ]; then strict=--strict; shift; fi
  local bundle=$1; shift
  # A limit for a host that hangs, not a pace: a sanitizer build loading a nested Murmelin's voice
  # bank on a loaded machine has taken more than two minutes.
  printf '%s\n' "$@" quit | timeout 300 "$host" $strict "$bundle" >"$work/headless.out" 2>"$work/headless.err"
  local rc=$?
  [ $rc -eq 0 ] || fail "the headless host ($strict $(basename "$bundle")) exited with $rc: $(grep -E '^(error|event reentered)' "$work/headless.out" | head -n 5 | tr '\n' '|') $(head -c 300 "$work/headless.err")"
  ! grep -q '^error' "$work/headless.out" || fail "the headless host refused: $(grep '^error' "$work/headless.out" | head -n 3 | tr '\n' '|')"
}
# param_id NAME: the id of the parameter of that name in the last "params 0" answer
param_id() { awk -v name="$1" '$1 == "param" { n = $7; for (i = 8; i <= NF; ++i) n = n " " $i; if (n == name) { print $2; exit } }' "$work/headless.out"; }
# param_index NAME: its place in that answer, which is how qtractor numbers a plugin's parameters
param_index() { awk -v name="$1" '$1 == "param" { n = $7; for (i = 8; i <= NF; ++i) n = n " " $i; if (n == name) { print k; exit } ++k }' k=0 "$work/headless.out"; }
# value_of ID STATE BUNDLE: "value text" of a parameter once the state is restored
value_of() {
  headless "$3" create "load 0 $2" "get 0 $1"
  grep '^ok ' "$work/headless.out" | tail -n 1 | cut -d' ' -f2-
}

# ---------------------------------------------------------------- servers of our own
# The display is the test's own for its whole life:
# - -noreset: a server that resets when its last client leaves makes its socket file anew if it is
#   gone, and a server of another test trying the same display number unlinks that file on its way
#   to the next number; a server reset after that serves no more (its clients hang or are refused).
# - a cookie of the test's own (for any display number, as the number is known only once the
#   server has one), so that a client reaching some other server is refused at once.
# - no key repeat: the server repeats a key held longer than its repeat delay (some 0.6 s), and on
#   a loaded machine the release xdotool sends right after the press can reach it later than that.
#   qtractor's Space is a toggle: one press seen as several started the transport and stopped it
#   again, and a gain stepped with Prior went past its mark.
# Xvfb names its display once it has one; the display counts only once a client is served there,
# and a server that ends first (servers of other tests start at the same moment) is started again.
export XAUTHORITY="$work/xauthority"
(umask 077 && python3 -c '
import os, sys
name, cookie = b"MIT-MAGIC-COOKIE-1", os.urandom(16)
count = lambda b: len(b).to_bytes(2, "big") + b
sys.stdout.buffer.write(b"\xff\xff" + count(b"") + count(b"") + count(name) + count(cookie))' >"$XAUTHORITY") ||
  fail "no X authority file"
# display_served: our server still runs and serves us (a hung server is not waited on for long)
display_served() { ours "$xvfb_pid" && timeout 10 xdotool getdisplaygeometry >/dev/null 2>&1; }
start_display() {
  local deadline=$((SECONDS + 60))
  while :; do
    : >"$work/display"
    exec 3>"$work/display"
    Xvfb -displayfd 3 -auth "$XAUTHORITY" -noreset -r -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    pids+=($xvfb_pid)
    exec 3>&-
    while [ ! -s "$work/display" ] && ours "$xvfb_pid" && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    if [ -s "$work/display" ]; then
      export DISPLAY=":$(head -n 1 "$work/display")"
      for _ in $(seq 50); do
        ours "$xvfb_pid" || break
        display_served && return 0
        sleep 0.2
      done
    fi
    ours "$xvfb_pid" && kill "$xvfb_pid" 2>/dev/null
    [ $SECONDS -lt $deadline ] || fail "Xvfb did not serve a display for 60 s: $(tail -c 300 "$work/xvfb.log")"
    sleep 0.5
  done
}
start_display
# qtractor captures its own standard output and error into its messages window by default, so a
# qtractor that ends leaves no word of why: they are left to its log here.
mkdir -p "$HOME/.config/rncbc.org"
printf '[Options]\nDisplay\\StdoutCapture=false\n' >"$HOME/.config/rncbc.org/Qtractor.conf"
# JACK's server registry is machine-wide and holds eight servers; two test runs side by side
# start more sessions than that. So a session first takes one of a few machine-wide slots (a lock
# file each, held by this script and the servers it starts until they end), waiting while other
# runs' sessions hold them all.
jack_slots=6
slot_deadline=$((SECONDS + 420))
while :; do
  for slot in $(seq 1 "$jack_slots"); do
    exec {jack_slot_fd}>"/tmp/brindlex-jack-slot-$slot.lock"
    if flock -n "$jack_slot_fd"; then break 2; fi
    exec {jack_slot_fd}>&-
  done
  [ $SECONDS -lt $slot_deadline ] || fail "no JACK server slot came free in 420 s (other sessions held all $jack_slots)"
  sleep 1
done
# The server is named after its slot: JACK gives a registry entry whose server has died back only to
# a server of the same name, so a jackd that was killed (a test run cut off, a machine too loaded
# to end it in time) leaves an entry that its slot's next server takes over, instead of one that
# holds a place of the registry until the machine restarts.
jack_name="brindlex-qtractor-slot-$slot"
export JACK_DEFAULT_SERVER=$jack_name JACK_NO_AUDIO_RESERVATION=1
# JACK serves only a few servers on one machine at once (jackd exits at once when all are taken),
# so a start that ends early is tried again while other tests' servers may end; and a server that is
# still starting can refuse the first client (a broken pipe, no socket yet), so a refused wait is
# tried again while jackd runs. The registry can be full while fewer than six sessions run (places
# kept by killed servers of names no server takes again, servers of other users): then the session
# waits for a place as long as it waits for a slot.
jack_deadline=$((SECONDS + 90))
registry_deadline=$((SECONDS + 420))
jack_pid=""
jack_errors() { grep -viE '^(jackdmp|Copyright|This is|under|jackdmp comes)' "$work/jackd.log" | grep . | tail -n 4 | tr '\n' '|'; }
while :; do
  if [ -z "$jack_pid" ] || ! ours "$jack_pid"; then
    jackd -n "$jack_name" -d dummy -r 48000 -p 512 >"$work/jackd.log" 2>&1 &
    jack_pid=$!
    pids+=($jack_pid)
  fi
  timeout 20 jack_wait -s "$jack_name" -w -t 15 >/dev/null 2>&1 && break
  if grep -qE 'Too many servers already active|shm registry full' "$work/jackd.log"; then
    [ $SECONDS -lt $registry_deadline ] ||
      fail "JACK's machine-wide registry of servers stayed full for 420 s; it holds: $(tr -c '[:print:]' '\n' </dev/shm/jack-shm-registry 2>/dev/null | grep -E '^jack-[0-9]+:' | tr '\n' ' ')"
  else
    [ $SECONDS -lt $jack_deadline ] || fail "jackd (dummy) did not serve a client for 90 s: $(jack_errors)"
  fi
  sleep 1
done
note "jackd $jack_pid serves as $jack_name"
# The transport is watched by one client for the whole session, which writes its first state at
# once; a server that refuses a new client now and then (a loaded one does) is asked again.
watch_pid=""
watch_deadline=$((SECONDS + 60))
while :; do
  "$work/jack_transport_state" "$work/timeline" 2>>"$work/watch.err" &
  watch_pid=$!
  pids+=($watch_pid)
  while ours "$watch_pid" && ! grep -q ' transport ' "$work/timeline"; do sleep 0.1; done
  grep -q ' transport ' "$work/timeline" && break
  wait "$watch_pid" 2>/dev/null
  [ $SECONDS -lt $watch_deadline ] || fail "the JACK transport could not be watched for 60 s: $(tail -c 300 "$work/watch.err")"
  sleep 1
done

# ---------------------------------------------------------------- qtractor
qpid=""
# ended_as STATUS: a wait status in words
ended_as() {
  if [ "$1" -gt 128 ]; then echo "crashed (signal $(kill -l $(($1 - 128)) 2>/dev/null || echo $(($1 - 128))))"
  else echo "exited with status $1"; fi
}
# qtractor_status: qstatus set to "running" or how qtractor ended; status 1 when it ended. Not run in
# a subshell: only this shell can reap qtractor and learn how it ended, and only once, so that is kept.
qstatus=""
qtractor_status() {
  if [ -n "$qpid" ] && ours "$qpid"; then qstatus=running; return 0; fi
  if [ "$qstatus" = running ] || [ -z "$qstatus" ]; then
    local rc
    wait "$qpid" 2>/dev/null
    rc=$?
    qstatus=$(ended_as $rc)
  fi
  return 1
}
alive() {  # alive WHAT: fails the test when qtractor is gone
  qtractor_status || fail "qtractor $qstatus $1"
}
window=""
open_session() {  # open_session FILE: qtractor with the session, once its main window names it
  local file=$1 name candidate title
  name=$(basename "$file")
  # A display that stopped serving (which should not happen with the server started as above) is
  # said and replaced, so that qtractor does not fail on it.
  if ! display_served; then
    echo "note: the X server on $DISPLAY no longer served ($(tail -c 200 "$work/xvfb.log" | tr '\n' '|')); started again"
    ours "$xvfb_pid" && kill "$xvfb_pid" 2>/dev/null
    start_display
  fi
  # A qtractor that the JACK server did not take as a client (seen at the start of a run, with a
  # dozen sessions and a hundred other tests starting on the machine) waits behind an error box:
  # it is ended and started again, while its server still serves.
  local refused="Cannot open Qtractor client" try deadline
  for try in 1 2 3; do
    LD_PRELOAD="$preload" qtractor "$file" >"$work/qtractor.log" 2>&1 &
    qpid=$!
    qstatus=running
    note "qtractor $qpid started on $name"
    pids+=($qpid)
    window=""
    deadline=$((SECONDS + open_limit))
    while [ $SECONDS -lt $deadline ] && [ -z "$window" ]; do
      grep -q "$refused" "$work/qtractor.log" && break
      alive "while opening $name"
      for candidate in $(xdotool search --pid "$qpid" --onlyvisible 2>/dev/null); do
        title=$(xdotool getwindowname "$candidate" 2>/dev/null)
        case $title in *"$name"*) window=$candidate ;; esac
      done
      sleep 0.3
    done
    [ -n "$window" ] && break
    grep -q "$refused" "$work/qtractor.log" || break
    [ $try -lt 3 ] || fail "qtractor could not open its JACK client three times"
    echo "note: qtractor could not open its JACK client; started again"
    end_child "$qpid"
    qpid=""
    timeout 20 jack_wait -s "$jack_name" -w -t 15 >/dev/null 2>&1 ||
      fail "jackd no longer serves a client (jackd $(ours "$jack_pid" && echo runs || echo ended)): $(tail -c 300 "$work/jackd.log")"
  done
  [ -n "$window" ] || fail "qtractor did not show $name within $open_limit s"
  # The plugins are loaded with the session; a crash comes in the next moments, as it did.
  for _ in $(seq 6); do alive "after opening $name"; sleep 0.5; done
}
# qtractor's master output ports in JACK, where a track's audio leaves qtractor
qtractor_outputs='^Qtractor:Master/out'
# listen: the highest level on qtractor's master outputs while most of the play lasts, "<ports> <peak>"
# in $work/peak.out
# (a client the loaded server refused is opened again, twice at most: a refusal comes at once)
listen() {
  local try
  for try in 1 2 3; do
    timeout 30 "$work/jack_peak" "$qtractor_outputs" $((play_seconds - 3)) >"$work/peak.out" 2>&1 && return 0
    grep -q 'no JACK server' "$work/peak.out" || return 1
    note "jack_peak refused by the server: $(head -c 100 "$work/peak.out")"
  done
  return 1
}
# heard_peak: sets peak to that level, once it is sure qtractor's outputs were there to hear
heard_peak() {
  local ports
  read -r ports peak <"$work/peak.out"
  [ "${ports:-0}" -ge 1 ] 2>/dev/null || fail "no qtractor output to listen to: $(head -c 300 "$work/peak.out")"
  peak=${peak:-0}
}
title() { xdotool getwindowname "$window" 2>/dev/null; }
# transport_state: rolling, starting or stopped, as last seen by the session's watch of the
# transport; unknown when the watch has ended
transport_state() {
  ours "$watch_pid" || { echo unknown; return; }
  awk '$2 == "transport" { state = $3 } END { print state }' "$work/timeline"
}
rolling() { [ "$(transport_state)" = rolling ]; }
# not_rolling_since TIME: the watch's lines after TIME (unix seconds) that saw the transport other
# than rolling
not_rolling_since() { awk -v since="$1" '$1 > since && $2 == "transport" && $3 != "rolling"' "$work/timeline"; }
play() {  # play SECONDS [PROBE]: rolls the transport for SECONDS (with PROBE run meanwhile) and stops it
  local seconds=$1 probe=${2:-}
  # Space on the focused main window; pressed again if a key went astray (there is no window
  # manager), but only while the transport is seen stopped: one that is starting took the key (a
  # second press would stop it). Space toggles, so a press that qtractor takes late, after the
  # next, stops what the first started: the next press waits long.
  local try state deadline
  note "play for $seconds s"
  for try in 1 2 3 4 5 6; do
    xdotool windowfocus --sync "$window" >/dev/null 2>&1
    press space
    deadline=$((SECONDS + 15))
    while :; do
      state=$(transport_state)
      case $state in
        rolling | starting) break 2 ;;
        unknown) fail "the watch of the transport ended: $(tail -c 300 "$work/watch.err")" ;;
      esac
      alive "starting to play"
      [ $SECONDS -lt $deadline ] || break
      sleep 0.3
    done
  done
  # A transport that took the key rolls once qtractor and its plugins are ready for it.
  for _ in $(seq 100); do rolling && break; alive "starting to play"; sleep 0.3; done
  rolling || fail "the transport did not roll after Space (it is $(transport_state))"
  local rolled_at end=$((SECONDS + seconds))
  rolled_at=$(date +%s.%N)
  [ -n "$probe" ] && $probe
  while [ $SECONDS -lt $end ]; do alive "while playing"; sleep 0.5; done
  note "played for $seconds s"
  ours "$watch_pid" || fail "the watch of the transport ended while playing: $(tail -c 300 "$work/watch.err")"
  # Stopped even for a moment between two looks of the test's: the watch saw it.
  [ -z "$(not_rolling_since "$rolled_at")" ] && rolling || fail "the transport stopped by itself while playing"
  xdotool windowfocus --sync "$window" >/dev/null 2>&1
  press space
  for _ in $(seq 20); do rolling || break; sleep 0.25; done
  alive "after playing"
}
save() {  # saves the session in place (qtractor saves on SIGUSR1) and waits for the new file
  local file=$1 before
  before=$(stat -c %Y.%s "$file" 2>/dev/null)
  : >"$work/save.mark"
  note "qtractor asked to save (SIGUSR1)"
  ours "$qpid" && kill -USR1 "$qpid"
  local deadline=$((SECONDS + save_limit))
  while [ $SECONDS -lt $deadline ]; do
    alive "while saving"
    if [ "$file" -nt "$work/save.mark" ] || [ "$(stat -c %Y.%s "$file")" != "$before" ]; then
      grep -q '</session>' "$file" && break
    fi
    sleep 0.3
  done
  grep -q '</session>' "$file" && [ "$file" -nt "$work/save.mark" -o "$(stat -c %Y.%s "$file")" != "$before" ] ||
    fail "qtractor did not save $(basename "$file")"
  alive "after saving"
}
close_session() {  # qtractor ends as asked, without crashing
  # Saved first: qtractor asks before it closes a session it holds modified.
  save "$session"
  alive "before it is asked to end"
  local left
  left=$(title)
  note "qtractor asked to end (SIGTERM)"
  end_child "$qpid" 20 || fail "qtractor did not end within 20 s when asked ($left); it was killed"
  qpid=""
  qstatus=$(ended_as "$end_status")
  case $qstatus in *crashed*) fail "qtractor $qstatus while closing the session" ;; esac
}
# end_after_form: the saved session's qtractor ended with SIGKILL. qtractor 0.9.31 crashes in its own
# code when it closes a session whose plugin form was opened (a SIGSEGV in the destructors of the
# form's parameter widgets, with no plugin code on the stack), about one time in two.
end_after_form() {
  alive "before it is ended"
  note "qtractor ended with SIGKILL"
  ours "$qpid" && kill -KILL "$qpid"
  wait "$qpid" 2>/dev/null
  qpid=""
}
session_tool() { python3 "$here/qtractor_session.py" "$@" || fail "qtractor_session.py $1 failed"; }
# shown_window NAME [LIMIT]: found set to the id of qtractor's shown window of that name, once there
# is one within LIMIT seconds (60; NAME a bash pattern: "^Qtractor$" is a menu); status 1 when none
# came. The names are matched here, not by xdotool: its --name misses qtractor's titles (not one is
# found by "Qtractor$"), and it takes a window that meets any one of its conditions, so that a search
# by --pid and --name found whichever window of qtractor's was on top at once, before the one asked
# for was shown, and the clicks meant for it went elsewhere.
found=""
shown_window() {
  local limit=${2:-60} candidate name
  local deadline=$((SECONDS + limit))
  found=""
  while [ -z "$found" ] && [ $SECONDS -lt $deadline ]; do
    alive "while waiting for its window $1"
    for candidate in $(xdotool search --pid "$qpid" --onlyvisible 2>/dev/null); do
      name=$(xdotool getwindowname "$candidate" 2>/dev/null) && [[ $name =~ $1 ]] && found=$candidate
    done
    [ -n "$found" ] || sleep 0.3
  done
  [ -n "$found" ] && return 0
  echo "no window $1 within $limit s; shown: $(for candidate in $(xdotool search --pid "$qpid" --onlyvisible 2>/dev/null); do printf '[%s] ' "$(xdotool getwindowname "$candidate" 2>/dev/null)"; done)"
  return 1
}
# settled WINDOW: once the window keeps its place and size for a moment, so that a click lands where
# it is aimed in a window a loaded qtractor lays out late; status 1 when it did not within 10 s
settled() {
  local last="" now
  for _ in $(seq 40); do
    now=$(xdotool getwindowgeometry "$1" 2>/dev/null) || return 1
    [ "$now" = "$last" ] && return 0
    last=$now
    sleep 0.25
  done
  echo "window $1 still moving after 10 s"
  return 1
}
# focused WINDOW: the keyboard's focus on the window before keys are sent: the X server sends a key
# to the window that has the focus when it is pressed, not to the one a loaded qtractor gives it to
# later. qtractor focuses a window it shows once it gets to it, which also tells that it has caught
# up with what came before; when it does not within 10 s the focus is given to it here.
focused() {
  for _ in $(seq 40); do
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ] && return 0
    sleep 0.25
  done
  timeout 10 xdotool windowfocus --sync "$1" >/dev/null 2>&1
}
# gone WINDOW: once qtractor no longer shows the window, within 30 s; status 1 when it still does
gone() {
  for _ in $(seq 100); do
    xdotool search --pid "$qpid" --onlyvisible 2>/dev/null | grep -qx "$1" || return 0
    sleep 0.3
  done
  echo "window $1 still shown after 30 s"
  return 1
}
# click WINDOW X Y [BUTTON]: a click at that place of the window
click() { xdotool mousemove --window "$1" "$2" "$3" click "${4:-1}"; }
# set_gain_in_form: Brindlex's Gain at 0.3 (-40.2 dB) through qtractor's form of its parameters,
# reached as a user does: the track's properties (Shift+F2 on the track), its Plugins page,
# Brindlex's menu there, Properties. Without a window manager the places are those qtractor gives
# its windows.
# Status 1 when a window did not come (a click lost on a loaded machine) or the form did not close
# after its keys, with what came closed.
set_gain_in_form() {
  local dialog="" form=""
  local try
  # Shift+F2 is pressed again when the track's properties do not come: a loaded qtractor loses it
  # now and then. Should they open late, the next click and press meet their modal box and are
  # ignored.
  for try in 1 2 3; do
    timeout 10 xdotool windowfocus --sync "$window" >/dev/null 2>&1
    click "$window" 60 160         # the track, made the current one
    press shift+F2
    shown_window "^Track — Qtractor\$" 20 && break
  done
  if [ -n "$found" ] && settled "$found"; then
    dialog=$found
    click "$dialog" 97 20          # the Plugins page
    sleep 0.5
    click "$dialog" 60 50 3        # Brindlex in its list: the plugin's menu
    if shown_window '^Qtractor$' && settled "$found"; then
      click "$found" 60 262        # Properties...
      shown_window "^Brindlex - Audio 1 — Qtractor\$" && form=$found
    fi
  fi
  local set=""
  if [ -n "$form" ] && settled "$form" && focused "$form"; then
    click "$form" 200 85           # the Gain slider, focused
    # From its lowest, three page steps of a tenth: 0.3.
    press Home
    press Prior Prior Prior
    # Closed with Escape, sent after the keys to the same window: once it is gone, qtractor has
    # taken the keys too, and what it saves next holds them.
    press Escape
    gone "$form" && set=1
  fi
  # A menu left open, or the form if it stayed, is closed. The track's properties stay open: closed,
  # they ask in a box of their own whether to apply what changed, which would stand in the way of a
  # next try; that takes them as they are.
  [ -z "$form" ] && press Escape
  [ -n "$form" ] && [ -z "$set" ] && timeout 10 xdotool windowfocus --sync "$form" >/dev/null 2>&1 && press Escape
  alive "after setting the gain in its form"
  [ -n "$set" ]
}
# switched_on FILE: the session qtractor saved keeps its plugin on
switched_on() {
  grep -q '<activated>1</activated>' "$1" || fail "qtractor saved the plugin switched off: $(grep -o '<activated>[^<]*</activated>' "$1" | head -n 1)"
}
case $session_kind in
  plain)
    # Brindlex opens at its default gain; its Gain is set where a qtractor user sets it, in
    # qtractor's own form of the plugin's parameters, and must hold through a save and a reopen.
    headless --strict "$brindlex" create "params 0"
    gain=$(param_id Gain)
    gain_index=$(param_index Gain)
    [ -n "$gain" ] || fail "Brindlex has no Gain parameter"
    session="$work/plain.qtr"
    session_tool audio "$session" "$brindlex"
    open_session "$session"
    shown=""
    play "$play_seconds"
    for try in 1 2 3 4 5; do
      set_gain_in_form && save "$session" &&
        shown=$(session_tool params "$session" | awk -v want="$gain_index" '$1 == want {print $2}') &&
        [ "$shown" = 0.3 ] && break
    done
    [ "$shown" = 0.3 ] || fail "qtractor's own parameter holds Brindlex's gain as ${shown:-nothing}, not 0.3"
    session_tool state "$session" "$work/set.state"
    value=$(value_of "$gain" "$work/set.state" "$brindlex")
    case $value in 0.3\ *|0.30000*|0.2999*) ;; *) fail "set in qtractor's form, Brindlex's gain is $value, not 0.3" ;; esac
    step "Brindlex's gain set in qtractor's form of its parameters: $value"
    end_after_form
    open_session "$session"
    save "$session"
    session_tool state "$session" "$work/reopened.state"
    value=$(value_of "$gain" "$work/reopened.state" "$brindlex")
    case $value in 0.3\ *|0.30000*|0.2999*) ;; *) fail "reopened, Brindlex's gain is $value, not 0.3" ;; esac
    shown=$(session_tool params "$session" | awk -v want="$gain_index" '$1 == want {print $2}')
    [ "$shown" = 0.3 ] || fail "reopened, qtractor's own parameter shows the gain as ${shown:-nothing}"
    step "reopened, the gain holds ($value)"
    close_session
    ;;
  nested)
    timeout 120 "$maker" "$work/made.state" "$nested_clap" "$rack_vst3" >"$work/maker.out" 2>"$work/maker.err" ||
      fail "the project maker failed: $(head -c 300 "$work/maker.err")"
    headless --strict "$brindlex" create "load 0 $work/made.state" "params 0"
    master=$(param_id "Master Gain")
    [ -n "$master" ] || fail "the nested ZamEQ2's Master Gain is not among Brindlex's parameters"
    grep '^param ' "$work/headless.out" | cut -d' ' -f7- | grep -Evx 'Gain|Dry|Wet' >"$work/hosted.names"
    grep -q 'ZamCompX2' "$work/hosted.names" || fail "the rack's ZamCompX2 has no parameters in Brindlex"
    # The nested master at +12 dB (the top of its range), set while Brindlex is inactive (a flush
    # on the main thread) and saved with no block run in between.
    headless --strict "$brindlex" create "load 0 $work/made.state" "set 0 $master 1" "save 0 $work/loud.state"
    master_db() { value_of "$master" "$1" "$brindlex" | awk '{ print $2 }'; }
    [ "$(master_db "$work/loud.state")" = 12.000000 ] ||
      fail "the state to open does not hold the nested master at +12 dB ($(master_db "$work/loud.state"))"
    # A tone on the track, so that what the nested ZamEQ2 does is heard at qtractor's output.
    session_tool tone "$work/tone.wav" $((play_seconds + 6)) "$tone_level"
    session="$work/nested.qtr"
    session_tool audio "$session" "$brindlex" --state "$work/loud.state" --clip "$work/tone.wav"
    open_session "$session"
    play "$play_seconds" listen
    heard_peak
    # The nested ZamEQ2's +12 dB is a gain of 3.98: the tone comes out near 0.4, not as it went in.
    awk -v p="$peak" -v t="$tone_level" 'BEGIN { exit !(p > 3.5 * t && p < 4.5 * t) }' ||
      fail "the tone of peak $tone_level leaves qtractor at $peak, not through the nested ZamEQ2's +12 dB (near $(awk -v t="$tone_level" 'BEGIN { print 3.98 * t }'))"
    step "the tone is heard through the nested ZamEQ2: peak $peak (tone $tone_level)"
    save "$session"
    switched_on "$session"
    # What qtractor saved is Brindlex's own state: restored, it brings the nested and rack plugins back.
    session_tool state "$session" "$work/saved.state"
    headless --strict "$brindlex" create "load 0 $work/saved.state" "params 0"
    grep '^param ' "$work/headless.out" | cut -d' ' -f7- | grep -Evx 'Gain|Dry|Wet' >"$work/saved.names"
    cmp -s "$work/saved.names" "$work/hosted.names" ||
      fail "the state qtractor saved brings back $(wc -l <"$work/saved.names") hosted parameters, not the $(wc -l <"$work/hosted.names") it opened with"
    step "the saved session keeps the nested ZamEQ2 and the racked ZamCompX2 ($(wc -l <"$work/hosted.names") parameters)"
    # qtractor rereads the list when told its names changed: the nested and rack parameters are
    # listed under Brindlex with their own names, as qtractor saved them (in an order of its own).
    session_tool params "$session" | cut -d' ' -f3- | grep -Evx 'Gain|Dry|Wet' | sort >"$work/listed.names"
    cmp -s "$work/listed.names" <(sort "$work/hosted.names") ||
      fail "qtractor lists $(wc -l <"$work/listed.names") of the $(wc -l <"$work/hosted.names") nested and rack parameters under Brindlex: $(head -n 3 "$work/listed.names" | tr '\n' '|')"
    step "qtractor lists the nested and rack parameters under Brindlex ($(wc -l <"$work/listed.names"))"
    close_session
    open_session "$session"
    for _ in $(seq 6); do alive "after reopening"; sleep 0.5; done
    case $(title) in *modified*) fail "qtractor shows the reopened session as modified: $(title)" ;; esac
    step "reopened unmodified: $(title)"
    play 2
    close_session
    session_tool state "$session" "$work/reopened.state"
    db=$(master_db "$work/reopened.state")
    [ "$db" = 12.000000 ] || fail "saved after the reopening, the nested master is ${db:-nothing} dB, not +12"
    step "saved after the reopening, the nested master holds +12 dB"
    ;;
  murmelin | hosting)
    headless --strict "$murmelin" create start "note 0 60 0.8 on" "level 0" "note 0 60 0 off" stop "save 0 $work/murmelin.state" \
      "load 0 $work/murmelin.state"
    # Longer than the playing, so that the session does not end (and stop) while it plays.
    session_tool midi "$work/chord.mid" $((play_seconds + 6))
    session="$work/$session_kind.qtr"
    # Murmelin sings only from a voice bank: the session holds one, as a user's would, in
    # Murmelin's own state or in that of the Murmelin Brindlex nests.
    timeout 150 "$bank_maker" "$murmelin" "$work/bank.state" >"$work/bank.out" 2>&1 ||
      fail "no Murmelin state with a bank: $(head -c 300 "$work/bank.out")"
    if [ "$session_kind" = murmelin ]; then
      session_tool instrument "$session" "$murmelin" "$work/chord.mid" --state "$work/bank.state"
    else
      timeout 120 "$maker" "$work/made.state" "$murmelin" >"$work/maker.out" 2>"$work/maker.err" ||
        fail "the project maker failed: $(head -c 300 "$work/maker.err")"
      session_tool nest "$work/made.state" "$work/bank.state" "$work/hosting.state"
      headless --strict "$brindlex" create "load 0 $work/hosting.state" start "note 0 60 0.8 on" "level 0" stop
      session_tool instrument "$session" "$brindlex" "$work/chord.mid" --state "$work/hosting.state"
    fi
    open_session "$session"
    # What leaves the track reaches qtractor's master output in JACK: it is heard there.
    play "$play_seconds" listen
    heard_peak
    awk -v p="$peak" 'BEGIN { exit !(p >= 0.01) }' ||
      fail "the clip's notes give no audio out of the track (peak $peak)"
    step "the clip's notes play through $([ "$session_kind" = murmelin ] && echo Murmelin || echo "Brindlex's nested Murmelin"): peak $peak on qtractor's output"
    if [ -n "$sanitizer_runtime" ]; then
      # An unoptimised sanitizer build takes minutes to write a voice bank: there the session is
      # left unsaved, once qtractor is seen still running after the play.
      alive "while the session played"
      step "left unsaved: the sanitizer build writes the voice bank too slowly"
    else
      # Closing saves it (qtractor takes seconds to save a voice bank, so once).
      close_session
      switched_on "$session"
      session_tool state "$session" "$work/saved.state"
      open_session "$session"
      close_session
    fi
    ;;
  brindlex_editor | murmelin_editor)
    . "$here/editor_windows.sh"
    ;;
  stopped_page)
    command -v node >/dev/null 2>&1 || { echo "SKIP: Node.js is not installed (scripts/install-deps installs it)"; exit 77; }
    timeout 120 "$maker" "$work/made.state" "$nested_clap" >"$work/maker.out" 2>"$work/maker.err" ||
      fail "the project maker failed: $(head -c 300 "$work/maker.err")"
    headless --strict "$brindlex" create "load 0 $work/made.state" "params 0"
    master=$(param_id "Master Gain")
    [ -n "$master" ] || fail "the nested ZamEQ2's Master Gain is not among Brindlex's parameters"
    # The daemon of this session's runtime folder, which Brindlex in qtractor registers with.
    BRINDLEX_DAEMON_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    export BRINDLEX_DAEMON_PORT
    "$daemon" --runtime-dir "$BRINDLEX_RUNTIME_DIR" >"$work/daemon.out" 2>"$work/daemon.err" &
    daemon_pid=$!
    pids+=($daemon_pid)
    deadline=$((SECONDS + 30))
    until grep -q '"daemon_ready"' "$work/daemon.out"; do
      ours "$daemon_pid" && [ $SECONDS -lt $deadline ] || fail "brindlex-daemon did not get ready: $(tail -c 300 "$work/daemon.err")"
      sleep 0.2
    done
    session="$work/stopped.qtr"
    session_tool audio "$session" "$brindlex" --state "$work/made.state"
    open_session "$session"
    [ "$(transport_state)" = stopped ] || fail "the transport is $(transport_state) before the move, not stopped"
    # The page's move, tried again while Brindlex in qtractor has not yet published its nested plugin.
    # -6 dB on ZamEQ2's master (-12 .. +12 dB).
    deadline=$((SECONDS + open_limit))
    while :; do
      alive "while the page moves the nested master"
      timeout 60 node "$here/page_move.mjs" "$BRINDLEX_DAEMON_PORT" ZamEQ2 "Master Gain" 0.25 >"$work/move.out" 2>&1
      rc=$?
      note "page move: $(tr '\n' '|' <"$work/move.out")"
      [ $rc -eq 3 ] && [ $SECONDS -lt $deadline ] || break
      sleep 0.5
    done
    grep -q '^ACK ACKNOWLEDGEMENT_STATUS_APPLIED ' "$work/move.out" ||
      fail "the page's move of the nested master with the transport stopped was not applied: $(tr '\n' '|' <"$work/move.out")"
    ! grep -q ' transport rolling' "$work/timeline" || fail "the transport rolled during the test"
    step "with the transport stopped, the page's move of the nested master is applied: $(grep '^ACK' "$work/move.out" | tr '\n' '|')"
    save "$session"
    session_tool state "$session" "$work/saved.state"
    db=$(value_of "$master" "$work/saved.state" "$brindlex" | awk '{ print $2 }')
    [ "$db" = -6.000000 ] || fail "saved with the transport stopped, the nested master is ${db:-nothing} dB, not the page's -6"
    step "the session qtractor saves holds the page's -6 dB"
    close_session
    ;;
  editor_nest)
    . "$here/editor_nest.sh"
    ;;
  *)
    echo "unknown session $session_kind" >&2
    exit 2
    ;;
esac
echo "PASS: $session_kind"
