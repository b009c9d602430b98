// SPDX-License-Identifier: ISC
// Power cuts: a run on a loop-mounted ext4 image is cut off by the file
// system's shutdown ioctl (no log flush, as a power cut leaves the disk) at
// several moments of its run and once after it; the image is mounted again
// and checked. Needs root, loop devices and xfs_io (xfsprogs); skipped,
// saying why, where they are missing.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model.h"
#include "run_tool.h"

using namespace spooltest;

namespace {

// Three pairs in four for jsmith, the rest for others; data files of a
// few KiB, so that the page cache holds real work when the cut comes.
Tree crash_spool(int n)
{
    Tree t;
    for (int i = 0; i < n; ++i) {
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

// A fresh ext4 image mounted at `mnt` with the journal committed every
// second, as in the report that found the fault; empty when it cannot be.
std::string mount_image(const TempDir& t, const std::string& mnt)
{
    const std::string img = t / "img";
    unlink(img.c_str());
    mkdir(mnt.c_str(), 0755);
    if (sh("truncate -s 768M " + img) != 0 || sh("mkfs.ext4 -q -F " + img) != 0)
        return "cannot make an ext4 image (mkfs.ext4)";
    if (sh("mount -o loop,commit=1 " + img + " " + mnt) != 0)
        return "cannot mount a loop device";
    return "";
}

std::string skip_reason()
{
    if (under_emulator())
        return "the tool runs under an emulator";
    if (geteuid() != 0)
        return "needs root (loop mounts)";
    if (sh("command -v xfs_io") != 0)
        return "xfs_io (xfsprogs) not found";
    return "";
}

// The header file a clean run writes for each pair of `spool`.
std::map<std::string, std::string> clean_headers(const Tree& spool)
{
    TempDir t;
    write_tree(t / "in", spool);
    write_tree(t / "out", {});
    const RunResult r = run_tool({"in", "out", "jsmith"}, {t.path()});
    EXPECT_EQ(0, r.status);
    std::map<std::string, std::string> headers;
    for (const auto& [name, bytes] : read_tree(t / "out")) {
        if (ext_of(name) == 'h')
            headers[base_of(name)] = bytes;
    }
    return headers;
}

// Unmounts on every way out of a trial, so that no failed check leaves the
// image mounted under a directory that is about to be removed.
struct Mounted {
    explicit Mounted(std::string at) : mnt(std::move(at)) {}
    std::string mnt;
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    ~Mounted() { sh("umount " + mnt); }
};

struct Cut {
    const char* name;
    int after_ok;  // Rename lines ending in OK read before the cut; -1: after the run
};

}  // namespace

TEST(PowerCut, HeadersOfMovedPairsAreWholeAndNothingIsLost)
{
    if (const std::string why = skip_reason(); !why.empty()) {
        std::printf("skipped PowerCut: %s\n", why.c_str());
        GTEST_SKIP() << why;
    }
    const int n = 8000;
    const Tree spool = crash_spool(n);
    const auto headers = clean_headers(spool);
    ASSERT_EQ(static_cast<std::size_t>(n - n / 4), headers.size());
    const std::vector<Cut> cuts = {
        {"early in the run", 20},
        {"a quarter in", 3000},
        {"half way", 6000},
        {"just after the run", -1},
    };
    int cut_while_moving = 0;
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        TempDir t;
        const std::string mnt = t / "m";
        if (const std::string why = mount_image(t, mnt); !why.empty()) {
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
            int ok = 0;
            char buf[65536];
            for (ssize_t got; ok < cut.after_ok && (got = read(c.err_fd, buf, sizeof buf)) > 0;) {
                const std::size_t from = err.size() < 3 ? 0 : err.size() - 3;
                err.append(buf, static_cast<std::size_t>(got));
                for (std::size_t at = from; (at = err.find("\tOK\n", at)) != std::string::npos; at += 4)
                    ++ok;
            }
            cut_while_moving += ok < 2 * static_cast<int>(headers.size()) ? 1 : 0;
            ASSERT_EQ(0, sh("xfs_io -x -c shutdown " + mnt));
        }
        const RunResult r = wait_tool(c);
        err += r.err;
        if (cut.after_ok < 0) {
            ASSERT_EQ(0, r.status) << visible(err);
            ASSERT_EQ(0, sh("xfs_io -x -c shutdown " + mnt));
        }
        ASSERT_EQ(0, sh("umount " + mnt));
        ASSERT_EQ(0, sh("mount -o loop " + (t / "img") + " " + mnt));
        const Tree in = read_tree(mnt + "/in"), out = read_tree(mnt + "/out");
        Tree moved = out;
        for (auto it = moved.begin(); it != moved.end();)
            it = ext_of(it->first) == 'h' ? moved.erase(it) : std::next(it);
        EXPECT_EQ("", check_accounted(spool, {}, in, moved)) << "no file lost, none twice";
        int split = 0, pairs = 0, whole = 0;
        std::string first_bad;
        for (const auto& [base, header] : headers) {
            const bool x = out.count(base + ".X") != 0, d = out.count(base + ".d") != 0;
            split += x != d ? 1 : 0;
            if (!x || !d)
                continue;
            ++pairs;
            const auto h = out.find(base + ".h");
            if (h != out.end() && h->second == header)
                ++whole;
            else if (first_bad.empty())
                first_bad = base + ": " + (h == out.end() ? "missing" : h->second.empty() ? "empty" : "not whole");
        }
        EXPECT_EQ(pairs, whole) << "pairs in OUTPUT without their whole header, the first " << first_bad;
        EXPECT_LE(split, 1) << "at most the pair in hand is split";
        if (cut.after_ok < 0) {
            // The run had returned: every move it reported OK is on the disk.
            EXPECT_EQ(static_cast<int>(headers.size()), whole);
        }
        std::printf("PowerCut %s: %d of %zu pairs in OUTPUT, %d with whole headers, %d split\n", cut.name, pairs,
                    headers.size(), whole, split);
        // A run after the cut finishes the work: the pairs still in the
        // spool get their headers written anew.
        const RunResult again = run_tool({"in", "out", "jsmith"}, {mnt});
        EXPECT_TRUE(again.status == 0 || (again.status == 254 && whole == static_cast<int>(headers.size())));
        const Tree out2 = read_tree(mnt + "/out");
        int rewritten = 0;
        for (const auto& [base, header] : headers) {
            const auto h = out2.find(base + ".h");
            rewritten += out2.count(base + ".X") != 0 && out2.count(base + ".d") != 0 && h != out2.end() &&
                         h->second == header;
        }
        EXPECT_EQ(static_cast<int>(headers.size()) - split, rewritten) << "after the run that followed the cut";
    }
    EXPECT_GE(cut_while_moving, 2) << "the cuts came after the run: the spool is too small for this machine";
}
