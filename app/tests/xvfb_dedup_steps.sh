#!/usr/bin/env bash
# From the launcher to the De-Dup module as a user goes there by keyboard:
# the first tile has the focus, De-Dup is the third; then the scan with
# fingerprints and the search, until the duplicates panel lists the
# byte-identical pair of the test's music folder in the same window.
# Usage (by xvfb_screenshot.sh): xvfb_dedup_steps.sh <program log>
set -uo pipefail
log="$1"
wid=$(xdotool search --onlyvisible --name '^Cadenzio$' | head -1)
[ -n "$wid" ] || { echo "no launcher window" >&2; exit 1; }
xdotool windowfocus --sync "$wid" && xdotool key --clearmodifiers Tab Tab Return || exit 1
# A last guard only: the scan and the search end on their own.
for _ in $(seq 1200); do
    grep -q "Duplicates listed" "$log" 2>/dev/null && break
    sleep 0.1
done
grep "Duplicates listed" "$log" >&2
grep -q "Duplicates listed: 2 files" "$log" || { echo "the duplicates panel did not list the pair" >&2; exit 1; }
for _ in $(seq 100); do
    [ "$(xdotool getwindowname "$wid")" = "Cadenzio - De-Dup" ] && exit 0
    sleep 0.1
done
echo "the launcher's window shows \"$(xdotool getwindowname "$wid")\", not the De-Dup module" >&2
exit 1
