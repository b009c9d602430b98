#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs spoolsort on a copy of the example spool and shows what it did; the
# copy is removed at the end unless --keep is given.
# Usage: examples/demo.sh SPOOLSORT ACCOUNT [--keep]
# SPOOLSORT is the tool's path or, installed, its command name.
set -u
if [ $# -lt 2 ] || [ $# -gt 3 ] || { [ $# -eq 3 ] && [ "$3" != --keep ]; }; then
    echo "usage: examples/demo.sh SPOOLSORT ACCOUNT [--keep]" >&2
    exit 2
fi
# A path (build/spoolsort) or a command name (spoolsort, as installed).
case $1 in
*/*) tool=$(realpath "$1") ;;
*) tool=$(command -v "$1") || { echo "demo.sh: $1: command not found" >&2; exit 127; } ;;
esac
account=$2
keep=${3:-}
work=$(mktemp -d)
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT
cp -r "$(dirname "$0")/spool" "$work/in"
mkdir "$work/out"
cd "$work" || exit 1
echo "\$ spoolsort in out $account"
# Started as "spoolsort", as the line above shows it: its banner names it so.
(exec -a spoolsort "$tool" in out "$account") 2>&1  # it reports on stderr; shown in order here
echo "(exit status $?)"
echo "--- left in in/:";  ls in
echo "--- moved to out/:"; ls out
for h in out/*.h; do
    [ -e "$h" ] || continue
    echo "--- $h (CR LF line ends shown as ^M):"
    cat -v "$h"
done
if [ -n "$keep" ]; then
    echo "--- the copy is in $work"
fi
