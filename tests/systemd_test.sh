#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The systemd units in examples/ as systemd reads them: systemd-analyze
# verify on an instance, in a root that holds the system's own units and the
# wrapper in /usr/bin, so that the not-absolute ExecStart is resolved as on
# an installed system. Any word from verify (an unknown key, a bad value) is
# a failure. Exits 77 (skipped) without systemd-analyze.
# Usage: systemd_test.sh SOURCE_DIR
set -uo pipefail
src=$(realpath "$1")
if ! command -v systemd-analyze >/dev/null || [ ! -d /usr/lib/systemd/system ]; then
    echo "skipped: systemd-analyze or /usr/lib/systemd/system missing (apt install systemd)"
    exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mkdir -p "$root/usr/bin" "$root/usr/lib/systemd" "$root/etc/systemd/system"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
cp "$src/examples/spoolsort-cron" "$src/examples/spoolsort-stale" "$root/usr/bin/"
cp "$src/examples/spoolsort@.service" "$src/examples/spoolsort@.timer" "$src/examples/spoolsort-stale.service" \
    "$src/examples/spoolsort-stale.timer" "$root/etc/systemd/system/"
out=$(systemd-analyze verify --man=no --root="$root" spoolsort@jsmith.service spoolsort@jsmith.timer \
    spoolsort-stale.service spoolsort-stale.timer 2>&1)
status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    echo "FAIL systemd-analyze verify: status $status"
    printf '%s\n' "$out"
    exit 1
fi
# The conf file's lines are all NAME=VALUE for the three names ExecStart uses.
names=$(grep -v '^#' "$src/examples/spoolsort.conf" | sed 's/=.*//' | sort | tr '\n' ' ')
[ "$names" = "ACCOUNT INPUT OUTPUT " ] || { echo "FAIL spoolsort.conf sets: $names"; exit 1; }
echo "systemd units: verified"
