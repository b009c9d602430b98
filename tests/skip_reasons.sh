#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# After ctest: one line per skipped test with the reason the test gave
# (GoogleTest's skip message, or a shell test's "skipped: ..." line), which
# ctest's own summary leaves out. Usage: skip_reasons.sh BUILD_DIR
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "skip_reasons.sh: $log: no test log (run ctest first)" >&2; exit 2; }
# ctest's log records a skipped test as passed: a test is taken as skipped
# by its own words, GoogleTest's "[  SKIPPED ]" line or, for a shell test
# (exit status 77), a line that begins "skipped: ".
awk '
/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; grab = 0; skipped = 0; next }
grab && NF { reason = $0; grab = 0; next }
/: Skipped$/ { grab = 1; next }
/^\[  SKIPPED \] / { skipped = 1; next }
/^skipped: / { skipped = 1; if (reason == "") reason = substr($0, 10); next }
/^<end of output>$/ {
    if (skipped) { n++; printf "skipped: %s: %s\n", name, (reason == "" ? "(no reason given)" : reason) }
    skipped = 0
}
END { if (n) printf "%d test%s skipped, for the reasons above\n", n, (n == 1 ? "" : "s") }
' "$log"
