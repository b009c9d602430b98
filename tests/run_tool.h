// SPDX-License-Identifier: ISC
// Test support: run the built spoolsort on temporary spools and compare the
// resulting directory trees byte for byte (run_tool.cpp, POSIX); the
// fixtures every test shares, on either platform (fixture.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "model.h"

namespace spooltest {


struct RunOptions {
    RunOptions() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): {dir} reads best at the call
    RunOptions(std::string dir) : cwd(std::move(dir)) {}

    std::string cwd;            // empty: the test's own working directory
    bool unprivileged = false;  // run as nobody (uid and gid 65534), or as `uid`
    // A user of the test's own where a per-user limit (RLIMIT_NPROC) must not
    // count the processes of other tests running as nobody at the same time.
    unsigned uid = 65534;
    unsigned gid = 65534;          // with unprivileged: its group,
    std::vector<unsigned> groups;  // and its supplementary groups
    // A command the tool runs under (strace ...), its arguments before the tool's path.
    std::vector<std::string> prefix;
    long fsize_limit = -1;      // RLIMIT_FSIZE in bytes, -1 for none
    int umask = 022;            // the tool's umask, as a login shell sets it
    std::vector<std::pair<int, long>> limits;  // further setrlimit(resource, value)
    std::vector<int> closed;    // descriptors (0, 1, 2) the tool starts without
    int stderr_fd = -1;         // the tool's standard error instead of a pipe to the test
    std::vector<int> ignored;   // signals the tool starts with ignored, as under nohup
};

struct RunResult {
    int status = -1;      // exit status, -1 when ended by a signal
    int signal = 0;       // the signal that ended it
    std::string err;      // all of standard error
    std::string out;      // all of standard output
};

// The path of the binary under test: the one built here, or the one given
// with SPOOLSORT_TEST_TOOL (a spoolsort.exe, run by SPOOLSORT_TEST_EMULATOR),
// or at run time with SPOOLSORT_TEST_BIN (the build that always reads ahead).
const std::string& tool_path();
// The program name its banner and usage line show: its path, or under an
// emulator whatever the emulator makes of it (Z:\...\spoolsort.exe).
const std::string& tool_name();
// The first line every run writes.
// The banner behind the program name, as every run prints it.
inline constexpr const char* k_banner_tail = " version 1.0 Oct 26 1998 @ 23:35:56\n";
// The banner of a run in this process (argv[0] "spoolsort").
inline std::string in_process_banner() { return std::string("spoolsort") + k_banner_tail; }
std::string banner();
// True, after printing why, when the binary runs under an emulator that
// cannot show `what` (a symbolic link, a FIFO, another user, a signal).
bool skip_on_emulator(const std::string& what);
// True when the binary runs under an emulator.
bool under_emulator();
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});
// A site as the README sets one up, for the tests that run as the
// account's user: the spool's writer (uucp), the spool's group, and the
// account's user, a member of that group.
constexpr unsigned k_spool_writer = 61001, k_spool_group = 61500, k_account_user = 61002;
// The account's user in the spool's group, umask 027, run in `cwd`.
RunOptions as_account_user(const std::string& cwd);
// Gives `root`/in to the writer, mode 2775, and `root`/out to the user,
// mode 0700; false when either fails.
bool own_site_dirs(const std::string& root);
// The same, and each file `spool` names in `root`/in the writer's: the
// execute files of mode `x_mode`, the data files of `d_mode`.
bool own_like_a_site(const std::string& root, const Tree& spool, unsigned x_mode, unsigned d_mode);
// Two pairs for jsmith, an execute file of his without its data file, and
// a pair for another account: a run's every kind of step, in few steps.
const Tree& small_spool();

// A RunOptions::prefix that runs the tool under /usr/bin/strace with
// `options` (after -f -qq -o `output`), LeakSanitizer off: it cannot run
// under a tracer.
std::vector<std::string> under_strace(const std::vector<std::string>& options,
                                      const std::string& output = "/dev/null");

// A run in the background: its process and the read ends of its standard
// error and output (-1 once the caller has closed one).
struct Child {
    int pid;
    int err_fd;
    int out_fd;
};
Child spawn_tool(const std::vector<std::string>& args, const RunOptions& options = {});
// Reads what is left of both pipes, then waits for the process.
RunResult wait_tool(const Child& child);
// After a cut or a kill: takes out of `in` (the tree of `in_dir`) each spool
// file that is one file (device and inode) with its target in `out_dir`, a
// move placed and not yet out of the spool; returns how many.
int drop_placed(Tree& in, const std::string& in_dir, const std::string& out_dir);

// --- Fixtures, on every platform. Paths are UTF-8 bytes, '/' separated.

// A path as the file system library takes it, and back.
std::filesystem::path native_path(const std::string& utf8);
std::string utf8_path(const std::filesystem::path& path);

// A fresh directory under the temp dir (or under `base`), removed with
// everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& base = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A directory on a disk's file system where device files work (TMPDIR,
// /var/tmp or the current one; not a tmpfs, not mounted nodev), for the
// tests that need one; empty when there is none.
std::string disk_dir();
// Why a test that holds the run with strace on a disk's directory cannot
// run here ("" when it can): no strace, or no such directory.
std::string strace_on_disk_missing();

// An ext4 image without a journal, mounted at DIR/mnt by mount(DIR) in a
// mount namespace of the test's own (so it goes with the test however
// that ends), unmounted by the destructor; mount() gives a reason when
// none can be had. Needs root.
struct NoJournal {
    std::string mnt;
    NoJournal() = default;
    NoJournal(const NoJournal&) = delete;
    NoJournal& operator=(const NoJournal&) = delete;
    ~NoJournal();
    std::string mount(const std::string& dir);
};

Tree read_tree(const std::string& dir);
void write_tree(const std::string& dir, const Tree& tree);
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// Empty when equal; otherwise which names differ, and for a file whose
// bytes differ, the offset of the first differing byte with context.
std::string tree_diff(const Tree& want, const Tree& got);
// Shows control bytes, so a missing CR or BEL is visible in a failure.
std::string visible(const std::string& bytes);
// True when both paths lie on one file system (a rename between them can work).
bool same_file_system(const std::string& a, const std::string& b);
// LF -> CR LF, as a DOS system wrote its text files.
std::string crlf(const std::string& text);
// The two report lines of the pair `base` moved from `in` to `out` (each
// as the run was given it, with its separator).
std::string moved(const std::string& base, const std::string& in = "in/", const std::string& out = "out/");
// The same for an execute file that went alone: the data file's line says
// `why` (what is in its place, or that there is none).
std::string moved_alone(const std::string& base, const std::string& why);

}  // namespace spooltest
