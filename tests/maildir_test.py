#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
# spoolsort-maildir end to end: spools sorted by the real spoolsort, then
# delivered by the real spoolsort-maildir; the Maildir read back by two
# clients (Python's mailbox.Maildir, and Dovecot over IMAP, started and
# stopped here), kills at each step of a delivery, and a sort and a
# delivery at once. Usage: maildir_test.py BUILD_DIR [unittest options]
import imaplib
import itertools
import mailbox
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = pathlib.Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else pathlib.Path("build").resolve()
SORT = str(BUILD / "spoolsort")
DELIVER = str(BUILD / "spoolsort-maildir")
SOURCE = pathlib.Path(__file__).resolve().parent.parent


def crlf(text):
    return text.replace(b"\n", b"\r\n")


WORD = re.compile(rb"[^\x00-\x20\x7f]*")
RETURN_PATH = re.compile(rb"(?i)return-path[ \t]*:")


def message(data):
    """What the Maildir must hold for the data file `data`: the spool's
    text (CR LF and a lone LF end a line; 0x1A ends the text) with the
    envelope lines at its head ("From " or ">From ", in any order) made one
    Return-Path header, and then the message's own Return-Path fields gone."""
    cut = data.find(b"\x1a")
    if cut >= 0:
        data = data[:cut]
    text = data.replace(b"\r\n", b"\n")
    lines = text.split(b"\n")
    hosts, sender, n = b"", None, 0
    while n < len(lines) - 1:  # the last piece has no line end
        line = lines[n]
        prefix = b">From " if line.startswith(b">") else b"From "
        if not line.startswith(prefix) or len(line) + 1 > 1024:
            break
        rest = line[len(prefix):]
        word = WORD.match(rest).group(0)
        if not word:
            break
        at = rest.find(b" remote from ")
        if at >= 0:
            host = WORD.match(rest[at + 13:]).group(0)
            if host:
                hosts += host + b"!"
        sender = word
        n += 1
    rest = lines[n:]
    if sender is None:
        return b"\n".join(rest)
    out, dropping, body = b"", False, False
    for i, line in enumerate(rest):
        end = b"" if i == len(rest) - 1 else b"\n"
        if not body and line == b"" and end:
            body = True
        elif not body and line:
            if not line.startswith((b" ", b"\t")):
                dropping = RETURN_PATH.match(line) is not None
            if dropping:
                continue
        out += line + end
    return b"Return-Path: <" + hosts + sender + b">\n" + out


# A name this delivery makes, up to the spool name: time, process, random bits.
UNIQUE = r"\d+\.M\d{6}P\d+R[0-9a-f]{16}_"

EXECUTE = crlf(b"U uucp hub\nF D.hubA0001\nC rmail jsmith\n")

# Data files of every kind the delivery meets.
CASES = {
    "one hop, CR LF": crlf(b"From mary Mon Oct 26 12:04:31 1998 remote from hub\n"
                           b"From: mary@hub.uucp\nSubject: Lunch\n\nFriday at noon?\n"),
    "several hops": crlf(b"From mary Mon Oct 26 12:06:00 1998 remote from hub\n"
                         b">From mary Mon Oct 26 12:05:00 1998 remote from mid\n"
                         b">From mary Mon Oct 26 12:04:31 1998 remote from far\n"
                         b"Subject: relayed\n\nbody\n"),
    "envelope without remote from": b"From mary Mon Oct 26 12:04:31 1998\nSubject: local\n\nx\n",
    "LF only": b"From root Tue Oct 27 1998 remote from hub\nSubject: lf\n\nline one\nline two\n",
    "no envelope": crlf(b"Subject: plain\n\nno envelope here\n"),
    "ends at 0x1A": crlf(b"Subject: dos\n\ntext\n") + b"\x1a" + b"garbage after the end\r\n",
    "NUL bytes and a lone CR": crlf(b"Subject: nul\n\na\x00b\rc\n"),
    "header block only": crlf(b"From mary Mon Oct 26 1998 remote from hub\nSubject: headers only\n"),
    "From in the body": crlf(b"Subject: quoted\n\nFrom here on\n>From there\n"),
    "no line end at all": b"Subject: short",
    "two unquoted envelope lines": crlf(b"From mary Mon Oct 26 12:06:00 1998 remote from hub\n"
                                        b"From mary Mon Oct 26 12:05:00 1998 remote from mid\n"
                                        b"Subject: unquoted\n\nbody\n"),
    "its own Return-Path, folded": crlf(b"From mary Mon Oct 26 1998 remote from hub\n"
                                        b"Return-Path: <forged@x>\nreturn-path :\n <also@x>\n"
                                        b"Subject: own path\n\nReturn-Path: in the body stays\n"),
    "a lone CR in the envelope": b"From mary\rX Mon Oct 26 1998 remote from hub\rY\nSubject: cr\n\nx\n",
    "empty": b"",
}


class Spool:
    """A temporary spool sorted into out/ for jsmith."""

    def __init__(self, test, data_files, name_of=lambda i: "A%04d" % i):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="maildir-test."))
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.inp, self.out, self.box = self.dir / "in", self.dir / "out", self.dir / "Maildir"
        self.inp.mkdir()
        self.out.mkdir()
        self.expected = {}
        for i, data in enumerate(data_files):
            base = name_of(i)
            (self.inp / (base + ".X")).write_bytes(EXECUTE)
            (self.inp / (base + ".D")).write_bytes(data)
            self.expected[base] = message(data)

    def sort(self):
        return subprocess.run([SORT, "in", "out", "jsmith"], cwd=self.dir, capture_output=True)

    def deliver(self, prefix=(), **kw):
        env = None
        if prefix:
            # LeakSanitizer cannot run under a tracer, nor beside setpriv's change of user.
            env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        return subprocess.run(list(prefix) + [DELIVER, "out", "Maildir"], cwd=self.dir, capture_output=True,
                              env=env, **kw)

    def box_messages(self):
        """Every message in new/ and cur/, by the spool name in its Maildir name."""
        got = {}
        for sub in ("new", "cur"):
            for f in sorted((self.box / sub).iterdir()):
                base = f.name.split("_", 1)[1].split(".", 1)[0]
                got.setdefault(base, []).append(f.read_bytes())
        return got


class Delivery(unittest.TestCase):
    def check_once(self, spool):
        got = spool.box_messages()
        self.assertEqual(sorted(spool.expected), sorted(got), "every message, each once")
        for base, bodies in got.items():
            self.assertEqual(1, len(bodies), base + " twice")
            self.assertEqual(spool.expected[base], bodies[0], base)
        self.assertEqual([], sorted(p.name for p in spool.out.iterdir()), "no delivered triple left in output-path")
        self.assertEqual([], list((spool.box / "tmp").iterdir()), "nothing left in tmp/")

    def test_each_kind_of_data_file(self):
        spool = Spool(self, CASES.values())
        self.assertEqual(0, spool.sort().returncode)
        r = spool.deliver()
        self.assertEqual(0, r.returncode, r.stderr)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(len(CASES), len(lines))
        for line, base in zip(lines, sorted(spool.expected)):
            self.assertRegex(line, r"^Deliver out/%s\.X Maildir/new/%s%s\.\S+\tOK$" % (base, UNIQUE, base))
        self.check_once(spool)
        for sub in ("tmp", "new", "cur"):
            self.assertEqual(0o700, (spool.box / sub).stat().st_mode & 0o777)
        # A second client: Python's own Maildir reader.
        box = mailbox.Maildir(str(spool.box), factory=None, create=False)
        subjects = sorted(m["Subject"] or "" for m in box)
        self.assertIn("relayed", subjects)
        by_subject = {m["Subject"]: m for m in box}
        self.assertEqual("<hub!mid!far!mary>", by_subject["relayed"]["Return-Path"])
        for subject, path in (("unquoted", "<hub!mid!mary>"), ("own path", "<hub!mary>"), ("cr", "<hub!mary>")):
            self.assertEqual([path], by_subject[subject].get_all("Return-Path"), subject)
            self.assertEqual([], by_subject[subject].defects, subject)
        # A run with nothing to deliver says nothing.
        again = spool.deliver()
        self.assertEqual((0, b""), (again.returncode, again.stderr))

    def test_a_large_message(self):
        body = b"".join(b"line %07d of a long message, as a mail reader shows it\r\n" % i for i in range(180000))
        spool = Spool(self, [crlf(b"From mary Mon Oct 26 1998 remote from hub\nSubject: big\n\n") + body])
        self.assertGreater(len(body), 10_000_000)
        spool.sort()
        self.assertEqual(0, spool.deliver().returncode)
        self.check_once(spool)

    def test_a_reader_that_took_the_message_gets_no_second_copy(self):
        """A kill after the names in new/ were made, before output-path was
        cleared; a reader moves and flags a message meanwhile; the rerun runs
        under another host name (root: a UTS namespace of its own)."""
        if shutil.which("strace") is None:
            self.skipTest("strace not found")
        spool = Spool(self, [CASES["one hop, CR LF"], CASES["several hops"]])
        spool.sort()
        r = spool.deliver(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat",
                           "-e", "inject=unlinkat:signal=SIGKILL:when=1"])
        self.assertEqual(-signal.SIGKILL, r.returncode, r.stderr)
        delivered = sorted((spool.box / "new").iterdir())
        self.assertEqual(2, len(delivered))
        os.rename(delivered[0], spool.box / "cur" / (delivered[0].name + ":2,S"))
        prefix = ()
        if os.geteuid() == 0 and shutil.which("unshare"):
            prefix = ("unshare", "-u", "sh", "-c", 'hostname other.host && exec "$@"', "-")
        r = spool.deliver(prefix)
        self.assertEqual(0, r.returncode, r.stderr)
        for d in delivered:
            self.assertIn(d.name + "\tOK", r.stderr.decode())
        self.check_once(spool)

    def test_names_that_come_again_are_new_messages(self):
        """The spool's writer uses one name again and again; the files get
        the same modification time and, freed at once, the same inodes."""
        spool = Spool(self, [])
        for i in range(12):
            (spool.inp / "A0001.X").write_bytes(EXECUTE)
            data = crlf(b"From mary Mon Oct 26 1998 remote from hub\nSubject: %d\n\nb\n" % i)
            (spool.inp / "A0001.D").write_bytes(data)
            for p in ("A0001.X", "A0001.D"):
                os.utime(spool.inp / p, (909396000, 909396000))
            self.assertEqual(0, spool.sort().returncode)
            r = spool.deliver()
            self.assertEqual(0, r.returncode, r.stderr)
        subjects = sorted(int(m["Subject"]) for m in mailbox.Maildir(str(spool.box), factory=None, create=False))
        self.assertEqual(list(range(12)), subjects)
        self.assertEqual([], list(spool.out.iterdir()))

    def test_kill_at_each_step(self):
        """A kill at each system call of a delivery of two messages (each
        call in turn, at each of its invocations), then a rerun, with a
        reader that moves what is in new/ to cur/ between every other time."""
        if shutil.which("strace") is None:
            self.skipTest("strace not found")
        kills = 0
        for call in ("openat", "mkdirat", "write", "fdatasync", "fsync", "linkat", "renameat2", "unlinkat", "close",
                     "syncfs"):
            for k in range(1, 200):
                spool = Spool(self, [CASES["one hop, CR LF"], CASES["several hops"]])
                spool.sort()
                r = spool.deliver(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                   "-e", "inject=%s:signal=SIGKILL:when=%d" % (call, k)])
                if r.returncode == 0:
                    break
                kills += 1
                self.assertIn(r.returncode, (-signal.SIGKILL, 128 + signal.SIGKILL), (call, k, r.stderr))
                if k % 2 == 0 and (spool.box / "new").is_dir():
                    for f in (spool.box / "new").iterdir():
                        os.rename(f, spool.box / "cur" / (f.name + ":2,S"))
                again = spool.deliver()
                self.assertEqual(0, again.returncode, (call, k, again.stderr))
                with self.subTest(call=call, kill=k):
                    self.check_once(spool)
            else:
                self.fail(call + ": the delivery never ran to its end")
        self.assertGreater(kills, 20, "too few steps: the kills missed the delivery")

    def test_errors_are_said_and_lose_nothing(self):
        spool = Spool(self, [CASES["no envelope"]])
        spool.sort()
        r = subprocess.run([DELIVER, "out"], cwd=spool.dir, capture_output=True)
        self.assertEqual((255, b"usage: spoolsort-maildir output-path maildir\n"), (r.returncode, r.stderr))
        r = subprocess.run([DELIVER, "missing", "Maildir"], cwd=spool.dir, capture_output=True)
        self.assertEqual((254, b"missing: No such file or directory\n"), (r.returncode, r.stderr))
        (spool.dir / "file").write_bytes(b"")
        r = subprocess.run([DELIVER, "out", "file"], cwd=spool.dir, capture_output=True)
        self.assertEqual((254, b"file: Not a directory\n"), (r.returncode, r.stderr))
        # An execute file without its data file, and a data file its user
        # cannot read, fail every run alike: set aside, said once, kept.
        (spool.out / "B0001.X").write_bytes(EXECUTE)
        (spool.out / "B0001.h").write_bytes(EXECUTE)
        unreadable = os.geteuid() != 0
        if unreadable:
            (spool.out / "B0002.X").write_bytes(EXECUTE)
            (spool.out / "B0002.d").write_bytes(b"Subject: x\n\n")
            (spool.out / "B0002.d").chmod(0)
        r = spool.deliver()
        self.assertEqual(1, r.returncode)
        said = r"Deliver out/%s\.X\t\a: out/%s\.d: %s: set aside as out/undeliverable/(\S+_)%s\.X " \
               r"\(mend it, then move its files back\)\n"
        want = r"^Deliver out/A0000\.X Maildir/new/\S+\tOK\n" + said % (("B0001",) * 2 + ("No such file or directory",)
                                                                   + ("B0001",))
        if unreadable:
            want += said % ("B0002", "B0002", "Permission denied", "B0002")
        got = re.match(want + "$", r.stderr.decode())
        self.assertTrue(got, r.stderr)
        self.assertEqual([], [p.name for p in spool.out.iterdir() if p.name != "undeliverable"])
        self.assertEqual(sorted([got.group(1) + "B0001.X", got.group(1) + "B0001.h"]
                                + ([got.group(2) + "B0002.X", got.group(2) + "B0002.d"] if unreadable else [])),
                         sorted(p.name for p in (spool.out / "undeliverable").iterdir()))
        r = spool.deliver()
        self.assertEqual((0, b""), (r.returncode, r.stderr), "said once")
        shutil.rmtree(spool.out / "undeliverable")
        # What stands in a data file's place and is no regular file is never
        # read: the message stays, said. A Maildir reached through a link is
        # its user's choice, and is followed.
        kinds = {"C0001": ("dir", "Is a directory"), "C0002": ("link", "Too many levels of symbolic links"),
                 "C0003": ("fifo", "Not a regular file")}
        for base, (kind, _) in kinds.items():
            (spool.out / (base + ".X")).write_bytes(EXECUTE)
            d = spool.out / (base + ".d")
            if kind == "dir":
                d.mkdir()
            elif kind == "link":
                d.symlink_to("/etc/passwd")
            else:
                os.mkfifo(d)
        os.rename(spool.box, spool.dir / "real-box")
        spool.box.symlink_to("real-box")
        r = spool.deliver()
        self.assertEqual(1, r.returncode)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(3, len(lines), r.stderr)
        for line, (base, (kind, why)) in zip(lines, sorted(kinds.items())):
            self.assertRegex(line, r"^Deliver out/%s\.X Maildir/new/\S+\t\a: %s$" % (base, why))
        self.assertEqual(6, len(list(spool.out.iterdir())))
        self.assertEqual(1, len(list((spool.dir / "real-box" / "new").iterdir())))
        for base in kinds:
            for ext in (".X", ".d"):
                p = spool.out / (base + ext)
                p.rmdir() if p.is_dir() and not p.is_symlink() else p.unlink()
        if os.geteuid() == 0:
            # A Maildir its user may not write: said, nothing moved.
            spool2 = Spool(self, [CASES["no envelope"]])
            spool2.sort()
            os.mkdir(spool2.box, 0o500)
            for p in [spool2.dir, spool2.out] + list(spool2.out.iterdir()):
                os.chown(p, 65534, 65534)
            r = spool2.deliver(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
            self.assertEqual((254, b"Maildir: Permission denied\n"), (r.returncode, r.stderr))
            self.assertEqual(3, len(list(spool2.out.iterdir())))

    def test_a_sparse_data_file_is_not_written_out(self):
        """A data file that would take more than the Maildir's file system
        has free (a sparse one takes no room in output-path) is not begun:
        said, kept, and the next message goes all the same."""
        spool = Spool(self, [CASES["no envelope"], CASES["one hop, CR LF"]])
        spool.sort()
        fs = os.statvfs(spool.dir)
        with open(spool.out / "A0000.d", "r+b") as f:
            # Free as the program counts it: root may use the blocks kept for it.
            free = fs.f_bfree if os.geteuid() == 0 else fs.f_bavail
            f.truncate(free * fs.f_frsize + (1 << 30))
        r = spool.deliver()
        self.assertEqual(1, r.returncode, r.stderr)
        self.assertRegex(r.stderr.decode(), r"^Deliver out/A0000\.X Maildir/new/%sA0000\.\S+\t\a: "
                                             r"No space left on device\nDeliver out/A0001\.X \S+\tOK\n$" % UNIQUE)
        self.assertEqual(["A0000.X", "A0000.d", "A0000.h"], sorted(p.name for p in spool.out.iterdir()))
        self.assertEqual([], list((spool.box / "tmp").iterdir()))
        self.assertEqual(1, len(list((spool.box / "new").iterdir())))

    def test_a_full_report_stream_loses_no_line(self):
        """stderr a non-blocking pipe that fills before anyone reads it."""
        spool = Spool(self, [CASES["no envelope"]] * 1500, name_of=lambda i: "N%04d" % i)
        spool.sort()
        rd, wr = os.pipe()
        os.set_blocking(wr, False)
        p = subprocess.Popen([DELIVER, "out", "Maildir"], cwd=spool.dir, stderr=wr)
        os.close(wr)
        time.sleep(0.5)
        with os.fdopen(rd, "rb") as f:
            said = f.read()
        self.assertEqual(0, p.wait())
        self.assertEqual(1500, said.count(b"\tOK\n"))

    def test_few_descriptors_shrink_the_group(self):
        if shutil.which("prlimit") is None:
            self.skipTest("prlimit not found")
        spool = Spool(self, [CASES["no envelope"]] * 100)
        spool.sort()
        r = spool.deliver(["prlimit", "--nofile=10"])
        self.assertEqual((0, 100), (r.returncode, r.stderr.count(b"\tOK\n")), r.stderr[-300:])
        self.check_once(spool)

    def test_root_delivers_as_the_owner_of_output(self):
        """Root (a crontab's likely mistake) does the job as output-path's
        owner: the link's, where it is one, so that no link takes another
        user's mail; the directory's otherwise, so that its user can read
        what is made."""
        if os.geteuid() != 0:
            self.skipTest("needs root")
        spool = Spool(self, [CASES["no envelope"]])
        spool.sort()
        os.chmod(spool.dir, 0o755)
        victim = spool.dir / "victim"
        os.rename(spool.out, victim)
        for p in [victim] + list(victim.iterdir()):
            os.chown(p, 1234, 1234)
        victim.chmod(0o700)
        before = sorted(p.name for p in victim.iterdir())
        spool.out.symlink_to("victim")
        os.lchown(spool.out, 65534, 65534)
        boxes = spool.dir / "boxes"
        boxes.mkdir()
        os.chown(boxes, 65534, 65534)
        r = subprocess.run([DELIVER, "out", "boxes/Maildir"], cwd=spool.dir, capture_output=True)
        self.assertEqual((254, b"out: Permission denied\n"), (r.returncode, r.stderr))
        self.assertEqual(before, sorted(p.name for p in victim.iterdir()))
        self.assertFalse((boxes / "Maildir").exists())
        # The user's own directory: the Maildir and the message are theirs.
        spool.out.unlink()
        os.rename(victim, spool.out)
        for p in [spool.out] + list(spool.out.iterdir()):
            os.chown(p, 65534, 65534)
        r = subprocess.run([DELIVER, "out", "boxes/Maildir"], cwd=spool.dir, capture_output=True)
        self.assertEqual(0, r.returncode, r.stderr)
        made = [boxes / "Maildir"] + list((boxes / "Maildir").rglob("*"))
        self.assertEqual(5, len(made))
        self.assertEqual({65534}, {p.stat().st_uid for p in made})

    def test_a_sort_and_a_delivery_at_once(self):
        """Sorts and deliveries into one output directory at once, many
        times: every message ends in the Maildir once."""
        spool = Spool(self, [CASES["one hop, CR LF"]] * 300, name_of=lambda i: "C%04d" % i)
        for _ in range(20):
            sort = subprocess.Popen([SORT, "in", "out", "jsmith"], cwd=spool.dir, stderr=subprocess.DEVNULL)
            spool.deliver()
            sort.wait()
        spool.sort()
        spool.deliver()
        self.assertEqual([], list(spool.inp.iterdir()))
        self.check_once(spool)


class CrashStates(unittest.TestCase):
    """Every state a cut can leave, tried one by one. A delivery of two
    messages is recorded (strace: the creates, links, renames, unlinks and
    syncs that succeeded); then, at each point of a cut, for sets of the
    steps since their last barrier that the file system may have kept, the
    trees that state stands for are built, and a rerun of the real program
    must leave each message in the Maildir once, whole, and nothing else.
    The model is the one the run chose: where it made syncfs calls (no
    journal), any set of the steps not yet covered by a directory's fsync,
    a file's fdatasync (its bytes) or a syncfs; else a prefix."""

    CALL = re.compile(r"^(\w+)\((.*)\) = (-?\d+)")

    def record(self, where):
        spool = Spool(self, [CASES["one hop, CR LF"], CASES["several hops"]])
        spool.sort()
        run = pathlib.Path(tempfile.mkdtemp(prefix="maildir-crash.", dir=where))
        self.addCleanup(shutil.rmtree, run, True)
        shutil.copytree(spool.out, run / "out")
        for sub in ("tmp", "new", "cur"):
            (run / "Maildir" / sub).mkdir(parents=True)
        log = run / "trace"
        r = subprocess.run(["strace", "-qq", "-y", "-s", "4096", "-o", str(log), "-e",
                            "trace=openat,linkat,renameat2,unlinkat,fdatasync,fsync,syncfs",
                            DELIVER, "out", "Maildir"], cwd=run, capture_output=True,
                           env=dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"))
        self.assertEqual(0, r.returncode, r.stderr)
        content = {}
        for f in (run / "Maildir" / "new").iterdir():
            content["Maildir/tmp/" + f.name] = f.read_bytes()
        start = {p.name: p.read_bytes() for p in spool.out.iterdir()}
        root = str(run) + "/"
        steps = []
        for line in log.read_text().splitlines():
            m = self.CALL.match(line)
            if not m or int(m.group(3)) < 0:
                continue
            call, args = m.group(1), m.group(2)
            dirs = [d[len(root):] for d in re.findall(r"\d+<([^>]*)>", args) if d.startswith(root)]
            names = re.findall(r'"((?:[^"\\]|\\.)*)"', args)
            if call == "openat" and "O_CREAT" in args and dirs:
                steps.append(("create", dirs[0] + "/" + names[0]))
            elif call in ("linkat", "renameat2") and len(dirs) == 2:
                steps.append((call[:4], dirs[0] + "/" + names[0], dirs[1] + "/" + names[1]))
            elif call == "unlinkat" and dirs:
                steps.append(("unlink", dirs[0] + "/" + names[0]))
            elif call == "fdatasync" and dirs:
                steps.append(("data_sync", dirs[0]))
            elif call == "fsync" and dirs:
                steps.append(("dir_sync", dirs[0]))
            elif call == "syncfs":
                steps.append(("fs_sync",))
        return spool, start, content, steps

    @staticmethod
    def durable(steps, cut, subset_model):
        """For the steps before `cut`: those a barrier before the cut covers."""
        kept = [False] * cut
        for i in range(cut):
            kind = steps[i][0]
            if not subset_model or kind in ("data_sync", "dir_sync", "fs_sync"):
                kept[i] = True
                continue
            changed = os.path.dirname(steps[i][2] if kind in ("link", "rena") else steps[i][1])
            for later in steps[i + 1:cut]:
                if later[0] == "fs_sync" or (later[0] == "dir_sync" and later[1] == changed) or \
                        (kind == "rena" and later[0] == "dir_sync" and later[1] == os.path.dirname(steps[i][1])):
                    kept[i] = True
                    break
        return kept

    def state(self, start, content, steps, cut, landed):
        """The trees: out/ and the Maildir after the steps that landed."""
        names = {"out/" + n: "out/" + n for n in start}  # path -> inode (its first path)
        data = {"out/" + n: b for n, b in start.items()}
        synced = {p for i, s in enumerate(steps[:cut]) if s[0] == "data_sync" for p in [s[1]]}
        for i, s in enumerate(steps[:cut]):
            if s[0] == "create" and s[1] not in data:
                data[s[1]] = content.get(s[1], b"") if s[1] in synced else b""
            if not landed[i]:
                continue
            if s[0] == "create":
                names[s[1]] = s[1]
            elif s[0] in ("link", "rena") and s[1] in names:
                names[s[2]] = names[s[1]]
                if s[0] == "rena":
                    del names[s[1]]
            elif s[0] == "rena":  # its source's name never landed: the file is still the target's
                names[s[2]] = s[1]
            elif s[0] == "link":
                names[s[2]] = s[1]
            elif s[0] == "unlink":
                names.pop(s[1], None)
        return {path: (inode, data.get(inode, b"")) for path, inode in names.items()}

    def test_every_state_a_cut_can_leave_is_finished_by_the_next_run(self):
        if shutil.which("strace") is None:
            self.skipTest("strace not found")
        where = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
        spool, start, content, steps = self.record(where)
        subset_model = any(s[0] == "fs_sync" for s in steps)
        self.assertGreater(len(steps), 20, steps)
        rng = random.Random(7)
        tried = 0
        for cut in range(len(steps) + 1):
            kept = self.durable(steps, cut, subset_model)
            loose = [i for i in range(cut) if not kept[i]]
            choices = [list(c) for n in range(len(loose) + 1) for c in itertools.combinations(loose, n)]
            if len(choices) > 24:
                choices = [[]] + [loose] + rng.sample(choices, 22)
            for chosen in choices:
                landed = [kept[i] or i in chosen for i in range(cut)]
                tree = self.state(start, content, steps, cut, landed)
                root = pathlib.Path(tempfile.mkdtemp(prefix="maildir-state.", dir=where))
                try:
                    for sub in ("out", "Maildir/tmp", "Maildir/new", "Maildir/cur"):
                        (root / sub).mkdir(parents=True, exist_ok=True)
                    first = {}  # a file with several names keeps them as links
                    for path, (inode, b) in sorted(tree.items()):
                        if inode in first:
                            os.link(root / first[inode], root / path)
                        else:
                            (root / path).write_bytes(b)
                            first[inode] = path
                    r = subprocess.run([DELIVER, "out", "Maildir"], cwd=root, capture_output=True)
                    with self.subTest(cut=cut, step=steps[cut - 1] if cut else None, lost=sorted(set(loose) - set(chosen))):
                        self.assertEqual(0, r.returncode, r.stderr)
                        got = {}
                        for f in (root / "Maildir" / "new").iterdir():
                            got.setdefault(f.name.split("_", 1)[1].split(".", 1)[0], []).append(f.read_bytes())
                        self.assertEqual({b: [m] for b, m in spool.expected.items()}, got)
                        self.assertEqual([], list((root / "out").iterdir()))
                        self.assertEqual([], list((root / "Maildir" / "tmp").iterdir()))
                finally:
                    shutil.rmtree(root, True)
                tried += 1
        self.assertGreater(tried, len(steps))


class Disk(unittest.TestCase):
    """A full disk and a power cut, on an ext4 image mounted in a mount
    namespace of the test's own (root only). The trees are copied out at
    each step and checked here."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (loop mounts)")
        for tool in ("unshare", "mkfs.ext4", "xfs_io"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " not found")
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="maildir-disk.", dir="/var/tmp"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def on_image(self, steps, data_files, size="32M"):
        """Runs `steps` (bash) on a fresh image holding in/ (the spool) and
        out/ (it sorted), with $SORT, $DELIVER, $M (the mount) and $KEEP
        (a directory outside it) set."""
        spool = Spool(self, data_files)
        script = f"""set -e
cd {self.dir}
truncate -s {size} img && mkfs.ext4 -q -F img && mkdir -p m keep
mount -o loop img m
trap 'umount m 2>/dev/null || true' EXIT
M={self.dir}/m KEEP={self.dir}/keep SORT={SORT} DELIVER={DELIVER}
cp -r {spool.inp} $M/in && mkdir $M/out && (cd $M && $SORT in out jsmith 2>/dev/null)
sync -f $M
{steps}
"""
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c", script], capture_output=True)
        if r.returncode != 0:
            self.fail("image steps failed: " + r.stderr.decode(errors="replace"))
        return spool

    def check(self, spool, at, some_left_ok=False, cut=False):
        """The trees copied to keep/AT: each message in the Maildir once or
        whole in out/, never both, nothing in tmp/."""
        keep = self.dir / "keep" / at
        box = {}
        for sub in ("new", "cur"):
            for f in (keep / "Maildir" / sub).iterdir() if (keep / "Maildir" / sub).is_dir() else []:
                box.setdefault(f.name.split("_", 1)[1].split(".", 1)[0], []).append(f.read_bytes())
        out = {p.name for p in (keep / "out").iterdir()}
        for base, want in spool.expected.items():
            triple = {base + ".X", base + ".d", base + ".h"} & out
            with self.subTest(at=at, message=base):
                if base in box:
                    self.assertEqual([want], box[base], "in the Maildir once, whole")
                    if not cut:  # a cut may keep the files of a message whose removal was not yet on the disk
                        self.assertEqual(set(), triple, "delivered and still in out/")
                else:
                    self.assertTrue(some_left_ok, "not delivered")
                    self.assertEqual(3, len(triple), "neither delivered nor whole in out/")
        tmp = keep / "Maildir" / "tmp"
        if not cut:  # a cut may leave the files of a group in writing there
            self.assertEqual([], list(tmp.iterdir()) if tmp.is_dir() else [], at + ": a file left in tmp/")
        return len(box)

    def test_a_full_disk_keeps_what_does_not_fit(self):
        body = b"".join(b"line %04d of the minutes of the October meeting, as read\r\n" % i for i in range(400))
        data = [crlf(b"From mary Mon Oct 26 1998 remote from hub\nSubject: m%d\n\n" % i) + body for i in range(300)]
        spool = self.on_image("""
dd if=/dev/zero of=$M/filler bs=1M 2>/dev/null || true
sync -f $M
truncate -s $(( $(stat -c %s $M/filler) - 800 * 1024 )) $M/filler && sync -f $M
df -k $M >$KEEP/full.df
(cd $M && $DELIVER out Maildir 2>$KEEP/full.err) && echo 0 >$KEEP/full.status || echo $? >$KEEP/full.status
mkdir $KEEP/full && cp -a $M/out $M/Maildir $KEEP/full/
rm $M/filler
(cd $M && $DELIVER out Maildir 2>$KEEP/again.err) && echo 0 >$KEEP/again.status || echo $? >$KEEP/again.status
mkdir $KEEP/again && cp -a $M/out $M/Maildir $KEEP/again/
""", data, size="16M")
        keep = self.dir / "keep"
        self.assertEqual("1", (keep / "full.status").read_text().strip(), (keep / "full.df").read_text())
        said = (keep / "full.err").read_text()
        self.assertIn("\t\a: No space left on device\n", said)
        delivered = self.check(spool, "full", some_left_ok=True)
        self.assertEqual(delivered, said.count("\tOK\n"))
        self.assertGreater(delivered, 0, "nothing fitted: make the room bigger")
        self.assertLess(delivered, len(data), "everything fitted: make the messages bigger")
        self.assertEqual("0", (keep / "again.status").read_text().strip(), (keep / "again.err").read_text())
        self.assertEqual(len(data), self.check(spool, "again"))
        self.assertEqual([], list((keep / "again" / "out").iterdir()))

    def test_a_kill_then_a_rerun_on_another_device_and_host(self):
        """A kill after the names in new/ were made; the image attached
        again as another loop device (another st_dev) and the rerun under
        another host name: no message twice, nothing left."""
        if shutil.which("strace") is None or shutil.which("losetup") is None:
            self.skipTest("strace or losetup not found")
        spool = self.on_image("""
(cd $M && strace -qq -o /dev/null -e trace=unlinkat -e inject=unlinkat:signal=SIGKILL:when=1 \
    $DELIVER out Maildir 2>/dev/null) || true
D=$(stat -c %d $M) && echo $D >$KEEP/dev.before
umount $M
# Hold the loop device the image was on, once its detach has finished,
# so that the image cannot come back on it.
N=$(( (D & 0xff) | ((D >> 12) & 0xfff00) ))
truncate -s 1M other
for i in $(seq 200); do losetup /dev/loop$N other 2>/dev/null && break; sleep 0.05; done
mount -o loop img $M
losetup -d /dev/loop$N 2>/dev/null || true
stat -c %d $M >$KEEP/dev.after
(cd $M && unshare -u sh -c "hostname other.host && $DELIVER out Maildir" 2>$KEEP/again.err)
mkdir $KEEP/again && cp -a $M/out $M/Maildir $KEEP/again/
""", [CASES["one hop, CR LF"], CASES["several hops"], CASES["no envelope"]])
        keep = self.dir / "keep"
        self.assertNotEqual((keep / "dev.before").read_text(), (keep / "dev.after").read_text())
        self.assertEqual(3, (keep / "again.err").read_text().count("\tOK\n"))
        self.assertEqual(3, self.check(spool, "again"))

    def test_a_power_cut_then_a_rerun_delivers_each_once(self):
        data = [CASES["one hop, CR LF"] + b"x" * (i % 50) for i in range(1500)]
        for cut in (100, 700):
            with self.subTest(cut_after=cut):
                shutil.rmtree(self.dir / "keep", True)
                spool = self.on_image(f"""
(cd $M && $DELIVER out Maildir 2>$KEEP/run.err) &
while n=$(grep -c OK $KEEP/run.err 2>/dev/null); [ "${{n:-0}}" -lt {cut} ]; do sleep 0.001; done
xfs_io -x -c shutdown $M
wait || true
umount $M && mount -o loop img $M
mkdir $KEEP/cut && cp -a $M/out $M/Maildir $KEEP/cut/
(cd $M && $DELIVER out Maildir 2>$KEEP/again.err)
mkdir $KEEP/again && cp -a $M/out $M/Maildir $KEEP/again/
""", data)
                self.check(spool, "cut", some_left_ok=True, cut=True)
                self.assertEqual(len(data), self.check(spool, "again"))
                self.assertEqual([], list((self.dir / "keep" / "again" / "out").iterdir()))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def dovecot_config(v24, run, box, port):
    """A configuration of the test's own: Dovecot 2.4 (Debian 13) names its
    version first and has its own names for the mail and auth settings."""
    head = "dovecot_config_version = 2.4.0\ndovecot_storage_version = 2.4.0\n" if v24 else ""
    if v24:
        own = f"""auth_allow_cleartext = yes
mail_driver = maildir
mail_path = {box}
passdb passwd-file {{
  passwd_file_path = {run}/passwd
}}
userdb passwd-file {{
  passwd_file_path = {run}/passwd
}}
"""
    else:
        own = f"""disable_plaintext_auth = no
mail_location = maildir:{box}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {run}/passwd
}}
userdb {{
  driver = passwd-file
  args = {run}/passwd
}}
"""
    return head + f"""base_dir = {run}/base
state_dir = {run}/state
log_path = {run}/log
protocols = imap
listen = 127.0.0.1
ssl = no
auth_mechanisms = plain
first_valid_uid = 1
""" + own + f"""service imap-login {{
  inet_listener imap {{
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
"""


class Imap(unittest.TestCase):
    """Dovecot, with a configuration of its own, serves the Maildir; an IMAP
    client fetches every message."""

    def test_dovecot_fetches_every_message_as_delivered(self):
        dovecot = shutil.which("dovecot") or "/usr/sbin/dovecot"
        if not os.path.exists(dovecot):
            self.skipTest("dovecot not found (apt install dovecot-imapd)")
        if os.geteuid() != 0:
            self.skipTest("needs root: Dovecot starts as root and drops to its own users")
        spool = Spool(self, CASES.values())
        spool.sort()
        self.assertEqual(0, spool.deliver().returncode)
        # The server's own directory, open to its login processes; the
        # Maildir the mail user's (nobody's).
        run = pathlib.Path(tempfile.mkdtemp(prefix="maildir-dovecot."))
        self.addCleanup(shutil.rmtree, run, True)
        os.chmod(run, 0o755)
        os.chmod(spool.dir, 0o755)
        for p in [spool.box] + list(spool.box.rglob("*")):
            os.chown(p, 65534, 65534)
        (run / "passwd").write_text("jsmith:{PLAIN}secret:65534:65534::%s::\n" % spool.box)
        port = free_port()
        version = subprocess.run([dovecot, "--version"], capture_output=True, text=True).stdout.strip()
        major_minor = tuple(int(p) for p in re.findall(r"\d+", version)[:2]) or (2, 3)
        (run / "dovecot.conf").write_text(dovecot_config(major_minor >= (2, 4), run, spool.box, port))
        self.run_dovecot(dovecot, run, spool, port)

    def run_dovecot(self, dovecot, run, spool, port):
        # It goes into the background: its output to a file, as a pipe would
        # stay open in its processes.
        with open(run / "start.log", "wb") as log:
            started = subprocess.run([dovecot, "-c", str(run / "dovecot.conf")], stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log)
        self.assertEqual(0, started.returncode, (run / "start.log").read_text(errors="replace"))
        self.addCleanup(subprocess.run, [dovecot, "-c", str(run / "dovecot.conf"), "stop"],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                imap = imaplib.IMAP4("127.0.0.1", port, timeout=30)
                break
            except OSError:
                time.sleep(0.05)
        else:
            self.fail("Dovecot does not listen: " + (run / "log").read_text(errors="replace"))
        imap.login("jsmith", "secret")
        self.addCleanup(imap.logout)
        typ, data = imap.select("INBOX", readonly=True)
        self.assertEqual("OK", typ, (run / "log").read_text(errors="replace"))
        self.assertEqual(len(CASES), int(data[0]))
        typ, data = imap.fetch("1:*", "(BODY.PEEK[])")
        self.assertEqual("OK", typ)
        fetched = sorted(part[1] for part in data if isinstance(part, tuple))
        # IMAP sends lines ending in CR LF, and Dovecot sends a NUL byte as 0x80.
        want = sorted(m.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n").replace(b"\x00", b"\x80")
                      for m in spool.expected.values())
        self.assertEqual(want, fetched)


if __name__ == "__main__":
    unittest.main(verbosity=2)
