// SPDX-License-Identifier: ISC
// The platform's contract, compiled for each backend (POSIX here, Windows
// cross-built and run under wine), where end to end is clumsy: text-stream
// edges, the 8.3 filter, the search's order, no-replace rename on real
// directories. What one backend alone can show is marked so.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/engine/snapshot.h"
#include "platform/engine/threads.h"
#include "run_tool.h"
#include "spoolsort.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

using namespace spooltest;
namespace fs = std::filesystem;

namespace {

// Files made outside any search: one not begun holds no directory.
const plat::FindState no_search;

// A reader of the files of one directory, opened as the run opens a data
// file: through a search of that directory.
class SpoolReader {
public:
    explicit SpoolReader(const TempDir& dir) : m_buf(plat::k_read_buffer_size), m_reader(m_buf)
    {
        const char* first = nullptr;
        const int err = plat::find_first((dir / "*.x").c_str(), m_state, first);
        EXPECT_TRUE(err == 0 || err == ENOENT) << err;  // ENOENT: no execute file, the names are listed
    }
    int open(const char* name) { return m_reader.open(m_state, name, plat::FileRole::data); }
    plat::TextReader& reader() { return m_reader; }

private:
    plat::FindState m_state;
    std::vector<char> m_buf;
    plat::TextReader m_reader;
};

// Moves a path to a path, as a move out of the spool does.
int move(const std::string& from, const std::string& to)
{
    return plat::sys::move_noreplace(nullptr, from.c_str(), nullptr, to.c_str());
}

// Reads `raw` through a reader: block reads of `block` bytes until the end.
std::string read_blocks(const std::string& raw, std::size_t block)
{
    TempDir t;
    write_file(t / "F.D", raw);
    SpoolReader spool(t);
    plat::TextReader& r = spool.reader();
    EXPECT_EQ(0, spool.open("F.D"));
    std::string text;
    std::vector<char> buf(block);
    while (const std::size_t n = r.read_block(buf.data(), block))
        text.append(buf.data(), n);
    EXPECT_EQ(0, r.error());
    return text;
}

TEST(TextReader, Translation)
{
    struct Row {
        const char* name;
        std::string raw;
        std::string want;
    };
    const std::string before(16383, 'a');  // the reader loads 16384 bytes at a time
    std::string lines, lines_lf;
    for (int i = 0; i < 200; ++i) {
        lines += "line " + std::to_string(i) + "\r\n";
        lines_lf += "line " + std::to_string(i) + "\n";
    }
    const std::vector<Row> rows = {
        {"CR LF reads as LF", "a\r\nb\r\n", "a\nb\n"},
        {"lone CR stays", "a\rb", "a\rb"},
        {"CR at the very end stays", "ab\r", "ab\r"},
        {"CR CR LF keeps the first CR", "a\r\r\nb", "a\r\nb"},
        {"0x1A ends the text", "first\r\nsecond\x1a ignored", "first\nsecond"},
        {"0x1A first", "\x1a" "abc", ""},
        {"empty file", "", ""},
        {"NUL bytes pass", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"CR LF across the buffer boundary", before + "\r\nz", before + "\nz"},
        {"CR at the boundary, then not LF", before + "\rz", before + "\rz"},
        {"CR ends the first buffer load exactly", before + "\r", before + "\r"},
        // 0x1A is looked for a little ahead of what is read, not in the whole load.
        {"0x1A behind a CR", "a\r\x1a\nb", "a\r"},
        {"0x1A behind two kilobytes of lines", lines + "z\x1a" + lines, lines_lf + "z"},
        {"0x1A in the second load", before + "x\r\ny\x1az", before + "x\ny"},
        {"0x1A ends the first load exactly", before + "\x1a" + "z", before},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::size_t block : {1u, 7u, 16128u}) {
            SCOPED_TRACE(block);
            EXPECT_EQ(visible(row.want), visible(read_blocks(row.raw, block)));
        }
    }
}

// The rule both readers translate with (the tool's streams, the Maildir's
// message reader) gives one text however the bytes come in pieces.
TEST(TextRule, AnySplitOfTheBytesGivesTheSameText)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a\r\nb\r\n", "a\nb\n"},     {"a\rb\r", "a\rb\r"},       {"a\r\r\nb", "a\r\nb"},
        {"x\r\x1a\ny", "x\r"},         {"one\ntwo\x1a\r\n", "one\ntwo"}, {"\r\n\r\n\r", "\n\n\r"},
    };
    for (const auto& [raw, want] : rows) {
        for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
            for (const std::size_t room : {1u, 3u, 64u}) {
                SCOPED_TRACE(visible(raw) + " cut at " + std::to_string(cut) + ", room " + std::to_string(room));
                plat::TextRule rule;
                std::string text;
                std::vector<char> out(room);
                for (std::string_view piece : {std::string_view(raw).substr(0, cut), std::string_view(raw).substr(cut)}) {
                    while (!piece.empty() && !rule.ended) {
                        const plat::TextRule::Step step = rule.take(piece, out.data(), room, false);
                        ASSERT_TRUE(step.taken != 0 || step.put != 0 || rule.ended);
                        piece.remove_prefix(step.taken);
                        text.append(out.data(), step.put);
                    }
                }
                if (rule.finish(out.data()) != 0)
                    text += out[0];
                EXPECT_EQ(visible(want), visible(text));
            }
        }
    }
}

TEST(TextReader, LinesAreCutToTheBufferWithRoomForTheNul)
{
    TempDir t;
    write_file(t / "F.D", "abcdef\r\ngh\nlast");
    SpoolReader spool(t);
    plat::TextReader& r = spool.reader();
    ASSERT_EQ(0, spool.open("F.D"));
    std::vector<std::string> lines;
    char buf[5];
    while (const std::size_t n = r.read_line(buf, sizeof buf)) {
        EXPECT_EQ('\0', buf[n]);
        lines.emplace_back(buf, n);
    }
    EXPECT_EQ((std::vector<std::string>{"abcd", "ef\n", "gh\n", "last"}), lines);
}

TEST(TextReader, OpensOnlyRegularFiles)
{
    TempDir t;
    fs::create_directory(native_path(t / "DIR.D"));
#ifndef _WIN32
    mkfifo((t / "FIFO.D").c_str(), 0644);
    ASSERT_EQ(0, symlink("DIR.D", (t / "LINK.D").c_str()));
#endif
    SpoolReader spool(t);
    EXPECT_EQ(EISDIR, spool.open("DIR.D"));
    EXPECT_EQ(ENOENT, spool.open("NONE.D"));
#ifdef _WIN32
    int err = 0;
    plat::FileFacts facts;
    EXPECT_EQ(plat::k_no_handle, plat::sys::open_data(nullptr, "NUL", err, facts));
    EXPECT_EQ(ENOENT, err) << "a device's name is an ordinary file name, here of no file";
#else
    EXPECT_EQ(plat::k_not_regular, spool.open("FIFO.D")) << "and it did not block";
    EXPECT_EQ(ELOOP, spool.open("LINK.D"));
#endif
    EXPECT_STREQ("Not a regular file", plat::error_text(plat::k_not_regular));
}

TEST(TextWriter, WritesLfAsCrLf)
{
    TempDir t;
    std::vector<char> w_buf(plat::k_write_buffer_size);
    plat::TextWriter w(w_buf);
    ASSERT_EQ(0, w.create(no_search, (t / "h").c_str(), 0666));
    const std::string big(40000, '\n');  // more than the writer buffers at once
    w.write("a\nb\r");
    w.write(big);
    ASSERT_EQ(0, w.close());
    EXPECT_EQ("a\r\nb\r" + crlf(big), read_file(t / "h"));
}

TEST(ExecuteName, EightDotThreeWithExtensionX)
{
    const std::vector<std::pair<std::string, bool>> rows = {
        {"A0001.X", true}, {"a0001.x", true}, {"A.X", true}, {"ABCDEFGH.X", true},
        {"~$#!&'()-.X", false},  // nine bytes
        {"~$#!&'().X", true},    // other punctuation is allowed
        {"\xe9t\xe9.X", true},   // so are bytes from 0x80 on
        {"ABCDEFGHI.X", false}, {".X", false}, {"A.XX", false}, {"A.D", false}, {"A.", false},
        {"A", false}, {"A.B.X", false}, {"A B.X", false}, {"A\x7f.X", false}, {"A\t.X", false},
        {"A*.X", false}, {"A:.X", false}, {"A\\.X", false}, {"A\".X", false}, {"A|.X", false},
        {"A[.X", false}, {"A=.X", false}, {"A;.X", false}, {"A,.X", false}, {"A+.X", false},
    };
    for (const auto& [name, want] : rows)
        EXPECT_EQ(want, plat::is_spool_name(name, plat::Names::execute)) << visible(name);
}

TEST(Rename, NeverReplaces)
{
    TempDir t;
    write_file(t / "a", "a");
    write_file(t / "b", "b");
    EXPECT_EQ(EACCES, move(t / "a", t / "b"));
    EXPECT_EQ("a", read_file(t / "a"));
    EXPECT_EQ("b", read_file(t / "b"));
    EXPECT_EQ(ENOENT, move(t / "none", t / "c"));
    EXPECT_EQ(0, move(t / "a", t / "c"));
    EXPECT_EQ("a", read_file(t / "c"));
    EXPECT_FALSE(fs::exists(native_path(t / "a")));
    EXPECT_STREQ("Permission denied", plat::error_text(EACCES));
    EXPECT_STREQ("No such file or directory", plat::error_text(ENOENT));
}

#ifdef SPOOLSORT_FAULTS
// The backend's fault table: each slot makes its calls fail while set.
class Faults {
public:
    Faults() = default;
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;
    ~Faults() { plat::sys::faults = {}; }
    void set(plat::sys::Fault f, int err) { plat::sys::faults[static_cast<std::size_t>(f)] = err; }
};

// A file system without RENAME_NOREPLACE (EINVAL): link, then unlink. When
// the unlink fails, the new name is taken back, so the file keeps its one
// old name and the target stays free.
TEST(Rename, WithoutNoReplaceLinksThenUnlinks)
{
    using plat::sys::Fault;
    struct Row {
        const char* name;
        int unlink_err;
        int want;
    };
    const std::vector<Row> rows = {
        {"link then unlink", 0, 0},
        {"the unlink fails: the link is taken back", EPERM, EPERM},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir t;
        write_file(t / "a", "a");
        write_file(t / "b", "b");
        Faults faults;
        faults.set(Fault::rename_noreplace, EINVAL);
        faults.set(Fault::unlink, row.unlink_err);
        EXPECT_EQ(EACCES, move(t / "a", t / "b")) << "never replaces";
        EXPECT_EQ(row.want, move(t / "a", t / "c"));
        EXPECT_EQ("b", read_file(t / "b"));
        if (row.want == 0) {
            EXPECT_EQ("a", read_file(t / "c"));
            EXPECT_FALSE(fs::exists(native_path(t / "a")));
        } else {
            EXPECT_EQ("a", read_file(t / "a"));
            EXPECT_FALSE(fs::exists(native_path(t / "c"))) << "a second name left behind";
        }
    }
}

// A failing close or sync of a header file is what close() and
// close_durable() say; a file created by path alone, outside any search,
// is synced by close_durable itself.
TEST(TextWriter, FailingCloseAndSyncAreSaid)
{
    using plat::sys::Fault;
    TempDir t;
    std::vector<char> w_buf(plat::k_write_buffer_size);
    {
        Faults faults;
        faults.set(Fault::close, EIO);
        plat::TextWriter w(w_buf);
        ASSERT_EQ(0, w.create(no_search, (t / "h").c_str(), 0666));
        w.write("a\n");
        EXPECT_EQ(EIO, w.close());
    }
    for (const Fault f : {Fault::sync, Fault::close}) {
        Faults faults;
        faults.set(f, ENOSPC);
        plat::TextWriter w(w_buf);
        ASSERT_EQ(0, w.create(no_search, (t / "d").c_str(), 0666));
        w.write("a\n");
        std::size_t ticket = 0;
        bool handed = true;
        EXPECT_EQ(ENOSPC, w.close_durable(ticket, handed));
        EXPECT_FALSE(handed);
    }
    EXPECT_EQ("a\r\n", read_file(t / "d")) << "the bytes were written all the same";
}

#ifndef _WIN32
// A header of the search's output directory is synced where a sync can
// fail, and so keep something; on tmpfs, which keeps nothing across a power
// cut, it is only closed, and its close is what close_durable says.
TEST(TextWriter, NothingToSyncOnTmpfs)
{
    using plat::sys::Fault;
    const auto is_tmpfs = [](const std::string& path) {
        struct statfs fs = {};
        return statfs(path.c_str(), &fs) == 0 && fs.f_type == 0x01021994;
    };
    if (access("/dev/shm", W_OK) != 0 || !is_tmpfs("/dev/shm"))
        GTEST_SKIP() << "/dev/shm is not a tmpfs here";
    TempDir shm("/dev/shm");
    TempDir other;  // a disk, as a rule
    std::vector<char> w_buf(plat::k_write_buffer_size);
    for (const TempDir* t : {&shm, &other}) {
        const bool on_tmpfs = is_tmpfs(t->path());
        SCOPED_TRACE(t->path());
        fs::create_directory(native_path(*t / "in"));
        fs::create_directory(native_path(*t / "out"));
        write_file(*t / "in/A.X", "");
        const std::string out = *t / "out";  // the search keeps it, as it keeps argv
        plat::FindState search;
        const char* first = nullptr;
        ASSERT_EQ(0, plat::find_first((*t / "in/*.x").c_str(), search, first, out.c_str()));
        // To its end, which stops any reader: the faults below are for this thread's calls.
        while (plat::find_next(search, first) == 0) {
        }
        for (const Fault f : {Fault::sync, Fault::close}) {
            Faults faults;
            faults.set(f, EIO);
            plat::TextWriter w(w_buf);
            ASSERT_EQ(0, w.create(search, (*t / "out/A.h").c_str(), 0666));
            w.write("a\n");
            std::size_t ticket = 0;
            bool handed = false;
            const int err = w.close_durable(ticket, handed);
            // Where the moves' sync of the whole file system makes it
            // durable, it is only closed too.
            if (on_tmpfs || plat::headers_settled_together(search)) {
                EXPECT_FALSE(handed);
                EXPECT_EQ(f == Fault::close ? EIO : 0, err) << "a failed close is still said";
            } else {
                EXPECT_EQ(0, err);
                ASSERT_TRUE(handed);
                EXPECT_EQ(EIO, plat::header_job_wait(search, ticket).err);
            }
        }
        EXPECT_EQ("a\r\n", read_file(*t / "out/A.h"));
    }
}
#endif

#ifndef _WIN32
// True when `dir` is on a tmpfs, where headers are not synced.
bool on_tmpfs(const std::string& dir)
{
    struct statfs fs_info = {};
    return statfs(dir.c_str(), &fs_info) == 0 && fs_info.f_type == 0x01021994;
}

// The whole run `spoolsort in out jsmith` in this process, on the test
// build's backend, in `dir`, its standard error added to dir/report; its
// exit status.
int run_in_process(const std::string& dir)
{
    const int report = open((dir + "/report").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (report < 0)
        return -1;
    const auto cwd = fs::current_path();
    fs::current_path(dir);
    const int saved_err = dup(STDERR_FILENO);
    dup2(report, STDERR_FILENO);
    char arg0[] = "spoolsort", arg1[] = "in", arg2[] = "out", arg3[] = "jsmith";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    const int status = spoolsort::run(4, argv);
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    close(report);
    fs::current_path(cwd);
    return status;
}

// The group-commit rows need a file system where headers are synced; they
// share the temp dir and the texts of their pairs.
class GroupCommit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (on_tmpfs(t.path()))
            GTEST_SKIP() << "no directory on a disk (TMPDIR, /var/tmp, the current one): a tmpfs syncs no header";
    }
    TempDir t{disk_dir()};
    const std::string x = "U uucp hub\r\nC rmail jsmith\r\n", d = "From: x\r\n\r\nbody\r\n";
    // A header too long for the helpers to be composed for: the run makes
    // it and hands it over open, to be synced with the rest.
    const std::string long_d = "From: x\r\nX-Long: " + std::string(9000, 'l') + "\r\n\r\nbody\r\n";
};

// A pair moves only once its header is on stable storage, on every drain
// that must move pairs: the group full (130 pairs), a twin whose base name
// equals a waiting pair's but for case, the last group. With every header's
// sync failing, no pair may move: each is reported with the sync's error
// and stays whole in the spool, its header removed.
TEST_F(GroupCommit, NoPairMovesBeforeItsHeaderIsSynced)
{
    using plat::sys::Fault;
    Tree in;
    std::vector<std::string> order;  // the selected names, as the report shows them
    for (int i = 0; i < 130; ++i) {
        char base[8];
        std::snprintf(base, sizeof base, "P%03d", i);
        in[std::string(base) + ".X"] = x;
        in[std::string(base) + ".D"] = i % 10 == 3 ? long_d : d;
        order.emplace_back(base);
    }
    in["QQQ.X"] = x;
    in["QQQ.D"] = d;
    in["qqq.x"] = x;
    in["qqq.D"] = d;
    order.emplace_back("QQQ");
    order.emplace_back("qqq");
    write_tree(t / "in", in);
    write_tree(t / "out", {});
    std::string want = in_process_banner();
    for (const std::string& b : order)
        want += "out/" + b + ".h: Input/output error\nRename in/" + b + ".X out/" + b + ".X\t\a: Input/output error\n";

    // Each header synced on its own, or (a disk without a journal) all of
    // them by the sync of the whole file system that begins the moves.
    for (const bool own_syncs : {true, false}) {
        SCOPED_TRACE(own_syncs ? "headers synced one by one" : "headers synced by the file system's sync");
        fs::remove(native_path(t / "report"));
        int status = -1;
        {
            Faults faults;
            faults.set(Fault::sync, EIO);
            faults.set(Fault::own_syncs, own_syncs ? 1 : 0);
            status = run_in_process(t.path());
        }
        EXPECT_EQ(0, status);
        EXPECT_EQ(visible(want), visible(read_file(t / "report")));
        EXPECT_EQ("", tree_diff(in, read_tree(t / "in"))) << "every pair stays whole in the spool";
        EXPECT_EQ("", tree_diff({}, read_tree(t / "out"))) << "no pair, no header in OUTPUT";
    }
}

// A run the system ends soon (Windows: a console closed, a session
// ending) stops at whole pairs: a pair whose header is not on the disk by
// then stays in the spool, told as interrupted, with no header; the pairs
// whose headers are move. Here the time is up already and every sync
// slow, so all three stay; a later run moves them.
TEST_F(GroupCommit, ARunEndedSoonLeavesThePairsNotSynced)
{
    using plat::sys::Fault;
    Tree in;
    std::string want = in_process_banner();
    for (const std::string b : {"P1", "P2", "P3"}) {
        in[b + ".X"] = x;
        in[b + ".D"] = d;
        want += "Rename in/" + b + ".X out/" + b + ".X\t\a: Interrupted system call\n";
    }
    write_tree(t / "in", in);
    write_tree(t / "out", {});
    int status = -1;
    {
        Faults faults;
        faults.set(Fault::slow_sync, 300);
        faults.set(Fault::end_deadline, 1);
        faults.set(Fault::own_syncs, 1);  // where a header can be waited for alone
        status = run_in_process(t.path());
    }
    EXPECT_EQ(0, status);
    EXPECT_EQ("", tree_diff(in, read_tree(t / "in"))) << "every pair stays whole in the spool";
    EXPECT_EQ("", tree_diff({}, read_tree(t / "out"))) << "no pair, no header in OUTPUT";
    const std::string said = read_file(t / "report");
    EXPECT_EQ(visible(want), visible(said));
    EXPECT_EQ(0, run_in_process(t.path()));
    EXPECT_EQ(3u * 3, read_tree(t / "out").size()) << "the next run moves all three";
}

// So does a full group, which waits for its oldest header to make room:
// that wait keeps to the deadline too. A pair that stopped waiting leaves
// its header's sync under way, and its slot is not handed to a later
// header until that sync is done (ThreadSanitizer saw the slot taken).
// Whatever moves has its header synced; whatever stays is whole and said
// to be interrupted; a later run moves the rest.
TEST_F(GroupCommit, AFullGroupEndedSoonMovesNoPairBeforeItsHeader)
{
    using plat::sys::Fault;
    Tree in;
    for (int i = 0; i < 140; ++i) {
        const std::string b = "P" + std::to_string(100 + i);
        in[b + ".X"] = x;
        in[b + ".D"] = i % 10 == 3 ? long_d : d;
    }
    write_tree(t / "in", in);
    write_tree(t / "out", {});
    {
        Faults faults;
        faults.set(Fault::slow_sync, 300);
        faults.set(Fault::end_deadline, 1);
        faults.set(Fault::own_syncs, 1);  // where a header can be waited for alone
        EXPECT_EQ(0, run_in_process(t.path()));
    }
    const std::string said = read_file(t / "report");
    const Tree stayed = read_tree(t / "in"), out = read_tree(t / "out");
    EXPECT_LT(0u, stayed.size()) << "the deadline kept pairs back";
    for (const auto& [name, bytes] : in) {
        const std::string b = name.substr(0, 4);
        if (stayed.count(b + ".X") != 0) {
            EXPECT_EQ(1u, stayed.count(b + ".D")) << b << ": whole";
            EXPECT_NE(std::string::npos, said.find("Rename in/" + b + ".X out/" + b + ".X\t\a: Interrupted system call"))
                << b;
            EXPECT_EQ(0u, out.count(b + ".h")) << b << ": no header beside no pair";
        } else {
            EXPECT_EQ(header_file(x, in.at(b + ".D")), out.count(b + ".h") != 0 ? out.at(b + ".h") : "") << b;
        }
    }
    EXPECT_EQ(0, run_in_process(t.path()));
    EXPECT_EQ(140u * 3, read_tree(t / "out").size()) << "the next run moves the rest";
}
#endif

#endif  // SPOOLSORT_FAULTS

#ifndef _WIN32
TEST(Rename, AnotherFileSystem)
{
    TempDir t;
    if (access("/dev/shm", W_OK) != 0 || same_file_system("/dev/shm", t.path()))
        GTEST_SKIP() << "/dev/shm is not another file system here";
    TempDir shm("/dev/shm");
    write_file(t / "a", "a");
    EXPECT_EQ(EXDEV, move(t / "a", shm / "a"));
    EXPECT_EQ("a", read_file(t / "a"));
    EXPECT_STREQ("Cross-device link", plat::error_text(EXDEV));
}

#endif

// A lookup near the name handed out finds what a search of the whole
// snapshot finds, for the current name's neighbours in every letter case
// and for names that fall between or beyond the entries.
TEST(Snapshot, LookupsNearTheCurrentNameFindWhatTheWholeSearchFinds)
{
    plat::Snapshot snap;
    std::mt19937 rng(7);
    std::vector<std::string> wanted = {"!.x", "~~~~~~~~.D", "A.d", "zz.X"};
    for (int i = 0; i < 400; ++i) {
        std::string base = "a" + std::to_string(i % 150);
        for (char& c : base)
            c = (rng() % 2 != 0 && c >= 'a') ? static_cast<char>(c - 'a' + 'A') : c;
        const char ext = "xXdD"[rng() % 4];
        ASSERT_TRUE(snap.add(base + "." + ext, plat::Listed::regular));
        for (const char e : std::string("xXdDy"))
            wanted.push_back(base + "." + e);
    }
    snap.sort();
    int handed = 0;
    for (const plat::Entry* e = snap.next(); e != nullptr; e = snap.next(), ++handed) {
        for (const std::string& w : wanted)
            ASSERT_EQ(snap.lookup_listed(w.c_str(), nullptr), snap.lookup_listed(w.c_str(), e)) << w << " near " << e->name.data();
    }
    EXPECT_GT(handed, 100);
}

// Names in byte order, only 8.3 names of regular files with extension x
// or X (on Windows, the long name judged, never its 8.3 alias); the
// snapshot is taken once.
TEST(FindFirst, SnapshotInByteOrder)
{
    TempDir t;
    for (const char* n : {"b.x", "B.X", "a.X", "_.X", "A.D", "c.txt", "A0001.XX", "LONGNAME9.X"})
        write_file(t / n, "");
    fs::create_directory(native_path(t / "DIR.X"));
    plat::FindState s;
    const char* name = nullptr;
    ASSERT_EQ(0, plat::find_first((t / "*.x").c_str(), s, name));
    std::vector<std::string> names{name};
    fs::remove(native_path(t / "b.x"));  // the snapshot does not notice
    while (plat::find_next(s, name) == 0)
        names.emplace_back(name);
#ifdef _WIN32
    EXPECT_EQ((std::vector<std::string>{"_.X", "a.X", "b.x"}), names) << "one name a letter case";
#else
    EXPECT_EQ((std::vector<std::string>{"B.X", "_.X", "a.X", "b.x"}), names);
#endif
}

TEST(FindFirst, MissingOrEmptyDirectoryIsNoSuchFile)
{
    TempDir t;
    write_file(t / "file", "");
    plat::FindState s;
    const char* name = nullptr;
    EXPECT_EQ(ENOENT, plat::find_first((t / "none/*.x").c_str(), s, name));
    EXPECT_EQ(ENOENT, plat::find_first((t / "file/*.x").c_str(), s, name)) << "not a directory";
    EXPECT_EQ(ENOENT, plat::find_first((t / "*.x").c_str(), s, name));
}

// The wait the hand-overs use, in ping-pong between two threads: each
// stores the other's turn, notifies, and waits for its own. Every wake-up
// is needed, so one lost hangs both threads (std::atomic::wait as this
// toolchain builds it for Windows hung such a program 8 runs in 8 under
// wine, after 1 to 63,137 hand-overs). It can fail only by hanging: the
// test's time bound (ctest's TIMEOUT) is its check.
TEST(HandOver, APingPongOfWakeUpsNeverHangs)
{
    constexpr std::size_t k_turns = 50000;
    std::atomic<std::size_t> turn{0};
    plat::WakeUp a_side, b_side;
    std::thread other([&] {
        for (std::size_t i = 1; i < k_turns; i += 2) {
            b_side.wait([&] { return turn.load(std::memory_order_acquire) == i; });
            // Now and then slow enough that the other side stops yielding
            // and sleeps: the path a lost wake-up would hang.
            if (i % 32 == 1)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            turn.store(i + 1, std::memory_order_release);
            a_side.notify();
        }
    });
    for (std::size_t i = 0; i < k_turns; i += 2) {
        a_side.wait([&] { return turn.load(std::memory_order_acquire) == i; });
        turn.store(i + 1, std::memory_order_release);
        b_side.notify();
    }
    other.join();
}

// Many hand-overs between the run and the platform's threads, each of
// which must wake the run: read-ahead's loads (five searches of a spool of
// 2,000 execute files, each file taken at its turn and its text checked)
// and the header writer's tickets (2,000 headers synced in batches). A wait
// that loses a wake-up hangs here, and the test's time bound fails it.
TEST(HandOver, ManyLoadsAndTicketsNeverHang)
{
    TempDir t;
    fs::create_directory(native_path(t / "in"));
    fs::create_directory(native_path(t / "out"));
    constexpr int k_files = 2000;
    for (int i = 0; i < k_files; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%04d.X", i);
        write_file(t / ("in/" + std::string(name)), "file " + std::to_string(i) + "\n");
    }
    std::vector<char> r_buf(plat::k_read_buffer_size), w_buf(plat::k_write_buffer_size), text(64);
    const std::string out = t / "out";  // the search keeps it, as it keeps argv
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("search " + std::to_string(round));
        plat::FindState search;
        const char* name = nullptr;
        ASSERT_EQ(0, plat::find_first((t / "in/*.x").c_str(), search, name, out.c_str()));
        int seen = 0;
        std::vector<std::size_t> tickets;
        do {
            plat::TextReader r(r_buf);
            ASSERT_EQ(0, r.open(search, name, plat::FileRole::execute));
            const std::size_t n = r.read_block(text.data(), text.size());
            ASSERT_EQ("file " + std::to_string(seen) + "\n", std::string(text.data(), n)) << name;
            r.close();
            if (round == 0) {
                // The headers of the first search: handed over, a batch at a time.
                plat::TextWriter w(w_buf);
                std::string h = out + "/" + name;
                h.back() = 'h';
                ASSERT_EQ(0, w.create(search, h.c_str(), 0644));
                w.write("header\n");
                std::size_t ticket = 0;
                bool awaits_sync = false;
                ASSERT_EQ(0, w.close_durable(ticket, awaits_sync));
                if (awaits_sync)
                    tickets.push_back(ticket);
                if (tickets.size() == 64) {
                    plat::header_jobs_flush(search);
                    for (const std::size_t k : tickets)
                        ASSERT_EQ(0, plat::header_job_wait(search, k).err);
                    tickets.clear();
                }
            }
            ++seen;
        } while (plat::find_next(search, name) == 0);
        for (const std::size_t k : tickets)
            ASSERT_EQ(0, plat::header_job_wait(search, k).err);
        EXPECT_EQ(k_files, seen);
    }
}

}  // namespace
