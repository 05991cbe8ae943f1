#!/usr/bin/env bash
# From the launcher to the codec options as a user goes there by keyboard:
# the ID Tags tile is the second, Ctrl+, opens the ID tags options, whose
# "Codec Options" button answers Alt+C; the options are read until the
# page lists them.
# Usage (by xvfb_screenshot.sh): xvfb_codec_options_steps.sh <program log>
set -uo pipefail
log="$1"
wid=$(xdotool search --onlyvisible --name '^Cadenzio$' | head -1)
[ -n "$wid" ] || { echo "no launcher window" >&2; exit 1; }
xdotool windowfocus --sync "$wid" && xdotool key --clearmodifiers Tab Return || exit 1
# Last guards only: each page follows the key at once.
for _ in $(seq 100); do
    [ "$(xdotool getwindowname "$wid")" = "Cadenzio - ID Tags" ] && break
    sleep 0.1
done
[ "$(xdotool getwindowname "$wid")" = "Cadenzio - ID Tags" ] || { echo "the ID Tags tile did not lead to the ID tags panel" >&2; exit 1; }
xdotool key --clearmodifiers ctrl+comma || exit 1
for _ in $(seq 100); do
    [ "$(xdotool getwindowname "$wid")" = "Cadenzio - ID Tags Options" ] && break
    sleep 0.1
done
[ "$(xdotool getwindowname "$wid")" = "Cadenzio - ID Tags Options" ] || { echo "Ctrl+, did not open the ID tags options" >&2; exit 1; }
xdotool key --clearmodifiers alt+c || exit 1
for _ in $(seq 300); do
    grep -q "Codec options listed" "$log" 2>/dev/null && break
    sleep 0.1
done
grep "Codec options listed" "$log" >&2
grep -q "Codec options listed: [1-9][0-9]* option rows, 13 decoders" "$log" || { echo "the codec options were not listed" >&2; exit 1; }
[ "$(xdotool getwindowname "$wid")" = "Cadenzio - Codec Options" ] || { echo "the window shows \"$(xdotool getwindowname "$wid")\"" >&2; exit 1; }
