#!/usr/bin/env bash
# The vector set is made the same in a bare environment (no PATH, no locale,
# no HOME) as by the build, and a run that fails part way leaves the set
# there before it whole and nothing of its own.
# Usage: make_vectors_test.sh <make_vectors.py> <repository root> <make_dsf> <the build's set> <scratch folder>
set -uo pipefail
script="$1" root="$2" make_dsf="$3" built="$4" scratch="$5"
rm -rf "$scratch"
mkdir -p "$scratch"

env -i /usr/bin/python3 "$script" "$scratch/TestVectors" "$root" "$make_dsf" ||
    { echo "the run in a bare environment failed" >&2; exit 1; }
diff -r "$built" "$scratch/TestVectors" || { echo "the set differs from the build's" >&2; exit 1; }

# A DSD writer that fails: the run stops at the DSF vectors.
if /usr/bin/python3 "$script" "$scratch/TestVectors" "$root" /bin/false 2>"$scratch/err"; then
    echo "a failed step went unreported" >&2
    exit 1
fi
grep -q "DSD.dsf" "$scratch/err" || { echo "the message names no vector:" >&2; cat "$scratch/err" >&2; exit 1; }
diff -r "$built" "$scratch/TestVectors" || { echo "the set before the failed run was changed" >&2; exit 1; }
left="$(ls -A "$scratch")"
[ "$left" = "$(printf 'TestVectors\nerr')" ] || { echo "left behind: $left" >&2; exit 1; }
