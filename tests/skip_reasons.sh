#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# After ctest: one line per skipped test, or skipped part of a test, with
# the reason the test gave (GoogleTest's skip message; a test's own
# "skipped: ..." or "skipped SOMETHING: ..." line; Python's "... skipped
# 'REASON'"), which ctest's own summary leaves out. Exits 1 when the log
# shows a failed test, so that it may follow ctest whatever ctest said.
# Usage: skip_reasons.sh BUILD_DIR
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "skip_reasons.sh: $log: no test log (run ctest first)" >&2; exit 2; }
# ctest's log records a skipped test as passed: a test is taken as skipped
# by its own words, GoogleTest's "[  SKIPPED ]" line or, for a shell test
# (exit status 77), a line that begins "skipped: ".
awk '
/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; grab = 0; skipped = 0; np = 0; next }
grab && NF { reason = $0; grab = 0; next }
/: Skipped$/ { grab = 1; next }
/^\[  SKIPPED \] / { skipped = 1; next }
/^skipped: / { skipped = 1; if (reason == "") reason = substr($0, 10); next }
/^skipped / { parts[++np] = substr($0, 9); next }
/ \.\.\. skipped .*$/ {
    r = $0; sub(/.* \.\.\. skipped /, "", r)
    t = $0; sub(/ \.\.\. skipped .*$/, "", t); sub(/ \(.*$/, "", t)
    parts[++np] = t ": " r; next
}
/^Test Failed/ { failed++ }
/^<end of output>$/ {
    if (skipped) { n++; printf "skipped: %s: %s\n", name, (reason == "" ? "(no reason given)" : reason) }
    for (i = 1; i <= np; i++) { m++; printf "skipped in %s: %s\n", name, parts[i] }
    skipped = 0; np = 0
}
END {
    if (n) printf "%d test%s skipped, for the reasons above\n", n, (n == 1 ? "" : "s")
    if (m) printf "%d part%s of tests skipped, for the reasons above\n", m, (m == 1 ? "" : "s")
    if (failed) { printf "%d test%s failed (see above)\n", failed, (failed == 1 ? "" : "s"); exit 1 }
}
' "$log"
