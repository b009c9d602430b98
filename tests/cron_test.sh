#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The cron wrapper in examples/: silent on an empty spool and on a spool
# whose mail all moved, loud (and non-zero) on a missing output-path, a
# missing spool, a move that failed and a tool that cannot be found, started
# or finished. Usage: cron_test.sh SPOOLSORT SOURCE_DIR
set -uo pipefail
export SPOOLSORT=$(realpath "$1")
src=$(realpath "$2")
cron="$src/examples/spoolsort-cron"
spool="$src/examples/spool"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
failures=0
# check_run NAME WANT_STATUS WANT_OUTPUT COMMAND...: the whole output, or
# with compare=last only its last line.
compare=whole
check_run() {
    local name=$1 want_status=$2 want=$3
    shift 3
    local got status seen
    got=$("$@" 2>&1)
    status=$?
    seen=$got
    [ "$compare" = last ] && seen=$(printf '%s\n' "$got" | tail -n 1)
    if [ "$status" -ne "$want_status" ] || [ "$seen" != "$want" ]; then
        echo "FAIL $name: status $status (want $want_status), output:"
        printf '%s\n' "$got" | cat -A
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}
# check NAME WANT_STATUS WANT_OUTPUT ARGS...: the wrapper with ARGS
check() {
    local name=$1 want_status=$2 want=$3
    shift 3
    check_run "$name" "$want_status" "$want" sh "$cron" "$@"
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
check "missing spool" 254 "nope/*.x: No such file or directory" nope out jsmith

reset
cp "$spool"/* in/
echo taken >out/A0001.X
check "a move that failed" 1 "Rename in/A0001.X out/A0001.X	: Permission denied" in out jsmith

# With a Maildir: the sort, then the delivery, quiet when all went well.
export SPOOLSORT_MAILDIR=$(dirname "$SPOOLSORT")/spoolsort-maildir
if [ -x "$SPOOLSORT_MAILDIR" ]; then
    reset
    cp "$spool"/* in/
    check "mail moved and delivered: nothing said" 0 "" in out jsmith Maildir
    [ -z "$(ls out)" ] && [ "$(ls Maildir/new | wc -l)" -eq 2 ] ||
        { echo "FAIL delivered: out holds $(ls out), new/ $(ls Maildir/new)"; failures=$((failures + 1)); }
    check "empty spool: what waits is still delivered" 0 "" in out jsmith Maildir
    check "an empty maildir argument: no delivery" 0 "" in out jsmith ""
    reset
    cp "$spool"/* in/
    : >notadir
    check "a maildir that is no directory" 254 "notadir: Not a directory" in out jsmith notadir
    [ "$(ls out | wc -l)" -eq 6 ] || { echo "FAIL no directory: the sort did not keep its moves"; failures=$((failures + 1)); }
    # One file the sort cannot take fails only itself: the rest is
    # delivered, and both are said.
    reset
    cp "$spool"/* in/
    echo taken >out/A0001.d
    check "a failed move is said, and the rest delivered" 1 "Rename in/A0001.X out/A0001.X	: Permission denied" \
        in out jsmith Maildir2
    [ "$(ls Maildir2/new | wc -l)" -eq 1 ] || { echo "FAIL failed move: A0003 not delivered"; failures=$((failures + 1)); }
else
    echo "skip maildir: no spoolsort-maildir beside $SPOOLSORT"
fi

if command -v flock >/dev/null; then
    reset
    cp "$spool"/* in/
    flock in sleep 1 &
    sleep 0.2
    check "another run holds the spool for a second: waiting is no failure" 0 "" in out jsmith
    wait
fi

# Cron's PATH is /usr/bin:/bin: a wrapper installed beside the tool finds it
# there, and one that finds it nowhere says so instead of printing nothing.
mkdir bin lonely
cp "$SPOOLSORT" bin/spoolsort
cp "$cron" bin/spoolsort-cron
cp "$cron" lonely/spoolsort-cron
reset
cp "$spool"/* in/
check_run "installed beside the tool, cron's PATH" 0 "" \
    env -u SPOOLSORT PATH=/usr/bin:/bin sh bin/spoolsort-cron in out jsmith
[ "$(ls in | wc -l)" -eq 6 ] || { echo "FAIL beside the tool: nothing moved"; failures=$((failures + 1)); }
if [ -e /usr/local/bin/spoolsort ] || [ -e /usr/bin/spoolsort ]; then
    echo "skip not found anywhere: this machine has spoolsort installed"
else
    reset
    cp "$spool"/* in/
    check_run "not found anywhere" 127 \
        "spoolsort-cron: spoolsort not found beside lonely/spoolsort-cron, on PATH (/usr/bin:/bin), in /usr/local/bin or /usr/bin; set SPOOLSORT" \
        env -u SPOOLSORT PATH=/usr/bin:/bin sh lonely/spoolsort-cron in out jsmith
    [ "$(ls in | wc -l)" -eq 10 ] || { echo "FAIL not found: the spool changed"; failures=$((failures + 1)); }
fi
check_run "found on PATH" 0 "" env -u SPOOLSORT PATH="$PWD/bin:/usr/bin:/bin" sh lonely/spoolsort-cron in out jsmith
check_run "SPOOLSORT not executable" 126 "spoolsort-cron: SPOOLSORT=/etc/passwd: not an executable file" \
    env SPOOLSORT=/etc/passwd sh "$cron" in out jsmith
check_run "SPOOLSORT a directory" 126 "spoolsort-cron: SPOOLSORT=/tmp: not an executable file" \
    env SPOOLSORT=/tmp sh "$cron" in out jsmith

# A tool that starts but dies, or prints something else first: every line
# is kept, and the status says what happened.
printf '#!/bin/sh\necho "$0 version 1.0 Oct 26 1998 @ 23:35:56" >&2\nkill -KILL $$\n' >killed
printf '#!/bin/sh\necho "not the banner" >&2\n' >chatty
printf '#!/nonexistent/interpreter\n' >broken
printf '#!/bin/sh\necho "$0 version 1.0 Oct 26 1998 @ 23:35:56" >&2\necho "out: Resource temporarily unavailable" >&2\nexit 254\n' >held
chmod +x killed chatty broken held
check_run "a first line that is not the banner is kept" 1 "not the banner" \
    env SPOOLSORT="$PWD/chatty" sh "$cron" in out jsmith
# The shell's own word on the death or the failed start (dash: "Killed")
# comes first; the wrapper's line is the last.
compare=last
check_run "tool killed by a signal" 137 "spoolsort-cron: $PWD/killed was killed by signal 9 (KILL)" \
    env SPOOLSORT="$PWD/killed" sh "$cron" in out jsmith
check_run "tool that will not start" 127 "spoolsort-cron: $PWD/broken could not be started (status 127)" \
    env SPOOLSORT="$PWD/broken" sh "$cron" in out jsmith
check_run "a lock held past the wait is said in words" 254 \
    'spoolsort-cron: another run holds the lock on out (find it: ls -l /proc/[0-9]*/fd 2>/dev/null | grep -F -- "out")' \
    env SPOOLSORT="$PWD/held" sh "$cron" in out jsmith
compare=whole

check "wrong call" 2 "usage: spoolsort-cron input-path output-path account [maildir]" in out
reset
cp "$spool"/* in/
check "an empty account takes nothing" 2 \
    "spoolsort-cron: no account given (an empty one would take every user's mail)" in out ""
[ "$(ls in | wc -l)" -eq 10 ] || { echo "FAIL empty account: the spool changed"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "cron wrapper: all cases pass"
