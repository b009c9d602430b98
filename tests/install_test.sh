#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# cmake --install into a temporary prefix, then the installed spoolsort on a
# copy of the example spool: exact report, the pairs moved, the manual page
# in place. Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -x "$tmp/prefix/bin/spoolsort"
test -f "$tmp/prefix/share/man/man1/spoolsort.1"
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
echo "installed binary and manual page work"
