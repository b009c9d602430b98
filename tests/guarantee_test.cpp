// SPDX-License-Identifier: ISC
// The promises: every file accounted for, nothing replaced, nothing outside
// the header files changed, pairs never split; over random spools, faults,
// hostile contents, concurrent, signalled and killed runs.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model.h"
#include "run_tool.h"

using namespace spooltest;

namespace {

// ---------------------------------------------------------------------------
// Random spools against a model of the whole run.

class Generator {
public:
    explicit Generator(unsigned seed) : m_rng(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }
    bool chance(int percent) { return pick(100) < percent; }

    std::string bytes(std::size_t n)
    {
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(pick(256));
        return s;
    }

    std::string execute()
    {
        static const std::vector<std::string> recipients = {
            "jsmith", "SMITH", "mbrown", "kwong jsmith", "xsmithy", "mbrown kwong", "Smith"};
        const std::string rcpt = recipients[static_cast<std::size_t>(pick(static_cast<int>(recipients.size())))];
        std::string x;
        switch (pick(10)) {
        case 0: x = "C rmail " + rcpt + "\n"; break;                      // anchor in the first line
        case 1: x = "U smith hub\nC rmail mbrown\n"; break;               // account before it
        case 2: x = "U uucp hub\n\x1a\nC rmail " + rcpt + "\n"; break;    // behind 0x1A
        case 3: x = std::string("U uucp hub\n\0\nC rmail smith\n", 27); break;
        case 4: x = std::string(16128 + pick(3) - 1, 'p') + "\nC rmail smith\n"; break;
        case 5: x = "U news hub\nC rnews\n"; break;
        case 6: x = ""; break;
        default: x = "U uucp hub\nF D.hub\nI D.hub\nC rmail " + rcpt + "\n"; break;
        }
        return chance(50) ? crlf(x) : x;
    }

    std::string data()
    {
        std::string d = "From: mary@hub\nTo: jsmith\nSubject: s" + std::to_string(pick(1000)) + "\n";
        switch (pick(9)) {
        case 0: d += "\nbody\n"; break;
        case 1: d = "\n" + d; break;                                     // empty line first
        case 2: break;                                                   // no empty line
        case 3: d += "X-Bad: \x1a" "after\n\nbody\n"; break;
        case 4: d += std::string("X-Nul: a\0b\n\nbody\n", 17); break;
        case 5: d += "X-Long: " + std::string(16375 + static_cast<std::size_t>(pick(20)), 'L') + "\n\nbody\n"; break;
        case 6: return bytes(static_cast<std::size_t>(pick(3000)));     // binary
        case 7: d += "\r\nbody\n"; break;                                // lone CR line (LF data)
        default: d += "\nbody\n" + std::string(static_cast<std::size_t>(pick(40000)), 'b') + "\n"; break;
        }
        return chance(50) ? crlf(d) : d;
    }

    std::string base(std::set<std::string>& used)
    {
        static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_$~";
        for (;;) {
            std::string b = "M";
            const int len = pick(8);
            for (int i = 0; i < len; ++i)
                b += chars[static_cast<std::size_t>(pick(static_cast<int>(chars.size())))];
            std::string folded = b;
            for (char& c : folded)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (used.insert(folded).second)
                return b;
        }
    }

private:
    std::mt19937 m_rng;
};

struct Spool {
    Tree in, out;
    std::map<std::string, unsigned> modes;  // "in/NAME", "out/NAME" -> permission bits
    std::vector<std::pair<std::string, std::string>> links;  // out/NAME.h hard-linked to in/FILE
};

// With `windows_files`, only what a Windows file system holds: no names
// differing only in case, no links or FIFOs.
Spool random_spool(Generator& g, bool windows_files)
{
    static const unsigned data_modes[] = {0600, 0640, 0644, 0400};
    static const unsigned execute_modes[] = {0600, 0640, 0644};
    Spool s;
    std::set<std::string> used;
    std::vector<std::string> data_files;
    const int n = 1 + g.pick(12);
    for (int i = 0; i < n; ++i) {
        const std::string base = g.base(used);
        const char ext = g.chance(70) ? 'X' : 'x';
        const bool twin = !windows_files && g.chance(15);  // a second pair under the same base, other case
        for (int k = 0; k < (twin ? 2 : 1); ++k) {
            const std::string x = base + "." + (k == 0 ? ext : static_cast<char>(ext ^ 0x20));
            s.in[x] = g.execute();
            s.modes["in/" + x] = execute_modes[g.pick(3)];
            if (!g.chance(15)) {
                const char dext = g.chance(70) ? 'D' : 'd';
                const std::string d = base + "." + (k == 0 ? dext : static_cast<char>(dext ^ 0x20));
                if (s.in.count(d) == 0) {
                    s.in[d] = g.data();
                    s.modes["in/" + d] = data_modes[g.pick(4)];
                    data_files.push_back(d);
                    // A look-alike beside the data file, under its other case.
                    if (!windows_files && !twin && g.chance(10)) {
                        const std::string other = base + "." + static_cast<char>(dext ^ 0x20);
                        const int kind = g.pick(3);
                        s.in[other + (kind == 0 ? "/" : kind == 1 ? "@" : "|")] = kind == 1 ? d : "";
                    }
                }
            }
        }
        // A look-alike under the execute file's composed name.
        if (!windows_files && !twin && ext == 'x' && g.chance(15)) {
            const int kind = g.pick(3);
            s.in[base + ".X" + (kind == 0 ? "/" : kind == 1 ? "@" : "|")] = kind == 1 ? base + ".x" : "";
        }
        if (g.chance(10))
            s.out[base + ".X"] = "not yours\n";
        if (g.chance(10))
            s.out[base + ".d"] = "not yours either\n";
        const int header = g.pick(20);
        if (header < 2) {
            s.out[base + ".h"] = "an old header\n";
            s.modes["out/" + base + ".h"] = header == 0 ? 0644 : 0444;
        } else if (header == 2 && !data_files.empty() && !windows_files) {
            s.links.emplace_back(base + ".h", data_files[static_cast<std::size_t>(g.pick(static_cast<int>(data_files.size())))]);
        }
    }
    // Names the search must pass over, whatever they hold.
    const std::string sel = "U x\nC rmail smith\n";
    if (g.chance(30)) s.in["NLONGNAME.X"] = sel;
    if (g.chance(30)) s.in["N.B.X"] = sel;
    if (g.chance(30)) s.in["N1.XX"] = sel;
    if (g.chance(30)) s.in["N 2.X"] = sel;
    if (g.chance(30)) s.in["NDIR.X/"] = "";
    if (g.chance(30) && !windows_files) s.in["NLINK.X@"] = s.in.begin()->first;
    return s;
}

unsigned base_seed()
{
    const char* env = std::getenv("SPOOLSORT_SEED");
    return env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 20261222u;
}

TEST(Property, RandomSpoolsMatchTheModelAndLoseNothing)
{
    const unsigned first = base_seed();
    for (unsigned seed = first; seed < first + 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with SPOOLSORT_SEED=" +
                     std::to_string(seed) + ")");
        Generator g(seed);
        Spool s = random_spool(g, under_emulator());
        const std::string account = g.chance(80) ? "smith" : (g.chance(50) ? "" : "MAIL");
        TempDir t;
        write_tree(t / "in", s.in);
        write_tree(t / "out", s.out);
        for (const auto& [name, bits] : s.modes)
            chmod((t / name).c_str(), bits);
        for (const auto& [header, target] : s.links) {
            ASSERT_EQ(0, link((t / ("in/" + target)).c_str(), (t / ("out/" + header)).c_str()));
            s.out[header] = s.in[target];
            s.modes["out/" + header] = s.modes["in/" + target];
        }
        const RunResult r = run_tool({"in", "out", account}, {t.path()});
        const Tree in1 = read_tree(t / "in"), out1 = read_tree(t / "out");

        ASSERT_EQ("", check_accounted(s.in, s.out, in1, out1));
        const RunModel want = model_run(s.in, s.out, account, s.modes, 022);
        ASSERT_EQ(visible(banner() + want.err), visible(r.err));
        ASSERT_EQ(0, r.status);
        ASSERT_EQ("", tree_diff(want.in, in1)) << "in/";
        ASSERT_EQ("", tree_diff(want.out, out1)) << "out/";
        if (under_emulator())
            continue;  // Windows keeps no permission bits
        for (const auto& [name, bits] : want.header_modes) {
            struct stat st = {};
            ASSERT_EQ(0, lstat((t / ("out/" + name)).c_str(), &st));
            ASSERT_EQ(bits, st.st_mode & 07777) << name;
            ASSERT_EQ(1u, st.st_nlink) << name << " is written through no other name";
        }
    }
}

// ---------------------------------------------------------------------------
// Large spools for concurrent, signalled and killed runs.

// N pairs A00001.X / A00001.D; every third to jsmith, every third to smith.
Tree big_spool(int n)
{
    Tree t;
    for (int i = 0; i < n; ++i) {
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        static const char* rcpt[] = {"jsmith", "smith", "mbrown kwong"};
        t[std::string(base) + ".X"] = crlf("U uucp hub\nF D.hub" + std::string(base) + "\nC rmail " +
                                           rcpt[i % 3] + "\n");
        t[std::string(base) + ".D"] = crlf("From: m" + std::to_string(i) + "@hub\nSubject: s\n\nbody\n");
    }
    return t;
}

// The spool in t/in, an empty t/out beside it.
void lay_out(const TempDir& t, const Tree& spool)
{
    write_tree(t / "in", spool);
    write_tree(t / "out", {});
}

// Where each pair of the spool is: its two files must be in one directory,
// except (after SIGKILL) an execute file moved without its data file.
std::string check_pairs(const Tree& spool, const std::vector<Tree>& dirs, bool allow_kill_split)
{
    std::string bad;
    for (const auto& [name, bytes] : spool) {
        if (ext_of(name) != 'X')
            continue;
        const std::string b = base_of(name);
        int x_at = -1, d_at = -1, copies = 0;
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            const Tree& d = dirs[i];
            for (const std::string& n : {b + ".X", b + ".D", b + ".d"}) {
                const auto it = d.find(n);
                if (it == d.end())
                    continue;
                ++copies;
                (ext_of(n) == 'X' ? x_at : d_at) = static_cast<int>(i);
            }
        }
        if (copies != 2)
            bad += b + ": " + std::to_string(copies) + " files\n";
        else if (x_at != d_at && !(allow_kill_split && x_at != 0 && d_at == 0))
            bad += b + ": split between directory " + std::to_string(x_at) + " and " +
                   std::to_string(d_at) + "\n";
    }
    return bad;
}

TEST(Concurrent, EightRunsOnOneSpoolNeverSplitAPair)
{
    const Tree spool = big_spool(3000);
    TempDir t;
    write_tree(t / "in", spool);
    const std::vector<std::string> accounts = {"smith", "jsmith", "jsmith", "smith",
                                               "kwong", "SMITH", "jsmith", "mbrown"};
    std::vector<Child> children;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        write_tree(t / ("out" + std::to_string(i)), {});
        children.push_back(spawn_tool({"in", "out" + std::to_string(i), accounts[i]}, {t.path()}));
    }
    // Drain all of them at once: a run that waits on a full pipe would keep
    // the spool's lock from the others.
    std::vector<RunResult> results(children.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < children.size(); ++i)
        readers.emplace_back([&, i] { results[i] = wait_tool(children[i]); });
    for (auto& r : readers)
        r.join();
    std::vector<Tree> dirs = {read_tree(t / "in")};
    for (std::size_t i = 0; i < accounts.size(); ++i)
        dirs.push_back(read_tree(t / ("out" + std::to_string(i))));
    EXPECT_EQ("", check_pairs(spool, dirs, false));
    // Every move reported OK is where its report says, with its bytes.
    std::size_t ok = 0;
    for (const auto& r : results) {
        EXPECT_TRUE(r.status == 0 || r.status == 254) << "254: the spool had been emptied";
        std::size_t at = 0;
        while ((at = r.err.find("Rename in/", at)) != std::string::npos) {
            const std::size_t eol = r.err.find('\n', at);
            const std::string line = r.err.substr(at, eol - at);
            at = eol;
            if (line.size() < 3 || line.compare(line.size() - 3, 3, "\tOK") != 0)
                continue;
            ++ok;
            const std::string src = line.substr(10, line.find(' ', 10) - 10);
            const std::string dst = line.substr(line.find(' ', 10) + 1, line.size() - 3 - line.find(' ', 10) - 1);
            std::string orig = src;
            if (ext_of(orig) == 'd')
                orig.back() = 'D';
            EXPECT_EQ(spool.at(orig), read_file(t / dst)) << line;
        }
    }
    EXPECT_EQ(6000u, ok) << "some run selects each of the 3000 pairs; each moved once";
}

// The line a run writes when another process holds the spool's lock.
std::string waiting_line(const std::string& in) { return in + "/*.x: waiting up to 60 seconds for another run on this spool\n"; }

// Reads `fd` until at least `want` bytes have come, or 10 s have passed.
std::string read_at_least(int fd, std::size_t want)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The line a run writes when another process holds the output directory's lock.
std::string output_waiting_line(const std::string& out)
{
    return out + ": waiting up to 60 seconds for another run on this spool\n";
}

TEST(Concurrent, ASecondRunSaysItWaitsAndASignalEndsTheWait)
{
    if (skip_on_emulator("Concurrent.ASecondRunSaysItWaitsAndASignalEndsTheWait: the test holds the Linux lock (flock)"))
        return;
    // The spool's lock, then the output directory's: a run into a
    // directory another run moves pairs into waits as well.
    for (const bool output : {false, true}) {
        SCOPED_TRACE(output ? "output directory held" : "spool held");
        TempDir t;
        const Tree spool = big_spool(3);
        lay_out(t, spool);
        const std::string line = output ? output_waiting_line("out") : waiting_line("in");
        const int dir = open((t / (output ? "out" : "in")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(0, flock(dir, LOCK_EX)) << "the test stands in for a first run";
        Child waiting = spawn_tool({"in", "out", "smith"}, {t.path()});
        const std::string said = read_at_least(waiting.err_fd, banner().size() + line.size());
        EXPECT_EQ(visible(banner() + line), visible(said)) << "the waiting line comes at once";
        EXPECT_EQ(0, waitpid(waiting.pid, nullptr, WNOHANG)) << "it waits for the lock";
        kill(waiting.pid, SIGTERM);
        const RunResult r = wait_tool(waiting);
        EXPECT_EQ(SIGTERM, r.signal);
        EXPECT_EQ("", r.err) << "nothing more after the waiting line";
        EXPECT_EQ("", tree_diff(spool, read_tree(t / "in")));
        EXPECT_EQ("", tree_diff({}, read_tree(t / "out")));

        // Once the holder lets go, the waiting run goes ahead as any run would.
        const Child next = spawn_tool({"in", "out", "smith"}, {t.path()});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(dir);
        const RunResult done = wait_tool(next);
        EXPECT_EQ(0, done.status);
        EXPECT_EQ(visible(banner() + line + moved("A00000") + moved("A00001")),
                  visible(done.err));
        EXPECT_EQ(2u, read_tree(t / "in").size()) << "the two pairs naming smith moved";
    }
}

// Both directories held: the run says it waits for the first lock in its
// order, and once that is won, for the other, each in its turn and each
// for up to 60 seconds; it then goes ahead as any run would.
TEST(Concurrent, BothDirectoriesHeldAreWaitedForInTurn)
{
    if (skip_on_emulator("Concurrent.BothDirectoriesHeldAreWaitedForInTurn: the test holds the Linux lock (flock)"))
        return;
    TempDir t;
    const Tree spool = big_spool(3);
    lay_out(t, spool);
    struct stat in = {}, out = {};
    ASSERT_EQ(0, stat((t / "in").c_str(), &in));
    ASSERT_EQ(0, stat((t / "out").c_str(), &out));
    const bool in_first = in.st_ino < out.st_ino;
    const int in_fd = open((t / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int out_fd = open((t / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(0, flock(in_fd, LOCK_EX));
    ASSERT_EQ(0, flock(out_fd, LOCK_EX));
    const std::string first = in_first ? waiting_line("in") : output_waiting_line("out");
    const std::string second = in_first ? output_waiting_line("out") : waiting_line("in");
    Child c = spawn_tool({"in", "out", "smith"}, {t.path()});
    EXPECT_EQ(visible(banner() + first), visible(read_at_least(c.err_fd, banner().size() + first.size())));
    close(in_first ? in_fd : out_fd);
    EXPECT_EQ(visible(second), visible(read_at_least(c.err_fd, second.size())))
        << "the other lock, still held, is waited for out loud";
    EXPECT_EQ(0, waitpid(c.pid, nullptr, WNOHANG)) << "it waits for the other lock";
    close(in_first ? out_fd : in_fd);
    const RunResult r = wait_tool(c);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(visible(moved("A00000") + moved("A00001")), visible(r.err));
    EXPECT_EQ(2u, read_tree(t / "in").size()) << "the two pairs naming smith moved";
}

// A lock that is never let go ends the run after 60 seconds as a failed
// first search, nothing touched: the spool's, and the output directory's,
// in two runs at once. Slow by nature: the bound is the real one.
TEST(Concurrent, ALockHeldForeverEndsTheRunAfterSixtySeconds)
{
    if (skip_on_emulator("Concurrent.ALockHeldForeverEndsTheRunAfterSixtySeconds: the test holds the Linux lock (flock)"))
        return;
    TempDir t;
    const Tree spool = big_spool(3);
    for (const std::string s : {"s1", "s2"}) {
        write_tree(t / (s + "/in"), spool);
        write_tree(t / (s + "/out"), {});
    }
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {  // like `flock in sleep 100000` by another user
        const int in = open((t / "s1/in").c_str(), O_RDONLY | O_DIRECTORY);
        const int out = open((t / "s2/out").c_str(), O_RDONLY | O_DIRECTORY);
        if (in < 0 || out < 0 || flock(in, LOCK_EX) != 0 || flock(out, LOCK_EX) != 0)
            _exit(1);
        pause();
        _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    const Child c1 = spawn_tool({"in", "out", "smith"}, {t / "s1"});
    const Child c2 = spawn_tool({"in", "out", "smith"}, {t / "s2"});
    const RunResult r1 = wait_tool(c1), r2 = wait_tool(c2);
    const auto waited = std::chrono::steady_clock::now() - start;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(visible(banner() + waiting_line("in") + "in/*.x\a: Resource temporarily unavailable\n"),
              visible(r1.err));
    EXPECT_EQ(visible(banner() + output_waiting_line("out") + "out: Resource temporarily unavailable\n"),
              visible(r2.err));
    EXPECT_EQ(254, r1.status);
    EXPECT_EQ(254, r2.status);
    EXPECT_GE(waited, std::chrono::seconds(60));
    EXPECT_LT(waited, std::chrono::seconds(75));
    for (const std::string s : {"s1", "s2"}) {
        EXPECT_EQ("", tree_diff(spool, read_tree(t / (s + "/in"))));
        EXPECT_EQ("", tree_diff({}, read_tree(t / (s + "/out"))));
    }
}

// Two spools holding the same names, sorted into one output directory at
// once: every message ends whole in one place, its header its own.
TEST(Concurrent, TwoSpoolsIntoOneOutputKeepEveryMessageWhole)
{
    const int n = 2000;
    TempDir t;
    std::map<std::string, Tree> spools;
    for (const std::string s : {"s1", "s2"}) {
        Tree spool;
        for (int i = 0; i < n; ++i) {
            char base[16];
            std::snprintf(base, sizeof base, "A%05d", i);
            spool[std::string(base) + ".X"] = crlf("U uucp " + s + "\nC rmail jsmith\n");
            spool[std::string(base) + ".D"] = crlf("From: " + s + "-" + std::to_string(i) + "\n\nbody\n");
        }
        write_tree(t / (s + "/in"), spool);
        spools[s] = spool;
    }
    write_tree(t / "out", {});
    const Child c1 = spawn_tool({"s1/in", "out", "jsmith"}, {t.path()});
    const Child c2 = spawn_tool({"s2/in", "out", "jsmith"}, {t.path()});
    RunResult r1, r2;
    std::thread drain([&] { r1 = wait_tool(c1); });
    r2 = wait_tool(c2);
    drain.join();
    EXPECT_EQ(0, r1.status);
    EXPECT_EQ(0, r2.status);
    const Tree out = read_tree(t / "out"), in1 = read_tree(t / "s1/in"), in2 = read_tree(t / "s2/in");
    std::string bad;
    for (int i = 0; i < n && bad.size() < 2000; ++i) {
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        const std::string b = base;
        // The message in OUTPUT is one spool's, header and all; the other
        // spool keeps its pair whole.
        const bool from1 = out.count(b + ".X") != 0 && out.at(b + ".X") == spools["s1"].at(b + ".X");
        const Tree& mine = spools[from1 ? "s1" : "s2"];
        const Tree& kept = from1 ? in2 : in1;
        const Tree& other = spools[from1 ? "s2" : "s1"];
        if (out.count(b + ".X") == 0 || out.at(b + ".X") != mine.at(b + ".X") || out.count(b + ".d") == 0 ||
            out.at(b + ".d") != mine.at(b + ".D") || out.count(b + ".h") == 0 ||
            out.at(b + ".h") != header_file(mine.at(b + ".X"), mine.at(b + ".D")))
            bad += b + ": not whole in OUTPUT\n";
        if (kept.count(b + ".X") == 0 || kept.at(b + ".X") != other.at(b + ".X") || kept.count(b + ".D") == 0 ||
            kept.at(b + ".D") != other.at(b + ".D"))
            bad += b + ": the other pair not whole in its spool\n";
    }
    EXPECT_EQ("", bad);
    EXPECT_EQ(static_cast<std::size_t>(3 * n), out.size());
}

// Two runs with their directories swapped take the two locks in one order:
// neither waits for the other for good.
TEST(Concurrent, SwappedDirectoriesNeverWaitOnEachOther)
{
    TempDir t;
    const Tree spool = big_spool(600);
    write_tree(t / "a", spool);
    Tree renamed;
    for (const auto& [name, bytes] : spool)
        renamed["B" + name.substr(1)] = bytes;
    write_tree(t / "b", renamed);
    for (int round = 0; round < 5; ++round) {
        const Child c1 = spawn_tool({"a", "b", "smith"}, {t.path()});
        const Child c2 = spawn_tool({"b", "a", "smith"}, {t.path()});
        RunResult r1, r2;
        std::thread drain([&] { r1 = wait_tool(c1); });
        r2 = wait_tool(c2);
        drain.join();
        EXPECT_TRUE(r1.status == 0 || r1.status == 254) << visible(r1.err.substr(0, 300));
        EXPECT_TRUE(r2.status == 0 || r2.status == 254) << visible(r2.err.substr(0, 300));
        EXPECT_EQ(std::string::npos, (r1.err + r2.err).find("Resource temporarily unavailable"));
    }
}

// The order does not depend on which directory is the spool: a run whose
// spool comes second (by device and inode) holds its output directory while
// it waits for the spool. Taken spool first, it would wait holding nothing,
// and two runs with swapped directories could each hold what the other
// waits for. The test holds the second directory itself, so the order is
// forced, not left to a race.
TEST(Concurrent, LocksAreTakenInOneOrderWhateverTheSpool)
{
    if (skip_on_emulator("Concurrent.LocksAreTakenInOneOrderWhateverTheSpool: the test holds the Linux lock (flock)"))
        return;
    TempDir t;
    ASSERT_EQ(0, mkdir((t / "a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "b").c_str(), 0755));
    struct stat a = {}, b = {};
    ASSERT_EQ(0, stat((t / "a").c_str(), &a));
    ASSERT_EQ(0, stat((t / "b").c_str(), &b));
    const std::string first = a.st_ino < b.st_ino ? "a" : "b", second = first == "a" ? "b" : "a";
    const Tree spool = big_spool(3);
    write_tree(t / second, spool);
    const int held = open((t / second).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    Child c = spawn_tool({second, first, "smith"}, {t.path()});
    const std::string line = waiting_line(second);
    EXPECT_EQ(visible(banner() + line), visible(read_at_least(c.err_fd, banner().size() + line.size())));
    const int probe = open((t / first).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(0, flock(probe, LOCK_EX | LOCK_NB)) << "the waiting run holds the first directory's lock";
    close(probe);
    close(held);
    const RunResult r = wait_tool(c);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(2u, read_tree(t / second).size()) << "the two pairs naming smith moved";
}

std::vector<Tree> spool_dirs(const TempDir& t)
{
    return {read_tree(t / "in"), read_tree(t / "out")};
}

// The same after a kill: a spool file that is one file with its target in
// OUTPUT (a move placed, not yet out of the spool) counts as in OUTPUT
// alone; `doubled` counts them.
std::vector<Tree> placed_dirs(const TempDir& t, int& doubled)
{
    Tree in = read_tree(t / "in");
    doubled = drop_placed(in, t / "in", t / "out");
    return {in, read_tree(t / "out")};
}

// Header files in OUTPUT against their pairs: each pair in OUTPUT has the
// header the model writes; headers whose pair is still wholly in the
// spool (the group a kill cut short) are counted in `orphans`, and any
// other header is reported.
std::string check_headers(const Tree& spool, const TempDir& t, int& orphans)
{
    std::string bad;
    orphans = 0;
    const Tree in = read_tree(t / "in"), out = read_tree(t / "out");
    for (const auto& [name, bytes] : spool) {
        if (ext_of(name) != 'X')
            continue;
        const std::string b = base_of(name);
        const auto h = out.find(b + ".h");
        if (out.count(b + ".X") != 0 && out.count(b + ".d") != 0) {
            if (h == out.end() || h->second != header_file(bytes, spool.at(b + ".D")))
                bad += b + ": moved, its header " + (h == out.end() ? "missing\n" : "not whole\n");
        } else if (h != out.end()) {
            if (in.count(b + ".X") != 0 && in.count(b + ".D") != 0)
                ++orphans;
            else
                bad += b + ": a header beside a split pair\n";
        }
    }
    return bad;
}

TEST(Signals, InterruptedRunsNeverSplitAPairAndDieOfTheSignal)
{
    if (skip_on_emulator("Signals.InterruptedRunsNeverSplitAPairAndDieOfTheSignal: POSIX signals"))
        return;
    const Tree spool = big_spool(3000);
    std::mt19937 rng(base_seed());
    int interrupted = 0;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGRTMIN + 1}) {
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE("signal " + std::to_string(sig) + ", trial " + std::to_string(trial));
            TempDir t;
            lay_out(t, spool);
            RunOptions opt{t.path()};
            opt.limits = {{RLIMIT_CORE, 0}};  // QUIT's core is not the test's business
            const Child c = spawn_tool({"in", "out", "smith"}, opt);
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
            kill(c.pid, sig);
            const RunResult r = wait_tool(c);
            if (r.status == 0)
                continue;  // it had finished: nothing to interrupt
            ++interrupted;
            EXPECT_EQ(sig, r.signal) << "the exit shows the signal";
            EXPECT_EQ("", check_pairs(spool, spool_dirs(t), false));
            // The pairs waiting for their headers' sync moved before the end.
            int orphans = 0;
            EXPECT_EQ("", check_headers(spool, t, orphans));
            EXPECT_EQ(0, orphans) << "headers written, their pairs left in the spool";
            // A signal before the run began leaves nothing said at all.
            EXPECT_TRUE(r.err.empty() || r.err.back() == '\n') << "the last report line is whole";
            EXPECT_EQ("", check_accounted(spool, {}, read_tree(t / "in"), [&] {
                Tree o = read_tree(t / "out");
                for (auto it = o.begin(); it != o.end();)
                    it = ext_of(it->first) == 'h' ? o.erase(it) : std::next(it);
                return o;
            }()));
        }
    }
    EXPECT_GT(interrupted, 0) << "no run was interrupted: the spool is too small for this machine";
}

// A signal the run was started with ignored (nohup, a daemon's children)
// stays ignored: the run does not take it over and die of it.
TEST(Signals, AnIgnoredSignalStaysIgnored)
{
    if (skip_on_emulator("Signals.AnIgnoredSignalStaysIgnored: POSIX signals"))
        return;
    const Tree spool = big_spool(3000);
    TempDir t;
    lay_out(t, spool);
    RunOptions opt{t.path()};
    opt.ignored = {SIGHUP};
    Child c = spawn_tool({"in", "out", "smith"}, opt);
    // A move reported is a move made after the handlers were set; the run
    // cannot end before the rest of its report is read, which is far more
    // than a pipe holds.
    std::string said;
    while (said.find("Rename ") == std::string::npos) {
        char buf[4096];
        const ssize_t n = read(c.err_fd, buf, sizeof buf);
        ASSERT_GT(n, 0) << "the run ended before it reported a move";
        said.append(buf, static_cast<std::size_t>(n));
    }
    kill(c.pid, SIGHUP);
    const RunResult r = wait_tool(c);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ(0, r.status);
    EXPECT_GT(said.size() + r.err.size(), std::size_t{65536}) << "a report longer than a pipe holds";
    EXPECT_EQ("", check_pairs(spool, spool_dirs(t), false));
    EXPECT_EQ(1000u * 2, read_tree(t / "in").size()) << "only the pairs not naming smith are left";
}

// A pair waiting for its header's sync is reported within a few
// milliseconds, not when the group fills or the run ends: a batch is begun
// once its oldest header has waited 5 ms. Two selected pairs with 30,000
// execute files for another account between them: the first pair's lines
// must leave before the run comes to the second, so the two arrive in
// separate reads. Held back to the end, or to the next pair, both would
// leave in one write.
TEST(Reports, AWaitingPairIsReportedAsTheRunGoes)
{
    if (skip_on_emulator("Reports.AWaitingPairIsReportedAsTheRunGoes: read through the emulator's pipes"))
        return;
    // On a disk the pairs wait for their headers' syncs; on a tmpfs they
    // move at once, and their lines wait to be written with others.
    for (const std::string base : {"", "/dev/shm"}) {
        if (!base.empty() && access(base.c_str(), W_OK) != 0)
            continue;  // no tmpfs to be had here
        SCOPED_TRACE("in " + (base.empty() ? "the temp dir" : base));
        TempDir t(base);
        const std::string x = crlf("U uucp hub\nC rmail jsmith\n"), d = crlf("From: x\n\nbody\n");
        Tree in = {{"A0000.X", x}, {"A0000.D", d}, {"C0000.X", x}, {"C0000.D", d}};
        for (int i = 1; i <= 30000; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "B%05d.X", i);
            in[name] = crlf("U uucp hub\nC rmail other\n");
        }
        write_tree(t / "in", in);
        write_tree(t / "out", {});
        Child c = spawn_tool({"in", "out", "jsmith"}, {t.path()});
        std::string said;
        int reads = 0, first_at = -1, second_at = -1;
        for (;;) {
            char buf[4096];
            const ssize_t n = read(c.err_fd, buf, sizeof buf);
            if (n <= 0)
                break;
            ++reads;
            said.append(buf, static_cast<std::size_t>(n));
            if (first_at < 0 && said.find("A0000.d\tOK\n") != std::string::npos)
                first_at = reads;
            if (second_at < 0 && said.find("C0000.d\tOK\n") != std::string::npos)
                second_at = reads;
        }
        close(c.err_fd);
        c.err_fd = -1;
        const RunResult r = wait_tool(c);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(visible(banner() + moved("A0000") + moved("C0000")), visible(said));
        EXPECT_LT(first_at, second_at) << "the first pair was reported only with the second";
    }
}

// Where pairs move at once (tmpfs), their lines still leave many to a
// write (at least every 5 ms), and every write ends at a line's end, also
// when the lines of a few pairs fill the report's buffer (the longest
// paths the tool takes). strace sees the writes: a write per pair, or a
// line cut in two, shows.
TEST(Reports, LinesOfManyPairsLeaveInOneWrite)
{
    if (skip_on_emulator("Reports.LinesOfManyPairsLeaveInOneWrite: strace of a native run"))
        return;
    if (access("/usr/bin/strace", X_OK) != 0 || access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/strace, or no /dev/shm";
    std::string long_in, long_out;
    while (long_in.size() < 490)
        long_in += "./";
    while (long_out.size() < 234)
        long_out += "./";
    struct Case {
        const char* name;
        std::string in, out;
    };
    for (const Case& c : {Case{"short paths", "in", "out"}, Case{"the longest paths", long_in + "in", long_out + "out"}}) {
        SCOPED_TRACE(c.name);
        TempDir t("/dev/shm");
        const std::string x = crlf("U uucp hub\nC rmail jsmith\n"), d = crlf("From: x\n\nbody\n");
        Tree in;
        std::string want = banner();
        for (int i = 0; i < 400; ++i) {
            char base[16];
            std::snprintf(base, sizeof base, "A%04d", i);
            in[std::string(base) + ".X"] = x;
            in[std::string(base) + ".D"] = d;
            want += moved(base, c.in + "/", c.out + "/");
        }
        write_tree(t / "in", in);
        write_tree(t / "out", {});
        // LeakSanitizer cannot run under a tracer: a sanitized build leaves it out.
        const std::string cmd = "cd '" + t.path() + "' && ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 " +
            "/usr/bin/strace -f --seccomp-bpf -e trace=write -e signal=none -s 65536 -o trace '" + tool_path() +
            "' " + c.in + " " + c.out + " jsmith 2>err";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        EXPECT_EQ(visible(want), visible(read_file(t / "err")));
        std::istringstream trace(read_file(t / "trace"));
        int writes = 0;
        for (std::string line; std::getline(trace, line);) {
            if (line.find(" write(2, \"") == std::string::npos)
                continue;
            ++writes;
            const std::size_t end = line.rfind("\", ");
            ASSERT_NE(std::string::npos, end) << line;
            EXPECT_EQ("\\n", line.substr(end - 2, 2)) << "a write that ends inside a line: " << line.substr(end - 40);
        }
        EXPECT_GE(writes, 2) << "the banner, then the pairs";
        // Traced, 400 pairs take about 100 ms here: some 25 writes. A write
        // per pair would be 400.
        EXPECT_LT(writes, 200) << "400 pairs' lines in " << writes << " writes";
    }
}

TEST(Signals, ClosedStandardErrorDoesNotStopTheRun)
{
    if (skip_on_emulator("Signals.ClosedStandardErrorDoesNotStopTheRun: SIGPIPE"))
        return;
    const Tree spool = big_spool(600);
    TempDir t;
    lay_out(t, spool);
    Child c = spawn_tool({"in", "out", "smith"}, {t.path()});
    char first[64];
    ASSERT_GT(read(c.err_fd, first, sizeof first), 0);
    close(c.err_fd);  // like `spoolsort ... 2>&1 | head -1`
    c.err_fd = -1;
    const RunResult r = wait_tool(c);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("", check_pairs(spool, spool_dirs(t), false));
    EXPECT_EQ(400u, read_tree(t / "in").size()) << "the 400 pairs naming smith were moved";
}

TEST(Signals, KilledRunsThenACleanRunLoseNothing)
{
    if (skip_on_emulator("Signals.KilledRunsThenACleanRunLoseNothing: SIGKILL of the emulator, not of the program"))
        return;
    const Tree spool = big_spool(3000);
    std::mt19937 rng(base_seed() + 1);
    TempDir t;
    lay_out(t, spool);
    for (int i = 0; i < 6; ++i) {
        const Child c = spawn_tool({"in", "out", "smith"}, {t.path()});
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 25));
        kill(c.pid, SIGKILL);
        wait_tool(c);
        int doubled = 0;
        EXPECT_EQ("", check_pairs(spool, placed_dirs(t, doubled), true)) << "after kill " << i;
        // At most one group's headers stand without their pairs, which are
        // whole in the spool (and the headers of earlier kills, rewritten
        // by the next run or still waiting). A group is 512 pairs at most,
        // where a disk without a journal syncs its headers together.
        int orphans = 0;
        const std::string bad = check_headers(spool, t, orphans);
        EXPECT_TRUE(bad.find("not whole") == std::string::npos) << bad;
        EXPECT_LE(orphans, 512) << "after kill " << i;
    }
    // The clean run finishes every move a kill cut short: nothing is
    // left in both directories, no pair split.
    const RunResult r = run_tool({"in", "out", "smith"}, {t.path()});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", check_pairs(spool, spool_dirs(t), false));
    int orphans = 0;
    const std::string bad = check_headers(spool, t, orphans);
    EXPECT_TRUE(bad.find("not whole") == std::string::npos && bad.find("missing") == std::string::npos) << bad;
    EXPECT_EQ(0, orphans) << "the clean run moved every pair whose header a kill left";
    Tree out = read_tree(t / "out");
    for (auto it = out.begin(); it != out.end();)
        it = ext_of(it->first) == 'h' ? out.erase(it) : std::next(it);
    EXPECT_EQ("", check_accounted(spool, {}, read_tree(t / "in"), out));
}

// ---------------------------------------------------------------------------
// Faults from the real environment, and hostile contents.

const std::string k_x = crlf("U uucp hub\nC rmail jsmith\n");
const std::string k_d = crlf("From: mary\nSubject: hi\n\nbody\n");

// ---------------------------------------------------------------------------
// Pairs wait for their headers' sync in groups; what the run prints in the
// meantime is held back, so that every report keeps its place.

// Failure reports between the selected pairs, more than the held text has
// room for (a long INPUT path, three unreadable execute files after each
// selected one): the reports come out byte for byte in the order of a run
// that moves each pair at once.
TEST(Groups, ReportsKeepTheirPlaceWhateverWaits)
{
    if (skip_on_emulator("Groups.ReportsKeepTheirPlaceWhateverWaits: runs the tool as another user"))
        return;
    TempDir t;
    const std::string a(200, 'a'), b(200, 'b');
    const std::string input = a + "/" + b + "/in";
    ASSERT_EQ(0, mkdir((t / a).c_str(), 0777));
    ASSERT_EQ(0, mkdir((t / (a + "/" + b)).c_str(), 0777));
    Tree spool;
    std::string want;
    for (int i = 0; i < 400; ++i) {
        char base[16];
        std::snprintf(base, sizeof base, "A%04d", i);
        const std::string sel = std::string(base) + "0";
        spool[sel + ".X"] = k_x;  // no data file: a report in its header phase
        want += input + "/" + sel + ".d: No such file or directory\n";
        want += "Rename " + input + "/" + sel + ".X out/" + sel + ".X\tOK\n";
        want += "Rename " + input + "/" + sel + ".d out/" + sel + ".d\t\a: No such file or directory\n";
        for (const char k : {'1', '2', '3'}) {
            spool[std::string(base) + k + ".X"] = k_x;
            want += input + "/" + base + k + ".X\a: Permission denied\n";
        }
    }
    write_tree(t / input, spool);
    write_tree(t / "out", {});
    for (const auto& [name, bytes] : spool) {
        if (name[5] != '0')
            chmod((t / (input + "/" + name)).c_str(), 0);
    }
    for (const std::string& d : {a, a + "/" + b, input, std::string("out")})
        chmod((t / d).c_str(), 0777);
    RunOptions opt{t.path()};
    opt.unprivileged = geteuid() == 0;  // root reads anything
    const RunResult r = run_tool({input, "out", "jsmith"}, opt);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(visible(banner() + want), visible(r.err));
    const Tree out = read_tree(t / "out");
    EXPECT_EQ(800u, out.size()) << "each selected execute file and its header";
}


struct FaultCase {
    const char* name;
    RunOptions options;
    mode_t in_mode, out_mode;  // 0: leave as made
    std::string want_err;
    int want_status;
    bool moved;          // the pair went to OUTPUT
    std::string header;  // the header file's bytes; "-" for none, "prefix" for a prefix
    // A spool file whose reads fail (EIO): another process's memory file
    // mounted over it, as root; nullptr for none.
    const char* unreadable = nullptr;
};

// Mounts /proc/PID/mem of a sleeping child over `path`: opening it works,
// every read at offset 0 fails with EIO. Undone by the destructor.
class UnreadableFile {
public:
    explicit UnreadableFile(const std::string& path) : m_path(path)
    {
        m_child = fork();
        if (m_child == 0) {
            pause();
            _exit(0);
        }
        const std::string mem = "/proc/" + std::to_string(m_child) + "/mem";
        m_mounted = m_child > 0 && mount(mem.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~UnreadableFile()
    {
        if (m_mounted)
            umount(m_path.c_str());
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
    }
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;
    bool mounted() const { return m_mounted; }

private:
    std::string m_path;
    pid_t m_child = -1;
    bool m_mounted = false;
};

TEST(Faults, EachLosesNothingAndSaysSo)
{
    if (skip_on_emulator("Faults.EachLosesNothingAndSaysSo: a file size limit and another user"))
        return;
    const bool root = geteuid() == 0;
    RunOptions nobody;
    nobody.unprivileged = root;
    RunOptions limited;
    limited.fsize_limit = 10;
    // The pair stays whole in the spool, with no header beside no pair.
    const std::string denied = "Rename in/A0001.X out/A0001.X\t\a: Permission denied\n";
    const std::vector<FaultCase> cases = {
        {"file size limit", limited, 0, 0, "out/A0001.h: File too large\n" + moved("A0001"), 0, true,
         "prefix"},
        {"OUTPUT not writable", nobody, 0777, 0555, "out/A0001.h: Permission denied\n" + denied, 0, false,
         "-"},
        {"INPUT not readable", nobody, 0333, 0777, "in/*.x\a: Permission denied\n", 254, false, "-"},
        {"INPUT not writable", nobody, 0555, 0777, denied, 0, false, "-"},
        // A read error is said, and the decision taken on what was read:
        // an empty text selects nothing; a data file's header block ends.
        {"execute file unreadable", {}, 0, 0, "in/A0001.X: Input/output error\n", 0, false, "-", "A0001.X"},
        // What stands in for the data file is another file system's: the
        // pair cannot go whole, so it stays.
        {"data file unreadable", {}, 0, 0,
         "in/A0001.d: Input/output error\nRename in/A0001.X out/A0001.X\t\a: Cross-device link\n", 0, false,
         "-", "A0001.D"},
    };
    // A file mounted over another behaves as on a disk only there.
    const std::string disk = disk_dir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.in_mode != 0 || c.out_mode != 0) && !root && c.options.unprivileged)
            continue;
        if (c.unreadable != nullptr && disk.empty()) {
            std::printf("skipped %s: needs a directory on a disk (TMPDIR, /var/tmp), not a tmpfs\n", c.name);
            continue;
        }
        TempDir t(c.unreadable != nullptr ? disk : "");
        const Tree spool = {{"A0001.X", k_x}, {"A0001.D", k_d}};
        lay_out(t, spool);
        if (c.in_mode != 0)
            chmod((t / "in").c_str(), c.in_mode);
        if (c.out_mode != 0)
            chmod((t / "out").c_str(), c.out_mode);
        RunOptions opt = c.options;
        opt.cwd = t.path();
        std::optional<UnreadableFile> unreadable;
        if (c.unreadable != nullptr) {
            unreadable.emplace(t / ("in/" + std::string(c.unreadable)));
            if (!unreadable->mounted()) {
                std::printf("skipped %s: needs root to mount a file that cannot be read\n", c.name);
                continue;
            }
        }
        const RunResult r = run_tool({"in", "out", "jsmith"}, opt);
        unreadable.reset();
        chmod((t / "in").c_str(), 0755);
        chmod((t / "out").c_str(), 0755);
        EXPECT_EQ(visible(banner() + c.want_err), visible(r.err));
        EXPECT_EQ(c.want_status, r.status);
        Tree out = read_tree(t / "out");
        const std::string header = out.count("A0001.h") ? out["A0001.h"] : "-";
        out.erase("A0001.h");
        if (c.header == "prefix")
            EXPECT_TRUE(header.size() <= 10 && header_file(k_x, k_d).rfind(header, 0) == 0) << visible(header);
        else
            EXPECT_EQ(visible(c.header), visible(header));
        EXPECT_EQ("", check_accounted(spool, {}, read_tree(t / "in"), out));
        EXPECT_EQ(c.moved, out.size() == 2);
    }
}

TEST(OddFiles, PlantedFilesAndOddTextsNeitherHangNorConfuse)
{
    struct Row {
        const char* name;
        std::string in_dir, out_dir, account;
        Tree in;
        std::string want_err;  // after the banner
        Tree want_out;
    };
    const std::string big(10 << 20, 'q');  // 10 MB behind the rmail line
    const std::string big_x = "U x\nC rmail jsmith\n" + big;
    Generator g(base_seed());
    const std::string binary = g.bytes(65536);
    const std::vector<Row> rows = {
        {"format directives in paths and account", "in %s%n", "out %d", "%s",
         {{"A0001.X", "U x\nC rmail %s\n"}, {"A0001.D", k_d}}, moved("A0001", "in %s%n/", "out %d/"),
         {{"A0001.X", "U x\nC rmail %s\n"}, {"A0001.d", k_d}, {"A0001.h", header_file("U x\nC rmail %s\n", k_d)}}},
        {"bytes from 0x80 in paths and account", "in\xe9", "out\xff", "J\xe9R",
         {{"A0001.X", "U x\nC rmail j\xe9r\n"}, {"A0001.D", k_d}}, moved("A0001", "in\xe9/", "out\xff/"),
         {{"A0001.X", "U x\nC rmail j\xe9r\n"}, {"A0001.d", k_d}, {"A0001.h", header_file("U x\nC rmail j\xe9r\n", k_d)}}},
        {"a FIFO as data file", "in", "out", "jsmith", {{"A0001.X", k_x}, {"A0001.D|", ""}},
         "in/A0001.d: Not a regular file\n" + moved_alone("A0001", "Not a regular file"),
         {{"A0001.X", k_x}, {"A0001.h", header_file(k_x, "")}}},
        {"a FIFO named as an execute file is not visited", "in", "out", "jsmith",
         {{"A0001.X|", ""}, {"B0002.X", k_x}, {"B0002.D", k_d}}, moved("B0002"),
         {{"B0002.X", k_x}, {"B0002.d", k_d}, {"B0002.h", header_file(k_x, k_d)}}},
        {"a symbolic link as data file is neither read nor moved", "in", "out", "jsmith",
         {{"A0001.X", k_x}, {"A0001.D@", "/etc/passwd"}},
         "in/A0001.d: Too many levels of symbolic links\n" + moved_alone("A0001", "Too many levels of symbolic links"),
         {{"A0001.X", k_x}, {"A0001.h", header_file(k_x, "")}}},
        {"10 MB execute file", "in", "out", "jsmith", {{"A0001.X", big_x}, {"A0001.D", k_d}},
         moved("A0001"), {{"A0001.X", big_x}, {"A0001.d", k_d}, {"A0001.h", header_file(big_x, k_d)}}},
        {"binary data file", "in", "out", "jsmith", {{"A0001.X", k_x}, {"A0001.D", binary}},
         moved("A0001"), {{"A0001.X", k_x}, {"A0001.d", binary}, {"A0001.h", header_file(k_x, binary)}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool posix_only = std::any_of(row.in.begin(), row.in.end(), [](const auto& e) {
            return e.first.back() == '@' || e.first.back() == '|';
        }) || row.in_dir.find('\xe9') != std::string::npos;
        if (posix_only && skip_on_emulator(std::string(row.name) + ": links, FIFOs or names that are not UTF-8"))
            continue;
        TempDir t;
        write_tree(t / row.in_dir, row.in);
        write_tree(t / row.out_dir, {});
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = run_tool({row.in_dir, row.out_dir, row.account}, {t.path()});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "it must not hang";
        EXPECT_EQ(visible(banner() + row.want_err), visible(r.err));
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", tree_diff(row.want_out, read_tree(t / row.out_dir)));
    }
}

// Devices under a data file's name are never read (/dev/zero would never
// end, /dev/urandom would fill the header) nor moved, as a FIFO is not.
TEST(OddFiles, DeviceAsDataFileIsNeverRead)
{
    if (skip_on_emulator("Hostile.DeviceAsDataFileIsNeverRead: Linux device files"))
        return;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make device files";
    const std::string disk = disk_dir();
    if (disk.empty())
        GTEST_SKIP() << "needs a directory where device files work (TMPDIR, /var/tmp or the current one not nodev)";
    for (const dev_t dev : {makedev(1, 5), makedev(1, 9)}) {  // /dev/zero, /dev/urandom
        TempDir t(disk);
        write_tree(t / "in", {{"A0001.X", k_x}});
        write_tree(t / "out", {});
        ASSERT_EQ(0, mknod((t / "in/A0001.D").c_str(), S_IFCHR | 0644, dev));
        const RunResult r = run_tool({"in", "out", "jsmith"}, {t.path()});
        EXPECT_EQ(visible(banner() + "in/A0001.d: Not a regular file\n" + moved_alone("A0001", "Not a regular file")),
                  visible(r.err));
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.h", header_file(k_x, "")}}, read_tree(t / "out")));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Unusual processes: closed descriptors, a stalled standard error, tight
// limits. Each run must keep its word: every file accounted for, header
// files with exactly their bytes, every line that can be said said.

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitized = true;  // the sanitizers map terabytes of shadow memory
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif
#else
constexpr bool k_sanitized = false;
#endif

const std::string k_lone_x = "U r s\nC rmail jsmith\n";  // no data file

const Tree& setup_spool()
{
    static const Tree t = {{"A.X", k_lone_x}, {"B.X", k_x}, {"B.D", k_d}};
    return t;
}

const std::string& setup_report()
{
    static const std::string r = "in/A.d: No such file or directory\n"
                                 "Rename in/A.X out/A.X\tOK\n"
                                 "Rename in/A.d out/A.d\t\a: No such file or directory\n" +
                                 moved("B");
    return r;
}

void expect_setup_done(const TempDir& t)
{
    const Tree want = {{"A.X", k_lone_x}, {"A.h", header_file(k_lone_x, "")}, {"B.X", k_x},
                       {"B.d", k_d}, {"B.h", header_file(k_x, k_d)}};
    EXPECT_EQ("", tree_diff(want, read_tree(t / "out")));
    EXPECT_EQ("", tree_diff({}, read_tree(t / "in")));
}

}  // namespace

TEST(Process, ClosedDescriptorsAndTightLimits)
{
    if (skip_on_emulator("Process.ClosedDescriptorsAndTightLimits: POSIX descriptors and resource limits"))
        return;
    struct Row {
        const char* name;
        std::vector<int> closed;
        std::vector<std::pair<int, long>> limits;
        bool said;  // standard error is open: the whole report arrives
    };
    const std::vector<Row> rows = {
        {"stdout and stderr closed", {1, 2}, {}, false},
        {"stdin and stderr closed", {0, 2}, {}, false},
        {"all three closed", {0, 1, 2}, {}, false},
        {"stdin closed", {0}, {}, true},
        {"32 KiB stack", {}, {{RLIMIT_STACK, 32768}}, true},
        {"16 MiB address space", {}, {{RLIMIT_AS, 16L << 20}}, true},
        {"16 descriptors: one header waits for its sync at a time", {}, {{RLIMIT_NOFILE, 16}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (k_sanitized && !row.limits.empty()) {
            std::printf("skipped under the sanitizers (their runtime needs more): %s\n", row.name);
            continue;
        }
        TempDir t;
        write_tree(t / "in", setup_spool());
        write_tree(t / "out", {});
        RunOptions opt{t.path()};
        opt.closed = row.closed;
        opt.limits = row.limits;
        const RunResult r = run_tool({"in", "out", "jsmith"}, opt);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(0, r.signal);
        EXPECT_EQ(visible(row.said ? banner() + setup_report() : ""), visible(r.err));
        expect_setup_done(t);
    }
}

// A non-blocking standard error, full when the run starts and drained
// slowly: every line arrives, in order, and none is lost.
TEST(Process, StalledNonBlockingStandardErrorLosesNoLine)
{
    if (skip_on_emulator("Process.StalledNonBlockingStandardErrorLosesNoLine: a POSIX non-blocking pipe"))
        return;
    TempDir t;
    Tree spool = setup_spool();
    std::string want = banner() + setup_report();
    for (int i = 0; i < 150; ++i) {
        char base[8];
        std::snprintf(base, sizeof base, "C%04d", i);
        spool[std::string(base) + ".X"] = k_x;
        spool[std::string(base) + ".D"] = k_d;
        want += moved(base);
    }
    lay_out(t, spool);
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
    const std::string filler(1000, 'f');
    std::string filled;
    while (write(p[1], filler.data(), filler.size()) > 0)
        filled += filler;
    RunOptions opt{t.path()};
    opt.stderr_fd = p[1];
    const Child c = spawn_tool({"in", "out", "jsmith"}, opt);
    close(p[1]);
    std::string got;
    char buf[256];
    for (;;) {  // a slow reader: a little at a time
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);
    const RunResult r = wait_tool(c);
    EXPECT_EQ(0, r.status);
    ASSERT_GE(got.size(), filled.size());
    EXPECT_EQ(filled, got.substr(0, filled.size()));
    EXPECT_EQ(visible(want), visible(got.substr(filled.size())));
}

// The snapshot takes the directory's size as a hint only: ext4 keeps a
// directory as large as it ever was. Under a tight address space the run
// either completes or says it had no memory; it never aborts.
TEST(Process, TightAddressSpaceNeverAborts)
{
    if (skip_on_emulator("Process.TightAddressSpaceNeverAborts: POSIX resource limits"))
        return;
    if (k_sanitized)
        GTEST_SKIP() << "the sanitizers' runtime needs more address space than the limit";
    TempDir t;
    write_tree(t / "in", setup_spool());
    write_tree(t / "out", {});
    // A directory that once held many entries.
    const std::string pad(240, 'L');
    for (const bool create : {true, false}) {
        for (int i = 0; i < 45000; ++i) {
            const std::string n = t / ("in/" + std::to_string(i) + pad);
            if (create)
                close(open(n.c_str(), O_CREAT | O_WRONLY, 0644));
            else
                unlink(n.c_str());
        }
    }
    struct stat st = {};
    ASSERT_EQ(0, stat((t / "in").c_str(), &st));
    if (st.st_size < (8L << 20)) {
        std::printf("skipped the shrunk-directory case: this file system shrinks directories\n");
    } else {
        RunOptions opt{t.path()};
        opt.limits = {{RLIMIT_AS, 16L << 20}};
        const RunResult r = run_tool({"in", "out", "jsmith"}, opt);
        EXPECT_EQ(0, r.signal) << "no abort";
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(visible(banner() + setup_report()), visible(r.err));
        expect_setup_done(t);
    }

    // Many live names and ever tighter limits: each run completes, or ends
    // with the memory report before anything is touched.
    TempDir big;
    Tree names;
    for (int i = 0; i < 40000; ++i)
        names["N" + std::to_string(i) + ".X"] = "";
    write_tree(big / "in", names);
    write_tree(big / "out", {});
    int reports = 0, completed = 0;
    for (long as = 4L << 20; as <= (24L << 20) && completed == 0; as += 128L << 10) {
        RunOptions opt{big.path()};
        opt.limits = {{RLIMIT_AS, as}};
        const RunResult r = run_tool({"in", "out", "jsmith"}, opt);
        if (r.status == 127)
            continue;  // too tight for the program to be loaded at all
        SCOPED_TRACE("address space " + std::to_string(as));
        EXPECT_EQ(0, r.signal) << "no abort";
        if (r.status == 254) {
            EXPECT_EQ(visible(banner() + "in/*.x\a: Cannot allocate memory\n"), visible(r.err));
            ++reports;
        } else {
            EXPECT_EQ(0, r.status);
            EXPECT_EQ(visible(banner()), visible(r.err));
            ++completed;
        }
    }
    EXPECT_GT(reports, 0) << "no limit was tight enough for the snapshot";
    EXPECT_EQ(1, completed);
    EXPECT_EQ(40000u, read_tree(big / "in").size());
}

// ---------------------------------------------------------------------------
// Read-ahead: execute files of a large spool are read ahead on threads. What
// another process does to the spool meanwhile must give an outcome a run
// without read-ahead could have had.

// The lines of a run's standard error after its banner that are not
// "Rename ... OK" lines: its failure reports.
std::vector<std::string> failure_lines(const std::string& err)
{
    std::vector<std::string> lines;
    std::size_t at = err.find('\n');
    while (at != std::string::npos && at + 1 < err.size()) {
        const std::size_t end = err.find('\n', at + 1);
        const std::string line = err.substr(at + 1, end - at - 1);
        at = end;
        if (!(line.rfind("Rename ", 0) == 0 && line.size() > 3 && line.compare(line.size() - 3, 3, "\tOK") == 0))
            lines.push_back(line);
    }
    return lines;
}

// Waits until the run `c` is held at its full standard error pipe, its
// reports unread, and the readers have had time to fill their ring with
// the loads of the files after it.
void hold_at_full_pipe(const Child& c)
{
    const int capacity = fcntl(c.err_fd, F_GETPIPE_SZ);
    for (int tries = 0; tries < 2000; ++tries) {
        int queued = 0;
        ioctl(c.err_fd, FIONREAD, &queued);
        if (queued > capacity - 512)
            break;
        usleep(5000);
    }
    usleep(50'000);
}

TEST(ReadAhead, ASpoolChangedDuringTheRunKeepsEveryPromise)
{
    if (skip_on_emulator("ReadAhead.ASpoolChangedDuringTheRunKeepsEveryPromise: FIFOs, and timing under the emulator"))
        return;
    const int n = 3000;
    Tree spool = big_spool(n);
    // Every tenth execute file is longer than a reader's load and is
    // rewritten in place for another account while the run goes on: a
    // header holds one version of it, never the old head with a new tail.
    // Short lines: in CR LF, 21,000 bytes that read as 14,000, all of which
    // the header holds.
    std::string old_tail, new_tail;
    for (int i = 0; i < 7000; ++i) {
        old_tail += "o\n";
        new_tail += "#\n";
    }
    auto long_base = [](int i) { return i % 10 == 3; };
    for (int i = 0; i < n; ++i) {
        if (!long_base(i))
            continue;
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        spool[std::string(base) + ".X"] = crlf("U uucp hub\nC rmail smith\n" + old_tail);
    }
    TempDir t;
    lay_out(t, spool);
    const Child c = spawn_tool({"in", "out", "smith"}, {t.path()});
    // Every seventh execute file is removed, replaced by a directory or a
    // FIFO, or rewritten for another account, while the run goes on.
    std::set<std::string> changed;
    for (int i = n - 1; i >= 0; i -= 7) {
        if (long_base(i))
            continue;
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        const std::string x = t / ("in/" + std::string(base) + ".X");
        // Taken out of the way first, so that nothing new appears under the
        // name once the run has moved the file.
        const std::string gone = t / ("gone-" + std::string(base));
        if (rename(x.c_str(), gone.c_str()) != 0)
            continue;  // moved already
        switch (i % 4) {
        case 0: break;
        case 1: mkdir(x.c_str(), 0755); break;
        case 2: mkfifo(x.c_str(), 0644); break;
        default: write_file(x, crlf("U uucp hub\nC rmail mbrown\n")); break;
        }
        unlink(gone.c_str());
        changed.insert(base);
    }
    // The run is held at a full pipe, its reports unread, while readers
    // may hold loads of the files after it; then the long ones are
    // rewritten for mbrown. A run that reads them at its turn reads the new
    // version, whole.
    hold_at_full_pipe(c);
    const std::string rewritten = crlf("U uucp hub\nC rmail mbrown\n" + new_tail);
    for (int i = 0; i < n; ++i) {
        if (!long_base(i))
            continue;
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        const int fd = open((t / ("in/" + std::string(base) + ".X")).c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0)
            continue;  // moved already
        EXPECT_EQ(static_cast<ssize_t>(rewritten.size()), write(fd, rewritten.data(), rewritten.size()));
        close(fd);
    }
    const RunResult r = wait_tool(c);
    ASSERT_EQ(0, r.status);
    // Every failure report names a file the test changed, and says what
    // became of it.
    for (const std::string& line : failure_lines(r.err)) {
        const std::size_t bel = line.find('\a');
        ASSERT_NE(std::string::npos, bel) << visible(line);
        const std::size_t name_at = line.find("in/") + 3;
        const std::string base = line.substr(name_at, 6);
        EXPECT_EQ(1u, changed.count(base)) << "a report on a file nobody changed: " << visible(line);
        const int i = std::atoi(base.c_str() + 1);
        // Taken away for a moment, then replaced: either can be what the run
        // met; what replaced a file read is never moved for it.
        const std::string why = line.substr(bel + 3);
        EXPECT_TRUE(why == "No such file or directory" || (i % 4 == 1 && why == "Is a directory") ||
                    (i % 4 == 2 && why == "Not a regular file") || (i % 4 != 0 && why == "Replaced since it was read"))
            << visible(line);
    }
    // No data file lost or changed; no pair split, but where the test took
    // the execute file away: then its data file went wherever a run that
    // read the file just before it vanished would have put it.
    const Tree in = read_tree(t / "in"), out = read_tree(t / "out");
    auto present = [](const Tree& tree, const std::string& name) {
        return tree.count(name) + tree.count(name + "/") + tree.count(name + "|") != 0;
    };
    for (int i = 0; i < n; ++i) {
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        const std::string b = base;
        const bool d_in = in.count(b + ".D") != 0, d_out = out.count(b + ".d") != 0;
        ASSERT_NE(d_in, d_out) << base;
        EXPECT_EQ(spool.at(b + ".D"), d_in ? in.at(b + ".D") : out.at(b + ".d")) << base;
        const bool x_in = present(in, b + ".X"), x_out = present(out, b + ".X");
        EXPECT_FALSE(x_in && x_out) << base;
        if (changed.count(b) != 0 && i % 4 == 0) {
            EXPECT_FALSE(x_in || x_out) << base << ": removed, yet here";
            continue;
        }
        // A run that met the name empty for a moment moved the data file
        // alone, as it does for any execute file that vanishes before its move.
        if (changed.count(b) != 0 && !x_out && d_out)
            continue;
        EXPECT_EQ(x_out, d_out) << base << ": split";
        if (long_base(i)) {
            // Selected only as the old version: its header holds that
            // version whole. The new one, or the file met empty while it
            // was rewritten, is not for smith.
            if (x_out) {
                const std::string h = out.at(b + ".h");
                EXPECT_NE(std::string::npos, h.find(crlf(old_tail))) << base << ": " << visible(h.substr(0, 80));
                EXPECT_EQ(std::string::npos, h.find('#')) << base << ": a torn text";
            }
            continue;
        }
        if (changed.count(b) == 0) {
            EXPECT_EQ(i % 3 != 2, x_out) << base << ": the pairs for jsmith and smith move";
        }
    }
}

// Data files read ahead (most candidates are selected) and then rewritten,
// removed or replaced by a FIFO while their loads sit in the ring: each
// outcome is one a run without read-ahead could have had, had the change
// come between its read of the data file and its move.
TEST(ReadAhead, DataFilesChangedInTheRingKeepEveryPromise)
{
    if (skip_on_emulator("ReadAhead.DataFilesChangedInTheRingKeepEveryPromise: FIFOs, and timing under the emulator"))
        return;
    const int n = 3000;
    const Tree spool = big_spool(n);
    TempDir t;
    lay_out(t, spool);
    // Every seventh data file is private to its group: so is its header,
    // read ahead or not.
    auto grouped = [](int i) { return i % 7 == 4; };
    for (int i = 0; i < n; ++i) {
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        if (grouped(i))
            chmod((t / ("in/" + std::string(base) + ".D")).c_str(), 0640);
    }
    const Child c = spawn_tool({"in", "out", "smith"}, {t.path()});
    hold_at_full_pipe(c);
    // Every fifth data file still in the spool, from the end back.
    std::map<std::string, int> changed;  // base -> how
    const std::string rewritten = crlf("From: someone-else@hub\nSubject: other\n\nnew body\n");
    for (int i = n - 1; i >= 0; i -= 5) {
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        const std::string d = t / ("in/" + std::string(base) + ".D");
        const int how = (i / 5) % 3;
        if (how == 0) {
            const int fd = open(d.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0)
                continue;  // moved already
            EXPECT_EQ(static_cast<ssize_t>(rewritten.size()), write(fd, rewritten.data(), rewritten.size()));
            close(fd);
        } else {
            const std::string gone = t / ("gone-" + std::string(base));
            if (rename(d.c_str(), gone.c_str()) != 0)
                continue;  // moved already
            unlink(gone.c_str());
            if (how == 2)
                mkfifo(d.c_str(), 0644);
        }
        changed[base] = how;
    }
    const RunResult r = wait_tool(c);
    ASSERT_EQ(0, r.status);
    // Every failure report is of a data file the test took away.
    for (const std::string& line : failure_lines(r.err)) {
        const std::size_t name_at = line.find("in/") + 3;
        const std::string base = line.substr(name_at, 6);
        const auto it = changed.find(base);
        ASSERT_TRUE(it != changed.end() && it->second != 0) << "a report on a file not taken away: " << visible(line);
        EXPECT_TRUE(line.find(": No such file or directory") != std::string::npos ||
                    (it->second == 2 && line.find(": Not a regular file") != std::string::npos))
            << visible(line);
    }
    const Tree in = read_tree(t / "in"), out = read_tree(t / "out");
    for (int i = 0; i < n; ++i) {
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        const std::string b = base;
        const std::string& x = spool.at(b + ".X");
        const std::string& d = spool.at(b + ".D");
        const bool selected = i % 3 != 2;
        EXPECT_EQ(selected, out.count(b + ".X") == 1) << base;
        const auto it = changed.find(b);
        if (it == changed.end()) {
            if (selected) {
                EXPECT_EQ(d, out.at(b + ".d")) << base;
                EXPECT_EQ(header_file(x, d), out.at(b + ".h")) << base;
                struct stat st = {};
                ASSERT_EQ(0, stat((t / ("out/" + b + ".h")).c_str(), &st));
                EXPECT_EQ(grouped(i) ? 0640u : 0644u, st.st_mode & 0777) << base;
            } else {
                EXPECT_EQ(d, in.at(b + ".D")) << base;
            }
            continue;
        }
        if (!selected)
            continue;
        // The header holds the data file as the run read it, before or
        // after the change; the data file moved is what was there.
        const std::string h = out.at(b + ".h");
        const std::string now = it->second == 0 ? rewritten : "";
        EXPECT_TRUE(h == header_file(x, d) || h == header_file(x, now)) << base << ": " << visible(h);
        if (it->second == 0)
            EXPECT_EQ(rewritten, out.at(b + ".d")) << base;
        else if (it->second == 1)
            EXPECT_EQ(0u, out.count(b + ".d") + in.count(b + ".D")) << base << ": removed, yet here";
        else
            EXPECT_EQ(1u, out.count(b + ".d|") + in.count(b + ".D|")) << base << ": the FIFO";
    }
}

// Under a tight descriptor limit a run reads as it would without
// read-ahead: readers hold no descriptor past a load, a reader that finds
// none leaves the rest to the run, and the run's own opens come first.
// Some execute files are longer than a load: those the run reads itself.
TEST(ReadAhead, ATightDescriptorLimitGivesTheSequentialResult)
{
    if (skip_on_emulator("ReadAhead.ATightDescriptorLimitGivesTheSequentialResult: POSIX resource limits"))
        return;
    if (k_sanitized)
        GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    Tree spool = big_spool(400);
    std::string lines;
    for (int i = 0; i < 7000; ++i)
        lines += "o\n";
    for (int i = 3; i < 400; i += 10) {
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        spool[std::string(base) + ".X"] = crlf("U uucp hub\nC rmail smith\n" + lines);
    }
    const RunModel want = model_run(spool, {}, "smith", {}, 022);
    for (const long limit : {7L, 8L, 12L, 16L, 32L, 70L}) {
        SCOPED_TRACE(std::to_string(limit) + " descriptors");
        TempDir t;
        lay_out(t, spool);
        RunOptions opt{t.path()};
        opt.limits = {{RLIMIT_NOFILE, limit}};
        const RunResult r = run_tool({"in", "out", "smith"}, opt);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(visible(banner() + want.err), visible(r.err));
        EXPECT_EQ("", tree_diff(want.in, read_tree(t / "in"))) << "in/";
        EXPECT_EQ("", tree_diff(want.out, read_tree(t / "out"))) << "out/";
    }
}

// A run that cannot start a thread reads alone, without a word.
TEST(ReadAhead, NoThreadToBeHadFallsBackToReadingAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user, whose process limit bites";
    if (skip_on_emulator("ReadAhead.NoThreadToBeHadFallsBackToReadingAlone: POSIX resource limits"))
        return;
    if (k_sanitized)
        GTEST_SKIP() << "the sanitizers' runtime needs a thread of its own at exit";
    const Tree spool = big_spool(600);
    TempDir t;
    lay_out(t, spool);
    chmod((t / "in").c_str(), 0777);
    chmod((t / "out").c_str(), 0777);
    RunOptions opt{t.path()};
    opt.unprivileged = true;
    // A user nothing else runs as, not even this test in another suite run
    // at the same time: the process limit counts every process of the uid.
    opt.uid = 100000 + static_cast<unsigned>(getpid()) % 100000;
    opt.limits = {{RLIMIT_NPROC, 1}};  // its own process and no thread
    const RunResult r = run_tool({"in", "out", "smith"}, opt);
    EXPECT_EQ(0, r.status);
    std::string want = banner();
    for (int i = 0; i < 600; ++i) {
        char base[16];
        std::snprintf(base, sizeof base, "A%05d", i);
        if (i % 3 != 2)
            want += moved(base);
    }
    EXPECT_EQ(visible(want), visible(r.err));
    EXPECT_EQ(200u * 2, read_tree(t / "in").size());
}
