# shellcheck shell=bash
# Runs a command with an X display for the GUI tests: the caller's own when it has one, otherwise a
# private one from xvfb-run (when that is installed).
with_test_display() {
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
    # No reset when its last client leaves: another Xvfb looking for a free number can unlink a
    # running server's socket file, and a server that resets after that serves no new client.
    xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$@"
  elif [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
    # The tests run with homes of their own, where X would look for the display's cookie.
    XAUTHORITY="$HOME/.Xauthority" "$@"
  else
    "$@"
  fi
}
