// SPDX-License-Identifier: ISC
// A kill at every step: each system call of a run that changes or syncs a
// directory entry is, in turn, the one at which strace kills the run; a
// rerun must then leave exactly the trees a clean run leaves. In link mode
// (the spool writer's files group-writable, umask 007), in rename mode (no
// second name under protected_hardlinks, umask 027) and on a tmpfs, where
// no sync orders anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "run_tool.h"

namespace {

using namespace spooltest;

const Tree& spool() { return small_spool(); }

struct Mode {
    const char* name;
    unsigned file_mode;  // the writer's files: 0660 lets the user link them, 0640 not
    bool tmpfs;
};

// The spool as its writer leaves it, and the user's private OUTPUT.
void lay_out(const TempDir& t, const Mode& m)
{
    write_tree(t / "in", spool());
    write_tree(t / "out", {});
    ASSERT_TRUE(own_like_a_site(t.path(), spool(), m.file_mode, m.file_mode));
}

RunOptions as_user(const TempDir& t) { return as_account_user(t.path()); }

// Every spool file is in the spool or in OUTPUT with its bytes (in both
// only as one file, which the test cannot tell here, so either will do),
// or whole among the copies that stand in for renames without a journal.
std::string accounted(const TempDir& t)
{
    const Tree in = read_tree(t / "in"), out = read_tree(t / "out"), copies = read_tree(t / "out/.spoolsort-copies");
    std::string bad;
    for (const auto& [name, bytes] : spool()) {
        const auto i = in.find(name);
        const auto o = out.find(moved_name(name));
        const auto c = copies.find(moved_name(name) + "+" + name);
        if ((i == in.end() || i->second != bytes) && (o == out.end() || o->second != bytes) &&
            (c == copies.end() || c->second != bytes))
            bad += "lost: " + name + "\n";
    }
    return bad;
}

TEST(Kills, AKillAtAnyStepLeavesWhatTheNextRunFinishes)
{
    if (skip_on_emulator("Kills: strace and file owners of Linux"))
        return;
    if (geteuid() != 0 || access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs root (file owners) and /usr/bin/strace (apt install strace)";
    int protect = 0;
    std::ifstream("/proc/sys/fs/protected_hardlinks") >> protect;
    const std::vector<Mode> modes = {
        {"link mode", 0660, false},
        {"rename mode", 0640, false},
        {"link mode on a tmpfs", 0660, true},
        {"rename mode on a tmpfs", 0640, true},
    };
    const char* calls[] = {"linkat", "renameat2", "unlinkat", "fdatasync", "fsync", "syncfs"};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        if (m.file_mode == 0640 && protect != 1) {
            std::printf("%s: skipped, protected_hardlinks is off (sysctl fs.protected_hardlinks=1)\n", m.name);
            continue;
        }
        if (m.tmpfs && access("/dev/shm", W_OK) != 0) {
            std::printf("%s: skipped, no /dev/shm\n", m.name);
            continue;
        }
        const std::string base = m.tmpfs ? "/dev/shm" : "";
        Tree want_in, want_out;
        {
            TempDir t(base);
            lay_out(t, m);
            ASSERT_EQ(0, run_tool({"in", "out", "jsmith"}, as_user(t)).status);
            want_in = read_tree(t / "in");
            want_out = read_tree(t / "out");
        }
        int kills = 0, broken = 0;
        for (const char* call : calls) {
            for (int k = 1; k < 40; ++k) {
                SCOPED_TRACE(std::string(call) + " #" + std::to_string(k));
                TempDir t(base);
                lay_out(t, m);
                RunOptions o = as_user(t);
                o.prefix = under_strace({"-e", std::string("trace=") + call, "-e",
                                         std::string("inject=") + call + ":signal=SIGKILL:when=" + std::to_string(k)});
                const RunResult killed = run_tool({"in", "out", "jsmith"}, o);
                if (killed.signal == 0) {
                    EXPECT_EQ(0, killed.status) << visible(killed.err);
                    break;  // the run has fewer such calls
                }
                ++kills;
                const int failed_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
                EXPECT_EQ("", accounted(t)) << "after the kill";
                const RunResult rerun = run_tool({"in", "out", "jsmith"}, as_user(t));
                EXPECT_EQ(0, rerun.status) << visible(rerun.err);
                EXPECT_EQ("", tree_diff(want_in, read_tree(t / "in"))) << "in/ after the rerun\n" << visible(rerun.err);
                EXPECT_EQ("", tree_diff(want_out, read_tree(t / "out"))) << "out/ after the rerun\n"
                                                                        << visible(rerun.err);
                if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() !=
                    failed_before)
                    ++broken;
            }
        }
        std::printf("%s: %d kill points, each with a rerun; %d broken\n", m.name, kills, broken);
        EXPECT_GT(kills, 4);
    }
}

}  // namespace
