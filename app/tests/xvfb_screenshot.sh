#!/usr/bin/env bash
# Starts the real program on a virtual X display, captures the screen with
# ImageMagick's import once the launcher window is shown, checks that the
# picture holds a drawn window, and quits the program with SIGTERM.
# Usage: xvfb_screenshot.sh <cadenzio> <screenshot.png> [program arguments...]
# With CZ_XVFB_STEPS set, that script runs first on the same display (its
# argument: the program's log) to lead the program somewhere to capture;
# its failure fails the test.
set -uo pipefail
exe="$1"; shot="$2"
: "${_APPDATA_OVERRIDE:?the test sets its own application-data root}"
mkdir -p "$(dirname "$shot")"
rm -rf "$_APPDATA_OVERRIDE" "$shot"
unset QT_QPA_PLATFORM
exec xvfb-run -a -s "-screen 0 1024x768x24" bash -s "$@" <<'INNER'
set -uo pipefail
exe="$1"; shot="$2"; shift 2
log="$_APPDATA_OVERRIDE/Cadenzio/AppLog.txt"
"$exe" "$@" &
pid=$!
for _ in $(seq 600); do
    grep -q "Main window shown" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
if ! grep -q "Main window shown" "$log" 2>/dev/null; then
    echo "the window was not shown" >&2
    kill -KILL "$pid" 2>/dev/null; wait "$pid"; exit 1
fi
if [ -n "${CZ_XVFB_STEPS:-}" ] && ! bash "$CZ_XVFB_STEPS" "$log"; then
    echo "the steps $CZ_XVFB_STEPS failed" >&2
    kill -TERM "$pid"; wait "$pid"; exit 1
fi
# The first paint follows the show; a capture until the picture has more
# than a few colours (a bare X root is one colour).
colours=0
for _ in $(seq 100); do
    import -window root "$shot" 2>/dev/null && colours=$(identify -format '%k' "$shot" 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 8 ] && break
    sleep 0.1
done
kill -TERM "$pid"; wait "$pid"; status=$?
echo "screenshot $shot: $colours colours; exit status $status"
[ "${colours:-0}" -gt 8 ] || { echo "the screen shows no drawn window" >&2; exit 1; }
exit "$status"
INNER
