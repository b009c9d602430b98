#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Two builds of spoolsort on file systems whose headers each need a sync
# (ext4 with its journal, XFS, btrfs), each on a fresh 1 GiB loop image in
# /var/tmp: a spool of N messages, all for the account, copied afresh
# (hard links, not timed) before every run, the builds interleaved. Prints
# each build's wall times, sorted. Run as root, inside
# `unshare -m --propagation private`, so that a failed run leaves no mount.
# Usage: loop_fs.sh OLD_TOOL NEW_TOOL [FS,FS] [MESSAGES] [RUNS]
set -euo pipefail
old=$(realpath "$1") new=$(realpath "$2")
IFS=, read -r -a kinds <<<"${3:-ext4,xfs,btrfs}"
n=${4:-10000} runs=${5:-5}
now() { date +%s.%N; }

for fs in "${kinds[@]}"; do
    img=$(mktemp /var/tmp/loop-bench.XXXXXX) mnt=$(mktemp -d)
    trap 'umount "$mnt" 2>/dev/null || true; rm -rf "$img" "$mnt"' EXIT
    truncate -s 1G "$img"
    case $fs in
    ext4) mkfs.ext4 -q "$img" ;;
    xfs) mkfs.xfs -q "$img" ;;
    btrfs) mkfs.btrfs -q "$img" ;;
    *) echo "unknown file system: $fs"; exit 2 ;;
    esac
    mount -o loop "$img" "$mnt"
    mkdir "$mnt/master"
    for i in $(seq 1 "$n"); do
        b=$(printf 'M%07d' "$i")
        printf 'U uucp hub\r\nF D.hub%s\r\nC rmail jsmith\r\n' "$b" >"$mnt/master/$b.X"
        printf 'From mary Mon Oct 26 12:04:31 1998 remote from hub\r\nFrom: mary@hub\r\nSubject: %s\r\n\r\nBody.\r\n' \
            "$i" >"$mnt/master/$b.D"
    done
    sync -f "$mnt"
    declare -A times=()
    for _ in $(seq 1 "$runs"); do
        for tool in "$old" "$new"; do
            rm -rf "$mnt/run"
            mkdir -p "$mnt/run/out"
            cp -al "$mnt/master" "$mnt/run/in"
            sync -f "$mnt"
            a=$(now)
            "$tool" "$mnt/run/in" "$mnt/run/out" jsmith 2>/dev/null
            b=$(now)
            times[$tool]+="$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b - a }') "
        done
    done
    for tool in "$old" "$new"; do
        echo "$fs $n $tool: $(tr ' ' '\n' <<<"${times[$tool]}" | sort -n | tr '\n' ' ')"
    done
    unset times
    umount "$mnt"
    rm -rf "$img" "$mnt"
    trap - EXIT
done
