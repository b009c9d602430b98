// SPDX-License-Identifier: ISC
// End to end: the built spoolsort on small temporary spools; standard error,
// exit status and both directory trees compared byte for byte.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model.h"
#include "run_tool.h"

using namespace spooltest;

namespace {

const std::string k_x = crlf("U uucp hub\nF D.hubA0001\nI D.hubA0001\nC rmail jsmith\n");
const std::string k_d = crlf(
    "From mary Mon Oct 26 12:00:00 1998 remote from hub\n"
    "From: mary@hub\nTo: jsmith\nSubject: lunch\n\nSee you at noon.\n");
const std::string k_h = header_file(k_x, k_d);
const std::string k_other = crlf("U uucp hub\nF D.hubA0002\nC rmail mbrown\n");

struct Case {
    std::string name;
    Tree in;                        // in/ before the run
    Tree out;                       // out/ before the run
    std::vector<std::string> args;  // run in the case's directory
    std::string want_err;           // after the banner
    int want_status;
    Tree want_in;
    Tree want_out;
};

// Rows a Windows file system cannot hold, and why.
const std::map<std::string, std::string> k_posix_only = {
    {"trailing backslash gets no separator", "a backslash separates directories there"},
    {"two pairs differing in case only", "names differing only in case cannot both exist there"},
    {"bytes from 0x80 compare unchanged", "arguments arrive as UTF-16 there, so a lone 0xE9 byte cannot be given"},
};

bool has_link_or_fifo(const Tree& t)
{
    for (const auto& [name, bytes] : t) {
        if (name.back() == '@' || name.back() == '|')
            return true;
    }
    return false;
}

// `base`: where the temporary spool is made; the system's temporary
// directory when empty.
void check(const Case& c, const std::string& base = {})
{
    SCOPED_TRACE(c.name);
    if (const auto it = k_posix_only.find(c.name); it != k_posix_only.end() && skip_on_emulator(c.name + ": " + it->second))
        return;
    if ((has_link_or_fifo(c.in) || has_link_or_fifo(c.out) || has_link_or_fifo(c.want_out)) &&
        skip_on_emulator(c.name + ": symbolic links and FIFOs are not Windows files"))
        return;
    TempDir t(base);
    write_tree(t / "in", c.in);
    write_tree(t / "out", c.out);
    const RunResult r = run_tool(c.args, {t.path()});
    EXPECT_EQ(visible(banner() + c.want_err), visible(r.err));
    EXPECT_EQ(c.want_status, r.status);
    EXPECT_EQ("", r.out) << "nothing goes to standard output";
    EXPECT_EQ("", tree_diff(c.want_in, read_tree(t / "in"))) << "in/";
    EXPECT_EQ("", tree_diff(c.want_out, read_tree(t / "out"))) << "out/";
}

const std::vector<std::string> k_args = {"in", "out", "jsmith"};

TEST(Arguments, WrongCountOrTooLongTouchesNothing)
{
    const std::string usage = "\aSyntax: " + tool_name() + " input-path output-path account\n\a";
    const Tree spool = {{"A0001.X", k_x}, {"A0001.D", k_d}};
    std::string in498 = "in";
    for (int i = 0; i < 248; ++i)
        in498 += "/.";
    const std::string in497 = in498.substr(0, 496) + "/";  // names in/ and needs no separator
    const std::string out241(241, 'o'), out242(242, 'o');
    const std::vector<Case> cases = {
        {"no arguments", spool, {}, {}, usage, 255, spool, {}},
        {"two arguments", spool, {}, {"in", "out"}, usage, 255, spool, {}},
        {"four arguments", spool, {}, {"in", "out", "jsmith", "x"}, usage, 255, spool, {}},
        {"input-path one byte too long", spool, {}, {in498, "out", "jsmith"},
         in498 + ": File name too long\n", 255, spool, {}},
        {"output-path one byte too long", spool, {}, {"in", out242, "jsmith"},
         out242 + ": File name too long\n", 255, spool, {}},
        {"both too long: input-path first", spool, {}, {in498, out242, "jsmith"},
         in498 + ": File name too long\n" + out242 + ": File name too long\n", 255, spool, {}},
        // The longest arguments that fit are used as they stand.
        {"input-path at its limit", spool, {}, {in497, "out", "jsmith"},
         moved("A0001", in497), 0, {}, {{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}}},
        {"output-path at its limit", spool, {}, {"in", out241, "jsmith"},
         out241 + "/A0001.h: No such file or directory\n"
         "Rename in/A0001.X " + out241 + "/A0001.X\t\a: No such file or directory\n",
         0, spool, {}},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(Scan, SearchPatternsAndEmptySearches)
{
    const Tree spool = {{"A0001.X", k_x}, {"A0001.D", k_d}};
    const Tree done = {{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}};
    const std::vector<Case> cases = {
        {"one pair", spool, {}, k_args, moved("A0001"), 0, {}, done},
        {"empty spool", {}, {}, k_args, "in/*.x\a: No such file or directory\n", 254, {}, {}},
        {"missing directory", {}, {}, {"nodir", "out", "jsmith"},
         "nodir/*.x\a: No such file or directory\n", 254, {}, {}},
        {"input-path is a file", {{"A0001.X", k_x}}, {}, {"in/A0001.X", "out", "jsmith"},
         "in/A0001.X/*.x\a: No such file or directory\n", 254, {{"A0001.X", k_x}}, {}},
        {"only files other than execute files", {{"A0001.D", k_d}, {"A0001.XX", k_x}}, {}, k_args,
         "in/*.x\a: No such file or directory\n", 254, {{"A0001.D", k_d}, {"A0001.XX", k_x}}, {}},
        // No drive letters here: "a:" is part of the name and finds nothing.
        {"drive-letter form gets no separator", spool, {}, {"a:", "out", "jsmith"},
         "a:*.x\a: No such file or directory\n", 254, spool, {}},
        {"trailing backslash gets no separator", spool, {}, {"in\\", "out", "jsmith"},
         "in\\*.x\a: No such file or directory\n", 254, spool, {}},
        {"trailing slash gets no second one", spool, {}, {"in/", "out/", "jsmith"},
         moved("A0001"), 0, {}, done},
        {"all for other accounts: banner only", {{"A0002.X", k_other}, {"A0002.D", k_d}}, {},
         k_args, "", 0, {{"A0002.X", k_other}, {"A0002.D", k_d}}, {}},
        {"names in byte order, each once",
         {{"B0002.X", k_x}, {"B0002.D", k_d}, {"A0001.X", k_x}, {"A0001.D", k_d},
          {"a0003.x", k_x}, {"a0003.d", k_d}}, {}, k_args,
         moved("A0001") + moved("B0002") + "Rename in/a0003.X out/a0003.X\tOK\n"
         "Rename in/a0003.d out/a0003.d\tOK\n", 0, {},
         {{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}, {"B0002.X", k_x},
          {"B0002.d", k_d}, {"B0002.h", k_h}, {"a0003.X", k_x}, {"a0003.d", k_d},
          {"a0003.h", k_h}}},
        // Only regular files with an 8.3 name and the extension X are visited.
        {"names and kinds that are not visited",
         {{"LONGNAME9.X", k_x}, {"A.B.X", k_x}, {".X", k_x}, {"A B.X", k_x}, {"A+B.X", k_x},
          {"A0001.XD", k_x}, {"DIR.X/", ""}, {"LINK.X@", "GOOD.X"}, {"GOOD.X", k_x},
          {"GOOD.D", k_d}}, {}, k_args, moved("GOOD"), 0,
         {{"LONGNAME9.X", k_x}, {"A.B.X", k_x}, {".X", k_x}, {"A B.X", k_x}, {"A+B.X", k_x},
          {"A0001.XD", k_x}, {"DIR.X/", ""}, {"LINK.X@", "GOOD.X"}},
         {{"GOOD.X", k_x}, {"GOOD.d", k_d}, {"GOOD.h", header_file(k_x, k_d)}}},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(Scan, EmptyPathsMeanTheCurrentDirectory)
{
    {
        TempDir t;
        write_tree(t / "in", {{"A0001.X", k_x}, {"A0001.D", k_d}});
        write_tree(t / "out", {});
        const RunResult r = run_tool({"", "../out", "jsmith"}, {t / "in"});
        EXPECT_EQ(visible(banner() + moved("A0001", "", "../out/")), visible(r.err));
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}},
                                read_tree(t / "out")));
    }
    {
        TempDir t;
        write_tree(t / "in", {{"A0001.X", k_x}, {"A0001.D", k_d}});
        const RunResult r = run_tool({"in", "", "jsmith"}, {t.path()});
        EXPECT_EQ(visible(banner() + moved("A0001", "in/", "")), visible(r.err));
        EXPECT_EQ("", tree_diff({{"in/", ""}, {"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}},
                                read_tree(t.path())));
    }
}

// Selection: one execute file against one account. A selected file leaves
// a header file and is moved with its data file; any other is left alone
// without a word.
TEST(Selection, AnchorAndAccount)
{
    struct Row {
        const char* name;
        std::string execute;
        std::string account;
        bool selected;
    };
    const std::string pad16128(16128 - std::string("\nC rmail jsmith").size(), 'a');
    const std::vector<Row> rows = {
        {"rmail line with recipient", "U x\nC rmail jsmith\n", "jsmith", true},
        {"rmail line first: no LF before it", "C rmail jsmith\n", "jsmith", false},
        {"no blank after rmail", "U x\nC rmail\njsmith\n", "jsmith", false},
        {"two blanks before rmail", "U x\nC  rmail jsmith\n", "jsmith", false},
        {"small c", "U x\nc rmail jsmith\n", "jsmith", false},
        {"capital R", "U x\nC Rmail jsmith\n", "jsmith", false},
        {"account in upper case in the file", "U x\nC rmail JSMITH\n", "jsmith", true},
        {"mixed-case account", "U x\nC rmail jsmith\n", "JSmith", true},
        {"account inside a longer name", "U x\nC rmail xjsmithy\n", "JSmith", true},
        {"second recipient", "U x\nC rmail mbrown jsmith\n", "jsmith", true},
        {"account only before the anchor", "U jsmith\nC rmail mbrown\n", "jsmith", false},
        {"account in a later line", "U x\nC rmail mbrown\nZ jsmith\n", "jsmith", true},
        {"account cut off by the end of the text", "U x\nC rmail jsmit", "jsmith", false},
        {"CR LF line ends", crlf("U x\nC rmail jsmith\n"), "jsmith", true},
        {"CR LF between anchor and C counts as LF", "U x\r\nC rmail jsmith\r\n", "jsmith", true},
        {"lone CR before C is not LF", "U x\rC rmail jsmith\n", "jsmith", false},
        {"account mail matches the anchor", "U x\nC rmail mbrown\n", "mail", true},
        {"account rmail", "U x\nC rmail mbrown\n", "rmail", true},
        {"account C", "U x\nC rmail mbrown\n", "C", true},
        {"empty account selects any anchor", "U x\nC rmail mbrown\n", "", true},
        {"empty account, no anchor", "U x\nC rnews\n", "", false},
        {"bytes from 0x80 compare unchanged", "U x\nC rmail j\xe9r\xf4me\n", "J\xe9R\xf4ME", true},
        {"UTF-8 account against UTF-8 text", "U x\nC rmail j\xc3\xa9r\xc3\xb4me\n", "J\xc3\xa9R\xc3\xb4ME", true},
        {"no case folding beyond ASCII", "U x\nC rmail j\xe9r\xf4me\n", "j\xc9r\xf4me", false},
        {"account ends at byte 16128", pad16128 + "\nC rmail jsmith", "jsmith", true},
        {"account ends at byte 16129", "a" + pad16128 + "\nC rmail jsmith", "jsmith", false},
        {"limit counts after CR LF is read as LF",
         [] { std::string s; for (int i = 0; i < 8000; ++i) s += "a\r\n"; return s; }() +
             "C rmail jsmith\r\n", "jsmith", true},
        {"anchor behind 0x1A", "U x\n\x1a\nC rmail jsmith\n", "jsmith", false},
        {"account behind 0x1A", "U x\nC rmail \x1ajsmith\n", "jsmith", false},
        {"anchor behind NUL", std::string("U x\n\0\nC rmail jsmith\n", 21), "jsmith", false},
        {"empty execute file", "", "jsmith", false},
    };
    for (const auto& row : rows) {
        const Tree spool = {{"A0001.X", row.execute}, {"A0001.D", k_d}};
        if (row.selected) {
            check({row.name, spool, {}, {"in", "out", row.account}, moved("A0001"), 0, {},
                   {{"A0001.X", row.execute}, {"A0001.d", k_d},
                    {"A0001.h", header_file(row.execute, k_d)}}});
        } else {
            check({row.name, spool, {}, {"in", "out", row.account}, "", 0, spool, {}});
        }
    }
}

// The header file: the execute text, then the data file's lines in front of
// its first empty line, CR LF on disk.
TEST(HeaderFile, Content)
{
    struct Row {
        const char* name;
        std::string execute;
        std::string data;
        std::string want;  // the header file's text, before LF -> CR LF
    };
    const std::string x = "U uucp hub\nC rmail jsmith\n";
    const std::string long_line(16383, 'L');  // exactly one line-buffer load
    const std::vector<Row> rows = {
        {"header block of a CR LF message", crlf(x), crlf("From: mary\nSubject: hi\n\nbody\n"),
         x + "From: mary\nSubject: hi\n"},
        {"LF-only message", x, "From: mary\n\nbody\n", x + "From: mary\n"},
        {"data file begins with an empty line", x, crlf("\nbody\n"), x},
        {"no empty line: the whole data file", x, crlf("A: 1\nB: 2\n"), x + "A: 1\nB: 2\n"},
        {"no final line end", x, "A: 1\nB: 2", x + "A: 1\nB: 2"},
        {"a line beginning with CR ends the block", x, "A: 1\n\rjunk\nB: 2\n", x + "A: 1\n"},
        {"CR inside a line stays", x, "A: 1\rz\n\nbody\n", x + "A: 1\rz\n"},
        {"0x1A ends the data file", x, "A: 1\nB\x1a: 2\n", x + "A: 1\nB"},
        {"empty data file", x, "", x},
        {"execute text without a final line end runs on", "U x\nC rmail jsmith", "A: 1\n\nb\n",
         "U x\nC rmail jsmithA: 1\n"},
        {"execute text beginning with LF is written whole", "\nC rmail jsmith\n", "A: 1\n\nb\n",
         "\nC rmail jsmith\nA: 1\n"},
        {"line longer than the buffer whose rest begins with LF", x,
         "A: " + long_line + "\nB: 2\n\nbody\n", x + "A: " + long_line + "\nB: 2\n"},
        {"long line whose rest is a lone LF", x, long_line + "\nB: 2\n\nbody\n",
         x + long_line + "\nB: 2\n"},
        {"long CR LF line whose rest begins with CR LF", x, crlf(long_line + "\nB: 2\n\nbody\n"),
         x + long_line + "\nB: 2\n"},
        // The header block is read up to a bound, 1 MiB of text: cut there.
        {"a block beyond the bound is cut there", x, "A: 1\n" + std::string(3 << 19, 'L') + "\n\nbody\n",
         x + "A: 1\n" + std::string((1 << 20) - 5, 'L')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(crlf(row.want), header_file(row.execute, row.data)) << "the model disagrees";
        check({row.name, {{"A0001.X", row.execute}, {"A0001.D", row.data}}, {}, k_args,
               moved("A0001"), 0, {},
               {{"A0001.X", row.execute}, {"A0001.d", row.data}, {"A0001.h", crlf(row.want)}}});
    }
}

// A sparse data file is a line of NUL bytes that never ends: read only up
// to the bound, in a moment, however long the file is (20 GiB here; an
// unbounded read takes far more than the CPU time allowed).
TEST(HeaderFile, ASparseDataFileIsReadOnlyToTheBound)
{
    TempDir t;
    write_tree(t / "in", {{"A0001.X", k_x}, {"A0001.D", "Subject: x\r\n"}});
    write_tree(t / "out", {});
    ASSERT_EQ(0, truncate((t / "in/A0001.D").c_str(), off_t{20} << 30));
    RunOptions o(t.path());
    o.limits = {{RLIMIT_CPU, 3}};
    const RunResult r = run_tool(k_args, o);
    EXPECT_EQ(0, r.status) << r.signal;
    EXPECT_EQ(banner() + moved("A0001"), r.err);
    std::ifstream h(t / "out/A0001.h", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
    EXPECT_EQ(header_file(k_x, "Subject: x\r\n"), got);
}

TEST(HeaderFile, FailuresStillMoveThePair)
{
    const Tree spool = {{"A0001.X", k_x}, {"A0001.D", k_d}};
    const Tree three = {{"A0001.X", k_x}, {"A0001.D", k_d}, {"A0002.X", k_x},
                        {"A0002.D", k_d}, {"A0003.X", k_x}, {"A0003.D", k_d}};
    const std::string long_d = "A: " + std::string(40000, 'L') + "\r\n\r\nbody\r\n";
    const std::vector<Case> cases = {
        {"missing data file: header holds the execute text", {{"A0001.X", k_x}}, {}, k_args,
         "in/A0001.d: No such file or directory\n"
         "Rename in/A0001.X out/A0001.X\tOK\n"
         "Rename in/A0001.d out/A0001.d\t\a: No such file or directory\n",
         0, {}, {{"A0001.X", k_x}, {"A0001.h", header_file(k_x, "")}}},
        // Only a regular file is moved: a directory in OUTPUT would let its
        // owner in there.
        {"data file is a directory", {{"A0001.X", k_x}, {"A0001.D/", ""}}, {}, k_args,
         "in/A0001.d: Is a directory\n"
         "Rename in/A0001.X out/A0001.X\tOK\n"
         "Rename in/A0001.d out/A0001.d\t\a: Is a directory\n",
         0, {{"A0001.D/", ""}}, {{"A0001.X", k_x}, {"A0001.h", header_file(k_x, "")}}},
        {"existing header file is written anew", spool, {{"A0001.h", std::string(40000, 'o')}},
         k_args, moved("A0001"), 0, {}, {{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}}},
        {"output directory missing", spool, {}, {"in", "nodir", "jsmith"},
         "nodir/A0001.h: No such file or directory\n"
         "Rename in/A0001.X nodir/A0001.X\t\a: No such file or directory\n",
         0, spool, {}},
        // A link planted in the output directory is not written through: this
        // one would have truncated the data file.
        {"header name taken by a symbolic link", spool, {{"A0001.h@", "../in/A0001.D"}}, k_args,
         "out/A0001.h: Too many levels of symbolic links\n" + moved("A0001"), 0, {},
         {{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h@", "../in/A0001.D"}}},
        {"header name taken by a directory", spool, {{"A0001.h/", ""}}, k_args,
         "out/A0001.h: Is a directory\n" + moved("A0001"), 0, {},
         {{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h/", ""}}},
        // Made on the way where its header outgrows what a helper is
        // handed: the same line, in the same place.
        {"a long header block, its name taken by a directory", {{"A0001.X", k_x}, {"A0001.D", long_d}}, {{"A0001.h/", ""}},
         k_args, "out/A0001.h: Is a directory\n" + moved("A0001"), 0, {},
         {{"A0001.X", k_x}, {"A0001.d", long_d}, {"A0001.h/", ""}}},
        // Each pair's lines in its place, whoever made its header.
        {"the middle pair's header name a directory", three, {{"A0002.h/", ""}}, k_args,
         moved("A0001") + "out/A0002.h: Is a directory\n" + moved("A0002") + moved("A0003"), 0, {},
         {{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}, {"A0002.X", k_x}, {"A0002.d", k_d},
          {"A0002.h/", ""}, {"A0003.X", k_x}, {"A0003.d", k_d}, {"A0003.h", k_h}}},
        {"the middle pair's data file missing", {{"A0001.X", k_x}, {"A0001.D", k_d}, {"A0002.X", k_x},
          {"A0003.X", k_x}, {"A0003.D", k_d}}, {}, k_args,
         moved("A0001") + "in/A0002.d: No such file or directory\n"
         "Rename in/A0002.X out/A0002.X\tOK\n"
         "Rename in/A0002.d out/A0002.d\t\a: No such file or directory\n" + moved("A0003"), 0, {},
         {{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}, {"A0002.X", k_x},
          {"A0002.h", header_file(k_x, "")}, {"A0003.X", k_x}, {"A0003.d", k_d}, {"A0003.h", k_h}}},
    };
    for (const auto& c : cases)
        check(c);
}

// A header hard-linked to another file is replaced, never written through:
// the other name keeps its bytes.
TEST(HeaderFile, HardLinkedHeaderIsReplaced)
{
    for (const char* other : {"in/Z.D", "out/B.X"}) {
        SCOPED_TRACE(other);
        TempDir t;
        write_tree(t / "in", {{"A.X", k_x}, {"A.D", k_d}, {"Z.D", "PRECIOUS\n"}});
        write_tree(t / "out", {{"B.X", "PRECIOUS\n"}});
        ASSERT_EQ(0, link((t / other).c_str(), (t / "out/A.h").c_str()));
        const RunResult r = run_tool(k_args, {t.path()});
        EXPECT_EQ(visible(banner() + moved("A")), visible(r.err));
        EXPECT_EQ("PRECIOUS\n", read_file(t / other));
        EXPECT_EQ(visible(k_h), visible(read_file(t / "out/A.h")));
        struct stat st = {};
        ASSERT_EQ(0, stat((t / "out/A.h").c_str(), &st));
        EXPECT_EQ(1u, st.st_nlink);
    }
    // Linked to the pair's own data file, which the run has open while it
    // writes the header: on Windows the old name would linger until then.
    TempDir t;
    write_tree(t / "in", {{"A.X", k_x}, {"A.D", k_d}});
    write_tree(t / "out", {});
    ASSERT_EQ(0, link((t / "in/A.D").c_str(), (t / "out/A.h").c_str()));
    const RunResult r = run_tool(k_args, {t.path()});
    EXPECT_EQ(visible(banner() + moved("A")), visible(r.err));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", tree_diff({{"A.X", k_x}, {"A.d", k_d}, {"A.h", k_h}}, read_tree(t / "out")));
}

// OUTPUT can give new files more than their bits: a setgid OUTPUT its own
// group, a default ACL entries of its own (and no umask). Neither widens
// who reads a header.
TEST(HeaderFile, DirectoryCannotWidenTheHeadersReaders)
{
    if (skip_on_emulator("HeaderFile.DirectoryCannotWidenTheHeadersReaders: groups and ACLs"))
        return;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give OUTPUT another group";
    {
        SCOPED_TRACE("setgid OUTPUT of another group");
        TempDir t;
        write_tree(t / "in", {{"A.X", k_x}, {"A.D", k_d}});
        chmod((t / "in/A.D").c_str(), 0640);
        write_tree(t / "out", {});
        ASSERT_EQ(0, chown((t / "out").c_str(), 0, 50));
        chmod((t / "out").c_str(), 02775);
        const RunResult r = run_tool(k_args, {t.path()});
        EXPECT_EQ(visible(banner() + moved("A")), visible(r.err));
        struct stat st = {};
        ASSERT_EQ(0, stat((t / "out/A.h").c_str(), &st));
        EXPECT_EQ(50u, st.st_gid) << "the directory's group, as setgid gives it";
        EXPECT_EQ(0600u, st.st_mode & 07777) << "so no group bits" << std::oct << (st.st_mode & 07777);
    }
    if (std::system("command -v setfacl >/dev/null 2>&1") != 0) {
        std::printf("skipped the default-ACL case: setfacl (acl) not found\n");
        return;
    }
    SCOPED_TRACE("default ACL on OUTPUT, umask 077");
    TempDir t;
    write_tree(t / "in", {{"A.X", k_x}, {"A.D", k_d}});
    chmod((t / "in/A.D").c_str(), 0640);
    write_tree(t / "out", {});
    ASSERT_EQ(0, std::system(("setfacl -d -m u:nobody:rwx " + (t / "out")).c_str()));
    RunOptions opt{t.path()};
    opt.umask = 077;
    const RunResult r = run_tool(k_args, opt);
    EXPECT_EQ(visible(banner() + moved("A")), visible(r.err));
    struct stat st = {};
    ASSERT_EQ(0, stat((t / "out/A.h").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
    EXPECT_GT(0, getxattr((t / "out/A.h").c_str(), "system.posix_acl_access", nullptr, 0))
        << "no ACL entry lets nobody read it";
}

// In a shared OUTPUT (mode 1777) another user plants the header's name,
// open for reading: the run replaces the file, so the planter reads
// nothing of the message, not even through the descriptor it kept.
TEST(HeaderFile, HeaderPlantedByAnotherUserIsReplaced)
{
    if (skip_on_emulator("HeaderFile.HeaderPlantedByAnotherUserIsReplaced: file owners"))
        return;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a file as another user";
    TempDir t;
    write_tree(t / "in", {{"A.X", k_x}, {"A.D", k_d}});
    chmod((t / "in/A.D").c_str(), 0600);
    write_tree(t / "out", {{"A.h", "planted\n"}});
    chmod((t / "out").c_str(), 01777);
    chmod((t / "out/A.h").c_str(), 0666);
    ASSERT_EQ(0, chown((t / "out/A.h").c_str(), 65534, 65534));
    const int kept = open((t / "out/A.h").c_str(), O_RDONLY);
    ASSERT_GE(kept, 0);
    const RunResult r = run_tool(k_args, {t.path()});
    EXPECT_EQ(visible(banner() + moved("A")), visible(r.err));
    char buf[64] = {};
    EXPECT_EQ(8, pread(kept, buf, sizeof buf, 0));
    EXPECT_STREQ("planted\n", buf) << "the planter's file is not written";
    close(kept);
    struct stat st = {};
    ASSERT_EQ(0, stat((t / "out/A.h").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid) << "the header is a new file, the run's own";
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(visible(k_h), visible(read_file(t / "out/A.h")));
}

// A header file is no more readable than the files it is drawn from: the
// bits both the execute file and the data file allow (the execute file's
// when there is no data file) less the umask.
TEST(HeaderFile, ModesFollowTheDataFile)
{
    if (skip_on_emulator("HeaderFile.ModesFollowTheDataFile: Windows keeps no permission bits"))
        return;
    struct Row {
        const char* name;
        mode_t data_mode;  // 0: no data file
        mode_t execute_mode;
        int umask;
        bool old_header;  // a header of mode 0666 is there already
        mode_t want;
    };
    const std::vector<Row> rows = {
        {"private data file", 0600, 0644, 022, false, 0600},
        {"group-readable data file", 0640, 0644, 022, false, 0640},
        {"world-readable data file", 0644, 0644, 022, false, 0644},
        {"private execute file: its recipients stay private", 0644, 0600, 022, false, 0600},
        {"read-only data file gives a read-only header", 0400, 0644, 022, false, 0400},
        {"umask takes bits away", 0666, 0644, 027, false, 0640},
        {"no data file: the execute file's bits", 0, 0640, 022, false, 0640},
        {"rewritten header gets the bits of a new one", 0600, 0644, 022, true, 0600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir t;
        Tree in = {{"A.X", k_x}};
        if (row.data_mode != 0)
            in["A.D"] = k_d;
        write_tree(t / "in", in);
        write_tree(t / "out", {});
        if (row.old_header) {
            write_file(t / "out/A.h", "old");
            chmod((t / "out/A.h").c_str(), 0666);
        }
        chmod((t / "in/A.X").c_str(), row.execute_mode);
        if (row.data_mode != 0)
            chmod((t / "in/A.D").c_str(), row.data_mode);
        RunOptions opt{t.path()};
        opt.umask = row.umask;
        const RunResult r = run_tool(k_args, opt);
        EXPECT_EQ(0, r.status);
        struct stat st = {};
        ASSERT_EQ(0, stat((t / "out/A.h").c_str(), &st));
        EXPECT_EQ(row.want, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(visible(header_file(k_x, row.data_mode != 0 ? k_d : "")),
                  visible(read_file(t / "out/A.h")));
    }
}

std::vector<Case> target_cases()
{
    const Tree spool = {{"A0001.X", k_x}, {"A0001.D", k_d}};
    return {
        {"data file as NAME.d", {{"A0001.X", k_x}, {"A0001.d", k_d}}, {}, k_args,
         moved("A0001"), 0, {}, {{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}}},
        {"lower-case names", {{"a0001.x", k_x}, {"a0001.d", k_d}}, {}, k_args,
         "Rename in/a0001.X out/a0001.X\tOK\nRename in/a0001.d out/a0001.d\tOK\n", 0, {},
         {{"a0001.X", k_x}, {"a0001.d", k_d}, {"a0001.h", k_h}}},
        // An existing file is never replaced. When the execute file's name is
        // taken the pair stays whole in the spool and the header of the
        // message already in OUTPUT is left alone.
        {"execute file's target exists", spool, {{"A0001.X", "mine"}}, k_args,
         "Rename in/A0001.X out/A0001.X\t\a: Permission denied\n", 0, spool, {{"A0001.X", "mine"}}},
        {"execute file's target and its header exist", spool,
         {{"A0001.X", "mine"}, {"A0001.h", "my header"}}, k_args,
         "Rename in/A0001.X out/A0001.X\t\a: Permission denied\n", 0, spool,
         {{"A0001.X", "mine"}, {"A0001.h", "my header"}}},
        {"execute file's target is a directory", spool, {{"A0001.X/", ""}}, k_args,
         "Rename in/A0001.X out/A0001.X\t\a: Permission denied\n", 0, spool, {{"A0001.X/", ""}}},
        // So does a taken data file's name: the pair never splits.
        {"data file's target exists", spool, {{"A0001.d", "mine"}}, k_args,
         "Rename in/A0001.X out/A0001.X\t\a: Permission denied\n", 0, spool, {{"A0001.d", "mine"}}},
        {"data file's target exists, no data file", {{"A0001.X", k_x}}, {{"A0001.d", "mine"}}, k_args,
         "Rename in/A0001.X out/A0001.X\t\a: Permission denied\n", 0, {{"A0001.X", k_x}},
         {{"A0001.d", "mine"}}},
        {"target is a dangling link", spool, {{"A0001.X@", "nowhere"}}, k_args,
         "Rename in/A0001.X out/A0001.X\t\a: Permission denied\n", 0, spool,
         {{"A0001.X@", "nowhere"}}},
        // The second pair's lookups skip the names the first pair moved away.
        {"two pairs differing in case only",
         {{"A.X", k_x}, {"A.D", "upper"}, {"a.x", k_x}, {"a.d", "lower"}}, {}, k_args,
         moved("A") + moved("a"), 0, {},
         {{"A.X", k_x}, {"A.d", "upper"}, {"A.h", header_file(k_x, "upper")}, {"a.X", k_x},
          {"a.d", "lower"}, {"a.h", header_file(k_x, "lower")}}},
        {"exact name wins over a case variant",
         {{"A0001.X", k_x}, {"A0001.D", "upper"}, {"A0001.d", "exact"}}, {}, k_args,
         moved("A0001"), 0, {{"A0001.D", "upper"}},
         {{"A0001.X", k_x}, {"A0001.d", "exact"}, {"A0001.h", header_file(k_x, "exact")}}},
    };
}

TEST(Moves, TargetsAndLetterCase)
{
    for (const auto& c : target_cases())
        check(c);
}

// Just above the descriptor limit that keeps the header helper out, its
// creates and the run's own opens share a few descriptors: a run there
// says and leaves what a run without a limit does, byte for byte.
TEST(Moves, FewDescriptorsChangeNoByte)
{
    if (skip_on_emulator("Moves.FewDescriptorsChangeNoByte: the helper and its limit are POSIX's"))
        return;
    Tree in;
    for (int i = 0; i < 300; ++i) {
        std::string b = "A";
        b += std::to_string(1000 + i);
        in[b + ".X"] = k_x;
        in[b + ".D"] = k_d;
    }
    for (const std::string base : {"", "/dev/shm"}) {
        std::string want_err;
        Tree want_out;
        for (const long limit : {0L, 97L, 100L, 110L}) {
            SCOPED_TRACE(base + " nofile " + std::to_string(limit));
            TempDir t(base);
            write_tree(t / "in", in);
            write_tree(t / "out", {});
            RunOptions o(t.path());
            if (limit != 0)
                o.limits = {{RLIMIT_NOFILE, limit}};
            const RunResult r = run_tool(k_args, o);
            EXPECT_EQ(0, r.status);
            if (limit == 0) {
                want_err = r.err;
                want_out = read_tree(t / "out");
                EXPECT_EQ(in.size() * 3 / 2, want_out.size());
                continue;
            }
            EXPECT_EQ(visible(want_err), visible(r.err));
            EXPECT_EQ("", tree_diff(want_out, read_tree(t / "out")));
        }
    }
}

// On tmpfs the headers are not synced (nothing there outlives a power cut)
// and each pair moves as soon as its header is closed: what a user sees is
// the same as on a disk.
TEST(Moves, OnTmpfsAsOnADisk)
{
    struct statfs fs = {};
    if (access("/dev/shm", W_OK) != 0 || statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994)
        GTEST_SKIP() << "/dev/shm is not a tmpfs here";
    for (const auto& c : target_cases())
        check(c, "/dev/shm");
    // Many pairs, some failing, each pair's lines in their place.
    Tree in, out = {{"A0007.X", "mine"}};
    std::string want;
    Tree want_in, want_out = out;
    for (int i = 0; i < 300; ++i) {
        char base[8];
        std::snprintf(base, sizeof base, "A%04d", i);
        const std::string b = base, d = "body " + b + "\n";
        in[b + ".X"] = k_x;
        in[b + ".D"] = d;
        if (i == 7) {
            want += "Rename in/" + b + ".X out/" + b + ".X\t\a: Permission denied\n";
            want_in = {{b + ".X", k_x}, {b + ".D", d}};
            continue;
        }
        want += moved(b);
        want_out[b + ".X"] = k_x;
        want_out[b + ".d"] = d;
        want_out[b + ".h"] = header_file(k_x, d);
    }
    check({"300 pairs", in, out, k_args, want, 0, want_in, want_out}, "/dev/shm");
}

// Output-path the spool itself: every target is the file itself, taken.
// Nothing moves, no header is written, and the data file gets no line.
// Names that are devices on Windows (CON, NUL, AUX, COM1, LPT1, whatever
// their extension) are spool files like any other, and a spool deeper than
// Windows' 260-character paths is searched as any other.
TEST(Moves, DeviceNamesAndDeepPathsAreOrdinary)
{
    Tree in, out;
    std::string err;
    for (const char* base : {"AUX", "COM1", "CON", "LPT1", "NUL"}) {
        in[std::string(base) + ".X"] = k_x;
        in[std::string(base) + ".D"] = k_d;
        out[std::string(base) + ".X"] = k_x;
        out[std::string(base) + ".d"] = k_d;
        out[std::string(base) + ".h"] = k_h;
        err += moved(base);
    }
    check({"device names", in, {}, k_args, err, 0, {}, out});

    TempDir t;
    const std::string level(120, 'd');
    const std::string deep = t.path() + "/" + level + "/" + level + "/" + level + "/in";
    ASSERT_LE(deep.size(), 497u) << "the longest input-path";
    write_tree(deep, {{"A0001.X", k_x}, {"A0001.D", k_d}});
    write_tree(t / "out", {});
    const RunResult r = run_tool({deep, "out", "jsmith"}, {t.path()});
    EXPECT_EQ(visible(banner() + moved("A0001", deep + "/")), visible(r.err));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}}, read_tree(t / "out")));
}

TEST(Moves, IntoTheSpoolItselfMovesNothing)
{
    TempDir t;
    const Tree spool = {{"A0001.X", k_x}, {"A0001.D", k_d}};
    write_tree(t / "in", spool);
    const RunResult r = run_tool({"in", "in", "jsmith"}, {t.path()});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(visible(banner() + "Rename in/A0001.X in/A0001.X\t\a: Permission denied\n"), visible(r.err));
    EXPECT_EQ("", tree_diff(spool, read_tree(t / "in")));
}

// Names a case-sensitive file system allows beside the pair: the file moved
// is the file selected, and a data file is a regular file when one exists.
TEST(Moves, TwinsAndLookAlikes)
{
    if (skip_on_emulator("Moves.TwinsAndLookAlikes: names differing only in case cannot both exist on Windows"))
        return;
    const std::string x2 = crlf("U uucp hub\nF D.hubA0002\nC rmail jsmith\n");
    const std::string d2 = crlf("From: kim\nSubject: second\n\nbody\n");
    const std::string d_upper = crlf("From: upper\n\nbody\n");
    const Tree done = {{"A.X", k_x}, {"A.d", k_d}, {"A.h", k_h}};
    const std::vector<Case> cases = {
        {"directory under the composed execute name", {{"A.X/", ""}, {"A.x", k_x}, {"A.D", k_d}}, {},
         k_args, moved("A"), 0, {{"A.X/", ""}}, done},
        {"symbolic link under the composed execute name", {{"A.X@", "A.x"}, {"A.x", k_x}, {"A.D", k_d}},
         {}, k_args, moved("A"), 0, {{"A.X@", "A.x"}}, done},
        {"FIFO under the composed execute name", {{"A.X|", ""}, {"A.x", k_x}, {"A.D", k_d}}, {},
         k_args, moved("A"), 0, {{"A.X|", ""}}, done},
        {"another account's twin keeps its message", {{"A.X", k_other}, {"A.x", k_x}, {"A.D", k_d}}, {},
         k_args, moved("A"), 0, {{"A.X", k_other}}, done},
        {"directory as the exact data name, a regular file in the other case",
         {{"A.X", k_x}, {"A.d/", ""}, {"A.D", k_d}}, {}, k_args, moved("A"), 0, {{"A.d/", ""}}, done},
        {"symbolic link as the exact data name", {{"A.X", k_x}, {"A.d@", "A.D"}, {"A.D", k_d}}, {},
         k_args, moved("A"), 0, {{"A.d@", "A.D"}}, done},
        {"dangling link as the only data name", {{"A.X", k_x}, {"A.D@", "nowhere"}}, {}, k_args,
         "in/A.d: Too many levels of symbolic links\n"
         "Rename in/A.X out/A.X\tOK\n"
         "Rename in/A.d out/A.d\t\a: Too many levels of symbolic links\n",
         0, {{"A.D@", "nowhere"}}, {{"A.X", k_x}, {"A.h", header_file(k_x, "")}}},
        // One account, both twins: the first pair goes, the second finds its
        // name taken and stays whole; the header is the first one's.
        {"twins of both cases for one account",
         {{"A.X", k_x}, {"A.d", k_d}, {"A.x", x2}, {"A.D", d2}}, {}, k_args,
         moved("A") + "Rename in/A.X out/A.X\t\a: Permission denied\n", 0,
         {{"A.x", x2}, {"A.D", d2}}, done},
        // The data file is the composed name NAME.d, exactly, when it exists.
        {"twins of both cases for two accounts",
         {{"A.X", k_other}, {"A.d", d2}, {"A.x", k_x}, {"A.D", k_d}}, {}, k_args, moved("A"), 0,
         {{"A.X", k_other}, {"A.D", k_d}}, {{"A.X", k_x}, {"A.d", d2}, {"A.h", header_file(k_x, d2)}}},
        // Base names equal but for case: the first pair, waiting for its
        // header's sync on a disk, moves before the second looks for a data
        // file, and the second then finds none.
        {"twins whose base names differ in case",
         {{"ABC.X", k_x}, {"abc.x", k_x}, {"ABC.D", d_upper}}, {}, k_args,
         moved("ABC") + "in/abc.d: No such file or directory\n" + "Rename in/abc.X out/abc.X\tOK\n" +
             "Rename in/abc.d out/abc.d\t\a: No such file or directory\n",
         0, {},
         {{"ABC.X", k_x}, {"ABC.d", d_upper}, {"ABC.h", header_file(k_x, d_upper)}, {"abc.X", k_x},
          {"abc.h", header_file(k_x, "")}}},
    };
    for (const auto& c : cases)
        check(c);
}

// A data file read ahead is used only when the run's own lookup, at its
// turn, finds that same file: after 300 selected pairs (which the run
// moves more slowly than its readers read, so they read data files too),
// abc.x's reader found ABC.D, which has moved with ABC.X by the time the
// run comes to abc.x and finds abc.D.
TEST(Moves, ADataFileReadAheadIsTheOneTheRunFinds)
{
    if (skip_on_emulator("Moves.ADataFileReadAheadIsTheOneTheRunFinds: names differing only in case"))
        return;
    const std::string d_upper = crlf("From: upper\n\nbody\n");
    const std::string d_lower = crlf("From: lower\n\nbody\n");
    Tree in = {{"ABC.X", k_x}, {"abc.x", k_x}, {"ABC.D", d_upper}, {"abc.D", d_lower}};
    std::string want;
    Tree want_out = {{"ABC.X", k_x}, {"ABC.d", d_upper}, {"ABC.h", header_file(k_x, d_upper)},
                     {"abc.X", k_x}, {"abc.d", d_lower}, {"abc.h", header_file(k_x, d_lower)}};
    for (int i = 1; i <= 300; ++i) {
        char base[8];
        std::snprintf(base, sizeof base, "A%04d", i);  // before ABC in byte order
        const std::string b = base;
        in[b + ".X"] = k_x;
        in[b + ".D"] = k_d;
        want += moved(b);
        want_out[b + ".X"] = k_x;
        want_out[b + ".d"] = k_d;
        want_out[b + ".h"] = k_h;
    }
    want += moved("ABC") + "Rename in/abc.X out/abc.X\tOK\nRename in/abc.d out/abc.d\tOK\n";
    check({"300 pairs, then twins with a data file each", in, {}, k_args, want, 0, {}, want_out});
}

TEST(Moves, AnotherFileSystemKeepsThePairWhole)
{
    TempDir t;
    if (access("/dev/shm", W_OK) != 0 || same_file_system("/dev/shm", t.path()))
        GTEST_SKIP() << "/dev/shm is not another file system here";
    struct Row {
        const char* name;
        Tree out_before;
        const char* why;  // the execute file's line: the only one
    };
    const std::vector<Row> rows = {
        {"nothing there", {}, "Cross-device link"},
        // Taken is told before any move is tried: no data file's line.
        {"the execute file's name taken", {{"A0001.X", "older\r\n"}}, "Permission denied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir run;
        TempDir shm("/dev/shm");
        write_tree(run / "in", {{"A0001.X", k_x}, {"A0001.D", k_d}});
        write_tree(shm.path(), row.out_before);
        const RunResult r = run_tool({"in", shm.path(), "jsmith"}, {run.path()});
        EXPECT_EQ(visible(banner() + "Rename in/A0001.X " + shm.path() + "/A0001.X\t\a: " + row.why + "\n"),
                  visible(r.err));
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.D", k_d}}, read_tree(run / "in")));
        EXPECT_EQ("", tree_diff(row.out_before, read_tree(shm.path()))) << "no header beside no pair";
    }
}

// A move a cut or a kill left half done: the spool file is one file with
// the entry under its target name. The rerun removes the spool name and
// reports the move as made; the header written before the cut stays.
TEST(Moves, AHalfDoneMoveIsFinished)
{
    if (skip_on_emulator("Moves.AHalfDoneMoveIsFinished: no move there leaves a file under two names"))
        return;
    const std::string old_h = "the header written before the cut\r\n";
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // in/NAME -> out/NAME
        std::vector<std::string> removed;                        // spool names gone before the rerun
        Tree out;                                                // in OUTPUT besides the links
        std::string want_err;
        Tree want_in, want_out;
    };
    const Tree done_old = {{"A.X", k_x}, {"A.d", k_d}, {"A.h", old_h}};
    const std::vector<Row> rows = {
        {"both files in both places", {{"A.X", "A.X"}, {"A.D", "A.d"}}, {}, {{"A.h", old_h}}, moved("A"), {},
         done_old},
        {"the execute file in both places", {{"A.X", "A.X"}}, {}, {{"A.h", old_h}}, moved("A"), {}, done_old},
        {"the data file already out of the spool", {{"A.X", "A.X"}, {"A.D", "A.d"}}, {"A.D"}, {{"A.h", old_h}},
         moved("A"), {}, done_old},
        // Its header is written anew: the execute file had not moved.
        {"the data file alone in both places", {{"A.D", "A.d"}}, {}, {{"A.h", old_h}}, moved("A"), {},
         {{"A.X", k_x}, {"A.d", k_d}, {"A.h", k_h}}},
        // No second name could be had for the execute file: its data file
        // was renamed first, beside its header; the rerun knows the pair by
        // that header and finishes it.
        {"the data file renamed out, its header beside it", {}, {"A.D"}, {{"A.d", k_d}, {"A.h", k_h}}, moved("A"),
         {}, {{"A.X", k_x}, {"A.d", k_d}, {"A.h", k_h}}},
        {"a data file there with another message's header", {}, {"A.D"}, {{"A.d", k_d}, {"A.h", old_h}},
         "Rename in/A.X out/A.X\t\a: Permission denied\n", {{"A.X", k_x}}, {{"A.d", k_d}, {"A.h", old_h}}},
        {"a header of this execute file beside another data file", {}, {"A.D"},
         {{"A.d", "From: other\r\n\r\n"}, {"A.h", k_h}}, "Rename in/A.X out/A.X\t\a: Permission denied\n",
         {{"A.X", k_x}}, {{"A.d", "From: other\r\n\r\n"}, {"A.h", k_h}}},
        // The data file's name holds another message: the pair stays whole
        // in the spool, and the execute file's second name, which this run
        // did not make, stays too (a spool writer could plant such a link).
        {"the data file's name taken", {{"A.X", "A.X"}}, {}, {{"A.d", "mine"}, {"A.h", old_h}},
         "Rename in/A.X out/A.X\t\a: Permission denied\n", {{"A.X", k_x}, {"A.D", k_d}},
         {{"A.X", k_x}, {"A.d", "mine"}, {"A.h", old_h}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir t;
        write_tree(t / "in", {{"A.X", k_x}, {"A.D", k_d}});
        write_tree(t / "out", row.out);
        for (const auto& [from, to] : row.links)
            ASSERT_EQ(0, link((t / ("in/" + from)).c_str(), (t / ("out/" + to)).c_str()));
        for (const auto& name : row.removed)
            ASSERT_EQ(0, unlink((t / ("in/" + name)).c_str()));
        const RunResult r = run_tool(k_args, {t.path()});
        EXPECT_EQ(visible(banner() + row.want_err), visible(r.err));
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", tree_diff(row.want_in, read_tree(t / "in"))) << "in/";
        EXPECT_EQ("", tree_diff(row.want_out, read_tree(t / "out"))) << "out/";
    }
}

// A header is always a new file: a reader that opened the old one before
// the run reads the old bytes, never the new message.
TEST(HeaderFile, AnOldHeaderOpenElsewhereReadsNothingNew)
{
    TempDir t;
    write_tree(t / "in", {{"A.X", k_x}, {"A.D", k_d}});
    write_tree(t / "out", {{"A.h", "an old message\n"}});
    const int fd = open((t / "out/A.h").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const RunResult r = run_tool(k_args, {t.path()});
    EXPECT_EQ(visible(banner() + moved("A")), visible(r.err));
    std::string seen(100, '\0');
    seen.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(fd, seen.data(), seen.size(), 0))));
    close(fd);
    EXPECT_EQ("an old message\n", seen);
    EXPECT_EQ(visible(k_h), visible(read_file(t / "out/A.h")));
}

// An output path that POSIX takes as part of a name (o:, o\) composes names
// in the current directory; that directory is the one locked and synced,
// and nothing fails after the last move.
TEST(Moves, OutputPathInDosFormOnPosix)
{
    if (skip_on_emulator("Moves.OutputPathInDosFormOnPosix: o: and o\\ are directories there"))
        return;
    for (const std::string out : {"o:", "o\\"}) {
        SCOPED_TRACE(out);
        TempDir t;
        write_tree(t / "in", {{"A.X", k_x}, {"A.D", k_d}});
        const RunResult r = run_tool({"in", out, "jsmith"}, {t.path()});
        EXPECT_EQ(visible(banner() + moved("A", "in/", out)), visible(r.err));
        EXPECT_EQ(0, r.status);
        const Tree here = read_tree(t.path());
        EXPECT_EQ(visible(k_x), visible(here.at(out + "A.X")));
        EXPECT_EQ(visible(k_d), visible(here.at(out + "A.d")));
        EXPECT_EQ(visible(k_h), visible(here.at(out + "A.h")));
    }
}

// Files no second name can be had for: an immutable one (neither link nor
// rename is allowed) keeps its pair whole in the spool, the error on the
// execute file's line; another user's, under protected hard links, is
// renamed as the file system allows.
TEST(Moves, FilesThatRefuseASecondName)
{
    if (skip_on_emulator("Moves.FilesThatRefuseASecondName: POSIX file attributes and users"))
        return;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (chattr +i, files of another user)";
    const Tree spool = {{"A.X", k_x}, {"A.D", k_d}};
    for (const char* immutable : {"A.X", "A.D"}) {
        SCOPED_TRACE(immutable);
        TempDir t;
        write_tree(t / "in", spool);
        write_tree(t / "out", {});
        const std::string file = t / ("in/" + std::string(immutable));
        if (std::system(("chattr +i " + file + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "chattr +i does not work here";
        const RunResult r = run_tool(k_args, {t.path()});
        EXPECT_EQ(0, std::system(("chattr -i " + file).c_str())) << "the file must be removable again";
        EXPECT_EQ(visible(banner() + "Rename in/A.X out/A.X\t\a: Operation not permitted\n"), visible(r.err));
        EXPECT_EQ("", tree_diff(spool, read_tree(t / "in")));
        EXPECT_EQ("", tree_diff({}, read_tree(t / "out"))) << "no header beside no pair";
    }
    // Root's files, moved by nobody from a spool nobody may write.
    TempDir t;
    write_tree(t / "in", spool);
    write_tree(t / "out", {});
    chmod((t / "in").c_str(), 0777);
    chmod((t / "out").c_str(), 0777);
    RunOptions opt{t.path()};
    opt.unprivileged = true;
    const RunResult r = run_tool(k_args, opt);
    EXPECT_EQ(visible(banner() + moved("A")), visible(r.err));
    EXPECT_EQ("", tree_diff({}, read_tree(t / "in")));
    EXPECT_EQ("", tree_diff({{"A.X", k_x}, {"A.d", k_d}, {"A.h", k_h}}, read_tree(t / "out")));
}

TEST(Permissions, UnreadableExecuteFileIsReportedWithBel)
{
    if (skip_on_emulator("Permissions.UnreadableExecuteFileIsReportedWithBel: runs the tool as another user"))
        return;
    TempDir t;
    write_tree(t / "in", {{"A0001.X", k_x}, {"A0001.D", k_d}, {"B0002.X", k_x}, {"B0002.D", k_d}});
    write_tree(t / "out", {});
    chmod((t / "in/A0001.X").c_str(), 0);
    RunOptions opt{t.path()};
    opt.unprivileged = geteuid() == 0;  // root reads anything
    chmod((t / "in").c_str(), 0777);
    chmod((t / "out").c_str(), 0777);
    const RunResult r = run_tool(k_args, opt);
    EXPECT_EQ(visible(banner() + "in/A0001.X\a: Permission denied\n" + moved("B0002")), visible(r.err));
    EXPECT_EQ(0, r.status);
    chmod((t / "in/A0001.X").c_str(), 0644);
    EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.D", k_d}}, read_tree(t / "in")));
}

// Root (a crontab's likely mistake) does the job as output-path's owner:
// a user's link to a place of their choosing gets no header of root's
// there, and a user's own directory gets files of the user's.
TEST(Permissions, RootWorksAsTheOwnerOfOutput)
{
    if (skip_on_emulator("Permissions.RootWorksAsTheOwnerOfOutput: file owners") || geteuid() != 0) {
        std::printf("skipped: needs root\n");
        return;
    }
    TempDir t;
    write_tree(t / "in", {{"A0001.X", k_x}, {"A0001.D", k_d}});
    write_tree(t / "target", {});
    chmod(t.path().c_str(), 0755);
    chmod((t / "in").c_str(), 0777);
    ASSERT_EQ(0, symlink("target", (t / "out").c_str()));
    ASSERT_EQ(0, lchown((t / "out").c_str(), 65534, 65534));
    RunResult r = run_tool(k_args, {t.path()});
    EXPECT_EQ(visible(banner() + "out/A0001.h: Permission denied\nRename in/A0001.X out/A0001.X\t\a: Permission denied\n"),
              visible(r.err));
    EXPECT_EQ("", tree_diff({}, read_tree(t / "target"))) << "nothing made where the link points";
    EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.D", k_d}}, read_tree(t / "in")));
    ASSERT_EQ(0, unlink((t / "out").c_str()));
    write_tree(t / "out", {});
    ASSERT_EQ(0, chown((t / "out").c_str(), 65534, 65534));
    r = run_tool(k_args, {t.path()});
    EXPECT_EQ(visible(banner() + moved("A0001")), visible(r.err));
    struct stat st = {};
    ASSERT_EQ(0, stat((t / "out/A0001.h").c_str(), &st));
    EXPECT_EQ(65534U, st.st_uid) << "the header is the user's";
}

TEST(Permissions, ReadOnlyHeaderFileIsLeftAloneEvenForRoot)
{
    TempDir t;
    write_tree(t / "in", {{"A0001.X", k_x}, {"A0001.D", k_d}});
    write_tree(t / "out", {{"A0001.h", "kept"}});
    chmod((t / "out/A0001.h").c_str(), 0444);
    const RunResult r = run_tool(k_args, {t.path()});
    EXPECT_EQ(visible(banner() + "out/A0001.h: Permission denied\n" + moved("A0001")), visible(r.err));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", "kept"}},
                            read_tree(t / "out")));
}

// A small tmpfs holding both directories, so that the moves stay on one
// file system while the header file finds no room.
class SmallDisk {
public:
    SmallDisk()
    {
        if (geteuid() != 0 || mount("spoolsort-test", m_dir.path().c_str(), "tmpfs", 0, "size=256k") != 0)
            return;
        m_mounted = true;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            umount2(m_dir.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    std::string operator/(const std::string& name) const { return m_dir / name; }
    const std::string& path() const { return m_dir.path(); }

    // Fills what is left with a file, so that the next write finds no room.
    void fill() const
    {
        const std::string block(4096, 'f');
        FILE* f = std::fopen((m_dir / "filler").c_str(), "wb");
        while (f != nullptr && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
               std::fflush(f) == 0) {
        }
        if (f != nullptr)
            std::fclose(f);
    }

private:
    TempDir m_dir;
    bool m_mounted = false;
};

// A header that finds no room keeps its pair in the spool, whole, for a
// run that finds room; that run leaves what a clean run leaves.
TEST(NoRoom, AFullDiskDefersThePair)
{
    SmallDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    const Tree spool = {{"A0001.X", k_x}, {"A0001.D", k_d}};
    write_tree(disk / "in", spool);
    write_tree(disk / "out", {});
    disk.fill();
    const RunResult r = run_tool(k_args, {disk.path()});
    EXPECT_EQ(visible(banner() + "out/A0001.h: No space left on device\n"
                                 "Rename in/A0001.X out/A0001.X\t\a: No space left on device\n"),
              visible(r.err));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", tree_diff({}, read_tree(disk / "out"))) << "no part of a header is left";
    EXPECT_EQ("", tree_diff(spool, read_tree(disk / "in")));
    unlink((disk / "filler").c_str());
    const RunResult again = run_tool(k_args, {disk.path()});
    EXPECT_EQ(visible(banner() + moved("A0001")), visible(again.err));
    EXPECT_EQ("", tree_diff({{"A0001.X", k_x}, {"A0001.d", k_d}, {"A0001.h", k_h}}, read_tree(disk / "out")));
}

}  // namespace
