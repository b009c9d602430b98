#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A site set up from nothing as the README says, under a real systemd: a
# minimal Debian root (mmdebstrap) booted with systemd-nspawn -b, the
# package built from this tree (nocheck) installed there, the spool made,
# two users, their conf files, both timers enabled. Then one user's mail
# moves and the unit succeeds; a failed move fails the unit and reads as
# text in the journal (no -a); the other user, who has no OUTPUT yet, shows
# in `systemctl --failed` with a line that says so; a run held up by a
# stopped lock holder is ended at the unit's bound and shown as failed; and
# the package's purge leaves no timer enabled, active or known.
# Usage: site_test.sh BUILD_DIR SOURCE_DIR [SUITE...]   (exit 77: skipped)
set -uo pipefail
src=$(realpath "$2")
shift 2
suites=("${@:-bookworm}")
skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (systemd-nspawn)"
for c in systemd-nspawn mmdebstrap nsenter; do
    command -v "$c" >/dev/null || skip "no $c (apt install systemd-container mmdebstrap util-linux)"
done
command -v dpkg-buildpackage >/dev/null && [ -x /usr/bin/dh ] ||
    skip "no dpkg-buildpackage or debhelper to build the package (apt install dpkg-dev debhelper)"
# Not a tmpfs: the root is a few hundred MB.
tmp=$(mktemp -d /var/tmp/spoolsort-site.XXXXXX)
leader=
nspawn=
stop() {
    if [ -n "$leader" ]; then
        nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1
        for _ in $(seq 1 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    fi
    [ -n "$nspawn" ] && kill -9 "$nspawn" 2>/dev/null
    wait 2>/dev/null
    leader= nspawn=
}
trap 'stop; rm -rf "$tmp"' EXIT
fail() {
    echo "FAIL $suite: $*"
    [ -n "$leader" ] && nsenter -t "$leader" -a journalctl --no-pager -n 40 2>/dev/null
    exit 1
}
in_root() { nsenter -t "$leader" -a "$@"; }

# The package, from this tree as it is (no build trees), without its tests.
mkdir "$tmp/pkg" "$tmp/pkg/spoolsort-1.0"
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -c . | tar -x -C "$tmp/pkg/spoolsort-1.0"
(cd "$tmp/pkg/spoolsort-1.0" && DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b) \
    >"$tmp/pkg.log" 2>&1 || { tail -20 "$tmp/pkg.log"; echo "FAIL: the package does not build"; exit 1; }
deb=$(ls "$tmp"/pkg/spoolsort_1.0_*.deb)

spool=/var/spool/uucp/mail
for suite in "${suites[@]}"; do
    start=$(date +%s)
    root=$tmp/$suite
    if ! mmdebstrap --variant=minbase --include=systemd,systemd-sysv,dbus,dovecot-imapd "$suite" "$root" \
        >"$tmp/mmdebstrap.log" 2>&1; then
        tail -3 "$tmp/mmdebstrap.log"
        skip "no $suite root to be had (mmdebstrap failed: offline?)"
    fi
    made=$(date +%s)
    cp "$deb" "$root/var/tmp/spoolsort.deb"
    systemd-nspawn -q --register=no --keep-unit -D "$root" -b >"$tmp/console" 2>&1 &
    nspawn=$!
    for _ in $(seq 1 100); do
        leader=$(pgrep -P "$nspawn" -x systemd | head -1)
        [ -n "$leader" ] && break
        sleep 0.1
    done
    [ -n "$leader" ] || { tail -5 "$tmp/console"; skip "systemd-nspawn -b does not boot here"; }
    state=
    for _ in $(seq 1 120); do
        state=$(in_root systemctl is-system-running 2>/dev/null)
        case $state in running | degraded) break ;; esac
        sleep 0.5
    done
    case $state in running | degraded) ;; *) fail "the root did not boot ($state)" ;; esac

    # The package, then the README's site setup, step by step.
    in_root dpkg -i /var/tmp/spoolsort.deb >/dev/null || fail "dpkg -i the package"
    [ -z "$(in_root sh -c 'ls /etc/systemd/system/*.wants' | grep spoolsort)" ] || fail "the package enabled a unit"
    in_root install -d -o uucp -g uucp -m 2775 $spool || fail "install -d the spool"
    for u in jsmith kwong; do
        in_root useradd -m -G uucp "$u" || fail "useradd $u"
    done
    in_root runuser -u jsmith -- mkdir -m 700 /home/jsmith/uucp-mail || fail "mkdir OUTPUT"
    in_root mkdir -p /etc/spoolsort
    for u in jsmith kwong; do
        printf 'INPUT=%s\nOUTPUT=/home/%s/uucp-mail\nACCOUNT=%s\n' $spool "$u" "$u" |
            in_root tee /etc/spoolsort/$u.conf >/dev/null
    done
    in_root systemctl daemon-reload
    in_root systemctl enable --now spoolsort@jsmith.timer spoolsort@kwong.timer >/dev/null 2>&1 ||
        fail "enable the timers"
    [ "$(in_root systemctl is-enabled spoolsort@jsmith.timer)" = enabled ] || fail "timer not enabled"

    # The spool's writer, with the README's umask 027: another user's
    # files, which the account's user can only rename.
    queue() {
        in_root runuser -u uucp -- sh -c "umask 027; printf 'U uucp hub\r\nC rmail $2\r\n' >$spool/$1.X;
            printf 'From: mary\r\nSubject: hi\r\n\r\nbody\r\n' >$spool/$1.D"
    }
    queue A0001 jsmith
    queue K0001 kwong
    in_root systemctl start spoolsort@jsmith.service || fail "spoolsort@jsmith.service failed on a good spool"
    for f in A0001.X A0001.d A0001.h; do
        in_root test -f /home/jsmith/uucp-mail/$f || fail "no /home/jsmith/uucp-mail/$f"
    done
    [ "$(in_root ls $spool)" = "$(printf 'K0001.D\nK0001.X')" ] || fail "the spool holds $(in_root ls $spool)"

    # A pair whose name is taken stays, and says so in the journal as text.
    queue A0002 jsmith
    in_root runuser -u jsmith -- touch /home/jsmith/uucp-mail/A0002.X
    in_root systemctl start spoolsort@jsmith.service && fail "spoolsort@jsmith.service did not fail on a taken name"
    in_root systemctl start spoolsort@kwong.service && fail "spoolsort@kwong.service did not fail without OUTPUT"
    in_root journalctl --sync
    failed=$(in_root systemctl --failed --no-legend --plain | awk '{print $1}' | sort | tr '\n' ' ')
    [ "$failed" = "spoolsort@jsmith.service spoolsort@kwong.service " ] || fail "failed units: $failed"
    jlog=$(in_root journalctl -u spoolsort@jsmith --no-pager -o cat)
    want=$(printf 'Rename %s/A0002.X /home/jsmith/uucp-mail/A0002.X\t: Permission denied' $spool)
    printf '%s\n' "$jlog" | grep -qxF "$want" || fail "journal of jsmith: $jlog"
    printf '%s\n' "$jlog" | grep -q 'blob data' && fail "journal of jsmith has blob data: $jlog"
    klog=$(in_root journalctl -u spoolsort@kwong --no-pager -o cat)
    printf '%s\n' "$klog" | grep -qxF "spoolsort-cron: /home/kwong/uucp-mail: no such directory (create it first)" ||
        fail "journal of kwong: $klog"

    # kwong's mail delivered into a Maildir after each sort (MAILDIR set);
    # jsmith's conf, without it, ran the sort alone above.
    in_root runuser -u kwong -- mkdir -m 700 /home/kwong/uucp-mail || fail "mkdir kwong's OUTPUT"
    echo MAILDIR=/home/kwong/Maildir | in_root tee -a /etc/spoolsort/kwong.conf >/dev/null
    in_root systemctl reset-failed spoolsort@kwong.service
    in_root systemctl start spoolsort@kwong.service || fail "spoolsort@kwong.service failed with a MAILDIR"
    [ -z "$(in_root ls /home/kwong/uucp-mail)" ] || fail "kwong's OUTPUT holds $(in_root ls /home/kwong/uucp-mail)"
    [ "$(in_root ls /home/kwong/Maildir/new | wc -l)" -eq 1 ] || fail "kwong's Maildir/new: $(in_root ls -R /home/kwong/Maildir)"
    in_root sh -c 'grep -qx "Subject: hi" /home/kwong/Maildir/new/*' || fail "kwong's message is not the one queued"

    # Dovecot, pointed at the Maildir as the README says for its version,
    # serves that message as the INBOX.
    conf=/etc/dovecot/conf.d/10-mail.conf
    case $(in_root dovecot --version) in
    2.3*) in_root sed -i 's|^mail_location = .*|mail_location = maildir:~/Maildir|' $conf ;;
    *) in_root sed -i -e 's|^mail_driver = .*|mail_driver = maildir|' -e 's|^mail_path = .*|mail_path = %{home}/Maildir|' \
        -e 's|^mail_inbox_path|#mail_inbox_path|' $conf ;;
    esac
    in_root systemctl restart dovecot || fail "dovecot does not start with the README's settings"
    inbox=$(in_root doveadm fetch -u kwong hdr.subject mailbox INBOX 2>&1)
    [ "$(printf '%s\n' "$inbox" | grep -c '^hdr.subject: hi')" -eq 1 ] ||
        fail "dovecot $(in_root dovecot --version)'s INBOX for kwong: $inbox"

    # Mail no account takes, waiting a day: the daily report fails and says it.
    in_root systemctl enable --now spoolsort-stale.timer >/dev/null 2>&1 || fail "enable spoolsort-stale.timer"
    in_root systemctl start spoolsort-stale.service || fail "spoolsort-stale.service failed on a spool of fresh mail"
    queue N0001 nosuchuser
    in_root touch -d '3 days ago' $spool/N0001.X
    in_root systemctl start spoolsort-stale.service && fail "spoolsort-stale.service did not fail on mail for nobody"
    in_root journalctl --sync
    in_root journalctl -u spoolsort-stale --no-pager -o cat |
        grep -qxF "spoolsort-stale: $spool/N0001.X waiting 3 days: C rmail nosuchuser" ||
        fail "journal of spoolsort-stale: $(in_root journalctl -u spoolsort-stale --no-pager -o cat)"

    # A run held up (the spool's lock kept by a stopped process) is ended at
    # the unit's bound and shown as failed, not left activating: the bound
    # made 5 s here for the test (10 minutes in the unit).
    in_root mkdir -p /etc/systemd/system/spoolsort@.service.d
    printf '[Service]\nTimeoutStartSec=5s\n' | in_root tee /etc/systemd/system/spoolsort@.service.d/bound.conf >/dev/null
    in_root systemctl daemon-reload
    # Held long enough for the bound to end the run (minbase has no pkill).
    in_root runuser -u jsmith -- flock $spool sleep 15 &
    holder=$!
    sleep 1
    in_root systemctl reset-failed
    in_root systemctl start spoolsort@jsmith.service && fail "a run held up by a lock did not fail"
    [ "$(in_root systemctl show -p Result --value spoolsort@jsmith.service)" = timeout ] ||
        fail "held run: $(in_root systemctl show -p Result spoolsort@jsmith.service)"
    in_root systemctl --failed --no-legend --plain | grep -q '^spoolsort@jsmith.service' || fail "held run not in --failed"
    wait "$holder" 2>/dev/null
    in_root rm -r /etc/systemd/system/spoolsort@.service.d

    # The README's removal: the purge leaves no account's timer enabled,
    # active or known to systemd.
    in_root apt-get purge -y spoolsort >/dev/null 2>&1 || fail "apt-get purge spoolsort"
    [ -z "$(in_root sh -c 'ls /etc/systemd/system/*.wants' | grep spoolsort)" ] || fail "a timer still enabled"
    for u in jsmith kwong; do
        [ "$(in_root systemctl is-active spoolsort@$u.timer)" = inactive ] || fail "spoolsort@$u.timer still active"
        ! in_root systemctl is-enabled spoolsort@$u.timer >/dev/null 2>&1 || fail "spoolsort@$u.timer still enabled"
    done
    ! in_root systemctl is-enabled spoolsort-stale.timer >/dev/null 2>&1 || fail "spoolsort-stale.timer still enabled"
    [ -z "$(in_root systemctl list-timers --all --no-legend | grep spoolsort)" ] || fail "a timer still listed"
    stop
    echo "site on $suite: set up and checked in $(($(date +%s) - made)) s (root made in $((made - start)) s)"
done
echo "site setup: every check passed"
