// SPDX-License-Identifier: ISC
// What the POSIX files of the platform layer (posix.cpp, the tool's
// backend; delivery_posix.cpp, spoolsort-maildir's) both need: one retry
// rule, one write-back start, one journal detection, one directory
// listing, one timed directory lock, one file kind to errno, one stderr
// writer (posix_shared.cpp).
#pragma once

#include <cerrno>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

/// Retries a call interrupted by a signal; the deferring handlers use
/// SA_RESTART, but a caller may have installed its own.
template <typename Call>
auto retry_eintr(Call call)
{
    for (;;) {
        auto rc = call();
        if (rc != -1 || errno != EINTR)
            return rc;
    }
}

/// Starts writing the file `fd` back, so that the syncs of a group that
/// follow share their journal commits (Linux); elsewhere nothing.
inline void start_writeback_fd(int fd)
{
#ifdef SYNC_FILE_RANGE_WRITE
    static_cast<void>(sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE));
#else
    static_cast<void>(fd);
#endif
}

/// True when the file system of the open directory `fd` journals its
/// metadata (ext4 with a journal, XFS, btrfs): a power cut leaves its
/// changes in the order they were made.
bool journals_metadata_fd(int fd);
/// True when the ext4 driver (not ext2's) mounts the file system of `fd`.
bool ext4_driver_mounts(int fd);
/// Run as root (a site's likely mistake, from root's crontab), becomes the
/// owner of `path`, as a mail delivery agent becomes its recipient: of the
/// link where `path` is a symbolic link, so that no link takes root's reach
/// into another user's place; else of what it names. Its uid, the groups
/// its passwd entry gives (else the file's group), before anything is
/// made. Root's own path, or one not there, keeps root. 0, or the errno of
/// a failed change.
int become_owner_of(const char* path);
/// Calls `add` with every name of the open directory `dir_fd` but "." and
/// "..", read through a descriptor of its own (so from its start, however
/// often), and whether it is a regular file (a link not followed; looked
/// up where the listing does not say). The name is NUL-terminated. 0, or
/// the errno of a failed read.
int list_names(int dir_fd, void (*add)(void* context, std::string_view name, bool regular), void* context);
/// Whether the entry `ent` of the directory `dir_fd` is a regular file,
/// a link not followed: an lstat only where the listing leaves the type
/// unknown.
bool is_regular_entry(int dir_fd, const dirent& ent);
/// What a file of type bits `mode` is to a reader of regular files: 0, or
/// EISDIR, ELOOP, k_not_regular.
int kind_errno(mode_t mode);
/// Takes the exclusive flock of the open directory `fd`, waiting at most
/// `max_ms` milliseconds while another process holds it: 0, EAGAIN once
/// the wait ran out, or the errno of a failed lock. The kernel drops a
/// flock on any exit, so the lock never goes stale.
int flock_within(int fd, int max_ms);
/// Writes all of `text` to the standard error stream, waiting while a
/// non-blocking stream is full; the errno of a stream gone for good.
int write_all_stderr(std::string_view text);

}  // namespace plat
