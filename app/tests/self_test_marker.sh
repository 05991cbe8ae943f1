#!/usr/bin/env bash
# A "selftest.once" file in the profile folder opens the self test window
# at start-up and is consumed; quitting while the tests run ends the
# program through its quit path.  Usage: self_test_marker.sh <cadenzio>
set -uo pipefail
exe="$1"
: "${_APPDATA_OVERRIDE:?the test sets its own application-data root}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
profile="$_APPDATA_OVERRIDE/Cadenzio"
log="$profile/AppLog.txt"
rm -rf "$_APPDATA_OVERRIDE"
mkdir -p "$profile"
: > "$profile/selftest.once"
"$exe" &
pid=$!
# The count is only a guard against a program that hangs.
for _ in $(seq 600); do
    grep -q "Main window shown" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
grep -q "Self test window shown" "$log" 2>/dev/null || { echo "no self test window" >&2; kill -KILL "$pid"; wait "$pid"; exit 1; }
[ ! -e "$profile/selftest.once" ] || { echo "the once marker was not consumed" >&2; kill -KILL "$pid"; wait "$pid"; exit 1; }
kill -TERM "$pid"
wait "$pid"
status=$?
grep -q "Cadenzio ends" "$log" || { echo "the program did not end through its quit path" >&2; exit 1; }
exit "$status"
