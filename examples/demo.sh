#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs spoolsort on a copy of the example spool and shows what it did.
# Usage: examples/demo.sh SPOOLSORT [ACCOUNT]
set -u
tool=$(realpath "$1")
account=${2:-jsmith}
work=$(mktemp -d)
cp -r "$(dirname "$0")/spool" "$work/in"
mkdir "$work/out"
cd "$work" || exit 1
echo "\$ spoolsort in out $account"
"$tool" in out "$account" 2>&1  # it reports on stderr; shown in order here
echo "(exit status $?)"
echo "--- left in in/:";  ls in
echo "--- moved to out/:"; ls out
for h in out/*.h; do
    [ -e "$h" ] || continue
    echo "--- $h (CR LF line ends shown as ^M):"
    cat -v "$h"
done
echo "--- the copy is in $work"
