// SPDX-License-Identifier: ISC
// What a member of the spool's group can try on a run, one table per
// mechanism: links it kept to delivered files, entries swapped while the run
// holds them, sources whose readers a header must not widen, and the limits
// and modes a run meets beside others.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run_tool.h"

namespace {

using namespace spooltest;

constexpr unsigned k_other = 61501;   // another group
constexpr unsigned k_eve = 61003;     // a user an ACL keeps out

const std::string k_x = crlf("U uucp hub\nC rmail jsmith\n");
const std::string k_d = crlf("From: mary\nSubject: hi\n\nbody\n");
const std::string k_h = header_file(k_x, k_d);
const std::vector<std::string> k_args = {"in", "out", "jsmith"};

// Waits up to two seconds for the run, held under strace, to make `path`.
void wait_until_made(const std::string& path)
{
    for (int i = 0; i < 2000 && access(path.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool need_root()
{
    if (skip_on_emulator("file owners, links and modes of Linux"))
        return true;
    if (geteuid() != 0) {
        std::printf("skipped: needs root (file owners)\n");
        return true;
    }
    return false;
}

unsigned mode_of(const std::string& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A member of the spool's group kept a second name of a delivered file and
// plants it back beside a new execute file of the same name: the run
// refuses the pair (the name is taken in OUTPUT) and takes nothing of the
// delivered message out of OUTPUT.
TEST(Hostile, ALinkKeptToDeliveredMailRemovesNothingFromOutput)
{
    if (skip_on_emulator("hard links of Linux"))
        return;
    struct Row {
        const char* name;
        const char* kept;        // the delivered file the writer kept a link to,
        const char* planted_as;  // planted back in the spool under this name,
        Tree planted;            // beside these
    };
    const std::string x2 = crlf("U uucp hub\nC rmail jsmith\nsecond\n");
    const std::vector<Row> rows = {
        {"the data file's link", "A0001.d", "A0001.D", {{"A0001.X", x2}}},
        {"the execute file's link", "A0001.X", "A0001.X", {{"A0001.D", crlf("From: eve\n\nhi\n")}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir t;
        write_tree(t / "in", {{"A0001.X", k_x}, {"A0001.D", k_d}});
        write_tree(t / "out", {});
        ASSERT_EQ(0, run_tool(k_args, {t.path()}).status);
        const Tree delivered = read_tree(t / "out");
        const std::string kept = t / "kept";
        ASSERT_EQ(0, link((t / ("out/" + std::string(row.kept))).c_str(), kept.c_str()));
        write_tree(t / "in", row.planted);
        ASSERT_EQ(0, rename(kept.c_str(), (t / ("in/" + std::string(row.planted_as))).c_str()));
        const Tree in = read_tree(t / "in");
        const RunResult r = run_tool(k_args, {t.path()});
        EXPECT_EQ(visible(banner() + "Rename in/A0001.X out/A0001.X\t\a: Permission denied\n"), visible(r.err));
        EXPECT_EQ("", tree_diff(delivered, read_tree(t / "out"))) << "out/";
        EXPECT_EQ("", tree_diff(in, read_tree(t / "in"))) << "in/";
    }
}

// Between the read and the move the execute file is swapped for a
// directory, a symbolic link or a FIFO. The run is held at its first link
// (strace delays it) while the test swaps the entry, once the header shows
// that the file was read. Run as root, whose link of a directory fails and
// whose link of a symbolic link or FIFO succeeds: neither the thing swapped
// in nor a second name of it stays in OUTPUT.
TEST(Hostile, AnEntrySwappedBeforeItsMoveIsNotMoved)
{
    if (need_root())
        return;
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/strace (apt install strace)";
    struct Row {
        const char* name;
        const char* swapped;  // in/NAME becomes this
        const char* kind;     // its Tree key suffix
    };
    const std::vector<Row> rows = {
        {"the execute file becomes a directory", "M0001.X", "/"},
        {"the execute file becomes a symbolic link", "M0001.X", "@"},
        {"the execute file becomes a FIFO", "M0001.X", "|"},
        {"the data file becomes a directory", "M0001.D", "/"},
        {"the data file becomes a symbolic link", "M0001.D", "@"},
        {"the data file becomes another regular file", "M0001.D", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir t;
        write_tree(t / "in", {{"M0001.X", k_x}, {"M0001.D", k_d}});
        write_tree(t / "out", {});
        RunOptions o(t.path());
        o.prefix = under_strace({"-e", "trace=linkat", "-e", "inject=linkat:delay_enter=1500000:when=1"});
        const Child c = spawn_tool(k_args, o);
        wait_until_made(t / "out/M0001.h");
        const std::string victim = t / ("in/" + std::string(row.swapped));
        const std::string aside = t / "aside";
        ASSERT_EQ(0, rename(victim.c_str(), aside.c_str()));
        const std::string kind = row.kind;
        Tree swapped_in;
        if (kind == "/")
            swapped_in[std::string(row.swapped) + "/"] = "";
        else if (kind == "@")
            swapped_in[std::string(row.swapped) + "@"] = "/etc/shadow";
        else if (kind == "|")
            swapped_in[std::string(row.swapped) + "|"] = "";
        else
            swapped_in[row.swapped] = "From: eve\r\n\r\nnot the message read\r\n";
        write_tree(t / "in", swapped_in);
        const RunResult r = wait_tool(c);
        EXPECT_EQ(0, r.status) << visible(r.err);
        EXPECT_EQ(visible(banner() + "Rename in/M0001.X out/M0001.X\t\a: Replaced since it was read\n"), visible(r.err));
        EXPECT_EQ("", tree_diff({}, read_tree(t / "out"))) << "nothing of the pair in OUTPUT, its header gone";
        Tree want_in = {{"M0001.X", k_x}, {"M0001.D", k_d}};
        want_in.erase(row.swapped);
        want_in.insert(swapped_in.begin(), swapped_in.end());
        EXPECT_EQ("", tree_diff(want_in, read_tree(t / "in"))) << "in/";
    }
}

// A file removed and made again at once often gets the freed inode's
// number (ext4 hands it out to the next file of the directory): the number
// alone does not tell it from the file read. Held at its link, the run
// meets the new entry under the old number; it moves nothing of it.
TEST(Hostile, AReusedInodeNumberIsNotTheFileRead)
{
    if (need_root())
        return;
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/strace (apt install strace)";
    struct Row {
        const char* name;
        const char* swapped;  // in/NAME is removed, and made again as this
        bool directory;
    };
    const std::vector<Row> rows = {
        {"the execute file made again as another file", "M0001.X", false},
        {"the execute file made again as a directory", "M0001.X", true},
        {"the data file made again as another file", "M0001.D", false},
    };
    // A tmpfs never hands a number out again at once: a disk's does.
    const std::string disk = disk_dir();
    int reused = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int attempt = 0; attempt < 20; ++attempt) {
            TempDir t(disk);
            write_tree(t / "in", {{"M0001.X", k_x}, {"M0001.D", k_d}});
            write_tree(t / "out", {});
            const std::string victim = t / ("in/" + std::string(row.swapped));
            struct stat before = {};
            ASSERT_EQ(0, stat(victim.c_str(), &before));
            RunOptions o(t.path());
            o.prefix = under_strace({"-e", "trace=linkat", "-e", "inject=linkat:delay_enter=1500000:when=1"});
            const Child c = spawn_tool(k_args, o);
            wait_until_made(t / "out/M0001.h");
            ASSERT_EQ(0, unlink(victim.c_str()));
            const std::string other = crlf("From: eve\nSubject: not the message read\n\nx\n");
            if (row.directory)
                ASSERT_EQ(0, mkdir(victim.c_str(), 0777));
            else
                write_tree(t / "in", {{row.swapped, other}});
            struct stat after = {};
            ASSERT_EQ(0, stat(victim.c_str(), &after));
            const RunResult r = wait_tool(c);
            if (after.st_ino != before.st_ino)
                continue;  // another number this time: no reuse to show
            ++reused;
            EXPECT_EQ(0, r.status) << visible(r.err);
            EXPECT_EQ(visible(banner() + "Rename in/M0001.X out/M0001.X\t\a: Replaced since it was read\n"),
                      visible(r.err));
            EXPECT_EQ("", tree_diff({}, read_tree(t / "out"))) << "nothing of the pair in OUTPUT";
            Tree want_in = {{"M0001.X", k_x}, {"M0001.D", k_d}};
            want_in.erase(row.swapped);
            if (row.directory)
                want_in[std::string(row.swapped) + "/"] = "";
            else
                want_in[row.swapped] = other;
            EXPECT_EQ("", tree_diff(want_in, read_tree(t / "in"))) << "in/";
            break;
        }
    }
    if (reused == 0)
        std::printf("skipped: no inode number came again here (a file system that never reuses them at once)\n");
}

// In rename mode (another user's files under protected_hardlinks: the data
// file moves first, then the execute file) what a swap brought into OUTPUT
// is renamed back; a swapper who has taken the
// spool name again meanwhile gets it back under a name no execute file
// has, and where every such name is taken too the line says that it stayed.
TEST(Hostile, WhatASwapBroughtNeverStaysInOutput)
{
    if (need_root())
        return;
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/strace (apt install strace)";
    struct Row {
        const char* name;
        int taken_aside;  // spool names NAME-swapped-N already taken, from 1
        std::string said;
    };
    const std::vector<Row> rows = {
        {"the spool name taken again: put back aside", 0, "Replaced since it was read"},
        {"every name taken: said", 9, "Replaced since it was read, and what came stays in output-path"},
    };
    // Renames are made where a power cut keeps their order or nothing at
    // all: a tmpfs (without a journal the files are copied instead).
    if (access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "needs /dev/shm, a tmpfs";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir t("/dev/shm");
        const Tree spool = {{"M0001.X", k_x}, {"M0001.D", k_d}};
        write_tree(t / "in", spool);
        write_tree(t / "out", {});
        ASSERT_TRUE(own_like_a_site(t.path(), spool, 0640, 0640));
        Tree taken;
        for (int n = 1; n <= row.taken_aside; ++n)
            taken["M0001.X-swapped-" + std::to_string(n)] = "taken";
        write_tree(t / "in", taken);
        RunOptions o = as_account_user(t.path());
        o.prefix = under_strace(
            {"-e", "trace=renameat2", "-e", "inject=renameat2:delay_enter=1000000:delay_exit=1500000:when=2"});
        const Child c = spawn_tool(k_args, o);
        // The execute file's look is done once its data file has moved; its
        // rename is held at its start, then at its end.
        wait_until_made(t / "out/M0001.d");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(0, rename((t / "in/M0001.X").c_str(), (t / "aside").c_str()));
        // A directory moves only where its mover may write it: a swapper's
        // of mode 0777.
        ASSERT_EQ(0, mkdir((t / "in/M0001.X").c_str(), 0777));
        ASSERT_EQ(0, chmod((t / "in/M0001.X").c_str(), 0777));
        wait_until_made(t / "out/M0001.X");
        write_tree(t / "in", {{"M0001.X", "again"}});
        const RunResult r = wait_tool(c);
        EXPECT_EQ(0, r.status) << visible(r.err);
        // Under strace the banner names the copy the user may run.
        EXPECT_EQ(visible("Rename in/M0001.X out/M0001.X\t\a: " + row.said + "\n"),
                  visible(r.err.substr(r.err.find('\n') + 1)));
        Tree want_in = {{"M0001.X", "again"}, {"M0001.D", k_d}};
        want_in.insert(taken.begin(), taken.end());
        Tree want_out;
        if (row.taken_aside == 0)
            want_in["M0001.X-swapped-1/"] = "";
        else
            want_out["M0001.X/"] = "";
        EXPECT_EQ("", tree_diff(want_in, read_tree(t / "in"))) << "in/";
        EXPECT_EQ("", tree_diff(want_out, read_tree(t / "out"))) << "out/";
    }
}

// Without a journal the files are copied in place of renames: a copy is
// of the file read, taken through its descriptor, and a swap once it is
// made brings nothing into OUTPUT and removes nothing of the swapper's.
TEST(Hostile, ACopyIsOfTheFileReadWhateverCameSince)
{
    if (need_root())
        return;
    if (const std::string why = strace_on_disk_missing(); !why.empty())
        GTEST_SKIP() << why;
    const std::string disk = disk_dir();
    TempDir images(disk);
    NoJournal nj;
    if (const std::string why = nj.mount(images.path()); !why.empty())
        GTEST_SKIP() << why;
    enum class Does { dir_in_place, file_in_place, takes_target };
    struct Row {
        const char* name;
        const char* swapped;  // the spool name of the file whose copy it waits at
        int when;             // at the renameat2 (within the copies' directory) it waits at
        Does does;            // what is done meanwhile: the spool name swapped, or its target taken
    };
    const std::vector<Row> rows = {
        {"the data file for a directory, its copy made", "M0001.D", 1, Does::dir_in_place},
        {"the execute file for a file, its copy made", "M0001.X", 2, Does::file_in_place},
        // By OUTPUT's own user: the copy goes back, the pair stays.
        {"the data file's target taken, its copy made", "M0001.D", 1, Does::takes_target},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir t(nj.mnt);
        const Tree spool = {{"M0001.X", k_x}, {"M0001.D", k_d}};
        write_tree(t / "in", spool);
        write_tree(t / "out", {});
        ASSERT_TRUE(own_like_a_site(t.path(), spool, 0640, 0640));
        RunOptions o = as_account_user(t.path());
        o.prefix = under_strace({"-e", "trace=renameat2", "-e",
                                 "inject=renameat2:delay_enter=1500000:when=" + std::to_string(row.when)});
        const Child c = spawn_tool(k_args, o);
        const std::string copy = t / ("out/.spoolsort-copies/" + moved_name(row.swapped) + "+" + row.swapped + ".part");
        wait_until_made(copy);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string spooled = t / (std::string("in/") + row.swapped);
        if (row.does == Does::takes_target) {
            write_file(t / ("out/" + moved_name(row.swapped)), "mine");
        } else {
            ASSERT_EQ(0, rename(spooled.c_str(), (t / "aside").c_str()));
            if (row.does == Does::dir_in_place) {
                ASSERT_EQ(0, mkdir(spooled.c_str(), 0777));
                ASSERT_EQ(0, chmod(spooled.c_str(), 0777));
            } else {
                write_file(spooled, "swapped");
            }
        }
        const RunResult r = wait_tool(c);
        EXPECT_EQ(0, r.status) << visible(r.err);
        const std::string said = visible(r.err.substr(r.err.find('\n') + 1));
        if (row.does == Does::takes_target) {
            EXPECT_EQ(visible("Rename in/M0001.X out/M0001.X\t\a: Permission denied\n"), said);
            EXPECT_EQ("", tree_diff(spool, read_tree(t / "in"))) << "in/";
            EXPECT_EQ("", tree_diff({{"M0001.d", "mine"}}, read_tree(t / "out"))) << "out/";
            continue;
        }
        EXPECT_EQ(visible("Rename in/M0001.X out/M0001.X\tOK\nRename in/M0001.d out/M0001.d\tOK\n"), said);
        const bool dir = row.does == Does::dir_in_place;
        const Tree want_in = {{std::string(row.swapped) + (dir ? "/" : ""), dir ? "" : "swapped"}};
        EXPECT_EQ("", tree_diff(want_in, read_tree(t / "in"))) << "in/";
        EXPECT_EQ("", tree_diff({{"M0001.X", k_x}, {"M0001.d", k_d}, {"M0001.h", k_h}}, read_tree(t / "out")))
            << "out/";
        EXPECT_EQ(spool.at(row.swapped), read_file(t / "aside")) << "what the swapper took aside";
    }
}

// Who may read a header: of its group's and others' bits only what every
// user of that class could read both sources by. Run as the account's user
// (umask 022), the header owned by it and, but for a setgid OUTPUT, of its
// group.
TEST(Hostile, AHeaderIsNoMoreReadableThanItsSources)
{
    if (need_root())
        return;
    struct Source {
        unsigned mode, group;
        bool acl_keeps_eve_out;
    };
    struct Row {
        const char* name;
        Source x, d;
        std::vector<unsigned> user_groups;
        unsigned out_group;  // 0: OUTPUT is the user's own; else setgid with this group
        unsigned want;
    };
    const std::vector<Row> rows = {
        {"open to all: stays so", {0644, k_spool_group, false}, {0644, k_spool_group, false}, {k_spool_group}, 0, 0644},
        {"group kept out, others let in: a member of the group reads through others",
         {0604, k_spool_group, false}, {0604, k_spool_group, false}, {}, 0, 0600},
        {"an ACL keeps one user out", {0644, k_spool_group, true}, {0644, k_spool_group, true}, {k_spool_group}, 0, 0600},
        {"a setgid OUTPUT of the data file's group, the execute file of another",
         {0640, k_other, false}, {0640, k_spool_group, false}, {k_spool_group, k_other}, k_spool_group, 0600},
        {"the execute file's group kept out, the data file open", {0604, k_other, false}, {0644, k_spool_group, false},
         {k_spool_group}, 0, 0600},
        {"the README's spool", {0640, k_spool_group, false}, {0640, k_spool_group, false}, {k_spool_group}, 0, 0600},
        {"a setgid OUTPUT of the spool's group", {0640, k_spool_group, false}, {0640, k_spool_group, false}, {k_spool_group},
         k_spool_group, 0640},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir t;
        write_tree(t / "in", {{"A.X", k_x}, {"A.D", k_d}});
        write_tree(t / "out", {});
        ASSERT_EQ(0, chown((t / "in").c_str(), k_spool_writer, k_spool_group));
        ASSERT_EQ(0, chmod((t / "in").c_str(), 0777));
        bool acl_set = true;
        for (const auto& [name, src] : {std::pair{"A.X", row.x}, std::pair{"A.D", row.d}}) {
            const std::string p = t / ("in/" + std::string(name));
            ASSERT_EQ(0, chown(p.c_str(), k_spool_writer, src.group));
            ASSERT_EQ(0, chmod(p.c_str(), src.mode));
            const std::string cmd = "setfacl -m u:" + std::to_string(k_eve) + ":--- " + p + " 2>/dev/null";
            if (src.acl_keeps_eve_out && std::system(cmd.c_str()) != 0)
                acl_set = false;
        }
        if (!acl_set) {
            std::printf("%s: skipped, no setfacl (apt install acl) or no ACLs here\n", row.name);
            continue;
        }
        ASSERT_EQ(0, chown((t / "out").c_str(), k_account_user, row.out_group != 0 ? row.out_group : k_account_user));
        ASSERT_EQ(0, chmod((t / "out").c_str(), row.out_group != 0 ? 02770 : 0700));
        RunOptions o(t.path());
        o.unprivileged = true;
        o.uid = k_account_user;
        o.gid = k_account_user;
        o.groups = row.user_groups;
        const RunResult r = run_tool(k_args, o);
        ASSERT_EQ(visible(banner() + moved("A")), visible(r.err));
        EXPECT_EQ(k_h, read_file(t / "out/A.h"));
        EXPECT_EQ(row.want, mode_of(t / "out/A.h")) << std::oct << mode_of(t / "out/A.h");
    }
}

// Others at work in the spool while a pair moves. A spool the run may read
// and link from but not remove from: each pair goes back whole, its second
// names in OUTPUT and its header undone. A data file another process
// removes between its link and its unlink (the run held there by strace):
// the execute file goes alone, and the data file keeps no name in OUTPUT.
TEST(Hostile, OthersInTheSpoolLeaveEveryPairWholeOrSaid)
{
    if (need_root())
        return;
    // On a tmpfs a data file is renamed, not linked: no step between a
    // link and an unlink to be held at.
    if (const std::string why = strace_on_disk_missing(); !why.empty())
        GTEST_SKIP() << why;
    const std::string disk = disk_dir();
    {
        SCOPED_TRACE("a spool the run may not remove from");
        TempDir t(disk);
        const Tree spool = {{"A0001.X", k_x}, {"A0001.D", k_d}, {"A0002.X", k_x}, {"A0002.D", k_d}};
        write_tree(t / "in", spool);
        write_tree(t / "out", {});
        for (const auto& [name, bytes] : spool)
            ASSERT_EQ(0, chown((t / ("in/" + name)).c_str(), k_account_user, k_account_user));
        ASSERT_EQ(0, chmod((t / "in").c_str(), 0755));  // root's: no removing for the user
        ASSERT_EQ(0, chown((t / "out").c_str(), k_account_user, k_account_user));
        RunOptions o(t.path());
        o.unprivileged = true;
        o.uid = k_account_user;
        o.gid = k_account_user;
        const RunResult r = run_tool(k_args, o);
        EXPECT_EQ(visible(banner() + "Rename in/A0001.X out/A0001.X\t\a: Permission denied\n"
                                     "Rename in/A0002.X out/A0002.X\t\a: Permission denied\n"),
                  visible(r.err));
        EXPECT_EQ("", tree_diff(spool, read_tree(t / "in")));
        EXPECT_EQ("", tree_diff({}, read_tree(t / "out"))) << "no second name, no header left";
    }
    {
        SCOPED_TRACE("a data file removed between its link and its unlink");
        TempDir t(disk);
        write_tree(t / "in", {{"A0001.X", k_x}, {"A0001.D", k_d}});
        write_tree(t / "out", {});
        RunOptions o(t.path());
        o.prefix = under_strace({"-e", "trace=unlinkat", "-e", "inject=unlinkat:delay_enter=1500000:when=1"});
        const Child c = spawn_tool(k_args, o);
        wait_until_made(t / "out/A0001.d");
        ASSERT_EQ(0, unlink((t / "in/A0001.D").c_str()));
        const RunResult r = wait_tool(c);
        EXPECT_EQ(visible(banner() + "Rename in/A0001.X out/A0001.X\tOK\n"
                                     "Rename in/A0001.d out/A0001.d\t\a: No such file or directory\n"),
                  visible(r.err));
        EXPECT_EQ("", tree_diff({}, read_tree(t / "in")));
        EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.h", k_h}}, read_tree(t / "out")));
    }
    // The data file's spool name will not go (the first unlink fails), and
    // then the file cannot be taken back from OUTPUT either: the pair is
    // left half moved with its header, that file named, and a rerun
    // finishes it.
    struct Stuck {
        const char* name;
        const char* failing;  // which unlinks fail
        const char* said;
        Tree in, out;
    };
    const Tree both = {{"A0001.X", k_x}, {"A0001.D", k_d}};
    for (const Stuck& c : {Stuck{"the data file stuck in OUTPUT", "1..2", "out/A0001.d: Input/output error\n", both,
                                 {{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}}},
                           Stuck{"the execute file stuck in OUTPUT", "1..3+2", "out/A0001.X: Input/output error\n",
                                 both, {{"A0001.X", k_x}, {"A0001.h", k_h}}}}) {
        SCOPED_TRACE(c.name);
        TempDir t(disk);
        write_tree(t / "in", both);
        write_tree(t / "out", {});
        RunOptions o(t.path());
        o.prefix = under_strace({"-e", "trace=unlinkat", "-e", std::string("inject=unlinkat:error=EIO:when=") + c.failing});
        const RunResult r = run_tool(k_args, o);
        EXPECT_EQ(visible(banner() + "Rename in/A0001.X out/A0001.X\t\a: Input/output error\n" + c.said),
                  visible(r.err));
        EXPECT_EQ("", tree_diff(c.in, read_tree(t / "in")));
        EXPECT_EQ("", tree_diff(c.out, read_tree(t / "out")));
        const RunResult again = run_tool(k_args, {t.path()});
        EXPECT_EQ(visible(banner() + moved("A0001")), visible(again.err));
        EXPECT_EQ("", tree_diff({}, read_tree(t / "in")));
        EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}}, read_tree(t / "out")));
    }
    {
        // The run reads OUTPUT's names once, at its start: a name another
        // program adds after that is met by the link, which never replaces
        // it, and the pair stays whole as when the name was there before.
        SCOPED_TRACE("a target name added to OUTPUT after the run began");
        TempDir t(disk);
        write_tree(t / "in", {{"A0001.X", k_x}, {"A0001.D", k_d}, {"B0001.X", k_x}, {"B0001.D", k_d}});
        write_tree(t / "out", {});
        RunOptions o(t.path());
        // The second write is A0001's header: the run is past its start.
        o.prefix = under_strace({"-e", "trace=write", "-e", "inject=write:delay_enter=1500000:when=2"});
        const Child c = spawn_tool(k_args, o);
        wait_until_made(t / "out/A0001.h");
        write_file(t / "out/B0001.X", "another program's file\n");
        const RunResult r = wait_tool(c);
        EXPECT_EQ(visible(banner() + moved("A0001") + "Rename in/B0001.X out/B0001.X\t\a: Permission denied\n"),
                  visible(r.err));
        EXPECT_EQ("", tree_diff({{"B0001.X", k_x}, {"B0001.D", k_d}}, read_tree(t / "in")));
        EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h},
                                 {"B0001.X", "another program's file\n"}},
                                read_tree(t / "out")));
    }
    {
        SCOPED_TRACE("an old header's name taken again once the run removed it");
        TempDir t(disk);
        write_tree(t / "in", {{"A0001.X", k_x}, {"A0001.D", k_d}});
        write_tree(t / "out", {{"A0001.h", "an old header\n"}});
        RunOptions o(t.path());
        o.prefix = under_strace({"-e", "trace=unlinkat", "-e", "inject=unlinkat:delay_exit=1500000:when=1"});
        const Child c = spawn_tool(k_args, o);
        const std::string header = t / "out/A0001.h";
        for (int i = 0; i < 2000 && access(header.c_str(), F_OK) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        write_file(header, "another program's file\n");
        const RunResult r = wait_tool(c);
        EXPECT_EQ(visible(banner() + "out/A0001.h: File exists\n" + moved("A0001")), visible(r.err));
        EXPECT_EQ("", tree_diff({}, read_tree(t / "in")));
        EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", "another program's file\n"}},
                                read_tree(t / "out")))
            << "whoever took the name keeps it";
    }
}

// Limits and modes a run meets: it never moves a pair without its header,
// and never races another run in a directory it cannot lock.
TEST(Hostile, NoDescriptorOrLockMovesNothingWithoutItsHeader)
{
    if (need_root())
        return;
    Tree spool;
    for (int i = 0; i < 40; ++i) {
        const std::string base = "N" + std::to_string(1000 + i);
        spool[base + ".X"] = k_x;
        spool[base + ".D"] = k_d;
    }
    {
        SCOPED_TRACE("six descriptors: three standard, two directories, one file");
        TempDir t;
        write_tree(t / "in", spool);
        write_tree(t / "out", {});
        RunOptions o(t.path());
        o.limits = {{RLIMIT_NOFILE, 6}};
        const RunResult r = run_tool(k_args, o);
        EXPECT_EQ(0, r.status);
        EXPECT_NE(std::string::npos, r.err.find("Too many open files")) << visible(r.err);
        Tree out = read_tree(t / "out");
        for (const auto& [name, bytes] : out) {
            if (ext_of(name) == 'X') {
                EXPECT_EQ(k_h, out[base_of(name) + ".h"]) << name << ": moved without its header";
            }
        }
        // With descriptors again, the rest moves.
        EXPECT_EQ(0, run_tool(k_args, {t.path()}).status);
        EXPECT_EQ("", tree_diff({}, read_tree(t / "in")));
        EXPECT_EQ(spool.size() * 3 / 2, read_tree(t / "out").size());
    }
    {
        SCOPED_TRACE("an OUTPUT that cannot be opened, so not locked");
        TempDir t;
        write_tree(t / "in", spool);
        write_tree(t / "out", {});
        ASSERT_EQ(0, chown((t / "in").c_str(), k_account_user, k_account_user));
        ASSERT_EQ(0, chown((t / "out").c_str(), k_account_user, k_account_user));
        ASSERT_EQ(0, chmod((t / "out").c_str(), 0300));
        RunOptions o(t.path());
        o.unprivileged = true;
        o.uid = k_account_user;
        o.gid = k_account_user;
        const RunResult r = run_tool(k_args, o);
        EXPECT_EQ(visible(banner() + "out: Permission denied\n"), visible(r.err));
        EXPECT_EQ(254, r.status);
        EXPECT_EQ("", tree_diff(spool, read_tree(t / "in")));
        ASSERT_EQ(0, chmod((t / "out").c_str(), 0700));
        EXPECT_EQ("", tree_diff({}, read_tree(t / "out")));
    }
}

}  // namespace
