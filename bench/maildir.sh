#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# spoolsort-maildir beside procmail and maildrop, each delivering the same
# messages into a fresh Maildir: per message, on the disk (each delivery
# synced as its program syncs it) and on a tmpfs (no sync costs anything).
# procmail and maildrop are started once per message, as a mail transport
# starts them; spoolsort-maildir once for all. The messages are what
# spoolsort sorted out of a generated spool; procmail and maildrop get each
# message's bytes as spoolsort-maildir delivers them.
# Usage: maildir.sh BUILD_DIR [MESSAGES] [RUNS]
set -euo pipefail
build=$(realpath "$1") n=${2:-2000} runs=${3:-3}
sorter=$build/spoolsort deliver=$build/spoolsort-maildir
for p in procmail maildrop; do command -v "$p" >/dev/null || { echo "needs $p (apt install $p)"; exit 77; }; done
now() { date +%s.%N; }
per_message() { awk -v a="$1" -v b="$2" -v n="$n" 'BEGIN { printf "%.1f", (b - a) * 1e6 / n }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for fs in /var/tmp /dev/shm; do
    work=$(mktemp -d "$fs/maildir-bench.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/in"
    for i in $(seq 1 "$n"); do
        b=$(printf 'M%05d' "$i")
        printf 'U uucp hub\r\nC rmail jsmith\r\n' >"$work/in/$b.X"
        { printf 'From mary Mon Oct 26 12:04:31 1998 remote from hub\r\nFrom: mary@hub\r\nSubject: message %s\r\n\r\n' "$i"
          for l in $(seq 1 40); do printf 'The quarterly figures are attached below; call me with any questions.\r\n'; done
        } >"$work/in/$b.D"
    done
    # The messages as delivered, for the other two programs.
    mkdir "$work/sorted" && (cd "$work" && "$sorter" in sorted jsmith 2>/dev/null)
    cp -al "$work/sorted" "$work/keep"
    (cd "$work" && "$deliver" sorted ref 2>/dev/null)
    mkdir "$work/msgs" && i=0
    for f in "$work"/ref/new/*; do i=$((i + 1)); cp "$f" "$work/msgs/$i"; done
    printf 'DEFAULT=%s/box/\nLOGFILE=/dev/null\n' "$work" >"$work/procmailrc"
    printf 'to "%s/box/"\n' "$work" >"$work/mailfilter" && chmod 600 "$work/mailfilter"
    declare -A t=()
    for r in $(seq 1 "$runs"); do
        for prog in spoolsort-maildir procmail maildrop; do
            rm -rf "$work/box" "$work/out"
            case $prog in
            spoolsort-maildir)
                cp -al "$work/keep" "$work/out"
                a=$(now); (cd "$work" && "$deliver" out box 2>/dev/null); b=$(now) ;;
            procmail)
                mkdir -p "$work/box/new" "$work/box/cur" "$work/box/tmp"
                a=$(now); for m in "$work"/msgs/*; do procmail -m "$work/procmailrc" <"$m"; done; b=$(now) ;;
            maildrop)
                mkdir -p "$work/box/new" "$work/box/cur" "$work/box/tmp"
                a=$(now); for m in "$work"/msgs/*; do maildrop "$work/mailfilter" <"$m"; done; b=$(now) ;;
            esac
            got=$(ls "$work/box/new" | wc -l)
            [ "$got" -eq "$n" ] || { echo "$prog delivered $got of $n"; exit 1; }
            t[$prog]+="$(per_message "$a" "$b") "
        done
    done
    kind=$([ "$fs" = /dev/shm ] && echo tmpfs || echo disk)
    for prog in spoolsort-maildir procmail maildrop; do
        printf '%-6s %-18s %8s us per message (median of %s)\n' "$kind" "$prog" \
            "$(printf '%s\n' ${t[$prog]} | median)" "$runs"
    done
    rm -rf "$work"
    trap - EXIT
done
