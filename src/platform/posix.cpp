// SPDX-License-Identifier: ISC
// The platform seam on POSIX (Linux): the directory read and its lock,
// no-replace rename, files opened, read and written, signals.
// Only POSIX/Linux code here; nothing above this layer includes a system header.
#include "platform/platform.h"

#include "platform/backend.h"
#include "platform/locks.h"
#include "platform/readahead.h"
#include "platform/snapshot.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace plat {

namespace {

// Retries a call interrupted by a signal; the deferring handlers use
// SA_RESTART, but a caller may have installed its own.
template <typename Call>
auto retry_eintr(Call call)
{
    for (;;) {
        auto rc = call();
        if (rc != -1 || errno != EINTR)
            return rc;
    }
}

#ifdef SPOOLSORT_FAULTS
// True, with errno set, while the test has the calls of kind `f` fail.
bool injected(sys::Fault f)
{
    const int err = sys::faults[static_cast<std::size_t>(f)];
    if (err != 0)
        errno = err;
    return err != 0;
}
#else
constexpr bool injected(sys::Fault /*f*/) { return false; }
#endif

// The output directory of the live search, opened once by find_first:
// names in it are reached relative to it, without walking its path on
// every call. fd is -1 when it could not be opened.
struct OutputDir {
    int fd = -1;
    const char* path = nullptr;
    std::size_t len = 0;
};
OutputDir g_output;

// Where `path` names a file of the output directory as the logic composes
// it (the output path, a '/' unless it ends in one, then a name), that
// name, with `dir` the directory's descriptor; else `path`, with AT_FDCWD.
const char* at_output(const char* path, int& dir)
{
    dir = AT_FDCWD;
    if (g_output.fd < 0)
        return path;
    const char* name = path;
    if (std::strcmp(g_output.path, ".") != 0 || std::strchr(path, '/') != nullptr) {
        if (std::strncmp(path, g_output.path, g_output.len) != 0)
            return path;
        name = path + g_output.len;
        if (g_output.path[g_output.len - 1] != '/' && *name++ != '/')
            return path;
    }
    if (*name == '\0' || std::strchr(name, '/') != nullptr)
        return path;
    dir = g_output.fd;
    return name;
}

// The run's own opens: a descriptor that a reader holds for the moment is
// given back first, so that a run under a tight limit fares as it would
// without read-ahead. Never for a reader's open.
template <typename Call>
int open_fd(Call call)
{
    int fd = retry_eintr(call);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && readahead_yield_descriptors())
        fd = retry_eintr(call);
    return fd;
}

// d_type tells the type without a system call; only file systems that
// leave it unknown cost an lstat.
bool is_regular_entry(int dir_fd, const dirent& ent)
{
    if (ent.d_type != DT_UNKNOWN)
        return ent.d_type == DT_REG;
    struct stat st{};
    return fstatat(dir_fd, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The process's umask, read once and only where a rewritten header file
// needs it: a new file gets it from the kernel.
mode_t process_umask()
{
    static mode_t mask = [] {
        const mode_t m = umask(022);
        umask(m);
        return m;
    }();
    return mask;
}

// The length of the directory part of `path` (up to its last '/', or "/"
// itself); 0 when it has none: the current directory.
std::size_t dir_length(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : slash == path ? 1 : static_cast<std::size_t>(slash - path);
}

// What the directory of `path` gives a new file, looked at once: every
// header of a run goes into one directory.
struct NewFiles {
    bool acl = false;        // an access ACL, from the directory's default ACL
    bool gid_known = false;  // the group, without looking at each file
    gid_t gid = 0;
};

const NewFiles& new_files(const char* path)
{
    static NewFiles known;
    static std::array<char, 4096> dir{};  // the directory looked at, "" before the first
    std::size_t len = dir_length(path);
    if (len == 0 || len >= dir.size()) {
        path = ".";
        len = 1;
    }
    if (dir[len] == '\0' && std::memcmp(dir.data(), path, len) == 0)
        return known;
    std::memcpy(dir.data(), path, len);
    dir[len] = '\0';
    known = NewFiles{};
    known.acl = getxattr(dir.data(), "system.posix_acl_default", nullptr, 0) > 0;
    // A setgid directory gives its own group; any other gives the process's,
    // or (mounted with grpid) the directory's: the same when they agree.
    struct stat st{};
    if (stat(dir.data(), &st) == 0 && ((st.st_mode & S_ISGID) != 0 || st.st_gid == getegid())) {
        known.gid_known = true;
        known.gid = st.st_gid;
    }
    return known;
}

// The bits a header may have: no group bits when its group `gid` is not
// that of the file it is drawn from (a setgid directory gave it another).
mode_t allowed_bits(gid_t gid, mode_t perms, unsigned group)
{
    return group != k_any_group && gid != group ? perms & ~mode_t{070} : perms;
}

// Gives a new header exactly `perms` (the umask applied): an access ACL from
// the directory's default ACL goes, and so do group bits of a foreign group.
int settle_new(int fd, mode_t perms, unsigned group, const char* path)
{
    const NewFiles& dir = new_files(path);
    if (!dir.acl && (perms & 070) == 0)
        return 0;  // created with these bits already
    gid_t gid = dir.gid;
    if (!dir.gid_known) {
        struct stat st{};
        if (fstat(fd, &st) != 0)
            return errno;
        gid = st.st_gid;
    }
    const mode_t want = allowed_bits(gid, perms, group);
    if (dir.acl && fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
        return errno;
    if ((dir.acl || want != perms) && fchmod(fd, want) != 0)
        return errno;
    return 0;
}

// What becomes of an existing header file.
enum class Existing { reuse, replace };

// The read-only rule: a file without any write permission bit is read-only,
// as the DOS attribute was, even for root, whose open ignores the mode.
// A writable regular file is truncated and given `perms`, unless it has
// other names (writing would change them), belongs to another user (who
// could read what is written into it, through a descriptor opened before)
// or will not take the bits: then it is to be replaced by a new file.
int truncate_writable(int fd, mode_t perms, unsigned group, Existing& what)
{
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return k_not_regular;
    if ((st.st_mode & 0222) == 0)
        return EACCES;
    what = Existing::replace;
    if (st.st_nlink > 1 || st.st_uid != geteuid())
        return 0;
    perms = allowed_bits(st.st_gid, perms, group);
    // An access ACL could let others read what is written.
    if (fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
        return 0;
    if ((st.st_mode & 07777) != perms && fchmod(fd, perms) != 0)
        return 0;
    what = Existing::reuse;
    return ftruncate(fd, 0) != 0 ? errno : 0;
}

// renameat2(RENAME_NOREPLACE) refuses to replace a target atomically. A
// file system without the flag gets link then unlink: a kill between the
// two leaves a second name for the file, never a loss.
int move_noreplace(int from_dir, const char* from, const char* target)
{
    int to_dir = AT_FDCWD;
    const char* to = at_output(target, to_dir);
    if (!injected(sys::Fault::rename_noreplace) && renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        if (linkat(from_dir, from, to_dir, to, 0) != 0) {
            err = errno;
        } else if (injected(sys::Fault::unlink) || unlinkat(from_dir, from, 0) != 0) {
            err = errno;
            unlinkat(to_dir, to, 0);  // keep the file at its one old name
        } else {
            return 0;
        }
    }
    // The platform's Rename File said "access denied" for an existing target.
    return err == EEXIST ? EACCES : err;
}

}  // namespace

struct FindState::Impl {
    DIR* dir = nullptr;  // holds the descriptor that carries the lock
    int fd = -1;
    int output_fd = -1;  // the other locked directory, -1 when none
    const char* output = nullptr;  // its path, as find_first was given it
    LockSet locks;
    const char* busy = nullptr;  // the path whose lock another run holds
    Snapshot snap;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl()
    {
        readahead_stop(snap);
        if (dir != nullptr)
            closedir(dir);
        else if (fd >= 0)
            ::close(fd);
        if (output_fd >= 0)
            ::close(output_fd);
        if (g_output.path == output)
            g_output = {};
    }
};

FindState::FindState() = default;
FindState::~FindState() = default;

void FindState::Free::operator()(Impl* impl) const
{
    impl->~Impl();
    std::free(impl);
}

namespace {

// A directory's size is only a hint to its number of entries (tmpfs counts
// 20 bytes an entry): ext4 never shrinks a directory that once held many,
// so the first room taken from it is bounded.
constexpr std::size_t k_entries_hint_max = 65536;

std::size_t entries_hint(int fd)
{
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size <= 0)
        return 0;
    return std::min<std::size_t>(static_cast<std::size_t>(st.st_size) / 16, k_entries_hint_max);
}

// Reads the locked directory into the snapshot and sorts it; then the
// first name as find_next gives it.
int read_snapshot(FindState& state, const char*& name)
{
    FindState::Impl& s = *state.m_impl;
    static_cast<void>(s.snap.reserve(entries_hint(s.fd)));  // a hint: growing works too
    s.dir = fdopendir(s.fd);
    if (s.dir == nullptr)
        return errno;
    for (;;) {
        errno = 0;
        const dirent* ent = readdir(s.dir);
        if (ent == nullptr) {
            if (errno != 0)
                return errno;
            break;
        }
        const std::string_view n = ent->d_name;
        if (is_dos_name(n, true) && !s.snap.add(n, is_regular_entry(s.fd, *ent), true))
            return ENOMEM;
    }
    s.snap.sort();
    readahead_start(s.snap, s.fd);
    return find_next(state, name);
}

// A directory's identity, for the order its lock is taken in.
int dir_id(int fd, sys::DirId& id)
{
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return errno;
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return 0;
}

// The output directory's lock, beside the spool's: where it cannot be
// opened, its files fail one by one later, as without a lock.
void add_output_lock(FindState::Impl& s, const char* output)
{
    s.output_fd = retry_eintr([&] {
        return ::open(*output != '\0' ? output : ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    });
    sys::DirId id{};
    if (s.output_fd < 0 || dir_id(s.output_fd, id) != 0) {
        if (s.output_fd >= 0)
            ::close(s.output_fd);
        s.output_fd = -1;
        return;
    }
    int names_fd = s.output_fd;
    if (!s.locks.add(id, s.output_fd, output)) {
        ::close(s.output_fd);  // the spool itself: one lock
        s.output_fd = -1;
        names_fd = s.fd;
    }
    s.output = output;
    g_output = {names_fd, output, std::strlen(output)};
}

}  // namespace

int find_first(const char* pattern, FindState& state, const char*& name, const char* output)
{
    state.m_impl.reset();
    void* room = std::malloc(sizeof(FindState::Impl));
    if (room == nullptr)
        return ENOMEM;
    state.m_impl.reset(new (room) FindState::Impl);
    FindState::Impl& s = *state.m_impl;
    const char* slash = std::strrchr(pattern, '/');
    const char* wild = slash != nullptr ? slash + 1 : pattern;
    // The logic only ever searches DIR/*.x; anything in front of the '*'
    // (a drive "a:", a backslash) is part of the name here and no 8.3 name
    // can hold it.
    if (std::strcmp(wild, "*.x") != 0)
        return ENOENT;
    // The directory's path, cut from the pattern: static storage, since the
    // run's stack is kept small.
    static std::array<char, 4096> dir;
    std::size_t len = dir_length(pattern);
    if (len >= dir.size())
        return ENAMETOOLONG;
    if (len == 0)
        dir[len++] = '.';
    else
        std::memcpy(dir.data(), pattern, len);
    dir[len] = '\0';
    s.fd = retry_eintr([&] { return ::open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (s.fd < 0)
        return errno == ENOTDIR ? ENOENT : errno;
    sys::DirId id{};
    if (const int err = dir_id(s.fd, id); err != 0)
        return err;
    s.locks.add(id, s.fd, pattern);
    if (output != nullptr)
        add_output_lock(s, output);
    if (const int err = s.locks.take(0, s.busy); err != 0)
        return err;
    return read_snapshot(state, name);
}

int find_first_waiting(FindState& state, const char*& name, int max_ms)
{
    if (!state.m_impl || state.m_impl->fd < 0)
        return ENOENT;
    FindState::Impl& s = *state.m_impl;
    if (const int err = s.locks.take(max_ms, s.busy); err != 0)
        return err;
    return read_snapshot(state, name);
}

const char* busy_lock(const FindState& state) { return state.m_impl ? state.m_impl->busy : nullptr; }

// The search advances behind m_impl, which constness does not reach.
// cppcheck-suppress constParameter
int find_next(FindState& state, const char*& name)
{
    const Entry* e = state.m_impl ? readahead_next(state.m_impl->snap) : nullptr;
    if (e == nullptr)
        return ENOENT;
    name = e->name.data();
    return 0;
}

int hold_for_move(FindState& /*dir*/, const char* /*name*/) { return 0; }  // a rename is never refused here

bool path_taken(const char* path)
{
    struct stat st{};
    int dir = AT_FDCWD;
    const char* at = at_output(path, dir);
    return fstatat(dir, at, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

unsigned execute_permissions(const FindState& dir, unsigned& group)
{
    struct stat st{};
    group = k_any_group;
    const FindState::Impl* s = dir.m_impl.get();
    if (s == nullptr || s->snap.current() == nullptr ||
        fstatat(s->fd, s->snap.current()->name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0600;
    group = st.st_gid;
    return st.st_mode & 0777;
}

int rename_noreplace(const char* from, const char* to) { return move_noreplace(AT_FDCWD, from, to); }

namespace {
// Moves the snapshot's entry `e` of the searched directory, or `name` when
// the snapshot has none, and marks a moved entry gone.
int move_entry(const FindState& dir, Entry* e, const char* name, const char* to)
{
    const int fd = dir.m_impl ? dir.m_impl->fd : AT_FDCWD;
    const int err = move_noreplace(fd, e != nullptr ? e->name.data() : name, to);
    if (err == 0 && e != nullptr)
        e->gone = true;
    return err;
}
}  // namespace

// A moved name is marked gone behind m_impl, which constness does not reach.
// cppcheck-suppress constParameter
int rename_noreplace(FindState& dir, const char* name, const char* to)
{
    return move_entry(dir, dir.m_impl ? dir.m_impl->snap.lookup(name) : nullptr, name, to);
}

// cppcheck-suppress constParameter
int rename_found(FindState& dir, const char* found, const char* to)
{
    return move_entry(dir, dir.m_impl ? dir.m_impl->snap.exact(found) : nullptr, found, to);
}

namespace {
int sync_directory_fd(int fd) { return retry_eintr([&] { return ::fsync(fd); }) != 0 ? errno : 0; }
}  // namespace

int sync_directory(const char* path)
{
    if (g_output.fd >= 0 && std::strcmp(path, *g_output.path != '\0' ? g_output.path : ".") == 0)
        return sync_directory_fd(g_output.fd);
    const int fd = open_fd([&] {
        return ::open(*path != '\0' ? path : ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    });
    if (fd < 0)
        return errno;
    const int err = sync_directory_fd(fd);
    ::close(fd);
    return err;
}

int sync_directory(const FindState& dir)
{
    return dir.m_impl && dir.m_impl->fd >= 0 ? sync_directory_fd(dir.m_impl->fd) : 0;
}

namespace sys {

#ifdef SPOOLSORT_FAULTS
std::array<int, static_cast<std::size_t>(Fault::count)> faults{};
#endif

// The kernel drops a flock on any exit, so the lock never goes stale.
int take_dir_lock(DirLock lock, int max_ms)
{
    const int fd = static_cast<int>(lock);
    auto attempt = [&] {
        if (retry_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0)
            return 0;
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    };
    int err = attempt();
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (err == EAGAIN && max_ms > 0) {
        const timespec pause{0, 20'000'000};  // 20 ms: prompt, and cheap while it lasts
        nanosleep(&pause, nullptr);
        err = attempt();
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (waited >= max_ms)
            break;
    }
    return err;
}

void release_dir_lock(DirLock /*lock*/, bool /*owned*/) {}  // closing the descriptor releases it

}  // namespace sys

std::uint64_t clock_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

int TextReader::open(const char* path) { return open_at(AT_FDCWD, path, TypeCheck::by_file); }

int TextReader::open(const FindState& dir, const char* name, TypeCheck check)
{
    if (!dir.m_impl)
        return open_at(AT_FDCWD, name, check);
    Snapshot& snap = dir.m_impl->snap;
    const Entry* e = snap.lookup(name);
    if (int err = 0; check == TypeCheck::by_search && open_ahead(snap, e, err))
        return err;
    return open_at(dir.m_impl->fd, e != nullptr ? e->name.data() : name, check);
}

int TextReader::open_at(std::intptr_t dir, const char* name, TypeCheck check)
{
    reset();
    int fd = -1;
    if (check == TypeCheck::by_search) {
        int err = 0;
        fd = static_cast<int>(sys::open_execute(dir, name, err));
        if (fd < 0 && (err == EMFILE || err == ENFILE) && readahead_yield_descriptors())
            fd = static_cast<int>(sys::open_execute(dir, name, err));
        if (fd < 0)
            return err;
    } else {
        // Without blocking (a FIFO planted in the spool) and without
        // following a symbolic link.
        fd = open_fd([&] {
            return openat(static_cast<int>(dir), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        });
        if (fd < 0)
            return errno;
    }
    m_handle = fd;
    // A device reads happily (forever, for /dev/zero): only the file's own
    // type tells. The search already vouched for an execute file.
    if (check == TypeCheck::by_file) {
        struct stat st{};
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            close();
            return err;
        }
        if (!S_ISREG(st.st_mode)) {
            close();
            return S_ISDIR(st.st_mode) ? EISDIR : k_not_regular;
        }
        m_permissions = st.st_mode & 0777;
        m_group = st.st_gid;
    }
    // The first load is read at once: pread refuses a FIFO (ESPIPE) and a
    // directory (EISDIR), so a file replaced since the search is still
    // caught, at no call of its own.
    fill();
    return first_load_verdict();
}

int TextWriter::create(const char* path, unsigned permissions, unsigned group)
{
    m_error = 0;
    m_len = 0;
    const auto perms = static_cast<mode_t>(permissions & 0777);
    int dir = AT_FDCWD;
    const char* at = at_output(path, dir);
    // A new file needs one call; only an existing one is checked for the
    // read-only rule, which root's open would ignore.
    bool replaced = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open_fd([&] {
            return openat(dir, at, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
        });
        if (fd >= 0) {
            m_handle = fd;
            return settle_new(fd, perms & ~process_umask(), group, path);
        }
        // Taken again since the old file went: whoever took it keeps it.
        if (errno != EEXIST || replaced)
            return errno;
        fd = open_fd([&] {
            return openat(dir, at, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        });
        if (fd < 0) {
            if (errno == ENOENT)
                continue;  // removed since: create it after all
            // A FIFO without a reader refuses a non-blocking writer.
            return errno == ENXIO ? k_not_regular : errno;
        }
        Existing what = Existing::reuse;
        const int err = truncate_writable(fd, perms & ~process_umask(), group, what);
        if (err == 0 && what == Existing::reuse) {
            m_handle = fd;
            return 0;
        }
        ::close(fd);
        if (err != 0)
            return err;
        // Only this name goes; the file's other names keep their bytes.
        if (unlinkat(dir, at, 0) != 0 && errno != ENOENT)
            return errno;
        replaced = true;
    }
    return EEXIST;
}

namespace sys {

long long read_at(std::intptr_t handle, char* out, std::size_t size, std::uint64_t offset, int& err)
{
    const ssize_t n = retry_eintr([&] { return ::pread(static_cast<int>(handle), out, size, static_cast<off_t>(offset)); });
    err = n < 0 ? errno : 0;
    return n;
}

long long write(std::intptr_t handle, const char* text, std::size_t size, int& err)
{
    const ssize_t n = retry_eintr([&] { return ::write(static_cast<int>(handle), text, size); });
    err = n < 0 ? errno : 0;
    return n;
}

int close(std::intptr_t handle)
{
    if (injected(Fault::close)) {
        ::close(static_cast<int>(handle));
        return errno;
    }
    return ::close(static_cast<int>(handle)) != 0 ? errno : 0;
}

void start_writeback(std::intptr_t handle)
{
#ifdef SYNC_FILE_RANGE_WRITE
    // Linux: the write-back of every header of a group is under way before
    // the first fdatasync waits, so their journal commits can be shared.
    static_cast<void>(sync_file_range(static_cast<int>(handle), 0, 0, SYNC_FILE_RANGE_WRITE));
#else
    static_cast<void>(handle);
#endif
}

int sync_data(std::intptr_t handle)
{
    if (injected(Fault::sync))
        return errno;
    return retry_eintr([&] { return ::fdatasync(static_cast<int>(handle)); }) != 0 ? errno : 0;
}

std::size_t descriptor_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return static_cast<std::size_t>(lim.rlim_cur);
}

std::intptr_t open_execute(std::intptr_t dir, const char* name, int& err)
{
    // O_NOATIME spares the journal an update per file read (it slows the
    // renames on ext4); the kernel allows it to the file's owner and root
    // only, so after one refusal it is not asked for again.
    static std::atomic<bool> noatime{true};
    for (;;) {
        const bool quiet = noatime.load(std::memory_order_relaxed);
        const int fd = retry_eintr([&] {
            return openat(static_cast<int>(dir), name,
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (quiet ? O_NOATIME : 0));
        });
        if (fd >= 0)
            return fd;
        if (errno == EPERM && quiet) {
            noatime.store(false, std::memory_order_relaxed);
            continue;
        }
        err = errno;
        return k_no_handle;
    }
}

std::size_t max_syncers() { return 4; }

unsigned usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

namespace {
sigset_t g_main_mask;
}  // namespace

void before_threads()
{
    // Threads take the mask of the thread that starts them: blocked here,
    // every signal reaches the main thread, which defers it.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &g_main_mask);
    // A reader needs a few hundred bytes of stack; the sanitizers more.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstacksize(&attr, std::size_t{256} * 1024) == 0)
            pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
}

void after_threads() { pthread_sigmask(SIG_SETMASK, &g_main_mask, nullptr); }

}  // namespace sys

int write_stderr(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = retry_eintr([&] { return ::write(STDERR_FILENO, text.data(), text.size()); });
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A non-blocking stream that is full for now (a supervisor's pipe)
        // takes the rest once it drains; only a stream gone for good loses it.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        if (retry_eintr([&] { return poll(&p, 1, -1); }) < 0)
            return errno;
    }
    return 0;
}

namespace {
volatile std::sig_atomic_t g_pending_signal = 0;

extern "C" void note_signal(int sig)
{
    if (g_pending_signal == 0)
        g_pending_signal = sig;
}
}  // namespace

void init_process()
{
    // A descriptor 0, 1 or 2 left closed would be taken by the spool
    // directory or a header file, and the reports would go into it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
    // Neither call can fail for these signals.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

namespace {
void defer(int sig)
{
    struct sigaction old{};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN)
        return;  // nohup and the like asked for it to be ignored
    struct sigaction sa{};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}
}  // namespace

void defer_signals()
{
    // Every signal sent to end a process, whatever its name: any of them
    // arriving between a pair's two moves would split the pair. The faults
    // (SEGV, BUS, FPE, ILL, ABRT, SYS, TRAP) are the process's own and keep
    // their action; PIPE and XFSZ are ignored already.
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                          SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT})
        defer(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        defer(sig);
}

int pending_signal() { return g_pending_signal; }

void end_by_signal(int sig)
{
    // The default action: the end the sender asked for, a core for QUIT
    // where cores are on.
    static_cast<void>(std::signal(sig, SIG_DFL));
    static_cast<void>(std::raise(sig));
    _exit(128 + sig);  // not reached: the signal ends the process
}

}  // namespace plat
