// SPDX-License-Identifier: ISC
// The system calls of spoolsort-maildir on POSIX (Linux). The output
// directory is locked as spoolsort locks it (flock on the directory), so
// that a sort and a delivery into one directory never interleave.
#include "maildir/platform/delivery.h"
#include "platform/posix/posix_shared.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

namespace dplat {

namespace {

using plat::retry_eintr;

int fd_of(const Dir* dir) { return dir != nullptr ? static_cast<int>(dir->handle) : AT_FDCWD; }

Identity identity_of(const struct stat& st)
{
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_nlink), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

Dir::~Dir()
{
    if (handle != k_no_handle)
        ::close(static_cast<int>(handle));
}

int open_dir(const char* path, Dir& dir)
{
    const int fd = retry_eintr([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0)
        return errno;
    dir.handle = fd;
    return 0;
}

int open_output(const char* path, Dir& dir)
{
    if (const int err = plat::become_owner_of(path); err != 0)
        return err;
    return open_dir(path, dir);
}

int open_or_make_dir(const Dir* at, const char* name, Dir& dir)
{
    if (mkdirat(fd_of(at), name, 0700) != 0 && errno != EEXIST)
        return errno;
    // The Maildir itself may be a link its user made; what is inside it is
    // reached only as what it is.
    const int nofollow = at != nullptr ? O_NOFOLLOW : 0;
    const int fd = retry_eintr(
        [&] { return openat(fd_of(at), name, O_RDONLY | O_DIRECTORY | nofollow | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0)
        return errno;
    dir.handle = fd;
    return 0;
}

int lock_dir(const Dir& dir, int max_ms) { return plat::flock_within(static_cast<int>(dir.handle), max_ms); }

int list_dir(const Dir& dir, void (*add)(void* context, std::string_view name, bool regular), void* context)
{
    return plat::list_names(static_cast<int>(dir.handle), add, context);
}

int identity(const Dir& dir, const char* name, Identity& id)
{
    struct stat st = {};
    if (fstatat(static_cast<int>(dir.handle), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (const int err = plat::kind_errno(st.st_mode); err != 0)
        return err;
    id = identity_of(st);
    return 0;
}

int open_read(const Dir& dir, const char* name, std::intptr_t& handle, Identity& id)
{
    const int fd = retry_eintr([&] {
        return openat(static_cast<int>(dir.handle), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (fd < 0)
        return errno;
    struct stat st = {};
    const int err = fstat(fd, &st) != 0 ? errno : plat::kind_errno(st.st_mode);
    if (err != 0) {
        ::close(fd);
        return err;
    }
    id = identity_of(st);
    handle = fd;
    return 0;
}

long long read(std::intptr_t handle, char* buf, std::size_t size, int& err)
{
    const ssize_t n = retry_eintr([&] { return ::read(static_cast<int>(handle), buf, size); });
    if (n < 0)
        err = errno;
    return n;
}

int create_new(const Dir& dir, const char* name, std::intptr_t& handle)
{
    const int fd = retry_eintr([&] {
        return openat(static_cast<int>(dir.handle), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0)
        return errno;
    handle = fd;
    return 0;
}

int write_all(std::intptr_t handle, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = retry_eintr([&] { return ::write(static_cast<int>(handle), bytes.data(), bytes.size()); });
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void start_writeback(std::intptr_t handle) { plat::start_writeback_fd(static_cast<int>(handle)); }

int sync_data(std::intptr_t handle)
{
    return retry_eintr([&] { return ::fdatasync(static_cast<int>(handle)); }) != 0 ? errno : 0;
}

int close(std::intptr_t handle) { return ::close(static_cast<int>(handle)) != 0 && errno != EINTR ? errno : 0; }

int link_name(const Dir& from_dir, const char* from, const Dir& to_dir, const char* to)
{
    return linkat(static_cast<int>(from_dir.handle), from, static_cast<int>(to_dir.handle), to, 0) != 0 ? errno : 0;
}

int rename_name(const Dir& dir, const char* from, const Dir& to_dir, const char* to)
{
    const int from_fd = static_cast<int>(dir.handle), to_fd = static_cast<int>(to_dir.handle);
    if (renameat2(from_fd, from, to_fd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // No such rename here: a second name, then the old one goes.
    if (linkat(from_fd, from, to_fd, to, 0) != 0)
        return errno;
    if (unlinkat(from_fd, from, 0) != 0) {
        const int err = errno;
        unlinkat(to_fd, to, 0);
        return err;
    }
    return 0;
}

int remove_name(const Dir& dir, const char* name)
{
    return unlinkat(static_cast<int>(dir.handle), name, 0) != 0 ? errno : 0;
}

int sync_dir(const Dir& dir)
{
    return retry_eintr([&] { return fsync(static_cast<int>(dir.handle)); }) != 0 ? errno : 0;
}

int sync_fs(const Dir& dir)
{
#ifdef __linux__
    return retry_eintr([&] { return ::syncfs(static_cast<int>(dir.handle)); }) != 0 ? errno : 0;
#else
    return sync_dir(dir);
#endif
}

bool journals(const Dir& dir) { return plat::journals_metadata_fd(static_cast<int>(dir.handle)); }

int room(const Dir& dir, std::uint64_t& free_bytes, std::uint64_t& total_bytes)
{
    struct statvfs fs = {};
    if (fstatvfs(static_cast<int>(dir.handle), &fs) != 0)
        return errno;
    // Root may write into the blocks kept for it.
    free_bytes = static_cast<std::uint64_t>(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
    total_bytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    return 0;
}

Stamp stamp()
{
    timeval now = {};
    gettimeofday(&now, nullptr);
    Stamp s{static_cast<std::int64_t>(now.tv_sec), static_cast<long>(now.tv_usec), static_cast<long>(getpid()), 0};
    // PIDs and host names repeat across containers: random bits keep the
    // names apart. Without them, the time's own bits.
    if (getrandom(&s.random, sizeof s.random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s.random))
        s.random = static_cast<std::uint64_t>(now.tv_sec) * 1'000'003U ^ static_cast<std::uint64_t>(now.tv_usec);
    return s;
}

void host_name(char* out, std::size_t size)
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        std::strcpy(name, "localhost");
    // The Maildir rules: '/' and ':' may not appear, written as octal
    // escapes; nor ',' (Maildir++ puts fields after it), nor a control byte.
    std::size_t len = 0;
    for (const char* p = name; *p != '\0' && len + 5 < size; ++p) {
        if (*p == '/' || *p == ':' || *p == ',' || *p == '\\' || static_cast<unsigned char>(*p) < 0x21 || *p == 0x7f) {
            len += static_cast<std::size_t>(
                std::snprintf(out + len, size - len, "\\%03o", static_cast<unsigned char>(*p)));
        } else {
            out[len++] = *p;
        }
    }
    out[len] = '\0';
}

void write_stderr(std::string_view text) { static_cast<void>(plat::write_all_stderr(text)); }

std::string_view error_text(int err) { return plat::error_text(err); }

}  // namespace dplat
