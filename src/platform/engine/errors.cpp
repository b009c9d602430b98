// SPDX-License-Identifier: ISC
// The descriptions of the errors the tool reports, one fixed table for every
// platform, so that a report reads the same wherever it is made. The texts
// are the GNU C library's, but for EXDEV, which reads as the DOS platform
// said it. Portable C++ only: no system header.
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace plat {

namespace {

constexpr std::pair<int, const char*> k_texts[] = {
    {k_not_regular, "Not a regular file"},
    {k_changed, "Replaced since it was read"},
    {k_no_lock_file, "No lock file can be made"},
    {k_no_medium, "No medium found"},
    {k_stranded, "Replaced since it was read, and what came stays in output-path"},
    {EXDEV, "Cross-device link"},
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {ENXIO, "No such device or address"},
    {EBADF, "Bad file descriptor"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ETXTBSY, "Text file busy"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"},
    {EMLINK, "Too many links"},
    {EPIPE, "Broken pipe"},
    {ENAMETOOLONG, "File name too long"},
    {ENOSYS, "Function not implemented"},
    {ENOTEMPTY, "Directory not empty"},
    {ELOOP, "Too many levels of symbolic links"},
    {EOVERFLOW, "Value too large for defined data type"},
    {ENOTSUP, "Operation not supported"},
    {ETIMEDOUT, "Connection timed out"},
};

}  // namespace

const char* error_text(int err)
{
    for (const auto& [code, text] : k_texts) {
        if (code == err)
            return text;
    }
    // Not every platform knows these two.
#ifdef EDQUOT
    if (err == EDQUOT)
        return "Disk quota exceeded";
#endif
#ifdef ESTALE
    if (err == ESTALE)
        return "Stale file handle";
#endif
    return std::strerror(err);
}

}  // namespace plat
