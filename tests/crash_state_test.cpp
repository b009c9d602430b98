// SPDX-License-Identifier: ISC
// Every state a cut can leave, tried one by one. A run on a small spool is
// recorded (strace: the creates, links, renames, unlinks and syncs that
// succeeded, in the order they ended); then, for each point of a cut and
// for each set of the steps since the last barrier that the file system
// may have kept, the trees that state stands for are built and checked:
// every spool file in one place at least (in both only as one file), every
// pair in OUTPUT beside its whole header, and a rerun of the real tool
// leaves exactly the trees of a clean run. The file system's model is the
// one the run chose: where it made syncfs calls (no journal), any set of
// the steps after the last syncfs, each directory's fsync and each file's
// fdatasync holding what they cover; without them (a journal, or nothing
// to sync), a prefix. Needs no root for link mode; rename mode (another
// user's files under protected_hardlinks) needs root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "run_tool.h"

namespace {

using namespace spooltest;

const Tree& spool() { return small_spool(); }

// One recorded step. Paths are "in/NAME" or "out/NAME".
struct Step {
    enum Kind { create, link, rename, unlink, data_sync, dir_sync, fs_sync } kind;
    std::string from, to;  // to: link, rename; from: the rest (dir_sync: "in" or "out")
};

// The path strace -y shows, relative to `root`: "in/NAME", "out/NAME",
// "in", "out"; empty for anything else.
std::string relative(const std::string& shown, const std::string& root)
{
    if (shown.compare(0, root.size() + 1, root + "/") != 0)
        return "";
    return shown.substr(root.size() + 1);
}

// The fd's path in "3</x/y>" and the quoted name after it.
std::string fd_path(const std::string& s, std::size_t& at)
{
    const std::size_t open = s.find('<', at), close = s.find('>', open);
    at = close + 1;
    return open == std::string::npos || close == std::string::npos ? "" : s.substr(open + 1, close - open - 1);
}
std::string quoted(const std::string& s, std::size_t& at)
{
    const std::size_t open = s.find('"', at), close = s.find('"', open + 1);
    at = close + 1;
    return open == std::string::npos || close == std::string::npos ? "" : s.substr(open + 1, close - open - 1);
}

std::vector<Step> parse_trace(const std::string& file, const std::string& root)
{
    std::vector<Step> steps;
    std::map<std::string, std::string> unfinished;  // pid -> the call's first half
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        if (const std::size_t u = line.find(" <unfinished ...>"); u != std::string::npos) {
            unfinished[pid] = line.substr(0, u);
            continue;
        }
        if (const std::size_t r = line.find(" resumed>"); r != std::string::npos) {
            line = unfinished[pid] + line.substr(r + 9);
            unfinished.erase(pid);
        }
        std::size_t at = line.find(' ');
        while (at < line.size() && line[at] == ' ')
            ++at;
        const std::string call = line.substr(at, line.find('(', at) - at);
        at = line.find('(', at);
        if (call == "openat") {
            if (line.find("O_CREAT") == std::string::npos)
                continue;
            const std::string dir = relative(fd_path(line, at), root);
            const std::string name = quoted(line, at);
            if (!dir.empty())
                steps.push_back({Step::create, dir + "/" + name, ""});
        } else if (call == "linkat" || call == "renameat2") {
            const std::string fd = relative(fd_path(line, at), root);
            const std::string a = quoted(line, at);
            const std::string td = relative(fd_path(line, at), root);
            const std::string b = quoted(line, at);
            if (!fd.empty() && !td.empty())
                steps.push_back({call == "linkat" ? Step::link : Step::rename, fd + "/" + a, td + "/" + b});
        } else if (call == "unlinkat") {
            const std::string dir = relative(fd_path(line, at), root);
            const std::string name = quoted(line, at);
            if (!dir.empty())
                steps.push_back({Step::unlink, dir + "/" + name, ""});
        } else if (call == "fdatasync" || call == "fsync" || call == "syncfs") {
            const std::string p = relative(fd_path(line, at), root);
            if (p.empty())
                continue;
            const Step::Kind k = call == "syncfs" ? Step::fs_sync : (p == "in" || p == "out") ? Step::dir_sync
                                                                                                 : Step::data_sync;
            steps.push_back({k, p, ""});
        }
    }
    return steps;
}

// Without a journal a rename is two changes, to two directory blocks
// (or two places of one), that reach the disk in either order: the new
// name, then the old one's removal, each kept or lost on its own.
std::vector<Step> renames_in_halves(const std::vector<Step>& steps)
{
    std::vector<Step> halves;
    for (const Step& st : steps) {
        if (st.kind != Step::rename) {
            halves.push_back(st);
            continue;
        }
        halves.push_back({Step::link, st.from, st.to});
        halves.push_back({Step::unlink, st.from, ""});
    }
    return halves;
}

// The OUTPUT name of a file the run created: a header's own, or for a
// copy made in place of a rename (DIR/TARGET+SPOOL[.part]) its target.
std::string output_name(const std::string& created)
{
    std::string name = created.substr(created.rfind('/') + 1);
    if (const std::size_t plus = name.find('+'); plus != std::string::npos)
        name = name.substr(0, plus);
    return name;
}
bool is_copy(const std::string& created) { return created.find('+') != std::string::npos; }

// A state of the disk: names -> files, and which files' bytes are there.
struct State {
    std::map<std::string, int> names;  // "in/A1.X" -> file
    std::set<int> durable;             // files whose bytes reached the disk
};

struct Model {
    State initial;
    std::map<int, std::string> bytes;  // spool files: their bytes; headers: filled in from the clean run
    std::map<std::string, int> header_of;
    std::set<int> copies;  // created files that copy a spool file
    int next = 0;
};

Model initial_model()
{
    Model m;
    for (const auto& [name, b] : spool()) {
        m.initial.names["in/" + name] = m.next;
        m.initial.durable.insert(m.next);
        m.bytes[m.next++] = b;
    }
    return m;
}

// The state after `kept` of steps [0, cut): the steps kept, in order.
State apply(const Model& m, const std::vector<Step>& steps, const std::vector<bool>& kept)
{
    State s = m.initial;
    int file = m.next;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Step& st = steps[i];
        // A header's file number is its create's: the same in every state.
        if (st.kind == Step::create)
            ++file;
        if (!kept[i])
            continue;
        switch (st.kind) {
        case Step::create:
            s.names[st.from] = file - 1;
            break;
        case Step::link:
            if (s.names.count(st.from) != 0 && s.names.count(st.to) == 0)
                s.names[st.to] = s.names[st.from];
            break;
        case Step::rename:
            if (s.names.count(st.from) != 0 && s.names.count(st.to) == 0) {
                s.names[st.to] = s.names[st.from];
                s.names.erase(st.from);
            }
            break;
        case Step::unlink:
            s.names.erase(st.from);
            break;
        case Step::data_sync:
            if (s.names.count(st.from) != 0)
                s.durable.insert(s.names[st.from]);
            break;
        case Step::fs_sync:
            for (const auto& [n, f] : s.names)
                s.durable.insert(f);
            break;
        case Step::dir_sync:
            break;
        }
    }
    return s;
}

// The steps [0, cut) that a file system may have kept: all, for a prefix;
// without a journal, all up to the last syncfs, those a later fsync of
// their directory covers, and of the rest those in `pick` (a bit each).
std::vector<bool> kept_steps(const std::vector<Step>& steps, std::size_t cut, bool prefix, std::uint64_t pick,
                             std::vector<std::size_t>& free_steps)
{
    std::vector<bool> kept(cut, true);
    free_steps.clear();
    if (prefix)
        return kept;
    std::size_t barrier = 0;
    for (std::size_t i = 0; i < cut; ++i) {
        if (steps[i].kind == Step::fs_sync)
            barrier = i + 1;
    }
    auto dir_of = [](const std::string& p) { return p.substr(0, p.find('/')); };
    for (std::size_t i = barrier; i < cut; ++i) {
        const Step& st = steps[i];
        if (st.kind == Step::fs_sync || st.kind == Step::dir_sync || st.kind == Step::data_sync)
            continue;  // a sync kept or not changes no name; its effect is below
        bool covered = false;
        for (std::size_t j = i + 1; j < cut && !covered; ++j) {
            const Step& later = steps[j];
            covered = later.kind == Step::dir_sync &&
                (later.from == dir_of(st.from) || (!st.to.empty() && later.from == dir_of(st.to)));
            // A header's fdatasync puts its inode, not its name, on the disk.
        }
        if (covered)
            continue;
        free_steps.push_back(i);
    }
    for (std::size_t k = 0; k < free_steps.size(); ++k)
        kept[free_steps[k]] = ((pick >> k) & 1) != 0;
    return kept;
}

// Lays the state out under `root`/in and `root`/out: each file once, its
// other names hard links; a header whose bytes are not on the disk empty.
// `modes`: nullptr for files of the run's own user; else the spool
// writer's files, the execute files' mode then the data files'.
void build(const std::string& root, const State& s, const Model& m, const std::map<int, std::string>& header_bytes,
           const unsigned* modes)
{
    std::filesystem::remove_all(root + "/in");
    std::filesystem::remove_all(root + "/out");
    write_tree(root + "/in", {});
    write_tree(root + "/out", {});
    std::map<int, std::string> first;
    for (const auto& [name, file] : s.names) {
        const std::string p = root + "/" + name;
        if (const std::string dir = p.substr(0, p.rfind('/')); !std::filesystem::exists(dir)) {
            std::filesystem::create_directories(dir);
            if (modes != nullptr) {
                ASSERT_EQ(0, chown(dir.c_str(), k_account_user, k_account_user));
                ASSERT_EQ(0, chmod(dir.c_str(), 0700));
            }
        }
        if (first.count(file) != 0) {
            ASSERT_EQ(0, ::link(first[file].c_str(), p.c_str())) << name;
            continue;
        }
        first[file] = p;
        const auto b = m.bytes.find(file);
        const bool spool_file = b != m.bytes.end();
        const auto h = header_bytes.find(file);
        write_file(p, spool_file ? b->second : s.durable.count(file) != 0 && h != header_bytes.end() ? h->second : "");
        if (modes != nullptr) {
            const bool execute = spool_file && ext_of(name) == 'X';
            ASSERT_EQ(0, chown(p.c_str(), spool_file ? k_spool_writer : k_account_user,
                               spool_file ? k_spool_group : k_account_user));
            ASSERT_EQ(0, chmod(p.c_str(), !spool_file ? 0600 : execute ? modes[0] : modes[1]));
        }
    }
    if (modes != nullptr) {
        ASSERT_TRUE(own_site_dirs(root));
    }
}

RunOptions options(const std::string& root, bool rename) { return rename ? as_account_user(root) : RunOptions(root); }

// What must hold of a state before any rerun: no spool file without a
// name, no pair in OUTPUT beside a header that is not whole.
std::string check_state(const State& s, const Model& m, const Tree& clean_out,
                        const std::map<int, std::string>& header_bytes)
{
    std::string bad;
    std::set<int> named;
    for (const auto& [n, f] : s.names)
        named.insert(f);
    for (const auto& [f, b] : m.bytes) {
        // A whole copy on the disk holds it too.
        bool copied = false;
        for (const int c : m.copies) {
            const auto h = header_bytes.find(c);
            copied = copied || (named.count(c) != 0 && s.durable.count(c) != 0 && h != header_bytes.end() && h->second == b);
        }
        if (named.count(f) == 0 && !copied)
            bad += "a spool file in neither place; ";
    }
    for (const auto& [name, bytes] : clean_out) {
        if (ext_of(name) != 'h')
            continue;
        const std::string base = base_of(name);
        if (s.names.count("out/" + base + ".X") == 0 || s.names.count("out/" + base + ".d") == 0)
            continue;
        const auto h = s.names.find("out/" + name);
        if (h == s.names.end() || s.durable.count(h->second) == 0 || header_bytes.count(h->second) == 0)
            bad += base + " in OUTPUT without its whole header; ";
    }
    return bad;
}

TEST(CrashStates, EveryStateACutCanLeaveIsFinishedByTheNextRun)
{
    if (skip_on_emulator("CrashStates: strace of a Linux run"))
        return;
    // A tmpfs keeps nothing through a cut, and its run syncs nothing: the
    // states are a disk's.
    if (const std::string why = strace_on_disk_missing(); !why.empty())
        GTEST_SKIP() << why;
    const std::string disk = disk_dir();
    int protect = 0;
    std::ifstream("/proc/sys/fs/protected_hardlinks") >> protect;
    struct Mode {
        const char* name;
        bool rename;        // the spool writer's files, the run as the account's user
        unsigned modes[2];  // then: the execute files' mode, the data files'
        bool no_journal = false;  // on an ext4 image without a journal
    };
    std::vector<Mode> modes = {{"link mode", false, {0, 0}}};
    if (geteuid() == 0 && protect == 1) {
        modes.push_back({"rename mode", true, {0640, 0640}});
        // The data files linked (group-writable), the execute files renamed.
        modes.push_back({"mixed mode", true, {0640, 0660}});
        modes.push_back({"rename mode without a journal", true, {0640, 0640}, true});
        modes.push_back({"mixed mode without a journal", true, {0640, 0660}, true});
    } else {
        std::printf("CrashStates rename and mixed modes: skipped, need root and protected_hardlinks\n");
    }
    TempDir images(disk);
    NoJournal no_journal;  // mounted at the first row that needs it
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        if (mode.no_journal && no_journal.mnt.empty()) {
            if (const std::string why = no_journal.mount(images.path()); !why.empty()) {
                std::printf("CrashStates %s: skipped, %s\n", mode.name, why.c_str());
                continue;
            }
        }
        const std::string where = mode.no_journal ? no_journal.mnt : disk;
        TempDir rec(where);
        Model m = initial_model();
        build(rec.path(), m.initial, m, {}, mode.rename ? mode.modes : nullptr);
        RunOptions o = options(rec.path(), mode.rename);
        const std::string trace = rec / "trace";
        o.prefix = under_strace({"-z", "-y", "-e", "trace=openat,linkat,renameat2,unlinkat,fdatasync,fsync,syncfs"}, trace);
        ASSERT_EQ(0, run_tool({"in", "out", "jsmith"}, o).status);
        const Tree clean_in = read_tree(rec / "in"), clean_out = read_tree(rec / "out");
        const std::vector<Step> recorded = parse_trace(read_file(trace), rec.path());
        ASSERT_FALSE(recorded.empty()) << read_file(trace);
        const bool prefix =
            std::none_of(recorded.begin(), recorded.end(), [](const Step& s) { return s.kind == Step::fs_sync; });
        const std::vector<Step> steps = prefix ? recorded : renames_in_halves(recorded);
        // The created files' bytes (headers, copies), by the number of the
        // create that made each.
        std::map<int, std::string> header_bytes;
        int file = m.next;
        for (const Step& st : steps) {
            if (st.kind != Step::create)
                continue;
            const std::string name = output_name(st.from);
            if (clean_out.count(name) != 0)
                header_bytes[file] = clean_out.at(name);
            if (is_copy(st.from))
                m.copies.insert(file);
            ++file;
        }
        if (mode.no_journal) {
            EXPECT_FALSE(prefix) << "no syncfs where no journal orders the steps";
            EXPECT_TRUE(std::none_of(recorded.begin(), recorded.end(), [](const Step& s) {
                return s.kind == Step::rename && s.from.compare(0, 3, "in/") == 0;
            })) << "a spool file renamed without a journal";
        }
        std::set<std::string> seen;
        int states = 0, runs = 0;
        TempDir t(where);
        std::mt19937_64 rng(7);
        for (std::size_t cut = 0; cut <= steps.size(); ++cut) {
            std::vector<std::size_t> free_steps;
            static_cast<void>(kept_steps(steps, cut, prefix, 0, free_steps));
            const std::size_t n = free_steps.size();
            const std::uint64_t all = n <= 10 ? (std::uint64_t{1} << n) : 1024;
            for (std::uint64_t p = 0; p < all; ++p) {
                const std::uint64_t pick = n <= 10 ? p : rng();
                const std::vector<bool> kept = kept_steps(steps, cut, prefix, pick, free_steps);
                const State s = apply(m, steps, kept);
                ++states;
                std::string key;
                for (const auto& [name, f] : s.names)
                    key += name + "=" + std::to_string(f) + (s.durable.count(f) != 0 ? "+" : "-") + ";";
                if (!seen.insert(key).second)
                    continue;
                SCOPED_TRACE("cut after step " + std::to_string(cut) + ", state " + key);
                EXPECT_EQ("", check_state(s, m, clean_out, header_bytes));
                build(t.path(), s, m, header_bytes, mode.rename ? mode.modes : nullptr);
                const RunResult r = run_tool({"in", "out", "jsmith"}, options(t.path(), mode.rename));
                ++runs;
                EXPECT_EQ(0, r.status) << visible(r.err);
                EXPECT_EQ("", tree_diff(clean_in, read_tree(t / "in"))) << "in/ after the rerun\n" << visible(r.err);
                EXPECT_EQ("", tree_diff(clean_out, read_tree(t / "out"))) << "out/ after the rerun\n" << visible(r.err);
                if (::testing::Test::HasFailure())
                    return;  // one state shown is enough
            }
        }
        std::printf("CrashStates %s (%s model): %zu steps, %d states, %d distinct, each rerun\n", mode.name,
                    prefix ? "prefix" : "no-journal", steps.size(), states, runs);
    }
}

}  // namespace
