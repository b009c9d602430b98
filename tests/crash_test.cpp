// SPDX-License-Identifier: ISC
// Power cuts and full disks on loop-mounted images, as root; skipped,
// saying why, where loop devices or the tools are missing.
//
// Two kinds of cut: ext4 with a journal is shut down by its shutdown ioctl
// (no log flush, as a power cut leaves the disk); ext4 without a journal
// is cut by a reflink copy of its image, made on an XFS image at an instant
// while the run goes on, which holds exactly what the device had been sent.
// The copy is checked with e2fsck -fy and mounted. After every cut no file
// is lost (a file may stand in both directories, as one file), every pair
// in OUTPUT has its whole header, and a rerun leaves exactly the trees of
// a clean run. Without a journal, e2fsck may take to lost+found the files
// of a directory the cut caught rewritten; they are put back first, as an
// administrator would, and must be whole. Headers caught before their
// bytes reached the disk may land there too, and are removed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model.h"
#include "run_tool.h"

using namespace spooltest;

namespace {

// Three pairs in four for jsmith, the rest for others; data files of a
// few KiB, so that the page cache holds real work when the cut comes.
Tree crash_spool(int n, int first = 0)
{
    Tree t;
    for (int i = first; i < first + n; ++i) {
        char base[16];
        std::snprintf(base, sizeof base, "C%05d", i);
        const std::string b = base;
        t[b + ".X"] = crlf("U uucp hub\nF D." + b + "\nC rmail " + (i % 4 == 3 ? "mbrown" : "kwong jsmith") + "\n");
        std::string d = "From: m" + std::to_string(i) + "@hub\nSubject: message " + b + "\n\n";
        while (d.size() < 2000 + static_cast<std::size_t>(i % 7) * 300)
            d += "The quarterly figures are attached below; call me with any questions.\n";
        t[b + ".D"] = crlf(d);
    }
    return t;
}

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Also puts the test in a mount namespace of its own, private, as
// `unshare -m --propagation private` would: its images are mounted there
// alone, so no other process (a container booted meanwhile copies the
// host's mounts, and keeps an image mounted that the test unmounts) holds
// them, and they go with the test however it ends.
std::string skip_reason()
{
    if (under_emulator())
        return "the tool runs under an emulator";
    if (geteuid() != 0)
        return "needs root (loop mounts)";
    if (sh("command -v xfs_io && command -v mkfs.xfs && command -v e2fsck") != 0)
        return "xfs_io, mkfs.xfs (xfsprogs) or e2fsck not found";
    static const bool private_mounts =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!private_mounts)
        return "no mount namespace of its own to be had";
    return "";
}

// Unmounts on every way out of a trial, so that no failed check leaves an
// image mounted (and its loop device attached) under a directory that is
// about to be removed.
struct Mounted {
    explicit Mounted(std::string at) : mnt(std::move(at)) {}
    std::string mnt;
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    ~Mounted() { sh("umount " + mnt); }
};

// A fresh file system image `img` of `size`, made by `mkfs` and mounted at
// `mnt` with `options`; a reason when it cannot be.
std::string mount_new(const std::string& img, const std::string& size, const std::string& mkfs,
                      const std::string& mnt, const std::string& options)
{
    unlink(img.c_str());
    mkdir(mnt.c_str(), 0755);
    if (sh("truncate -s " + size + " " + img) != 0 || sh(mkfs + " " + img) != 0)
        return "cannot make an image (" + mkfs + ")";
    if (sh("mount -o loop" + options + " " + img + " " + mnt) != 0)
        return "cannot mount a loop device";
    return "";
}

struct Clean {
    Tree in, out;
};

// The trees a clean run leaves from `spool`.
Clean clean_run(const Tree& spool)
{
    TempDir t;
    write_tree(t / "in", spool);
    write_tree(t / "out", {});
    const RunResult r = run_tool({"in", "out", "jsmith"}, {t.path()});
    EXPECT_EQ(0, r.status);
    return {read_tree(t / "in"), read_tree(t / "out")};
}

// Reads the run's reports until `count` moves were reported OK; what was
// read goes into `err`.
int read_oks(int fd, int count, std::string& err)
{
    int ok = 0;
    char buf[65536];
    for (ssize_t got; ok < count && (got = read(fd, buf, sizeof buf)) > 0;) {
        const std::size_t from = err.size() < 3 ? 0 : err.size() - 3;
        err.append(buf, static_cast<std::size_t>(got));
        for (std::size_t at = from; (at = err.find("\tOK\n", at)) != std::string::npos; at += 4)
            ++ok;
    }
    return ok;
}

// Without a journal e2fsck takes to lost+found every file whose entry a
// cut left out of its directory. Two kinds come there. A file whose entry
// was on the disk loses it when the cut catches its directory rewritten
// for a later entry (a block split, or the first block made an index):
// e2fsck may say so or, where the old block still reads as a directory,
// not. No order of the moves can prevent that, only a journal. Such files
// are put back where they belong, as an administrator does after e2fsck;
// each must be a spool file or a header, whole. And a header created
// since the last sync of OUTPUT can have its inode on the disk (written
// with a neighbour's) before its entry and its bytes: its pair is still
// in the spool, and the rerun writes it again. What is neither is such a
// header, removed as the administrator removes a stray; the checks that
// follow still find every spool file and every header of a pair moved.
struct Found {
    int put = 0;      // put back
    int dropped = 0;  // headers cut before their bytes were on the disk
    int copies = 0;   // copies whose file is still in the spool
};

Found put_back_found(const Tree& spool, const Clean& clean, const std::string& mnt)
{
    Found f;
    const Tree found = read_tree(mnt + "/lost+found");
    std::map<std::string, std::string> home;  // bytes -> its name in out/
    for (const auto& [name, bytes] : spool)
        home[bytes] = moved_name(name);
    std::size_t longest_header = 0;
    for (const auto& [name, bytes] : clean.out) {
        if (ext_of(name) == 'h') {
            home[bytes] = name;
            longest_header = std::max(longest_header, bytes.size());
        }
    }
    std::map<std::string, std::string> spooled;  // bytes -> the spool name
    for (const auto& [name, bytes] : spool)
        spooled[bytes] = name;
    std::set<std::size_t> in_spool_sizes;
    for (const auto& [name, bytes] : read_tree(mnt + "/in"))
        in_spool_sizes.insert(bytes.size());
    for (const auto& [name, bytes] : found) {
        const std::string from = mnt + "/lost+found/" + name;
        // A copy made in place of a rename whose names a cut lost, while
        // its file is still in the spool: a stray, as an administrator sees
        // by comparing it with the spool's file.
        if (const auto s = spooled.find(bytes);
            s != spooled.end() && read_tree(mnt + "/in").count(s->second) != 0 &&
            read_tree(mnt + "/in").at(s->second) == bytes) {
            EXPECT_EQ(0, unlink(from.c_str()));
            ++f.copies;
            continue;
        }
        const auto it = home.find(bytes);
        // A copy made since the last sync whose inode the cut kept on the
        // disk before its bytes: the size of a file still in the spool,
        // not its bytes. The file is in the spool; the checks below say so.
        if (it == home.end() && bytes.size() > longest_header && in_spool_sizes.count(bytes.size()) != 0) {
            EXPECT_EQ(0, unlink(from.c_str()));
            ++f.copies;
            continue;
        }
        if (it == home.end()) {
            EXPECT_LE(bytes.size(), longest_header) << "lost+found/" << name << " is no spool file and no header";
            EXPECT_EQ(0, unlink(from.c_str()));
            ++f.dropped;
            continue;
        }
        const std::string to = mnt + "/out/" + it->second;
        if (access(to.c_str(), F_OK) == 0) {
            ADD_FAILURE() << "lost+found/" << name << " is " << it->second << ", whose name is taken";
            continue;
        }
        EXPECT_EQ(0, rename(from.c_str(), to.c_str()));
        ++f.put;
    }
    // At most a group's headers (128) are in flight at once.
    EXPECT_LE(f.dropped, 128) << "strays in lost+found";
    return f;
}

// How the run is started: as root (its links always allowed), or in rename
// mode as the account's user, on the spool writer's files (0640, as with
// the umask 027), which under protected_hardlinks it can only rename.
RunOptions run_as(const std::string& mnt, bool rename) { return rename ? as_account_user(mnt) : RunOptions(mnt); }

// The checks after a cut, on the file system mounted at `mnt`; `strict`:
// a journal kept the moves in order, so at most the pair in hand is split.
// The rerun is started as `rerun` says.
void check_cut(const Tree& spool, const Clean& clean, const std::string& mnt, const std::string& what, bool strict,
               const RunOptions& rerun = {})
{
    const Found found = put_back_found(spool, clean, mnt);
    Tree in = read_tree(mnt + "/in");
    const Tree out = read_tree(mnt + "/out");
    // A spool file that is one file with its target is a move placed; the
    // rerun finishes it.
    const int doubled = drop_placed(in, mnt + "/in", mnt + "/out");
    Tree moved = out;
    for (auto it = moved.begin(); it != moved.end();)
        it = ext_of(it->first) == 'h' ? moved.erase(it) : std::next(it);
    // Without a journal a file with no second name is copied: a whole copy
    // (TARGET+SPOOLNAME) is the file moved, and the rerun names it; a part
    // copy's file is still in the spool.
    moved.erase(".spoolsort-copies/");
    for (const auto& [name, bytes] : read_tree(mnt + "/out/.spoolsort-copies")) {
        if (const std::size_t plus = name.find('+');
            plus != std::string::npos && name.find(".part") == std::string::npos && moved.count(name.substr(0, plus)) == 0)
            moved[name.substr(0, plus)] = bytes;
    }
    EXPECT_EQ("", check_accounted(spool, {}, in, moved)) << "no file lost, none twice as two files";
    int split = 0, pairs = 0, whole = 0;
    std::string first_bad;
    for (const auto& [name, bytes] : clean.out) {
        if (ext_of(name) != 'h')
            continue;
        const std::string base = base_of(name);
        const bool x = moved.count(base + ".X") != 0, d = moved.count(base + ".d") != 0;
        split += x != d ? 1 : 0;
        if (!x || !d)
            continue;
        ++pairs;
        const auto h = out.find(name);
        if (h != out.end() && h->second == bytes)
            ++whole;
        else if (first_bad.empty())
            first_bad = base + ": " + (h == out.end() ? "missing" : h->second.empty() ? "empty" : "not whole");
    }
    EXPECT_EQ(pairs, whole) << "pairs in OUTPUT without their whole header, the first " << first_bad;
    if (strict) {
        EXPECT_LE(split, 1) << "at most the pair in hand is split";
    }
    int beside = 0;  // headers of pairs still whole in the spool
    for (const auto& [name, bytes] : out)
        beside += ext_of(name) == 'h' && in.count(base_of(name) + ".X") != 0 ? 1 : 0;
    std::printf("PowerCut %s: %d pairs in OUTPUT, %d with whole headers, %d split, %d files in both places, "
                "%d headers beside pairs in the spool, %d put back from lost+found, %d headers cut short there\n",
                what.c_str(), pairs, whole, split, doubled, beside, found.put, found.dropped);
    // The rerun finishes the work: the trees of a clean run, exactly.
    RunOptions options = rerun;
    options.cwd = mnt;
    const RunResult again = run_tool({"in", "out", "jsmith"}, options);
    EXPECT_TRUE(again.status == 0 || again.status == 254) << visible(again.err.substr(0, 400));
    EXPECT_EQ("", tree_diff(clean.in, read_tree(mnt + "/in"))) << "in/ after the rerun";
    EXPECT_EQ("", tree_diff(clean.out, read_tree(mnt + "/out"))) << "out/ after the rerun";
}

struct Cut {
    const char* name;
    int after_ok;  // Rename lines ending in OK read before the cut; -1: after the run
};

}  // namespace

struct Journaled {
    const char* name;
    const char* mkfs;
    const char* options;
};

// The syncs of a run of 20 pairs on a fresh ext4 image (mkfs options
// `mkfs`), made in a mount namespace of its own and, when `pid_namespace`,
// in a PID namespace of its own too, where the journal's thread is not
// visible; syncfs -1 when that cannot be set up.
struct Syncs {
    int syncfs = -1;
    int fdatasync = -1;
    bool ext4_driver = false;  // the ext4 driver mounted the image
};
Syncs syncs_of_a_run(const std::string& mkfs, bool pid_namespace, const std::string& make = "mkfs.ext4 -q -F",
                     const std::string& mount_options = "", const std::string& size = "64M",
                     const std::string& wrap = "")
{
    TempDir t;
    const std::string script = t / "run.sh";
    // "overlay": no image, an overlay of directories of the test's own.
    const std::string mount = make == "overlay"
        ? "mkdir lower upper work mnt\nmount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work mnt\n"
        : "truncate -s " + size + " img\n" + make + " " + mkfs + " img >/dev/null\nmkdir mnt\nmount -o loop" +
            mount_options + " img mnt\n";
    std::string body = "set -e\ncd " + t.path() + "\n" + mount +
                       "trap 'umount mnt' EXIT\nmkdir mnt/in mnt/out\n"
                       "dev=$(basename \"$(findmnt -n -o SOURCE mnt)\")\n"
                       "if [ -e /sys/fs/ext4/$dev ]; then echo 1 >ext4_driver; else echo 0 >ext4_driver; fi\n"
                       "for i in $(seq 10 29); do printf 'U x\\r\\nC rmail jsmith\\r\\n' >mnt/in/P$i.X; "
                       "printf 'From: a\\r\\n\\r\\nb\\r\\n' >mnt/in/P$i.D; done\n" +
                       std::string(pid_namespace ? "unshare -p -f --mount-proc " : "") + wrap +
                       " strace -f -qq -e trace=syncfs,fdatasync -o trace '" + tool_path() +
                       "' mnt/in mnt/out jsmith 2>/dev/null\n"
                       "test -z \"$(ls mnt/in)\"\ngrep -c 'syncfs(' trace >count || true\n"
                       "grep -c 'fdatasync(' trace >data_syncs || true\n";
    write_file(script, body);
    if (sh("unshare -m --propagation private bash " + script) != 0)
        return {};
    return {std::atoi(read_file(t / "count").c_str()), std::atoi(read_file(t / "data_syncs").c_str()),
            read_file(t / "ext4_driver").rfind('1', 0) == 0};
}

// A container's PID namespace hides the journal's thread: the run must
// still see the journal, and make no syncfs of its own there. Without a
// journal the syncfs that begins a group's moves makes its headers
// durable too: no header has an fdatasync of its own there.
TEST(Journal, FoundInsideAPidNamespace)
{
    if (const std::string why = skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    if (sh("command -v strace && command -v unshare") != 0)
        GTEST_SKIP() << "needs strace and unshare (apt install strace util-linux)";
    const Syncs journal = syncs_of_a_run("", true);
    if (journal.syncfs < 0)
        GTEST_SKIP() << "no loop mount or PID namespace to be had here";
    EXPECT_EQ(0, journal.syncfs) << "a journaled ext4 seen from a PID namespace";
    EXPECT_EQ(20, journal.fdatasync) << "each header synced before its pair moves";
    EXPECT_EQ(0, syncs_of_a_run("", false).syncfs) << "a journaled ext4";
    const Syncs none = syncs_of_a_run("-O ^has_journal", true);
    EXPECT_GT(none.syncfs, 0) << "ext4 without a journal: the test tells them apart";
    EXPECT_EQ(0, none.fdatasync) << "ext4 without a journal: the headers synced by the group's syncfs alone";
}

// A pair's lines leave before the run waits on a helper: here B0001's
// header sync, held by the test until it has read A0001's lines. On a
// journaled file system nothing else makes the run wait and write them
// (no syncfs); A0001 moves first because its twin's turn commits the group.
// What each file system asks of a run, told by the syncs it makes: a
// group's syncfs where no journal orders the steps, and each header's own
// fdatasync unless that syncfs is known to write the headers back and
// flush the disk's cache (the ext4 driver's; not the ext2 driver's).
TEST(Journal, EachFileSystemGetsTheSyncsItNeeds)
{
    if (const std::string why = skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    if (sh("command -v strace && command -v unshare && command -v findmnt") != 0)
        GTEST_SKIP() << "needs strace, unshare and findmnt (apt install strace util-linux)";
    struct Row {
        const char* name;
        const char* make;     // the mkfs command
        const char* options;  // its options, then the mount's
        const char* mount;
        const char* size;
        bool syncfs;     // a group's syncfs
        int own_syncs;   // headers synced on their own (-1: none by the ext4 driver, else each)
    };
    const std::vector<Row> rows = {
        {"ext4 with a journal", "mkfs.ext4 -q -F", "", "", "64M", false, 20},
        {"ext4 without a journal", "mkfs.ext4 -q -F", "-O ^has_journal", "", "64M", true, 0},
        {"ext3: the ext4 driver, a journal", "mkfs.ext3 -q -F", "", "", "64M", false, 20},
        // No journal, and a syncfs that flushes no disk cache (or, where
        // the ext4 driver serves ext2, one that does).
        {"ext2", "mkfs.ext2 -q -F", "", " -t ext2", "64M", true, -1},
        {"FAT", "mkfs.vfat", "", "", "64M", true, 20},
        // A container's root: no journal of its own to rely on.
        {"overlay", "overlay", "", "", "", true, 20},
        {"XFS", "mkfs.xfs -q -f", "", "", "320M", false, 20},
        {"btrfs", "mkfs.btrfs -q -f", "", "", "128M", false, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string tool = std::string(row.make).substr(0, std::string(row.make).find(' '));
        if (tool != "overlay" && sh("command -v " + tool) != 0) {
            std::printf("skipped %s: %s not found\n", row.name, tool.c_str());
            continue;
        }
        const Syncs got = syncs_of_a_run(row.options, false, row.make, row.mount, row.size);
        if (got.syncfs < 0) {
            std::printf("skipped %s: no loop mount of it here\n", row.name);
            continue;
        }
        EXPECT_EQ(row.syncfs, got.syncfs > 0) << got.syncfs << " syncfs calls";
        EXPECT_EQ(row.own_syncs >= 0 ? row.own_syncs : got.ext4_driver ? 0 : 20, got.fdatasync)
            << (got.ext4_driver ? "the ext4 driver" : "another driver");
    }
    // Where the run makes the headers itself (one CPU; a descriptor limit
    // that leaves one header waiting at a time), each is still synced
    // before its pair moves.
    for (const char* wrap : {"taskset -c 0", "prlimit -n64"}) {
        SCOPED_TRACE(wrap);
        const Syncs got = syncs_of_a_run("", false, "mkfs.ext4 -q -F", "", "64M", wrap);
        if (got.syncfs >= 0) {
            EXPECT_EQ(20, got.fdatasync);
        }
    }
}

TEST(Journal, LinesLeaveBeforeTheRunWaitsForASync)
{
    if (const std::string why = skip_reason(); !why.empty())
        GTEST_SKIP() << why;
    TempDir t;
    const std::string mnt = t / "m";
    if (const std::string why = mount_new(t / "img", "64M", "mkfs.ext4 -q -F", mnt, ""); !why.empty())
        GTEST_SKIP() << why;
    const Mounted mounted{mnt};
    const std::string x = crlf("U uucp hub\nC rmail jsmith\n"), d = crlf("From: x\n\nbody\n");
    write_tree(mnt + "/in", {{"A0001.X", x}, {"A0001.D", d}, {"A0001.x", x}, {"B0001.X", x}, {"B0001.D", d}});
    write_tree(mnt + "/out", {});
    const std::string gate = t / "gate";
    write_file(gate, "");
    const char* asan = std::getenv("ASAN_OPTIONS");
    RunOptions o(mnt);
    o.prefix = {"/usr/bin/env", "LD_PRELOAD=" SPOOLSORT_HELD_SYNC, "SPOOLSORT_TEST_SYNC_GATE=" + gate,
                "SPOOLSORT_TEST_FREE_SYNCS=1",
                std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                    "verify_asan_link_order=0"};
    Child c = spawn_tool({"in", "out", "jsmith"}, o);
    const std::string first = banner() + moved("A0001");
    std::string said;
    for (int i = 0; i < 100 && said.size() < first.size(); ++i) {
        pollfd p{c.err_fd, POLLIN, 0};
        char buf[4096];
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(c.err_fd, buf, std::min(sizeof buf, first.size() - said.size()));
        if (n <= 0)
            break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    const bool waiting = waitpid(c.pid, nullptr, WNOHANG) == 0;
    unlink(gate.c_str());
    EXPECT_EQ(visible(first), visible(said)) << "A0001's lines sat in the buffer through B0001's sync";
    EXPECT_TRUE(waiting) << "the run did not wait for B0001's sync";
    const RunResult r = wait_tool(c);
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find(moved("B0001"))) << visible(r.err);
}

TEST(PowerCut, JournalShutDownLosesNothing)
{
    if (const std::string why = skip_reason(); !why.empty()) {
        std::printf("skipped PowerCut: %s\n", why.c_str());
        GTEST_SKIP() << why;
    }
    const int n = 8000;
    const Tree spool = crash_spool(n);
    const Clean clean = clean_run(spool);
    const std::vector<Cut> cuts = {
        {"early in the run", 20},
        {"a quarter in", 3000},
        {"half way", 6000},
        {"just after the run", -1},
    };
    // ext4's journal committed every second, as in the report that found
    // the fault it tests.
    // btrfs: its log keeps each header synced, with its name, while the
    // links made since the last commit are not kept; a cut may leave many
    // headers beside pairs still whole in the spool, which the rerun writes anew.
    const std::vector<Journaled> file_systems = {{"ext4", "mkfs.ext4 -q -F", ",commit=1"},
                                                 {"XFS", "mkfs.xfs -q -f", ""},
                                                 {"btrfs", "mkfs.btrfs -q -f", ""}};
    int cut_while_moving = 0;
    for (const Journaled& fs : file_systems)
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(std::string(fs.name) + ", " + cut.name);
        if (std::string(fs.name) == "btrfs" && sh("command -v mkfs.btrfs") != 0) {
            std::printf("skipped PowerCut btrfs: mkfs.btrfs (btrfs-progs) not found\n");
            continue;
        }
        TempDir t;
        const std::string mnt = t / "m", img = t / "img";
        if (const std::string why = mount_new(img, "768M", fs.mkfs, mnt, fs.options); !why.empty()) {
            std::printf("skipped PowerCut: %s\n", why.c_str());
            GTEST_SKIP() << why;
        }
        const Mounted mounted{mnt};
        write_tree(mnt + "/in", spool);
        write_tree(mnt + "/out", {});
        ASSERT_EQ(0, sh("sync -f " + mnt)) << "the spool itself must be on the disk before the run";
        const Child c = spawn_tool({"in", "out", "jsmith"}, {mnt});
        std::string err;
        if (cut.after_ok >= 0) {
            const int ok = read_oks(c.err_fd, cut.after_ok, err);
            cut_while_moving += ok < 2 * (n - n / 4) ? 1 : 0;
            ASSERT_EQ(0, sh("xfs_io -x -c shutdown " + mnt));
        }
        const RunResult r = wait_tool(c);
        err += r.err;
        if (cut.after_ok < 0) {
            ASSERT_EQ(0, r.status) << visible(err);
            ASSERT_EQ(0, sh("xfs_io -x -c shutdown " + mnt));
        }
        ASSERT_EQ(0, sh("umount " + mnt));
        ASSERT_EQ(0, sh("mount -o loop " + img + " " + mnt));
        if (cut.after_ok < 0) {
            // The run had returned: every move it reported OK is on the disk.
            EXPECT_EQ("", tree_diff(clean.out, read_tree(mnt + "/out")));
        }
        check_cut(spool, clean, mnt, std::string(fs.name) + ", " + cut.name, true);
    }
    EXPECT_GE(cut_while_moving, 4) << "the cuts came after the run: the spool is too small for this machine";
}

TEST(PowerCut, NoJournalCopiedAtAnInstantLosesNothing)
{
    if (const std::string why = skip_reason(); !why.empty()) {
        std::printf("skipped PowerCut: %s\n", why.c_str());
        GTEST_SKIP() << why;
    }
    const int n = 8000;
    const Tree spool = crash_spool(n);
    const Clean clean = clean_run(spool);
    TempDir t;
    const std::string outer = t / "outer", inner = t / "inner";
    if (const std::string why = mount_new(t / "outer.img", "2G", "mkfs.xfs -q -f -m reflink=1", outer, "");
        !why.empty()) {
        std::printf("skipped PowerCut: %s (an XFS image with reflinks)\n", why.c_str());
        GTEST_SKIP() << why;
    }
    const Mounted outer_mounted{outer};
    const std::string img = outer + "/img", copy = outer + "/copy";
    int protect = 0;
    std::ifstream("/proc/sys/fs/protected_hardlinks") >> protect;
    struct Trial {
        Cut cut;
        bool rename;  // the run as the account's user, on another user's files
        bool btrfs = false;  // a btrfs image instead: its log replays the synced headers, not the links
    };
    std::vector<Trial> trials = {{{"early in the run", 40}, false}, {{"a quarter in", 3000}, false},
                                 {{"half way", 6000}, false}};
    if (protect == 1)
        trials.push_back({{"rename mode, a quarter in", 3000}, true});
    else
        std::printf("PowerCut rename mode: skipped, protected_hardlinks is off\n");
    if (sh("command -v mkfs.btrfs") == 0)
        trials.push_back({{"btrfs, a quarter in", 3000}, false, true});
    else
        std::printf("PowerCut btrfs: skipped, mkfs.btrfs (btrfs-progs) not found\n");
    for (const auto& [cut, rename, btrfs] : trials) {
        SCOPED_TRACE(cut.name);
        const char* mkfs = btrfs ? "mkfs.btrfs -q -f" : "mkfs.ext4 -q -F -O ^has_journal";
        if (const std::string why = mount_new(img, "768M", mkfs, inner, ""); !why.empty()) {
            ADD_FAILURE() << why;
            return;
        }
        {
            const Mounted inner_mounted{inner};
            write_tree(inner + "/in", spool);
            write_tree(inner + "/out", {});
            if (rename) {
                ASSERT_TRUE(own_like_a_site(inner, spool, 0640, 0640));
            }
            ASSERT_EQ(0, sh("sync -f " + inner));
            const Child c = spawn_tool({"in", "out", "jsmith"}, run_as(inner, rename));
            std::string err;
            read_oks(c.err_fd, cut.after_ok, err);
            // The cut: the image as the device has it now.
            unlink(copy.c_str());
            const int copied = sh("cp --reflink=always " + img + " " + copy);
            const RunResult r = wait_tool(c);
            ASSERT_EQ(0, copied) << "reflink copy";
            ASSERT_EQ(0, r.status) << visible((err + r.err).substr(0, 400));
        }
        if (btrfs) {
            ASSERT_EQ(0, sh("mount -o loop " + copy + " " + inner));
            const Mounted copy_mounted{inner};
            check_cut(spool, clean, inner, cut.name, true);
            continue;
        }
        // e2fsck repairs what a file system without a journal leaves: 0, 1
        // or 2 (errors corrected); 4 and above, errors left.
        const std::string fsck_log = t / "fsck.log";
        const int fsck = std::system(("e2fsck -fy " + copy + " >" + fsck_log + " 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(fsck) && WEXITSTATUS(fsck) < 4) << "e2fsck " << WEXITSTATUS(fsck);
        const std::string fsck_said = read_file(fsck_log);
        SCOPED_TRACE("e2fsck: " + fsck_said.substr(0, 3000));  // shown with any failure below
        ASSERT_EQ(0, sh("mount -o loop " + copy + " " + inner));
        const Mounted copy_mounted{inner};
        check_cut(spool, clean, inner, std::string("ext4 without a journal, ") + cut.name, false,
                  run_as(inner, rename));
    }
}

// A run on the file system at `mnt` that finds no room (its failures say
// `full`): every pair whose header or moves find none waits whole in the
// spool, said on its execute file's line, and every pair moved has its
// whole header. Returns how many pairs were kept back.
int check_full_run(const Clean& clean, const std::string& mnt, const std::string& full)
{
    const RunResult r = run_tool({"in", "out", "jsmith"}, {mnt});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find(full)) << "the disk never filled: make the spool bigger";
    // Every move the run did not make is said on its execute file's line.
    const Tree in = read_tree(mnt + "/in"), out = read_tree(mnt + "/out");
    int kept = 0, split = 0;
    for (const auto& [name, bytes] : clean.out) {
        if (ext_of(name) != 'h')
            continue;
        const std::string b = base_of(name);
        const bool x = out.count(b + ".X") != 0, d = out.count(b + ".d") != 0;
        split += x != d || (in.count(b + ".X") != 0) != (in.count(b + ".D") != 0) ? 1 : 0;
        if (!x && !d) {
            ++kept;
            EXPECT_NE(std::string::npos, r.err.find("Rename in/" + b + ".X out/" + b + ".X\t\a: "))
                << b << ": kept in the spool without a word";
            EXPECT_EQ(0u, out.count(name)) << b << ": a header beside no pair";
        } else if (x && d) {
            EXPECT_EQ(visible(clean.out.at(name)), visible(out.count(name) ? out.at(name) : "-"))
                << b << ": moved without its whole header";
        }
    }
    EXPECT_EQ(0, split) << "pairs split";
    EXPECT_GT(kept, 0) << "nothing was kept back";
    EXPECT_NE(std::string::npos, r.err.find("\tOK\n")) << "nothing moved: what fits must";
    return kept;
}

// A disk that fills up while the run goes on: every pair whose header or
// moves find no room waits whole in the spool, said out loud; once there
// is room a rerun leaves exactly the trees of a clean run, every header
// whole. Several fill levels, and a file system with too few inodes.
TEST(FullDisk, NoPairSplitAndARerunFinishes)
{
    if (const std::string why = skip_reason(); !why.empty()) {
        std::printf("skipped FullDisk: %s\n", why.c_str());
        GTEST_SKIP() << why;
    }
    struct Level {
        const char* name;
        const char* mkfs;
        int free_kib;  // left by the filler; -1: no filler
        int pairs;
    };
    const std::vector<Level> levels = {
        {"100 KiB left", "mkfs.ext4 -q -F", 100, 2000},
        {"300 KiB left", "mkfs.ext4 -q -F", 300, 2000},
        {"600 KiB left", "mkfs.ext4 -q -F", 600, 2000},
        // Without a journal each group's moves wait for its headers: the
        // headers must not take all the room the moves need.
        {"no journal, 49 KiB left", "mkfs.ext4 -q -F -O ^has_journal", 49, 1399},
        // Room for the spool's inodes, not for every header.
        {"too few inodes", "mkfs.ext4 -q -F -N 2300", -1, 1000},
    };
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        const Tree spool = crash_spool(level.pairs);
        const Clean clean = clean_run(spool);
        TempDir t;
        const std::string mnt = t / "m";
        if (const std::string why = mount_new(t / "img", "64M", level.mkfs, mnt, ""); !why.empty()) {
            std::printf("skipped FullDisk: %s\n", why.c_str());
            GTEST_SKIP() << why;
        }
        const Mounted mounted{mnt};
        write_tree(mnt + "/in", spool);
        write_tree(mnt + "/out", {});
        if (level.free_kib >= 0) {
            sh("dd if=/dev/zero of=" + mnt + "/filler bs=1M");
            sh("sync -f " + mnt);
            struct stat st = {};
            ASSERT_EQ(0, stat((mnt + "/filler").c_str(), &st));
            ASSERT_EQ(0, truncate((mnt + "/filler").c_str(), st.st_size - level.free_kib * 1024L));
            sh("sync -f " + mnt);
        }
        const int kept = check_full_run(clean, mnt, "No space left on device");
        std::printf("FullDisk %s: %d pairs kept whole in the spool\n", level.name, kept);
        Tree want_out = clean.out;
        if (level.free_kib >= 0) {
            unlink((mnt + "/filler").c_str());
        } else {
            // Inodes again: a mail reader takes the pairs delivered.
            const Tree out = read_tree(mnt + "/out");
            for (const auto& [name, bytes] : out) {
                if (out.count(base_of(name) + ".X") != 0 && out.count(base_of(name) + ".d") != 0) {
                    unlink((mnt + "/out/" + name).c_str());
                    want_out.erase(name);
                }
            }
        }
        const RunResult again = run_tool({"in", "out", "jsmith"}, {mnt});
        EXPECT_EQ(0, again.status);
        EXPECT_EQ(std::string::npos, again.err.find('\a')) << visible(again.err.substr(0, 400));
        EXPECT_EQ("", tree_diff(clean.in, read_tree(mnt + "/in"))) << "in/ after the rerun";
        EXPECT_EQ("", tree_diff(want_out, read_tree(mnt + "/out"))) << "out/ after the rerun";
    }
}

// An account over its quota (a btrfs quota group here: this kernel's ext4
// and XFS have no quotas) meets `Disk quota exceeded` on its headers and
// links: those pairs wait whole, and a rerun under no limit finishes.
TEST(FullDisk, OverQuotaNoPairSplitAndARerunFinishes)
{
    if (const std::string why = skip_reason(); !why.empty()) {
        std::printf("skipped FullDisk: %s\n", why.c_str());
        GTEST_SKIP() << why;
    }
    if (sh("command -v mkfs.btrfs && command -v btrfs") != 0) {
        std::printf("skipped FullDisk over quota: mkfs.btrfs (btrfs-progs) not found\n");
        GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) not found";
    }
    const Tree spool = crash_spool(2000);
    const Clean clean = clean_run(spool);
    TempDir t;
    const std::string mnt = t / "m", sub = mnt + "/account";
    if (const std::string why = mount_new(t / "img", "512M", "mkfs.btrfs -q -f", mnt, ""); !why.empty()) {
        std::printf("skipped FullDisk: %s\n", why.c_str());
        GTEST_SKIP() << why;
    }
    const Mounted mounted{mnt};
    if (sh("btrfs quota enable " + mnt) != 0 || sh("btrfs subvolume create " + sub) != 0) {
        std::printf("skipped FullDisk over quota: no btrfs quota groups here\n");
        GTEST_SKIP() << "no btrfs quota groups here";
    }
    write_tree(sub + "/in", spool);
    write_tree(sub + "/out", {});
    ASSERT_EQ(0, sh("sync -f " + mnt));
    // Room for about a tenth of the headers, above what the spool takes.
    const std::string limit = t / "limit";
    ASSERT_EQ(0, std::system(("btrfs qgroup show --raw " + sub + " | awk '$NF == \"account\" { print $2 + 150000 }' >" + limit).c_str()));
    ASSERT_EQ(0, sh("btrfs qgroup limit " + read_file(limit).substr(0, read_file(limit).find('\n')) + " " + sub));
    const int kept = check_full_run(clean, sub, "Disk quota exceeded");
    std::printf("FullDisk over quota: %d pairs kept whole in the spool\n", kept);
    ASSERT_EQ(0, sh("btrfs qgroup limit none " + sub));
    const RunResult again = run_tool({"in", "out", "jsmith"}, {sub});
    EXPECT_EQ(0, again.status);
    EXPECT_EQ(std::string::npos, again.err.find('\a')) << visible(again.err.substr(0, 400));
    EXPECT_EQ("", tree_diff(clean.in, read_tree(sub + "/in"))) << "in/ after the rerun";
    EXPECT_EQ("", tree_diff(clean.out, read_tree(sub + "/out"))) << "out/ after the rerun";
}
