#!/usr/bin/env bash
# "--edit-tags" on two files: the tag editor has read them and shows their
# combined tags in the window the start opened.
# Usage (by xvfb_screenshot.sh): xvfb_edit_tags_steps.sh <program log>
set -uo pipefail
log="$1"
# A last guard only: the files are read on their own.
for _ in $(seq 600); do
    grep -q "Tag editor shows" "$log" 2>/dev/null && break
    sleep 0.1
done
grep -q "Tag editor shows 2 files" "$log" || { echo "the tag editor did not show the two files" >&2; exit 1; }
for _ in $(seq 100); do
    xdotool search --onlyvisible --name '^Cadenzio - Editing Tags$' >/dev/null && exit 0
    sleep 0.1
done
echo "no window shows the tag editor" >&2
exit 1
