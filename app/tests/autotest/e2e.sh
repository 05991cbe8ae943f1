#!/usr/bin/env bash
# Replays the flows of flows/*.json on the real program under a virtual X
# server with a real window manager (openbox: it frames the windows, gives
# them title bars and places them itself), at each screen size of
# CZ_E2E_SCREENS (1280x800 and 1024x768), each flow in a fresh profile and
# HOME over a copy of the fixture library the window tests make; prints
# where the screenshots are.  After every step the replay checks that the
# frame of every window, title bar included, lies on the screen.  The
# screen sizes run side by side, the flows of one size one after another.
# The reference pictures in reference/ were taken this way and reviewed;
# the flows check texts, focus, enabled states and frames, never pixels.
#
# CZ_E2E_FLOWS picks flows by a pattern of their names ("3-*"; all flows
# when unset).
# A flow may start the program with arguments of its own ("args"; "{music}"
# stands for the copy of the library): the tag editor and the player are
# reached that way.
# Usage: e2e.sh <build folder of the test configuration>
set -uo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
exe="$build/app/cadenzio"
screens="${CZ_E2E_SCREENS:-1280x800 1024x768}"
pattern="${CZ_E2E_FLOWS:-*}"
command -v openbox >/dev/null || { echo "e2e: openbox is missing (scripts/install-deps installs it)" >&2; exit 1; }
# Any test of the flows makes the fixture library, once per build.
master=$(ls -d "$build"/fixtures/library-* 2>/dev/null | grep -v '\.making$' | head -1)
if [ -z "$master" ]; then
    "$build/app/app_flows" --gtest_filter=Flow.IDTags >/dev/null 2>&1
    master=$(ls -d "$build"/fixtures/library-* 2>/dev/null | grep -v '\.making$' | head -1)
fi
[ -n "$master" ] || { echo "no fixture library in $build/fixtures" >&2; exit 1; }
shots="$build/screenshots/e2e"
rm -rf "$shots" "$build/e2e"

# The program on the X server that xvfb-run started, under openbox, which is
# ready once it has claimed the screen; the window manager ends with it.
# Arguments: the program and its arguments.  (A script of its own: xvfb-run
# runs through sh, which passes no exported bash function on.)
session='
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
for _ in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.05
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    echo "autotest: openbox did not start" >&2
    kill "$wm" 2>/dev/null
    exit 1
fi
"$@"
status=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit $status'

# Every flow at one screen size; the outcome in $build/e2e/<size>/status.
run_screen() {
    local size=$1 status=0 flow name root args
    for flow in "$here"/flows/$pattern.json; do
        name=$(basename "$flow" .json)
        root="$build/e2e/$size/$name"
        mkdir -p "$root/home" "$root/data"
        cp -a "$master" "$root/home/Music" && rm -f "$root/home/Music/done"
        mapfile -d '' args < <(python3 -c 'import json, sys
for a in json.load(open(sys.argv[1])).get("args", []):
    sys.stdout.write(a.replace("{music}", sys.argv[2]) + "\0")' "$flow" "$root/home/Music")
        echo "== $size $name"
        if ! env -u QT_QPA_PLATFORM HOME="$root/home" XDG_DATA_HOME="$root/data" _APPDATA_OVERRIDE="$root/appdata" \
            VORODO_XREGISTRY_LOCATION="$root/XRegistry" CZ_AUTOTEST_SHOTS="$shots/$size" \
            LSAN_OPTIONS="suppressions=$here/../../../cmake/LeakSanitizer-desktop.supp" \
            timeout 600 xvfb-run -a -s "-screen 0 ${size}x24" bash -c "$session" session \
                "$exe" --autotest "$flow" "${args[@]}" 2>&1 | grep '^autotest:'; then
            status=1
        fi
        [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    done
    echo "$status" > "$build/e2e/$size/status"
}

for size in $screens; do
    mkdir -p "$build/e2e/$size"
    run_screen "$size" > "$build/e2e/$size/log" 2>&1 &
done
wait
status=0
for size in $screens; do
    cat "$build/e2e/$size/log"
    [ "$(cat "$build/e2e/$size/status" 2>/dev/null)" = 0 ] || status=1
done
echo "Screenshots: $shots"
exit $status
