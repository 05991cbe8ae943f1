#!/usr/bin/env bash
# Starts the program with its window (offscreen unless a display is given),
# waits until the window is shown, asks it to quit with SIGTERM and expects
# exit status 0.  Usage: start_and_quit.sh <cadenzio> [arguments...]
set -uo pipefail
exe="$1"; shift
: "${_APPDATA_OVERRIDE:?the test sets its own application-data root}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
log="$_APPDATA_OVERRIDE/Cadenzio/AppLog.txt"
rm -rf "$_APPDATA_OVERRIDE"
"$exe" "$@" &
pid=$!
# The window's arrival is written to the log; the loop ends with the
# program, and the count is only a guard against a program that hangs.
for _ in $(seq 600); do
    grep -q "Main window shown" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
if ! grep -q "Main window shown" "$log" 2>/dev/null; then
    echo "the window was not shown" >&2
    kill -KILL "$pid" 2>/dev/null
    wait "$pid"
    exit 1
fi
kill -TERM "$pid"
wait "$pid"
status=$?
echo "exit status $status"
grep -q "Cadenzio ends" "$log" || { echo "the program did not end through its quit path" >&2; exit 1; }
exit "$status"
