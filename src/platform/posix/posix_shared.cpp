// SPDX-License-Identifier: ISC
// The POSIX pieces both programs use (posix_shared.h).
#include "platform/posix/posix_shared.h"

#include "platform/platform.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

namespace plat {

#ifdef __linux__
namespace {
// <linux/magic.h>: EXT4_SUPER_MAGIC (ext2, ext3 and ext4 alike),
// XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC.
constexpr unsigned long k_ext4 = 0xEF53, k_xfs = 0x58465342, k_btrfs = 0x9123683E;

unsigned long fs_type(int fd)
{
    struct statfs fs = {};
    return fstatfs(fd, &fs) == 0 ? static_cast<unsigned long>(fs.f_type) : 0;
}

// What the ext4 driver says of its journal's thread in sysfs, under the
// device's name: "<none>" without a journal; false when the file is not
// there (another driver, ext2's, mounts the file system).
bool ext4_journal_task(int dir_fd, std::array<char, 32>& task)
{
    struct stat st = {};
    std::array<char, 64> dev{};
    std::array<char, 256> link{};
    if (fstat(dir_fd, &st) != 0 ||
        std::snprintf(dev.data(), dev.size(), "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev)) <= 0)
        return false;
    const ssize_t n = readlink(dev.data(), link.data(), link.size() - 1);
    if (n <= 0)
        return false;
    link[static_cast<std::size_t>(n)] = '\0';
    const char* name = std::strrchr(link.data(), '/');
    std::array<char, 320> path{};
    if (name == nullptr || std::snprintf(path.data(), path.size(), "/sys/fs/ext4/%s/journal_task", name + 1) <= 0)
        return false;
    const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    task = {};
    const ssize_t got = ::read(fd, task.data(), task.size() - 1);
    ::close(fd);
    return got > 0;
}
}  // namespace
#endif

bool journals_metadata_fd(int fd)
{
#ifdef __linux__
    const unsigned long type = fs_type(fd);
    if (type == k_xfs || type == k_btrfs)
        return true;
    // A journal that cannot be found counts as none. Its thread's PID reads
    // as 0 from a PID namespace that does not see it (a container's): a
    // journal all the same.
    std::array<char, 32> task{};
    return type == k_ext4 && ext4_journal_task(fd, task) && task[0] >= '0' && task[0] <= '9';
#else
    static_cast<void>(fd);
    return false;
#endif
}

bool ext4_driver_mounts(int fd)
{
#ifdef __linux__
    std::array<char, 32> task{};
    return fs_type(fd) == k_ext4 && ext4_journal_task(fd, task);
#else
    static_cast<void>(fd);
    return false;
#endif
}

int become_owner_of(const char* path)
{
    if (geteuid() != 0)
        return 0;
    // "dir/" would name what a link points to: the link itself is looked at.
    std::array<char, 4096> own{};
    std::size_t len = std::strlen(path);
    while (len > 1 && path[len - 1] == '/')
        --len;
    if (len >= own.size())
        return 0;
    std::memcpy(own.data(), path, len);
    struct stat st = {};
    if (lstat(own.data(), &st) != 0 || st.st_uid == 0)
        return 0;
    gid_t gid = st.st_gid;
    const passwd* pw = getpwuid(st.st_uid);
    if (pw != nullptr)
        gid = pw->pw_gid;
    const int err = pw != nullptr ? initgroups(pw->pw_name, gid) : setgroups(1, &gid);
    if (err != 0 || setgid(gid) != 0 || setuid(st.st_uid) != 0)
        return errno;
    return 0;
}

int write_all_stderr(std::string_view text)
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

bool is_regular_entry(int dir_fd, const dirent& ent)
{
    if (ent.d_type != DT_UNKNOWN)
        return ent.d_type == DT_REG;
    struct stat st = {};
    return fstatat(dir_fd, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

int kind_errno(mode_t mode)
{
    return S_ISREG(mode) ? 0 : S_ISDIR(mode) ? EISDIR : S_ISLNK(mode) ? ELOOP : k_not_regular;
}

int flock_within(int fd, int max_ms)
{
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

int list_names(int dir_fd, void (*add)(void* context, std::string_view name, bool regular), void* context)
{
    const int fd = retry_eintr([&] { return openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return errno;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* ent = readdir(d);
        if (ent == nullptr) {
            err = errno;
            break;
        }
        const std::string_view n = ent->d_name;
        if (n == "." || n == "..")
            continue;
        add(context, n, is_regular_entry(fd, *ent));
    }
    closedir(d);
    return err;
}

}  // namespace plat
