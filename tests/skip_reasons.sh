#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# After ctest: one line per skipped test with the reason the test gave
# (GoogleTest's skip message, or a shell test's "skipped: ..." line), which
# ctest's own summary leaves out. Usage: skip_reasons.sh BUILD_DIR
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "skip_reasons.sh: $log: no test log (run ctest first)" >&2; exit 2; }
awk '
/^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; grab = 0; next }
grab && NF { reason = reason (reason == "" ? "" : " ") $0; if (reason != "") grab = 0; next }
/: Skipped$/ { grab = 1; next }
/^skipped: / && reason == "" { reason = substr($0, 10); next }
/^Test Skipped\./ { n++; printf "skipped: %s: %s\n", name, (reason == "" ? "(no reason given)" : reason) }
END { if (n) printf "%d test%s skipped, for the reasons above\n", n, (n == 1 ? "" : "s") }
' "$log"
