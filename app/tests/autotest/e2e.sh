#!/usr/bin/env bash
# Replays the flows of flows/*.json on the real program under a virtual X
# server, each in a fresh profile and HOME over a copy of the fixture
# library the window tests make; prints where the screenshots are.  The
# reference pictures in reference/ were taken this way and reviewed; the
# flows check texts, focus and enabled states, never pixels.
# Usage: e2e.sh <build folder of the test configuration>
set -uo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
exe="$build/app/cadenzio"
# Any test of the flows makes the fixture library, once per build.
master=$(ls -d "$build"/fixtures/library-* 2>/dev/null | grep -v '\.making$' | head -1)
if [ -z "$master" ]; then
    "$build/app/app_flows" --gtest_filter=Flow.IDTags >/dev/null 2>&1
    master=$(ls -d "$build"/fixtures/library-* 2>/dev/null | grep -v '\.making$' | head -1)
fi
[ -n "$master" ] || { echo "no fixture library in $build/fixtures" >&2; exit 1; }
shots="$build/screenshots/e2e"
rm -rf "$shots"
status=0
for flow in "$here"/flows/*.json; do
    name=$(basename "$flow" .json)
    root="$build/e2e/$name"
    rm -rf "$root" && mkdir -p "$root/home" "$root/data"
    cp -a "$master" "$root/home/Music" && rm -f "$root/home/Music/done"
    echo "== $name"
    if ! env -u QT_QPA_PLATFORM HOME="$root/home" XDG_DATA_HOME="$root/data" _APPDATA_OVERRIDE="$root/appdata" \
        VORODO_XREGISTRY_LOCATION="$root/XRegistry" CZ_AUTOTEST_SHOTS="$shots" \
        LSAN_OPTIONS="suppressions=$here/../../../cmake/LeakSanitizer-desktop.supp" \
        timeout 600 xvfb-run -a -s "-screen 0 1280x900x24" "$exe" --autotest "$flow" 2>&1 | grep '^autotest:'; then
        status=1
    fi
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done
echo "Screenshots: $shots"
exit $status
