// SPDX-License-Identifier: ISC
// Test support: spawning the binary, reading and writing directory trees.
#include "run_tool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace spooltest {

// The choice is made once, at the first call, and kept in a static string, so a later change of
// the environment has no effect. The string lives until the process ends, which lets spawn_tool
// put its c_str() in an argv without a copy.
const std::string& tool_path()
{
    // SPOOLSORT_TEST_BIN: another build of the tool, such as the one that
    // reads ahead for every spool.
    static const std::string path = std::getenv("SPOOLSORT_TEST_BIN") != nullptr ? std::getenv("SPOOLSORT_TEST_BIN")
                                                                                : SPOOLSORT_BIN;
    return path;
}

namespace {
// Empty means the tool is run directly; every test for an emulator in this namespace comes down to
// that.
const std::string& emulator()
{
    static const std::string e = SPOOLSORT_EMULATOR;
    return e;
}
}  // namespace

const std::string& tool_name()
{
    // The emulated case costs one extra run of the tool, at the first call only. spawn_tool and
    // wait_tool must not call tool_name or banner, or this initializer would enter itself.
    static const std::string name = [] {
        if (emulator().empty())
            return tool_path();
        // Asked of the program itself: its banner, with no arguments.
        const std::string err = run_tool({}).err;
        // Cut where k_banner_tail begins, so that name plus tail gives the first line back. If the
        // text is not found, find returns npos and the whole of standard error becomes the name.
        return err.substr(0, err.find(" version 1.0 "));
    }();
    return name;
}

std::string banner() { return tool_name() + k_banner_tail; }

bool under_emulator() { return !emulator().empty(); }

bool skip_on_emulator(const std::string& what)
{
    if (emulator().empty())
        return false;
    std::printf("skipped under %s: %s\n", emulator().c_str(), what.c_str());
    return true;
}

RunOptions as_account_user(const std::string& cwd)
{
    // The user's own group has the same number as the user; the spool's group comes only as a
    // supplementary one, so access to the spool rests on group membership.
    RunOptions o(cwd);
    o.unprivileged = true;
    o.uid = k_account_user;
    o.gid = k_account_user;
    o.groups = {k_spool_group};
    o.umask = 027;
    return o;
}

bool own_site_dirs(const std::string& root)
{
    const std::string in = root + "/in", out = root + "/out";
    // The leading 2 of 02775 is the set-group-ID bit: files made in the spool take the spool's
    // group, not their maker's. The chain stops at the first failure and leaves the earlier
    // changes in place.
    return chown(in.c_str(), k_spool_writer, k_spool_group) == 0 && chmod(in.c_str(), 02775) == 0 &&
        chown(out.c_str(), k_account_user, k_account_user) == 0 && chmod(out.c_str(), 0700) == 0;
}

bool own_like_a_site(const std::string& root, const Tree& spool, unsigned x_mode, unsigned d_mode)
{
    for (const auto& [name, bytes] : spool) {
        const std::string p = root + "/in/" + name;
        // Whatever does not end in X or x counts as a data file and gets `d_mode`.
        if (chown(p.c_str(), k_spool_writer, k_spool_group) != 0 ||
            chmod(p.c_str(), ext_of(name) == 'X' || ext_of(name) == 'x' ? x_mode : d_mode) != 0)
            return false;
    }
    return own_site_dirs(root);
}

const Tree& small_spool()
{
    static const Tree t = {{"A1.X", crlf("U uucp hub\nC rmail jsmith\n")},
                           {"A1.D", crlf("From: mary\nSubject: hi\n\nbody\n")},
                           {"A2.X", crlf("U uucp hub\nC rmail kim jsmith\n")},
                           {"A2.D", crlf("From: kim\n\nsecond\n")},
                           {"A3.X", crlf("U uucp hub\nC rmail jsmith\n")},
                           {"B1.X", crlf("U uucp hub\nC rmail kwong\n")},
                           {"B1.D", crlf("From: mary\nSubject: hi\n\nbody\n")}};
    return t;
}

std::vector<std::string> under_strace(const std::vector<std::string>& options, const std::string& output)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    // env sets the variable for this command alone, leaving the test's own environment as it was.
    // The caller's options stay in front and ours goes last: "verbosity=1" becomes
    // "verbosity=1:detect_leaks=0".
    std::vector<std::string> prefix = {"/usr/bin/env",
                                       std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                                           "detect_leaks=0",
                                       "/usr/bin/strace", "-f", "-qq", "-o", output};
    prefix.insert(prefix.end(), options.begin(), options.end());
    return prefix;
}

Child spawn_tool(const std::vector<std::string>& args, const RunOptions& options)
{
    int err_pipe[2];
    int out_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool_path().c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The unprivileged user may not reach the build tree: run a copy it can
    // reach, made once per test process, under the same argv[0].
    std::string exe = tool_path();
    // Done before the fork, so that a failed copy throws in the test and not in the child. The
    // static directory keeps the copy for later calls.
    if (options.unprivileged) {
        static const TempDir exe_dir;
        exe = exe_dir / "spoolsort";
        if (!fs::exists(exe)) {
            fs::copy_file(tool_path(), exe);
            fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        }
    }

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Both dup2 calls must come before close_range, which closes the pipes and `stderr_fd`
        // themselves; the copies made here do not inherit O_CLOEXEC and so survive the exec.
        dup2(options.stderr_fd >= 0 ? options.stderr_fd : err_pipe[1], STDERR_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        // The tool starts with the three standard descriptors only, as from
        // cron or a shell: whatever the test runner holds open would count
        // against a descriptor limit.
        close_range(3, ~0U, 0);
        // The child leaves by _exit, never exit: running the static destructors would delete the
        // directory of the copied binary under the parent. 126 means no such working directory,
        // 125 no change of user, 127 no exec.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (options.fsize_limit >= 0) {
            // With the signal ignored, a write past the limit fails with EFBIG instead of ending
            // the tool.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{static_cast<rlim_t>(options.fsize_limit),
                             static_cast<rlim_t>(options.fsize_limit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        umask(static_cast<mode_t>(options.umask));
        for (const auto& [resource, value] : options.limits) {
            const rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
            setrlimit(resource, &lim);
        }
        for (const int fd : options.closed)
            close(fd);
        for (const int sig : options.ignored)
            signal(sig, SIG_IGN);  // kept across exec
        std::vector<gid_t> groups(options.groups.begin(), options.groups.end());
        // The order matters: once setuid has given up root, neither the groups nor the gid could
        // be changed. The limits are set above for the same reason, as raising a hard limit needs
        // privilege.
        if (options.unprivileged && (setgroups(groups.size(), groups.data()) != 0 || setgid(options.gid) != 0 ||
                                     setuid(options.uid) != 0))
            _exit(125);
        if (!options.prefix.empty()) {
            std::vector<char*> wrapped;
            for (const auto& a : options.prefix)
                wrapped.push_back(const_cast<char*>(a.c_str()));
            // The wrapper starts the program by this argument, so it must be the file to run, here
            // the reachable copy. The terminating null comes along with argv's range.
            argv[0] = const_cast<char*>(exe.c_str());
            wrapped.insert(wrapped.end(), argv.begin(), argv.end());
            execv(wrapped[0], wrapped.data());
            _exit(127);
        }
        if (!emulator().empty()) {
            setenv("WINEDEBUG", "-all", 1);  // wine's own notes would join the report
            argv.insert(argv.begin(), const_cast<char*>(emulator().c_str()));
            argv[1] = const_cast<char*>(exe.c_str());
            execvp(emulator().c_str(), argv.data());
            _exit(127);
        }
        // Only here do file and argv[0] differ: the copy runs, but sees the path of the original
        // as its name.
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end, wait_tool would never see end of file. With `stderr_fd`
    // given, nobody writes to the error pipe, and `err` comes back empty.
    close(err_pipe[1]);
    close(out_pipe[1]);
    return {pid, err_pipe[0], out_pipe[0]};
}

RunResult wait_tool(const Child& child)
{
    RunResult result;
    // Both pipes are drained together: reading one to its end first could leave the tool blocked
    // on the other, full one. poll skips negative descriptors, which is how a finished pipe is
    // taken out below.
    pollfd fds[2] = {{child.err_fd, POLLIN, 0}, {child.out_fd, POLLIN, 0}};
    int open_fds = 0;
    for (auto& p : fds) {
        if (p.fd >= 0)
            ++open_fds;
    }
    std::string* sinks[2] = {&result.err, &result.out};
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int wstatus = 0;
    while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Just one of the two fields is set, so a killed run keeps status -1 and a normal exit keeps
    // signal 0.
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    return result;
}

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options)
{
    return wait_tool(spawn_tool(args, options));
}

bool same_file_system(const std::string& a, const std::string& b)
{
    struct stat sa = {}, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

int drop_placed(Tree& in, const std::string& in_dir, const std::string& out_dir)
{
    int placed = 0;
    for (auto it = in.begin(); it != in.end();) {
        struct stat a = {}, b = {};
        const std::string target = moved_name(it->first);
        // Equal bytes are not enough: a separate copy at the target has another inode and stays in
        // `in`, as does a name for which moved_name gives nothing or either stat fails.
        if (!target.empty() && stat((in_dir + "/" + it->first).c_str(), &a) == 0 &&
            stat((out_dir + "/" + target).c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
            ++placed;
            it = in.erase(it);
        } else {
            ++it;
        }
    }
    return placed;
}

}  // namespace spooltest
