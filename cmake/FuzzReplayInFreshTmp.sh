#!/bin/sh
# Runs a fuzz target's replay (the arguments) with a temporary folder of its
# own, which must be empty again when the replay ends: whatever a target
# makes there, it removes. The program's per-user temporary folder, which
# every process of it keeps, may stay only when nothing was left in it.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/cz-fuzz-replay-XXXXXX") || exit 1
TMPDIR=$tmp "$@"
status=$?
rmdir "$tmp/cadenzio-$(id -u)" 2>/dev/null
if [ -n "$(ls -A "$tmp")" ]; then
    echo "left in the temporary folder $tmp:" >&2
    (cd "$tmp" && find . -mindepth 1 | sort) >&2
    [ "$status" -ne 0 ] || status=1
fi
rm -rf "$tmp"
exit "$status"
