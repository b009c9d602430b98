// SPDX-License-Identifier: ISC
// The backend on POSIX (Linux): directories read and locked, files opened
// relative to them, read, written, moved and synced; signals and the
// standard error stream. System calls and their quirks only; nothing above
// the platform layer includes a system header.
#include "platform/backend.h"
#include "platform/posix/posix_shared.h"
#include "platform/platform.h"
#include "platform/engine/snapshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <sys/xattr.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace plat {

namespace {

#ifdef SPOOLSORT_FAULTS
// True, with errno set, while the test has the calls of kind `f` fail.
bool injected(sys::Fault f)
{
    const int err = sys::faults[static_cast<std::size_t>(f)];
    if (err != 0)
        errno = err;
    return err != 0;
}
// The value the test set for `f`, 0 when none.
int fault_value(sys::Fault f) { return sys::faults[static_cast<std::size_t>(f)]; }
#else
constexpr bool injected(sys::Fault /*f*/) { return false; }
constexpr int fault_value(sys::Fault /*f*/) { return 0; }
#endif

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

#ifdef STATX_BTIME
// The birth time `sx` gives, in nanoseconds; 0 where the file system keeps none.
std::uint64_t birth_of(const struct statx& sx)
{
    if ((sx.stx_mask & STATX_BTIME) == 0)
        return 0;
    return static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000U + sx.stx_btime.tv_nsec;
}
#endif

// The identity of the entry `name` of `at_fd` (of `at_fd` itself for ""),
// a link not followed, with its birth time where the file system keeps
// one; its type bits in `type`. False, with errno, when it cannot be looked at.
bool look(int at_fd, const char* name, sys::DirId& id, mode_t& type)
{
    const int flags = (*name == '\0' ? AT_EMPTY_PATH : 0) | AT_SYMLINK_NOFOLLOW;
#ifdef STATX_BTIME
    struct statx sx = {};
    if (statx(at_fd, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) == 0) {
        type = sx.stx_mode & S_IFMT;
        id = {static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
              static_cast<std::uint64_t>(sx.stx_ino), 0, birth_of(sx),
              S_ISREG(type) ? sys::k_kind_regular : sys::k_kind_other};
        return true;
    }
    if (errno != ENOSYS)
        return false;
#endif
    struct stat st = {};
    if (fstatat(at_fd, name, &st, flags) != 0)
        return false;
    type = st.st_mode & S_IFMT;
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0, 0,
          S_ISREG(type) ? sys::k_kind_regular : sys::k_kind_other};
    return true;
}

// What fstat says of the open file `fd`, and its birth time (0 where the
// file system keeps none), in one call where statx gives both: a selected
// pair looks at two files, and a second call each was a tenth of the
// run's own calls on one CPU. False, with errno, when it cannot be looked at.
bool stat_open(int fd, struct stat& st, std::uint64_t& birth)
{
    birth = 0;
#ifdef STATX_BTIME
    constexpr unsigned k_needed = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO;
    struct statx sx = {};
    const int looked = statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx);
    if (looked == 0)
        birth = birth_of(sx);  // kept for fstat's facts too, should statx leave one out
    if (looked == 0 && (sx.stx_mask & k_needed) == k_needed) {
        st = {};
        st.st_mode = sx.stx_mode;
        st.st_uid = sx.stx_uid;
        st.st_gid = sx.stx_gid;
        st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        st.st_ino = sx.stx_ino;
        st.st_nlink = sx.stx_nlink;
        st.st_size = static_cast<off_t>(sx.stx_size);
        return true;
    }
    if (looked != 0 && errno != ENOSYS)
        return false;
#endif
    return fstat(fd, &st) == 0;
}

// What an open file's stat says of it. Its access ACL is looked for only
// where a header drawn from it could let a group or others read: an ACL
// may keep a named user out whom the bits let in.
FileFacts facts_of(int fd, const struct stat& st, std::uint64_t birth)
{
    FileFacts f;
    f.birth = birth;
    f.perms = st.st_mode & 0777;
    f.owner = st.st_uid;
    f.group = st.st_gid;
    f.volume = static_cast<std::uint64_t>(st.st_dev);
    f.file = static_cast<std::uint64_t>(st.st_ino);
    if ((f.perms & 044 & ~process_umask()) != 0)
        f.acl = fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0;
    return f;
}

// The length of the directory part of `path` (up to its last '/', or "/"
// itself); 0 when it has none: the current directory.
std::size_t dir_length(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : slash == path ? 1 : static_cast<std::size_t>(slash - path);
}

// What a directory gives a new file, looked at once: every header of a run
// goes into one directory.
struct NewFiles {
    bool known = false;
    bool acl = false;        // an access ACL, from the directory's default ACL
    bool gid_known = false;  // the group, without looking at each file
    gid_t gid = 0;
};

// A setgid directory gives its own group; any other gives the process's,
// or (mounted with grpid) the directory's: the same when they agree.
NewFiles look_at(bool default_acl, const struct stat& st, bool stat_ok)
{
    NewFiles f;
    f.known = true;
    f.acl = default_acl;
    if (stat_ok && ((st.st_mode & S_ISGID) != 0 || st.st_gid == getegid())) {
        f.gid_known = true;
        f.gid = st.st_gid;
    }
    return f;
}

// For a file reached by its whole path: its directory, looked at once.
const NewFiles& new_files_of_path(const char* path)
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
    struct stat st = {};
    const bool ok = stat(dir.data(), &st) == 0;
    known = look_at(getxattr(dir.data(), "system.posix_acl_default", nullptr, 0) > 0, st, ok);
    return known;
}

// The bits a header owned by `uid` and `gid` may have: of its group's and
// others' bits, only those of a class every user of which could read every
// source. Such a user may be a source's owner (unless the header's owner
// is), a member of its group, or neither (a member of it for certain where
// it is the header's group, and never for others then). An ACL beyond the
// bits keeps named users out whom no bit tells of: owner only.
mode_t readable_bits(mode_t perms, uid_t uid, gid_t gid, std::span<const FileFacts> sources)
{
    bool group_ok = true, other_ok = true;
    for (const FileFacts& f : sources) {
        const bool same_owner = f.owner == k_any_owner || f.owner == uid;
        const bool same_group = f.group == k_any_group || f.group == gid;
        const bool u = same_owner || (f.perms & 0400) != 0;
        const bool g = (f.perms & 040) != 0, o = (f.perms & 04) != 0;
        group_ok = group_ok && !f.acl && u && g && (same_group || o);
        other_ok = other_ok && !f.acl && u && o && (same_group || g);
    }
    return perms & ~((group_ok ? 0 : mode_t{070}) | (other_ok ? 0 : mode_t{07}));
}

// Gives a new header exactly the bits its sources allow (the umask
// applied): an access ACL from the directory's default ACL goes, and so do
// the bits of a class that could not read every source.
int settle_new(int fd, mode_t perms, std::span<const FileFacts> sources, const NewFiles& dir)
{
    if (!dir.acl && (perms & 077) == 0)
        return 0;  // created with these bits already
    gid_t gid = dir.gid;
    if (!dir.gid_known) {
        struct stat st = {};
        if (fstat(fd, &st) != 0)
            return errno;
        gid = st.st_gid;
    }
    // The run never changes its user: asked once, not per header.
    static const uid_t euid = geteuid();
    const mode_t want = readable_bits(perms, euid, gid, sources);
    if (dir.acl && fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
        return errno;
    if ((dir.acl || want != perms) && fchmod(fd, want) != 0)
        return errno;
    return 0;
}

// The read-only rule for an existing header: a file without any write
// permission bit is read-only, as the DOS attribute was, even for root,
// whose access ignores the mode; one this user may not write is left alone
// too. Anything else of that name is to be replaced by a new file.
int check_replaceable(int at_fd, const char* name)
{
    struct stat st = {};
    if (fstatat(at_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return k_not_regular;
    if ((st.st_mode & 0222) == 0)
        return EACCES;
    return faccessat(at_fd, name, W_OK, AT_EACCESS) != 0 ? errno : 0;
}

// A directory's size is only a hint to its number of entries (tmpfs counts
// 20 bytes an entry): ext4 never shrinks a directory that once held many,
// so the first room taken from it is bounded.
constexpr std::size_t k_entries_hint_max = 65536;

std::size_t entries_hint(int fd)
{
    struct stat st = {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0)
        return 0;
    return std::min<std::size_t>(static_cast<std::size_t>(st.st_size) / 16, k_entries_hint_max);
}

int fsync_fd(int fd)
{
    return retry_eintr([&] { return ::fsync(fd); }) != 0 ? errno : 0;
}

}  // namespace

namespace sys {

#ifdef SPOOLSORT_FAULTS
std::array<int, static_cast<std::size_t>(Fault::count)> faults{};
#endif

struct Dir {
    int fd = -1;                 // also what its lock is flocked through
    DIR* stream = nullptr;       // owns fd once the directory is listed
    mutable NewFiles new_files;  // looked at when the first header is created in it
};

namespace {
// The descriptor names of `dir` are relative to: the current directory's
// for a name that is a path of its own.
int at(const Dir* dir) { return dir != nullptr ? dir->fd : AT_FDCWD; }
}  // namespace

// --- Directories

bool is_separator(char c) { return c == '/'; }

int open_dir(const char* path, Dir*& dir)
{
    dir = nullptr;
    void* room = std::malloc(sizeof(Dir));
    if (room == nullptr)
        return ENOMEM;
    Dir* d = new (room) Dir;
    d->fd = retry_eintr([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
    if (d->fd < 0) {
        const int err = errno == ENOTDIR ? ENOENT : errno;
        std::free(d);
        return err;
    }
    dir = d;
    return 0;
}

void close_dir(Dir* dir)
{
    if (dir == nullptr)
        return;
    if (dir->stream != nullptr)
        closedir(dir->stream);
    else
        ::close(dir->fd);
    dir->~Dir();
    std::free(dir);
}

int dir_lock(Dir& dir, DirId& id, DirLock& lock, LockOf /*of*/)
{
    struct stat st = {};
    if (fstat(dir.fd, &st) != 0)
        return errno;
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    lock = dir.fd;
    return 0;
}

int take_dir_lock(DirLock lock, int max_ms) { return flock_within(static_cast<int>(lock), max_ms); }

void release_dir_lock(DirLock /*lock*/, Held /*held*/) {}  // closing the directory releases it

int list_dir(Dir& dir, Snapshot& snap)
{
    static_cast<void>(snap.reserve(entries_hint(dir.fd)));  // a hint: growing works too
    if (dir.stream == nullptr)
        dir.stream = fdopendir(dir.fd);
    if (dir.stream == nullptr)
        return errno;
    for (;;) {
        errno = 0;
        const dirent* ent = readdir(dir.stream);
        if (ent == nullptr)
            return errno;
        const std::string_view n = ent->d_name;
        if (is_spool_name(n, Names::pair) &&
            !snap.add(n, is_regular_entry(dir.fd, *ent) ? Listed::regular : Listed::other))
            return ENOMEM;
    }
}

bool listed_names_only() { return false; }

int sync_dir(const Dir& dir) { return fsync_fd(dir.fd); }

int sync_dir_path(const char* path)
{
    const int fd = retry_eintr([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0)
        return errno;
    const int err = fsync_fd(fd);
    ::close(fd);
    return err;
}

// --- Files of a directory

std::intptr_t open_execute(const Dir& dir, const char* name, int& err)
{
    // O_NOATIME spares the journal an update per file read (it slows the
    // renames on ext4); the kernel allows it to the file's owner and root
    // only, so after one refusal it is not asked for again.
    static std::atomic<bool> noatime{true};
    for (;;) {
        const bool quiet = noatime.load(std::memory_order_relaxed);
        const int fd = retry_eintr([&] {
            return openat(dir.fd, name,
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

std::intptr_t open_data(const Dir* dir, const char* name, int& err, FileFacts& facts)
{
    // Without blocking (a FIFO planted in the spool) and without following
    // a symbolic link.
    const int fd =
        retry_eintr([&] { return openat(at(dir), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) {
        err = errno;
        return k_no_handle;
    }
    // A device reads happily (forever, for /dev/zero): only the file's own
    // type tells.
    struct stat st = {};
    std::uint64_t birth = 0;
    err = !stat_open(fd, st, birth) ? errno : kind_errno(st.st_mode);
    if (err != 0) {
        ::close(fd);
        return k_no_handle;
    }
    facts = facts_of(fd, st, birth);
    err = 0;
    return fd;
}

void look_at_new_files(const Dir& dir)
{
    // The umask is read by setting it for a moment: never while another
    // thread creates a file.
    static_cast<void>(process_umask());
    if (dir.new_files.known)
        return;
    struct stat st = {};
    const bool ok = fstat(dir.fd, &st) == 0;
    dir.new_files = look_at(fgetxattr(dir.fd, "system.posix_acl_default", nullptr, 0) > 0, st, ok);
}

int create_new_text(const Dir* dir, const char* name, unsigned permissions, std::span<const FileFacts> sources,
                    std::intptr_t& handle)
{
    const auto perms = static_cast<mode_t>(permissions & 0777);
    const int at_fd = at(dir);
    const int fd =
        retry_eintr([&] { return openat(at_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms); });
    if (fd < 0)
        return errno;
    if (dir != nullptr)
        look_at_new_files(*dir);
    const NewFiles& f = dir != nullptr ? dir->new_files : new_files_of_path(name);
    if (const int err = settle_new(fd, perms & ~process_umask(), sources, f); err != 0) {
        // Never a header with wider bits than its sources allow.
        ::close(fd);
        unlinkat(at_fd, name, 0);
        return err;
    }
    handle = fd;
    return 0;
}

int replaceable(const Dir* dir, const char* name) { return check_replaceable(at(dir), name); }

int remove_replaced(const Dir* dir, const char* name)
{
    return unlinkat(at(dir), name, 0) != 0 && errno != ENOENT ? errno : 0;
}

// renameat2(RENAME_NOREPLACE) refuses to replace a target atomically. A
// file system without the flag gets link then unlink: a kill between the
// two leaves a second name for the file, never a loss.
int move_noreplace(Dir* from_dir, const char* from, const Dir* to_dir, const char* to)
{
    const int from_fd = at(from_dir), to_fd = at(to_dir);
    if (!injected(Fault::rename_noreplace) && renameat2(from_fd, from, to_fd, to, RENAME_NOREPLACE) == 0)
        return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        if (linkat(from_fd, from, to_fd, to, 0) != 0) {
            err = errno;
        } else if (injected(Fault::unlink) || unlinkat(from_fd, from, 0) != 0) {
            err = errno;
            unlinkat(to_fd, to, 0);  // keep the file at its one old name
        } else {
            return 0;
        }
    }
    // The platform's Rename File said "access denied" for an existing target.
    return err == EEXIST ? EACCES : err;
}

int link_noreplace(const Dir* from_dir, const char* from, const Dir* to_dir, const char* to)
{
    if (linkat(at(from_dir), from, at(to_dir), to, 0) == 0)
        return 0;
    switch (errno) {
    case EEXIST:
        return EACCES;  // as a rename onto an existing file says
    // No second name for this file: the file system has none (FAT), the
    // kernel refuses one to another user's file (protected_hardlinks) or
    // to an immutable one, or the file has all it may have. Its rename
    // then says what holds.
    case EPERM:
    case EMLINK:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS:
        return ENOTSUP;
    default:
        return errno;
    }
}

int unlink_name(const Dir* dir, const char* name)
{
    if (injected(Fault::unlink))
        return errno;
    return unlinkat(at(dir), name, 0) != 0 ? errno : 0;
}

namespace {
// Room for one stretch of a copy or a comparison: static, since the run's
// stack is kept small and the per-file path allocates nothing.
std::array<char, std::size_t{64} * 1024> g_copy_buffer;
std::array<char, std::size_t{64} * 1024> g_compare_buffer;

// Opens `name` of `at_fd` for reading as open_data does: a regular file,
// never through a link, never blocking.
int open_regular(int at_fd, const char* name, struct stat& st, int& fd)
{
    fd = retry_eintr([&] { return openat(at_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0)
        return errno;
    const int err = fstat(fd, &st) != 0 ? errno : kind_errno(st.st_mode);
    if (err != 0)
        ::close(fd);
    return err;
}

// Copies `size` bytes from `in` to `out`, the holes left as holes (a
// sparse file's copy takes no more room than the file).
int copy_bytes(int in, int out, off_t size)
{
    off_t at = 0;
    while (at < size) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // a hole to the end
            if (errno != EINVAL)
                return errno;
            data = at;  // no hole reporting: every byte is data
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            hole = size;
        for (off_t off = data; off < std::min(hole, size);) {
            const auto want =
                static_cast<std::size_t>(std::min<off_t>(std::min(hole, size) - off, g_copy_buffer.size()));
            const ssize_t got = retry_eintr([&] { return pread(in, g_copy_buffer.data(), want, off); });
            if (got < 0)
                return errno;
            if (got == 0)
                return k_changed;  // shorter than it was: not the file looked at
            for (ssize_t put = 0; put < got;) {
                const ssize_t n = retry_eintr([&] {
                    return pwrite(out, g_copy_buffer.data() + put, static_cast<std::size_t>(got - put), off + put);
                });
                if (n < 0)
                    return errno;
                put += n;
            }
            off += got;
        }
        at = hole;
    }
    return ftruncate(out, size) != 0 ? errno : 0;
}
}  // namespace

int copy_file(const Dir& from_dir, const char* from, const DirId* want, const Dir& to_dir, const char* to)
{
    struct stat st = {};
    int in = -1;
    if (const int err = open_regular(from_dir.fd, from, st, in); err != 0)
        return err;
    DirId id{};
    mode_t type = 0;
    if (want != nullptr && (!look(in, "", id, type) || !same_file_id(id, *want))) {
        ::close(in);
        return k_changed;
    }
    const int out =
        retry_eintr([&] { return openat(to_dir.fd, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    // Its bytes, its permission bits (no set-ID bit: the copy is the
    // account's own) and its times, as a rename would have kept them.
    int err = copy_bytes(in, out, st.st_size);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (err == 0 && fchmod(out, (st.st_mode & 0777) | S_IRUSR | S_IWUSR) != 0)
        err = errno;
    if (err == 0 && futimens(out, times) != 0)
        err = errno;
    if (::close(out) != 0 && err == 0)
        err = errno;
    ::close(in);
    if (err != 0)
        unlinkat(to_dir.fd, to, 0);
    return err;
}

int same_bytes(const Dir& a_dir, const char* a, const Dir& b_dir, const char* b, bool& same)
{
    same = false;
    struct stat sa = {}, sb = {};
    int fa = -1, fb = -1;
    if (const int err = open_regular(a_dir.fd, a, sa, fa); err != 0)
        return err;
    if (const int err = open_regular(b_dir.fd, b, sb, fb); err != 0) {
        ::close(fa);
        return err;
    }
    int err = 0;
    same = sa.st_size == sb.st_size;
    for (off_t off = 0; same && off < sa.st_size;) {
        const ssize_t n = retry_eintr([&] { return pread(fa, g_copy_buffer.data(), g_copy_buffer.size(), off); });
        const ssize_t m = n > 0
            ? retry_eintr([&] { return pread(fb, g_compare_buffer.data(), static_cast<std::size_t>(n), off); })
            : 0;
        if (n < 0 || m < 0) {
            err = errno;
            same = false;
            break;
        }
        same = n > 0 && m == n &&
            std::memcmp(g_copy_buffer.data(), g_compare_buffer.data(), static_cast<std::size_t>(n)) == 0;
        off += n;
    }
    ::close(fa);
    ::close(fb);
    return err;
}

int make_dir(const Dir& dir, const char* name) { return mkdirat(dir.fd, name, 0700) != 0 ? errno : 0; }

int open_dir_at(const Dir& dir, const char* name, Dir*& out)
{
    out = nullptr;
    void* room = std::malloc(sizeof(Dir));
    if (room == nullptr)
        return ENOMEM;
    Dir* d = new (room) Dir;
    d->fd =
        retry_eintr([&] { return openat(dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (d->fd < 0) {
        const int err = errno == ENOTDIR || errno == ELOOP ? ENOTDIR : errno;
        std::free(d);
        return err;
    }
    out = d;
    return 0;
}

int remove_dir(const Dir& dir, const char* name) { return unlinkat(dir.fd, name, AT_REMOVEDIR) != 0 ? errno : 0; }

int each_name(const Dir& dir, void (*each)(void* context, std::string_view name, bool regular), void* context)
{
    return list_names(dir.fd, each, context);
}

int remove_made_file(const Dir* dir, const char* name) { return unlink_name(dir, name); }

bool file_id(const Dir* dir, const char* name, DirId& id)
{
    mode_t type = 0;
    return look(at(dir), name, id, type);
}

int entry_kind(const Dir* dir, const char* name, DirId& id, bool& id_known)
{
    mode_t type = 0;
    id_known = look(at(dir), name, id, type);
    if (!id_known)
        return errno;
    return kind_errno(type);
}

int hold_for_move(Dir& /*dir*/, const char* /*name*/) { return 0; }  // a rename is never refused here
void drop_holds(Dir& /*dir*/) {}

bool keeps_nothing(const Dir& dir)
{
#ifdef __linux__
    // <linux/magic.h>: TMPFS_MAGIC, RAMFS_MAGIC.
    constexpr unsigned long k_tmpfs = 0x01021994, k_ramfs = 0x858458f6;
    struct statfs fs = {};
    if (fstatfs(dir.fd, &fs) != 0)
        return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == k_tmpfs || type == k_ramfs;
#else
    static_cast<void>(dir);
    return false;
#endif
}

bool journals_metadata(const Dir& dir) { return journals_metadata_fd(dir.fd); }

bool sync_fs_covers_files(const Dir& dir)
{
#ifdef __linux__
    // ext4's syncfs ends with a flush of the disk's cache, as an fdatasync
    // does; ext2's driver's and FAT's write the data back but do not flush.
    return fault_value(Fault::own_syncs) == 0 && ext4_driver_mounts(dir.fd);
#else
    static_cast<void>(dir);
    return false;  // a directory's fsync, which covers its entries alone
#endif
}

int sync_fs(const Dir& dir)
{
    if (injected(Fault::sync))
        return errno;
#ifdef __linux__
    return retry_eintr([&] { return ::syncfs(dir.fd); }) != 0 ? errno : 0;
#else
    return fsync_fd(dir.fd);
#endif
}

FileFacts handle_facts(std::intptr_t handle)
{
    struct stat st = {};
    std::uint64_t birth = 0;
    if (!stat_open(static_cast<int>(handle), st, birth))
        return FileFacts{};
    return facts_of(static_cast<int>(handle), st, birth);
}

}  // namespace sys

// The seam's clock (platform.h), beside the files' calls.
std::uint64_t clock_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

namespace sys {

// --- Open files

long long read_at(std::intptr_t handle, char* out, std::size_t size, std::uint64_t offset, int& err)
{
    const ssize_t n =
        retry_eintr([&] { return ::pread(static_cast<int>(handle), out, size, static_cast<off_t>(offset)); });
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

// The write-back of every header of a group is under way before the first
// fdatasync waits.
void start_writeback(std::intptr_t handle) { start_writeback_fd(static_cast<int>(handle)); }

int sync_data(std::intptr_t handle)
{
    if (injected(Fault::sync))
        return errno;
    if (const int ms = fault_value(Fault::slow_sync); ms != 0)
        static_cast<void>(poll(nullptr, 0, ms));
    return retry_eintr([&] { return ::fdatasync(static_cast<int>(handle)); }) != 0 ? errno : 0;
}

// --- The process

std::size_t descriptor_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return static_cast<std::size_t>(lim.rlim_cur);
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
pthread_attr_t g_default_attr;  // the process's own, put back once ours are started
bool g_default_saved = false;
}  // namespace

void before_threads()
{
    // Threads take the mask of the thread that starts them: blocked here,
    // every signal reaches the main thread, which defers it.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &g_main_mask);
    // A reader needs a few hundred bytes of stack; the sanitizers more.
    // std::thread takes no attributes: the default is changed while ours
    // start, and only then.
    g_default_saved = pthread_getattr_default_np(&g_default_attr) == 0;
    pthread_attr_t attr;
    if (g_default_saved && pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstacksize(&attr, std::size_t{256} * 1024) == 0)
            pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
}

void after_threads()
{
    if (g_default_saved) {
        pthread_setattr_default_np(&g_default_attr);
        pthread_attr_destroy(&g_default_attr);
        g_default_saved = false;
    }
    pthread_sigmask(SIG_SETMASK, &g_main_mask, nullptr);
}

}  // namespace sys

int write_stderr(std::string_view text) { return write_all_stderr(text); }

int act_as_output_owner(const char* output_path) { return become_owner_of(output_path); }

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
    // Read while the process has one thread: reading it sets it for a moment.
    static_cast<void>(process_umask());
    // Neither call can fail for these signals.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

namespace {
void defer(int sig)
{
    struct sigaction old = {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN)
        return;  // nohup and the like asked for it to be ignored
    struct sigaction sa = {};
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
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                          SIGIO, SIGPWR, SIGSTKFLT})
        defer(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        defer(sig);
}

int pending_signal() { return g_pending_signal; }

// Nothing ends a process a set time after a signal it caught.
std::uint64_t end_deadline_us() { return fault_value(sys::Fault::end_deadline) != 0 ? 1 : 0; }

void end_by_signal(int sig)
{
    // The default action: the end the sender asked for, a core for QUIT
    // where cores are on.
    static_cast<void>(std::signal(sig, SIG_DFL));
    static_cast<void>(std::raise(sig));
    _exit(128 + sig);  // not reached: the signal ends the process
}

}  // namespace plat
