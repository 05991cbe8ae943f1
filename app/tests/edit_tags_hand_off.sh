#!/usr/bin/env bash
# "--edit-tags FILE..." as the desktop's "Edit Tags" action runs it:
# 1. with the program running for the profile, the start hands the files to
#    it over the socket in $XDG_RUNTIME_DIR and ends with status 0, and the
#    running program opens them;
# 2. without one, the start opens the tag editor window itself;
# 3. a runtime folder whose socket path is too long for a local socket
#    leaves the program without one, and its log says that this is why.
# The runtime folder is a fresh one under /tmp, so that the socket's path is
# short wherever the build folder lies.  Every program the test started is
# ended when it ends, passed or failed.
# Usage: edit_tags_hand_off.sh <cadenzio> <work folder>
set -uo pipefail
exe="$1"; work="$2"
rm -rf "$work"
mkdir -p "$work/music"
runtime=$(mktemp -d /tmp/cz-handoff.XXXXXX) || exit 1
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime" _APPDATA_OVERRIDE="$work/appdata" QT_QPA_PLATFORM=offscreen
log="$_APPDATA_OVERRIDE/Cadenzio/AppLog.txt"
: > "$work/music/a.flac"
: > "$work/music/b c.mp3"

started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do
        kill -0 "$pid" 2>/dev/null || continue
        kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$runtime"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$log" ] && sed 's/^/  log: /' "$log" >&2; exit 1; }
# Waits until the log holds the text; the loop ends with the program, the
# count is only a guard against one that hangs.
wait_for() {
    for _ in $(seq 600); do
        grep -q "$1" "$log" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
quit() {
    kill -TERM "$1"
    wait "$1"
    local status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status"
}

"$exe" &
first=$!
started+=("$first")
wait_for "Main window shown" "$first" || fail "the first program showed no window"
(cd "$work/music" && timeout 30 "$exe" --edit-tags a.flac "b c.mp3")
status=$?
[ "$status" -eq 0 ] || fail "the second start ended with status $status"
wait_for "Files handed over for tag editing: 2" "$first" || fail "the running program got no files"
kill -0 "$first" 2>/dev/null || fail "the running program ended"
socket=$(ls "$XDG_RUNTIME_DIR"/cadenzio-*.socket 2>/dev/null | head -1)
[ -S "$socket" ] || fail "no socket in the runtime folder"
[ "$(stat -c %a "$socket")" -le 700 ] && [ $(( 0$(stat -c %a "$socket") & 077 )) -eq 0 ] || fail "others may reach $socket"
quit "$first"
echo "handed over to the running program"

rm -rf "$_APPDATA_OVERRIDE"
"$exe" --edit-tags "$work/music/a.flac" &
alone=$!
started+=("$alone")
wait_for "Tag editor window shown" "$alone" || fail "no tag editor window without a running program"
grep -q "Files handed over" "$log" && fail "nothing should have been handed over"
quit "$alone"
echo "opened its own tag editor window"

rm -rf "$_APPDATA_OVERRIDE"
deep="$runtime"
while [ ${#deep} -lt 100 ]; do deep="$deep/a-long-folder-name"; done
mkdir -p "$deep" && chmod 700 "$deep"
XDG_RUNTIME_DIR="$deep" "$exe" &
long=$!
started+=("$long")
wait_for "Main window shown" "$long" || fail "no window with a long runtime folder"
grep -q "too long for a local socket" "$log" || fail "the log does not say the socket's path is too long"
grep -q "No private runtime folder" "$log" && fail "the log blames the runtime folder"
quit "$long"
echo "said why it serves no later start"
