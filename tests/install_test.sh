#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# cmake --install into a temporary root (DESTDIR, so that a unit directory
# the build names absolutely, as the package's does, lands there too), then
# the installed spoolsort on a copy of the example spool: exact report, the
# pairs moved, the manual page in place. Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR=$tmp cmake --install "$build" --prefix /prefix >/dev/null
units=$(sed -n 's/^SPOOLSORT_SYSTEMD_UNIT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
case $units in /*) units=$tmp$units ;; *) units=$tmp/prefix/$units ;; esac
test -x "$tmp/prefix/bin/spoolsort"
test -f "$tmp/prefix/share/man/man1/spoolsort.1"
test -x "$tmp/prefix/bin/spoolsort-cron"
test -f "$tmp/prefix/share/man/man1/spoolsort-cron.1"
test -x "$tmp/prefix/bin/spoolsort-maildir"
test -f "$tmp/prefix/share/man/man1/spoolsort-maildir.1"
for f in spoolsort.conf demo.sh spool/A0001.X; do
    test -f "$tmp/prefix/share/doc/spoolsort/examples/$f"
done
test -x "$tmp/prefix/bin/spoolsort-stale"
test -f "$tmp/prefix/share/man/man1/spoolsort-stale.1"
for f in spoolsort@.service spoolsort@.timer spoolsort-stale.service spoolsort-stale.timer; do
    test -f "$units/$f"
done
cp -r "$src/examples/spool" "$tmp/in"
mkdir "$tmp/out"
cd "$tmp"
status=0
prefix/bin/spoolsort in out jsmith 2>report || status=$?
want=$(printf '%s\n' "prefix/bin/spoolsort version 1.0 Oct 26 1998 @ 23:35:56" \
    "Rename in/A0001.X out/A0001.X	OK" "Rename in/A0001.d out/A0001.d	OK" \
    "Rename in/A0003.X out/A0003.X	OK" "Rename in/A0003.d out/A0003.d	OK")
if [ "$status" -ne 0 ] || [ "$(cat report)" != "$want" ]; then
    echo "installed spoolsort: status $status, report:"; cat -A report; exit 1
fi
[ "$(ls out | tr '\n' ' ')" = "A0001.X A0001.d A0001.h A0003.X A0003.d A0003.h " ] || { ls out; exit 1; }
cmp out/A0001.d "$src/examples/spool/A0001.D"
# The installed demo, called as an installed program is: by its command name.
PATH="$tmp/prefix/bin:/usr/bin:/bin" bash prefix/share/doc/spoolsort/examples/demo.sh spoolsort kwong >demo
grep -qx 'Rename in/A0004.X out/A0004.X	OK' demo || { cat demo; exit 1; }
# The installed wrapper, from cron's PATH: it finds the tool beside itself.
rm -rf in out && cp -r "$src/examples/spool" in && mkdir out
env -i PATH=/usr/bin:/bin prefix/bin/spoolsort-cron in out jsmith
[ "$(ls out | wc -l)" -eq 6 ] || { ls out; exit 1; }
# With a Maildir it also finds spoolsort-maildir beside itself.
rm -rf in out && cp -r "$src/examples/spool" in && mkdir out
env -i PATH=/usr/bin:/bin prefix/bin/spoolsort-cron in out jsmith Maildir
[ -z "$(ls out)" ] && [ "$(ls Maildir/new | wc -l)" -eq 2 ] || { ls out Maildir/new; exit 1; }
echo "installed binary and manual page work"
