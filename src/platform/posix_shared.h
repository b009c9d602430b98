// SPDX-License-Identifier: ISC
// What the POSIX files of the platform layer (posix.cpp, the tool's
// backend; delivery_posix.cpp, spoolsort-maildir's) both need.
#pragma once

#include <cerrno>

#include <fcntl.h>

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

}  // namespace plat
