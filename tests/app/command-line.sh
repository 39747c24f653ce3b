#!/bin/bash
# tessel's command line: --help and --version answer without a display; unknown options are
# refused before the window opens.
set -u
tessel=$1
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# No display to connect to: a window would abort the program.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$tessel" --version 2>&1) ||
  fail "--version exited $?: $out"
[[ $out =~ ^tessel\ [0-9]+\.[0-9]+ ]] || fail "--version said: $out"

out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$tessel" --help 2>&1) ||
  fail "--help exited $?: $out"
[[ $out == *"[URL...]"* && $out == *"added to the window's list"* && $out == *"--url-box"* ]] ||
  fail "--help said: $out"

out=$(QT_QPA_PLATFORM=offscreen "$tessel" --no-such-option 2>&1)
rc=$?
[[ $rc != 0 && $out == *"no-such-option"* ]] || fail "an unknown option: exit $rc: $out"

exit $failed
