#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# spoolsort-stale on a spool holding what no account takes: each old
# execute file (for nobody, naming no one, a news batch), an orphaned data
# file, oldest first and as text; quiet on fresh mail, on names the tool
# never reads and on a data file beside its execute file; its statuses.
# Usage: stale_test.sh SOURCE_DIR
set -euo pipefail
stale="$1/examples/spoolsort-stale"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
fail() { echo "FAIL: $*"; exit 1; }
mkdir in
printf 'U uucp hub\r\nC rmail nosuchuser\r\n' >in/N0001.X
printf 'From: a\r\n\r\nbody\r\n' >in/N0001.D
printf 'garbage\001\033[31m\n' >in/G0001.X
printf 'U uucp hub\r\nC rnews\033]0;title\007\r\n' >in/Z0001.x
printf 'orphan' >in/O0001.D
printf 'U uucp hub\r\nC rmail jsmith\r\n' >in/F0001.X
printf 'old' >in/notes.txt
printf 'old' >in/LONGERNAME.X
touch -d '3 days ago' in/N0001.X in/N0001.D in/notes.txt in/LONGERNAME.X
touch -d '30 hours ago' in/G0001.X
touch -d '50 hours ago' in/O0001.D
touch -d '60 hours ago' in/Z0001.x
status=0
out=$(sh "$stale" in) || status=$?
want="spoolsort-stale: in/N0001.X waiting 3 days: C rmail nosuchuser
spoolsort-stale: in/Z0001.x waiting 2 days: C rnews]0;title
spoolsort-stale: in/O0001.D waiting 2 days: no execute file
spoolsort-stale: in/G0001.X waiting 30 hours: no C line"
[ "$status" -eq 1 ] || fail "status $status with files waiting"
[ "$out" = "$want" ] || { printf '%s\n' "$out" | cat -A; fail "the report"; }
out=$(sh "$stale" in 100) || fail "status $? with nothing older than 100 hours"
[ -z "$out" ] || fail "not quiet: $out"
status=0
out=$(sh "$stale" missing) || status=$?
[ "$status" -eq 2 ] && [ "$out" = "spoolsort-stale: missing: not a directory this user can read" ] ||
    fail "missing spool: status $status, $out"
status=0
sh "$stale" in 1x 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "hours not a number: status $status"
echo "spoolsort-stale: reports, quiet and statuses as documented"
