#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The cron wrapper in examples/: silent on an empty spool and on a spool
# whose mail all moved, loud (and non-zero) on a missing output-path, a
# missing spool and a move that failed. Usage: cron_test.sh SPOOLSORT SOURCE_DIR
set -uo pipefail
export SPOOLSORT=$(realpath "$1")
src=$(realpath "$2")
cron="$src/examples/spoolsort-cron"
spool="$src/examples/spool"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
failures=0
# check NAME WANT_STATUS WANT_OUTPUT ARGS...
check() {
    local name=$1 want_status=$2 want=$3
    shift 3
    local got status
    got=$(sh "$cron" "$@" 2>&1)
    status=$?
    if [ "$status" -ne "$want_status" ] || [ "$got" != "$want" ]; then
        echo "FAIL $name: status $status (want $want_status), output:"
        printf '%s\n' "$got" | cat -A
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}
reset() { rm -rf in out; mkdir in out; }

reset
check "empty spool: no mail, nothing said" 0 "" in out jsmith

reset
cp "$spool"/* in/
check "mail moved: nothing said" 0 "" in out jsmith
[ "$(ls out | tr '\n' ' ')" = "A0001.X A0001.d A0001.h A0003.X A0003.d A0003.h " ] ||
    { echo "FAIL mail moved: out holds $(ls out)"; failures=$((failures + 1)); }

reset
cp "$spool"/* in/
rmdir out
check "missing output-path" 2 "spoolsort-cron: out: no such directory (create it first)" in out jsmith
[ "$(ls in | wc -l)" -eq 10 ] || { echo "FAIL missing output-path: the spool changed"; failures=$((failures + 1)); }

reset
check "missing spool" 254 "nope/*.x$(printf '\a'): No such file or directory" nope out jsmith

reset
cp "$spool"/* in/
echo taken >out/A0001.X
check "a move that failed" 1 "Rename in/A0001.X out/A0001.X	$(printf '\a'): Permission denied" in out jsmith

if command -v flock >/dev/null; then
    reset
    cp "$spool"/* in/
    flock in sleep 1 &
    sleep 0.2
    check "another run holds the spool for a second: waiting is no failure" 0 "" in out jsmith
    wait
fi

check "wrong call" 2 "usage: spoolsort-cron input-path output-path account" in out

[ "$failures" -eq 0 ] || exit 1
echo "cron wrapper: all cases pass"
