// SPDX-License-Identifier: ISC
// The backend on Windows: directories read and locked, files opened by
// their paths in them, read, written and moved; console events, the
// standard error stream and the program's arguments. Win32 calls and their
// quirks only; nothing above the platform layer includes a system header.
// Text crosses the seam as UTF-8 bytes and is converted to and from UTF-16
// here and nowhere else.
#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/engine/snapshot.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <new>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

namespace plat {

namespace {

// A path the logic composes: input-path or output-path with a name, well
// inside 512 bytes; as UTF-16 at most one unit a byte.
constexpr std::size_t k_wide_path = 1024;
using WidePath = std::array<wchar_t, k_wide_path>;

// UTF-8 from the logic to UTF-16 for a W call; false when it does not fit
// or is not UTF-8 (the logic only composes what came from UTF-16).
bool widen(const char* utf8, WidePath& out)
{
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out.data(), static_cast<int>(out.size())) > 0;
}

// UTF-16 from the system to UTF-8 for the logic; an unpaired surrogate
// becomes U+FFFD. False when it does not fit.
bool narrow(const wchar_t* wide, char* out, std::size_t size)
{
    return WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr) > 0;
}

// Windows errors onto the errno values the reports use, as the DOS
// platform named them: a taken target was "access denied".
int map_error(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
    case ERROR_NO_MORE_FILES:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
        return EACCES;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_DELETE_PENDING:  // being deleted: gone for the run
        return ENOENT;
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_INVALID_ACCESS:
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
        return EPERM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FLAGS:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_NOT_A_REPARSE_POINT:
    case ERROR_REPARSE_TAG_INVALID:
        return EINVAL;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    // Open elsewhere in a way that refuses this: one meaning, one word.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_BUSY_DRIVE:
    case ERROR_PIPE_BUSY:
    case ERROR_DEVICE_IN_USE:
        return EBUSY;
    case ERROR_NOT_READY:  // a drive without its medium
        return k_no_medium;
    case ERROR_RETRY:
        return EAGAIN;
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT:
        return ETIMEDOUT;
    case ERROR_NOT_SUPPORTED:
        return ENOTSUP;
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return ENOSYS;
    case ERROR_BAD_UNIT:
    case ERROR_BAD_DEVICE:
    case ERROR_DEV_NOT_EXIST:
        return ENODEV;
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
        return ENOMEM;
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, not in these headers
        return ENOSPC;
    case ERROR_TOO_MANY_LINKS:
        return EMLINK;
    case 336:  // ERROR_DIRECTORY_NOT_SUPPORTED, not in these headers
        return EISDIR;
    case 681:  // ERROR_STOPPED_ON_SYMLINK, not in these headers
        return ELOOP;
    case ERROR_OPERATION_ABORTED:
        return EINTR;
    default:
        // The rest are failures of the medium, the network or the system
        // (ERROR_CRC, ERROR_READ_FAULT, ERROR_NETNAME_DELETED, ...).
        return EIO;
    }
}

int last_error() { return map_error(GetLastError()); }

// A HANDLE as the shared platform files carry it, an integer, and back.
HANDLE as_handle(std::intptr_t h)
{
    return reinterpret_cast<HANDLE>(h);  // NOLINT(performance-no-int-to-ptr): the handle was a pointer
}

// What a file's attributes and reparse tag say it is: 0 for a regular
// file, else the errno its reports use. Only a name surrogate (a symbolic
// link, a junction) is a link, never followed; any other reparse point
// (deduplication, WOF compression, cloud or HSM tiering) is the file it
// stands for.
int kind_error(DWORD attrs, DWORD tag)
{
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag))
        return ELOOP;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return EISDIR;
    if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0)
        return k_not_regular;
    return 0;
}

// Whether an open reaches a reparse point itself or what it stands for.
enum class Reparse { itself, served };

// Opens an existing file or directory: itself, never what a link names;
// Reparse::served for a reparse point that is no link, whose filter then
// serves the file's data.
HANDLE open_existing(const wchar_t* path, DWORD access, Reparse reparse = Reparse::itself)
{
    // No backup semantics: with them an account holding the backup or
    // restore privilege (a service's) would pass over the file's ACL.
    const DWORD flags = reparse == Reparse::itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       flags, nullptr);
}

// The reparse tag of the open `h`, 0 when it is no reparse point.
DWORD reparse_tag(HANDLE h, DWORD attrs)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) == 0)
        return 0;
    return tag.ReparseTag;
}

// 0 when the open `h` is a regular disk file, else the errno for what it
// is; `served` when it is a reparse point that is no link, to be opened
// again as Reparse::served for its data.
int handle_kind(HANDLE h, BY_HANDLE_FILE_INFORMATION& info, bool& served)
{
    served = false;
    if (GetFileType(h) != FILE_TYPE_DISK)
        return k_not_regular;
    if (GetFileInformationByHandle(h, &info) == 0)
        return last_error();
    const DWORD tag = reparse_tag(h, info.dwFileAttributes);
    served = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !IsReparseTagNameSurrogate(tag);
    return kind_error(info.dwFileAttributes, tag);
}

// Opens an existing regular disk file for `access`, as handle_kind judges
// it: itself, or what a reparse point that is no link stands for.
}  // namespace
namespace sys {
namespace {
bool identify(HANDLE h, bool by_path, DirId& id);
}  // namespace
}  // namespace sys
namespace {

HANDLE open_file(const wchar_t* path, DWORD access, int& err, BY_HANDLE_FILE_INFORMATION& info)
{
    HANDLE h = open_existing(path, access);
    bool served = false;
    err = h == INVALID_HANDLE_VALUE ? last_error() : handle_kind(h, info, served);
    // A directory opens only with backup semantics: told by its attributes.
    if (h == INVALID_HANDLE_VALUE && err == EACCES) {
        const DWORD attrs = GetFileAttributesW(path);
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
            err = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ELOOP : EISDIR;
    }
    if (err == 0 && served) {
        // Opened again for what the reparse point serves: the name must
        // still be the file looked at, not a link swapped in meanwhile, by
        // its 128-bit ID (ReFS's 64-bit index is not unique).
        sys::DirId first{}, again_id{};
        const bool known = sys::identify(h, false, first);
        CloseHandle(h);
        h = open_existing(path, access, Reparse::served);
        BY_HANDLE_FILE_INFORMATION again{};
        if (h == INVALID_HANDLE_VALUE || GetFileInformationByHandle(h, &again) == 0)
            err = last_error();
        else if (known ? !sys::identify(h, false, again_id) || again_id != first
                       : again.dwVolumeSerialNumber != info.dwVolumeSerialNumber ||
                         again.nFileIndexHigh != info.nFileIndexHigh || again.nFileIndexLow != info.nFileIndexLow)
            err = ELOOP;
    }
    if (err != 0 && h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    return h;
}

// True when two paths name one file by its one name: their full forms are
// equal but for letter case.
bool same_path(const WidePath& a, const WidePath& b)
{
    WidePath fa{}, fb{};
    const DWORD na = GetFullPathNameW(a.data(), k_wide_path, fa.data(), nullptr);
    const DWORD nb = GetFullPathNameW(b.data(), k_wide_path, fb.data(), nullptr);
    return na != 0 && nb != 0 && na < k_wide_path && nb < k_wide_path &&
        CompareStringOrdinal(fa.data(), -1, fb.data(), -1, TRUE) == CSTR_EQUAL;
}

// False when the existing file `path` names has another name of its own:
// `path` is its 8.3 alias, and writing through it would write into that
// other file.
bool own_name(const WidePath& path)
{
    WIN32_FIND_DATAW found{};
    const HANDLE find = FindFirstFileW(path.data(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return true;  // gone since: the next attempt creates it
    FindClose(find);
    const wchar_t* base = path.data();
    for (const wchar_t* p = path.data(); *p != L'\0'; ++p) {
        if (*p == L'/' || *p == L'\\' || *p == L':')
            base = p + 1;
    }
    return CompareStringOrdinal(base, -1, found.cFileName, -1, TRUE) == CSTR_EQUAL;
}

// Opens a file for reading when it is a regular disk file. One call tells
// a directory or a link from a file: the same check serves execute and
// data files.
HANDLE open_regular(const wchar_t* path, int& err, DWORD& attrs)
{
    BY_HANDLE_FILE_INFORMATION info{};
    const HANDLE h = open_file(path, GENERIC_READ, err, info);
    attrs = info.dwFileAttributes;
    return h;
}

// Moves the open file `h` to `to` without replacing anything.
int move_by_handle(HANDLE h, const WidePath& to)
{
    WidePath full{};
    const DWORD n = GetFullPathNameW(to.data(), k_wide_path, full.data(), nullptr);
    if (n == 0 || n >= k_wide_path)
        return ENAMETOOLONG;
    // FILE_RENAME_INFO ends in the target's name: static room, as the run's
    // stack is kept small.
    alignas(FILE_RENAME_INFO) static std::array<char, sizeof(FILE_RENAME_INFO) + k_wide_path * sizeof(wchar_t)> room;
    room.fill(0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(room.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = n * sizeof(wchar_t);
    std::memcpy(info->FileName, full.data(), (n + 1) * sizeof(wchar_t));
    return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(room.size())) != 0 ? 0 : last_error();
}

// Removes the name `path` at once: a file open elsewhere, the run's own
// data file when an old header is another name of it, keeps its other
// names, and this one is free for a new file now, not once the last handle
// closes. POSIX delete semantics do that where the volume has them (NTFS,
// Windows 10 1709 on); elsewhere the name is first moved out of the way, to
// one no spool file can have, in the same directory, then deleted.
// The name a file is moved aside to before it is deleted (see remove_name):
// it carries the file's own index, which is how the sweep of a later run
// tells a file this tool moved aside from another user's of a like name.
constexpr wchar_t k_aside_prefix[] = L"spoolsort-removed-";
std::uint64_t file_index(const BY_HANDLE_FILE_INFORMATION& info)
{
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// `made_here`: a file this run made (a header whose pair stays), which
// goes whatever its attributes: one made read-only, as its sources are,
// is made writable first.
int remove_name(const WidePath& path, bool made_here = false)
{
    // FileDispositionInfoEx, which the headers declare only for a newer
    // _WIN32_WINNT than the rest of the backend needs.
    constexpr auto k_disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    const HANDLE h = CreateFileW(path.data(), DELETE | (made_here ? FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES : 0),
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? 0 : last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    if (made_here && known && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
        static_cast<void>(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic));
    }
    FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    FILE_DISPOSITION_INFO legacy{TRUE};
    int err = 0;
    if (SetFileInformationByHandle(h, k_disposition_ex, &posix, sizeof posix) == 0) {
        static unsigned moved = 0;
        WidePath aside = path;
        const std::size_t dir = std::wstring_view(aside.data()).find_last_of(L"\\/") + 1;
        static_cast<void>(std::swprintf(aside.data() + dir, k_wide_path - dir, L"%ls%016llx-%llx-%x", k_aside_prefix,
                                        static_cast<unsigned long long>(known ? file_index(info) : 0),
                                        static_cast<unsigned long long>(GetTickCount64()), ++moved));
        const bool moved_aside = move_by_handle(h, aside) == 0;  // when it fails, the name stays a while
        err = SetFileInformationByHandle(h, FileDispositionInfo, &legacy, sizeof legacy) != 0 ? 0 : last_error();
        // Not to be deleted (read-only, say): back under its own name, so
        // that no name but a spool file's is left; a kill in between leaves
        // one, which the next run into the directory removes.
        if (err != 0 && moved_aside)
            static_cast<void>(move_by_handle(h, path));
    }
    CloseHandle(h);
    return err;
}

// A directory's lock: a mutex named after the directory's volume serial
// number and file index, so that every path to one directory (relative,
// absolute, another letter case, a mapped drive) meets the same lock. A
// mutex, not a file: nothing is created in the spool, and Windows releases
// it (abandoned) when its owner dies in any way, as flock is on Linux.
// Its DACL lets everyone wait for it and release what they own, and nobody,
// its creator included (the OWNER RIGHTS entry takes away the owner's
// implicit rights), read or change its DACL or owner: no user can seize it
// for good. A mutex of that name that this user may not open (made first by
// someone else, with a DACL of their own) is a lock another run holds: its
// handle is null.
constexpr wchar_t k_lock_sddl[] = L"D:(A;;0x00100001;;;WD)(A;;0x00100001;;;OW)";
constexpr DWORD k_lock_access = SYNCHRONIZE | MUTEX_MODIFY_STATE;

}  // namespace

namespace sys {

// The directory's absolute path (see full_dir), with a '\\' behind it: a
// file's path is that prefix and its name.
#ifdef SPOOLSORT_FAULTS
std::array<int, static_cast<std::size_t>(Fault::count)> faults{};
#endif

namespace {
#ifdef SPOOLSORT_FAULTS
// True while the test has the calls of kind `f` fail (or, for file_id,
// find no IDs).
bool injected(Fault f) { return faults[static_cast<std::size_t>(f)] != 0; }
#else
constexpr bool injected(Fault /*f*/) { return false; }
#endif
}  // namespace

struct Dir {
    WidePath prefix{};
    std::size_t len = 0;  // of prefix, in UTF-16 units
    // Held open from dir_lock on: while it is, no other directory can be
    // given the file ID this one's identity was made of.
    HANDLE identity = INVALID_HANDLE_VALUE;
    // The lock (dir_lock): the named mutex, nullptr when another user's of
    // that name cannot be opened; for the spool, also its lock file, which
    // runs on other machines sharing the directory meet.
    HANDLE mutex = nullptr;
    bool with_file = false;
    HANDLE lock_file = INVALID_HANDLE_VALUE;
    // The files hold_for_move opened for their coming moves (a pair's
    // two), and their names.
    struct Held {
        HANDLE handle = INVALID_HANDLE_VALUE;
        std::array<char, k_entry_name> name{};
        std::uint64_t since = 0;  // the order of the holds: the older goes first
    };
    std::array<Held, 2> held{};
    std::uint64_t holds = 0;

    void drop(Held& h)
    {
        if (h.handle != INVALID_HANDLE_VALUE)
            CloseHandle(h.handle);
        h.handle = INVALID_HANDLE_VALUE;
        h.name[0] = '\0';
    }
    void drop_held()
    {
        for (Held& h : held)
            drop(h);
    }
    Held* held_as(const char* name)
    {
        for (Held& h : held) {
            if (h.handle != INVALID_HANDLE_VALUE && std::strcmp(h.name.data(), name) == 0)
                return &h;
        }
        return nullptr;
    }
};

namespace {

// The absolute, \\?\-prefixed form of the directory `dir`, with a '\'
// behind it, and its length. Under that prefix Windows takes every name as
// it stands: CON.D or NUL.X is a file of the directory, never a device,
// and a path may be longer than 260 characters. Only the directory goes
// through GetFullPathNameW, which would turn a device name into \\.\CON.
bool full_dir(const wchar_t* dir, WidePath& out, std::size_t& len)
{
    constexpr std::wstring_view k_local = L"\\\\?\\", k_unc = L"\\\\?\\UNC";
    WidePath full{};
    const DWORD n = GetFullPathNameW(dir, k_wide_path, full.data(), nullptr);
    if (n == 0 || n + k_unc.size() + 2 >= k_wide_path)
        return false;
    const std::wstring_view f(full.data(), n);
    std::wstring_view head = k_local, rest = f;
    if (f.starts_with(L"\\\\?\\") || f.starts_with(L"\\\\.\\"))
        head = {};  // already in that form
    else if (f.starts_with(L"\\\\"))
        head = k_unc, rest = f.substr(1);  // \\server\share -> \\?\UNC\server\share
    std::wmemcpy(out.data(), head.data(), head.size());
    std::wmemcpy(out.data() + head.size(), rest.data(), rest.size());
    len = head.size() + rest.size();
    if (out[len - 1] != L'\\')
        out[len++] = L'\\';
    out[len] = L'\0';
    return true;
}

// The path of `name` of `dir` as UTF-16, in the form full_dir gives; a
// `name` without a directory is a path of its own, its directory part
// made absolute. False when it does not fit or is not UTF-8. Reads `dir`
// only: safe from any thread.
bool wide_path(const Dir* dir, const char* name, WidePath& out)
{
    std::size_t len = 0;
    if (dir != nullptr) {
        len = dir->len;
        std::wmemcpy(out.data(), dir->prefix.data(), len);
    } else {
        const char* base = name;
        for (const char* p = name; *p != '\0'; ++p) {
            if (*p == '/' || *p == '\\' || *p == ':')
                base = p + 1;
        }
        WidePath part{};
        const auto n = static_cast<int>(base - name);
        int got = 1;
        if (n == 0)
            part[0] = L'.';
        else if ((got = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, n, part.data(), k_wide_path - 1)) <= 0)
            return false;
        part[static_cast<std::size_t>(got)] = L'\0';
        if (!full_dir(part.data(), out, len))
            return false;
        name = base;
    }
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out.data() + len,
                               static_cast<int>(out.size() - len)) > 0;
}

}  // namespace

// --- Directories

bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

int open_dir(const char* path, Dir*& dir)
{
    dir = nullptr;
    WidePath wide{}, prefix{};
    std::size_t len = 0;
    if (!widen(path, wide))
        return ENOENT;
    // The logic joins a drive "a:" or a trailing backslash without a '/':
    // those name directories, as on the DOS platform.
    if (!full_dir(wide.data(), prefix, len) || len + k_entry_name + 2 > k_wide_path)
        return ENAMETOOLONG;
    const DWORD attrs = GetFileAttributesW(prefix.data());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return attrs == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    void* room = std::malloc(sizeof(Dir));
    if (room == nullptr)
        return ENOMEM;
    dir = new (room) Dir;
    dir->prefix = prefix;
    dir->len = len;
    return 0;
}

void close_dir(Dir* dir)
{
    if (dir == nullptr)
        return;
    dir->drop_held();
    if (dir->identity != INVALID_HANDLE_VALUE)
        CloseHandle(dir->identity);
    dir->~Dir();
    std::free(dir);
}

namespace {

// The FNV-1a hash of `n` UTF-16 units from `seed`.
std::uint64_t hash_units(const wchar_t* p, std::size_t n, std::uint64_t seed)
{
    std::uint64_t h = seed;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<std::uint16_t>(p[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The identity of the open file `h`: FileIdInfo's volume serial number and
// 128-bit file ID (ReFS's 64-bit file index is not unique, and a file
// system without IDs gives 0, a redirected drive may reuse them). Where the
// ID is 0 or all ones and `by_path`, a hash of the final path stands for
// it, on a volume of its own. False, with the error left in GetLastError,
// when neither can be had.
bool identify(HANDLE h, bool by_path, DirId& id)
{
    FILE_ID_INFO info{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info) != 0 && !injected(Fault::file_id)) {
        std::uint64_t halves[2];
        static_assert(sizeof halves == sizeof info.FileId.Identifier);
        std::memcpy(halves, info.FileId.Identifier, sizeof halves);
        const bool none = (halves[0] == 0 && halves[1] == 0) || (halves[0] == ~0ULL && halves[1] == ~0ULL);
        if (!none) {
            id = {info.VolumeSerialNumber, halves[0], halves[1]};
            return true;
        }
    } else if (!injected(Fault::file_id)) {
        // Before Windows 8 / Server 2012 there is no FileIdInfo: the index.
        BY_HANDLE_FILE_INFORMATION b{};
        if (GetFileInformationByHandle(h, &b) != 0) {
            const std::uint64_t index = (std::uint64_t{b.nFileIndexHigh} << 32) | b.nFileIndexLow;
            if (index != 0 && index != ~0ULL) {
                id = {b.dwVolumeSerialNumber, index, 0};
                return true;
            }
        }
    }
    if (!by_path)
        return false;
    // Static: a path may be 32,767 units, and the run keeps to a small stack.
    static std::array<wchar_t, 32768> path;
    const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= path.size())
        return false;
    id = {~0ULL, hash_units(path.data(), n, 0xcbf29ce484222325ULL), hash_units(path.data(), n, 0x84222325cbf29ce4ULL)};
    return true;
}

}  // namespace

namespace {
// The names remove_name moves a file to before deleting it, which a kill
// in between (or a holder that shares deletion) leaves: removed by the
// next run that holds the directory's lock, but only a file whose name
// carries its own index, in the letter case this tool writes. Anyone's
// file of another name, or another index, stays. Where the volume keeps
// no stable index (FAT gives a moved file another), such a name stays.
void sweep_removed(const Dir& dir)
{
    WidePath pattern{};
    if (!wide_path(&dir, "spoolsort-removed-*", pattern))
        return;
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileExW(pattern.data(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return;
    constexpr std::size_t k_prefix = std::size(k_aside_prefix) - 1;
    do {
        WidePath junk{};
        const std::size_t n = std::wcslen(data.cFileName);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || dir.len + n + 1 > junk.size() ||
            std::wcsncmp(data.cFileName, k_aside_prefix, k_prefix) != 0)
            continue;
        wchar_t* end = nullptr;
        const unsigned long long named = std::wcstoull(data.cFileName + k_prefix, &end, 16);
        if (end != data.cFileName + k_prefix + 16 || *end != L'-' || named == 0)
            continue;
        std::wmemcpy(junk.data(), dir.prefix.data(), dir.len);
        std::wmemcpy(junk.data() + dir.len, data.cFileName, n + 1);
        const HANDLE h =
            CreateFileW(junk.data(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            continue;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool ours = GetFileInformationByHandle(h, &info) != 0 && file_index(info) == named;
        CloseHandle(h);
        if (ours)
            static_cast<void>(remove_name(junk));
    } while (FindNextFileW(find, &data) != 0);
    FindClose(find);
}
}  // namespace

int dir_lock(Dir& dir, DirId& id, DirLock& lock, LockOf of)
{
    const bool spool = of == LockOf::spool;
    lock = reinterpret_cast<DirLock>(&dir);
    dir.mutex = nullptr;
    dir.with_file = spool;
    // Named after the directory the search lists: through a junction or a
    // directory link, its target, so that a run through the link and one
    // through the real path meet one lock.
    const HANDLE h =
        CreateFileW(dir.prefix.data(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    // A redirected drive may give neither an ID nor a final path: the
    // directory's full path stands for it then.
    if (!identify(h, true, id)) {
        const std::size_t n = std::wcslen(dir.prefix.data());
        id = {~0ULL, hash_units(dir.prefix.data(), n, 0xcbf29ce484222325ULL),
              hash_units(dir.prefix.data(), n, 0x84222325cbf29ce4ULL)};
    }
    if (dir.identity != INVALID_HANDLE_VALUE)
        CloseHandle(dir.identity);
    dir.identity = h;
    wchar_t name[96];
    static_cast<void>(std::swprintf(
        name, 96, L"Global\\spoolsort-spool-%016llx-%016llx%016llx", static_cast<unsigned long long>(id.volume),
        static_cast<unsigned long long>(id.file_high), static_cast<unsigned long long>(id.file)));
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(k_lock_sddl, SDDL_REVISION_1, &sd, nullptr) == 0)
        return last_error();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    dir.mutex = CreateMutexExW(&sa, name, 0, k_lock_access);
    const DWORD why = GetLastError();
    LocalFree(sd);
    if (dir.mutex != nullptr || why == ERROR_ACCESS_DENIED)
        return 0;
    return map_error(why);
}

namespace {

// The spool's lock file, for the runs of other machines: a named mutex
// lives in one machine's object namespace, while a file opened with no
// sharing at all is refused to every other opener, on a local volume and
// through an SMB share alike. It goes with its last handle (delete on
// close), also when the run dies. Its name is no 8.3 name, so no search
// sees it, and it is hidden. 0 once held. It never lapses in silence: a run
// that cannot hold it does not go on. EAGAIN, to wait for it, while
// another run holds it, while it is still going (deleted, open elsewhere,
// say by a scanner) and while the share cannot be reached; EACCES when
// this user may not make it; k_no_lock_file when another entry has its
// name (a directory).
constexpr wchar_t k_lock_file[] = L"spoolsort-lock";

// A share that did not answer this time.
bool network_fault(DWORD why)
{
    switch (why) {
    case ERROR_UNEXP_NET_ERR:
    case ERROR_NETNAME_DELETED:
    case ERROR_BAD_NETPATH:
    case ERROR_NETWORK_BUSY:
    case ERROR_SEM_TIMEOUT:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_VC_DISCONNECTED:
        return true;
    default:
        return false;
    }
}

int take_lock_file(Dir& dir, int max_ms)
{
    WidePath w{};
    if (dir.len + std::size(k_lock_file) > w.size())
        return ENAMETOOLONG;
    std::memcpy(w.data(), dir.prefix.data(), dir.len * sizeof(wchar_t));
    std::memcpy(w.data() + dir.len, k_lock_file, sizeof k_lock_file);
    const std::uint64_t until = clock_us() + static_cast<std::uint64_t>(max_ms) * 1000;
    for (;;) {
        // Made by this run, it goes with the run; one that was there
        // already (left by someone, of any mode or owner) is only held, and
        // stays: a run deletes only the lock file it made.
        HANDLE h = CreateFileW(w.data(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        DWORD why = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS) {
            h = CreateFileW(w.data(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            why = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            if (why == ERROR_FILE_NOT_FOUND)
                continue;  // gone with its run since: make it
        }
        if (h != INVALID_HANDLE_VALUE) {
            dir.lock_file = h;
            return 0;
        }
        bool held = why == ERROR_SHARING_VIOLATION || why == ERROR_LOCK_VIOLATION || why == ERROR_DELETE_PENDING ||
            network_fault(why);
        if (why == ERROR_ACCESS_DENIED) {
            // No such file: this user may not add one. A directory: no lock
            // file can be had. A file being deleted (its run just ended)
            // opens for nothing, not even its attributes: still going. One
            // that opens for its attributes is no one's lock but a file this
            // user may not read: said at once, never waited for.
            const DWORD attrs = GetFileAttributesW(w.data());
            if (attrs == INVALID_FILE_ATTRIBUTES)
                return EACCES;
            if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
                return k_no_lock_file;
            const HANDLE probe =
                CreateFileW(w.data(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (probe != INVALID_HANDLE_VALUE) {
                CloseHandle(probe);
                return EACCES;
            }
            held = true;
        }
        if (!held)
            return map_error(why);
        const std::uint64_t now = clock_us();
        if (now >= until)
            return EAGAIN;
        Sleep(static_cast<DWORD>(std::min<std::uint64_t>(20, (until - now) / 1000 + 1)));
    }
}

}  // namespace

namespace {
// The directory a DirLock stands for (dir_lock made it of its address).
Dir& lock_dir(DirLock lock)
{
    return *reinterpret_cast<Dir*>(lock);  // NOLINT(performance-no-int-to-ptr): the lock was a pointer
}
}  // namespace

// An abandoned mutex is owned too: its last owner died.
int take_dir_lock(DirLock lock, int max_ms)
{
    Dir& dir = lock_dir(lock);
    if (dir.mutex == nullptr) {  // another user's mutex of that name: held for good
        Sleep(static_cast<DWORD>(max_ms));
        return EAGAIN;
    }
    const std::uint64_t from = clock_us();
    const DWORD r = WaitForSingleObject(dir.mutex, static_cast<DWORD>(max_ms));
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED)
        return r == WAIT_TIMEOUT ? EAGAIN : last_error();
    if (dir.with_file) {
        const auto waited = static_cast<int>((clock_us() - from) / 1000);
        if (const int err = take_lock_file(dir, max_ms > waited ? max_ms - waited : 0); err != 0) {
            ReleaseMutex(dir.mutex);  // not held until both are
            return err;
        }
    }
    // Under the lock: no other run is moving a file aside here meanwhile.
    sweep_removed(dir);
    return 0;
}

void release_dir_lock(DirLock lock, Held held)
{
    Dir& dir = lock_dir(lock);
    if (dir.lock_file != INVALID_HANDLE_VALUE)
        CloseHandle(dir.lock_file);  // and the file goes
    dir.lock_file = INVALID_HANDLE_VALUE;
    if (dir.mutex == nullptr)
        return;
    if (held == Held::yes)
        ReleaseMutex(dir.mutex);
    CloseHandle(dir.mutex);
    dir.mutex = nullptr;
}

// Names come as the system keeps them, never as 8.3 aliases; hidden and
// system files are not searched, as a DOS search with attribute 0 did not
// return them.
int list_dir(Dir& dir, Snapshot& snap)
{
    WidePath pattern{};
    if (!wide_path(&dir, "*", pattern))
        return ENAMETOOLONG;
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileExW(pattern.data(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return last_error();
    int err = 0;
    do {
        char utf8[MAX_PATH * 3];
        if (!narrow(data.cFileName, utf8, sizeof utf8))
            continue;
        const DWORD a = data.dwFileAttributes;
        const Listed listed = kind_error(a, data.dwReserved0) != 0       ? Listed::other
            : (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0 ? Listed::hidden
                                                                         : Listed::regular;
        if (is_spool_name(utf8, Names::pair) && !snap.add(utf8, listed)) {
            err = ENOMEM;
            break;
        }
    } while (FindNextFileW(find, &data) != 0);
    if (err == 0 && GetLastError() != ERROR_NO_MORE_FILES)
        err = last_error();
    FindClose(find);
    return err;
}

// A name Windows is handed may be another file's 8.3 alias.
bool listed_names_only() { return true; }

namespace {
// Flushes the directory `path`: NTFS, ReFS and FAT write a directory's
// entries and metadata, and the disk its cache, for a directory handle
// with the right to add files (what a flush asks for), which any user who
// may move files into it has. Only a file system without such a flush (no
// such function) is left to its own log; any other failure, a refusal
// included, is said as a failed sync is on Linux.
int flush_dir(const wchar_t* path)
{
    const HANDLE h =
        CreateFileW(path, FILE_ADD_FILE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    int err = 0;
    if (FlushFileBuffers(h) == 0) {
        const DWORD code = GetLastError();
        const bool no_such_flush = code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED;
        err = no_such_flush ? 0 : map_error(code);
    }
    CloseHandle(h);
    return err;
}
}  // namespace

int sync_dir(const Dir& dir) { return flush_dir(dir.prefix.data()); }

int sync_dir_path(const char* path)
{
    WidePath w{}, full{};
    std::size_t len = 0;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, w.data(), k_wide_path);
    return n > 0 && full_dir(w.data(), full, len) ? flush_dir(full.data()) : 0;
}

// --- Files of a directory

std::intptr_t open_execute(const Dir& dir, const char* name, int& err)
{
    WidePath w{};
    if (!wide_path(&dir, name, w)) {
        err = ENOENT;
        return k_no_handle;
    }
    DWORD attrs = 0;
    const HANDLE h = open_regular(w.data(), err, attrs);
    return h == INVALID_HANDLE_VALUE ? k_no_handle : reinterpret_cast<std::intptr_t>(h);
}

// Windows keeps no permission bits and no groups: a read-only file reads
// as 0444, any other as 0644.
std::intptr_t open_data(const Dir* dir, const char* name, int& err, FileFacts& facts)
{
    WidePath w{};
    if (!wide_path(dir, name, w)) {
        err = ENOENT;
        return k_no_handle;
    }
    DWORD attrs = 0;
    const HANDLE h = open_regular(w.data(), err, attrs);
    if (h == INVALID_HANDLE_VALUE)
        return k_no_handle;
    facts = FileFacts{};
    facts.perms = (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    return reinterpret_cast<std::intptr_t>(h);
}

// Windows keeps no groups or owners to weigh the sources by.
int create_new_text(const Dir* dir, const char* name, unsigned permissions, std::span<const FileFacts> /*sources*/,
                    std::intptr_t& handle)
{
    WidePath w{};
    if (!wide_path(dir, name, w))
        return ENOENT;
    // Windows keeps no permission bits: a header drawn from a read-only
    // file is made read-only, as on Linux; its ACL is OUTPUT's.
    const DWORD attrs = (permissions & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    const HANDLE h = CreateFileW(w.data(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : last_error();
    handle = reinterpret_cast<std::intptr_t>(h);
    return 0;
}

void look_at_new_files(const Dir& /*dir*/) {}  // created files take OUTPUT's ACL as they are

int replaceable(const Dir* dir, const char* name)
{
    WidePath w{};
    if (!wide_path(dir, name, w))
        return ENOENT;
    // A header is written under its own name or not at all.
    if (!own_name(w))
        return EEXIST;
    // The read-only rule is the tool's own: "Permission denied" for an
    // administrator too, who could clear the attribute.
    const DWORD old = GetFileAttributesW(w.data());
    if (old == INVALID_FILE_ATTRIBUTES)
        return ENOENT;  // removed since: create it after all
    // A link, directory or device is that, read-only or not.
    int kind = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE h = open_file(w.data(), FILE_READ_ATTRIBUTES, kind, info);
    if (h == INVALID_HANDLE_VALUE)
        return kind;
    CloseHandle(h);
    if ((old & FILE_ATTRIBUTE_READONLY) != 0)
        return EACCES;
    h = open_file(w.data(), GENERIC_WRITE, kind, info);
    if (h == INVALID_HANDLE_VALUE)
        return kind;
    CloseHandle(h);
    return 0;
}

int remove_replaced(const Dir* dir, const char* name)
{
    WidePath w{};
    if (!wide_path(dir, name, w))
        return ENOENT;
    return remove_name(w);
}

int move_noreplace(Dir* from_dir, const char* from, const Dir* to_dir, const char* to)
{
    WidePath wfrom{}, wto{};
    if (!wide_path(from_dir, from, wfrom) || !wide_path(to_dir, to, wto))
        return ENAMETOOLONG;
    Dir::Held* held = from_dir != nullptr ? from_dir->held_as(from) : nullptr;
    // Windows moves a file onto itself (input-path and output-path one
    // directory) without a word; the target exists, as on Linux.
    int err = 0;
    if (same_path(wfrom, wto))
        err = EACCES;
    else if (held != nullptr)
        err = move_by_handle(held->handle, wto);
    // Without MOVEFILE_REPLACE_EXISTING a taken target fails, and without
    // MOVEFILE_COPY_ALLOWED another volume does: the file stays.
    else
        err = MoveFileExW(wfrom.data(), wto.data(), 0) != 0 ? 0 : last_error();
    if (held != nullptr)
        from_dir->drop(*held);
    return err;
}

// The backend moves by rename alone: a file's second name would not be
// held against deletion as its one name is (hold_for_move).
int link_noreplace(const Dir* /*from_dir*/, const char* /*from*/, const Dir* /*to_dir*/, const char* /*to*/)
{
    return ENOTSUP;
}

int unlink_name(const Dir* dir, const char* name)
{
    WidePath w{};
    if (!wide_path(dir, name, w))
        return ENOENT;
    return remove_name(w);
}

int remove_made_file(const Dir* dir, const char* name)
{
    WidePath w{};
    if (!wide_path(dir, name, w))
        return ENOENT;
    return remove_name(w, true);
}

// No copies here: a move is a rename, as MoveFileEx makes it.
int copy_file(const Dir& /*from_dir*/, const char* /*from*/, const DirId* /*want*/, const Dir& /*to_dir*/,
              const char* /*to*/)
{
    return ENOTSUP;
}
int same_bytes(const Dir& /*a_dir*/, const char* /*a*/, const Dir& /*b_dir*/, const char* /*b*/, bool& same)
{
    same = false;
    return ENOTSUP;
}
int make_dir(const Dir& /*dir*/, const char* /*name*/) { return ENOTSUP; }
int open_dir_at(const Dir& /*dir*/, const char* /*name*/, Dir*& out)
{
    out = nullptr;
    return ENOENT;
}
int remove_dir(const Dir& /*dir*/, const char* /*name*/) { return ENOENT; }
int each_name(const Dir& /*dir*/, void (* /*each*/)(void*, std::string_view, bool), void* /*context*/) { return 0; }

bool file_id(const Dir* dir, const char* name, DirId& id)
{
    WidePath w{};
    if (!wide_path(dir, name, w))
        return false;
    const HANDLE h =
        CreateFileW(w.data(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool known = identify(h, false, id);
    CloseHandle(h);
    // A file system without file IDs: an identity of its own each time, so
    // that no two names pass for one file.
    if (!known) {
        static std::uint64_t unknown = 0;
        id = {~std::uint64_t{0}, ++unknown, ~std::uint64_t{0}};
    }
    return true;
}

// The kind as reading tells it. The held handle is what moves, so no
// identity is kept to compare.
int entry_kind(const Dir* dir, const char* name, DirId& /*id*/, bool& id_known)
{
    id_known = false;
    WidePath w{};
    if (!wide_path(dir, name, w))
        return ENOENT;
    int err = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const HANDLE h = open_file(w.data(), FILE_READ_ATTRIBUTES, err, info);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return err;
}

// Held with DELETE access and every kind of sharing: from here on nobody
// can open the file in a way that refuses its move.
int hold_for_move(Dir& dir, const char* name)
{
    if (dir.held_as(name) != nullptr)
        return 0;
    // A free slot, else the older: what a pair that stayed in the spool
    // held and did not move is let go.
    Dir::Held* slot = &dir.held[0];
    for (Dir::Held& h : dir.held) {
        if (h.handle == INVALID_HANDLE_VALUE || h.since < slot->since)
            slot = &h;
        if (h.handle == INVALID_HANDLE_VALUE)
            break;
    }
    dir.drop(*slot);
    WidePath w{};
    if (std::strlen(name) >= k_entry_name || !wide_path(&dir, name, w))
        return 0;
    const HANDLE h = CreateFileW(w.data(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? EBUSY : 0;
    slot->handle = h;
    slot->since = ++dir.holds;
    std::memcpy(slot->name.data(), name, std::strlen(name) + 1);
    return 0;
}

void drop_holds(Dir& dir) { dir.drop_held(); }

// NTFS and ReFS journal their metadata; FAT32, exFAT, UDF and whatever the
// volume cannot name do not, and get the steps of a file system without a
// journal: each step's directories flushed before the next.
bool journals_metadata(const Dir& dir)
{
    std::array<wchar_t, MAX_PATH + 1> fs{};
    if (injected(Fault::no_journal) || dir.identity == INVALID_HANDLE_VALUE ||
        GetVolumeInformationByHandleW(dir.identity, nullptr, 0, nullptr, nullptr, nullptr, fs.data(),
                                      static_cast<DWORD>(fs.size())) == 0)
        return false;
    return std::wcscmp(fs.data(), L"NTFS") == 0 || std::wcscmp(fs.data(), L"ReFS") == 0;
}

// No volume can be flushed without the right to manage it: the directory
// whose entries the step changed is, and each header was synced itself.
int sync_fs(const Dir& dir) { return flush_dir(dir.prefix.data()); }
bool sync_fs_covers_files(const Dir& /*dir*/) { return false; }

// A RAM disk still has its files synced: nothing tells it apart reliably.
bool keeps_nothing(const Dir& /*dir*/) { return false; }

FileFacts handle_facts(std::intptr_t handle)
{
    FileFacts facts;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(as_handle(handle), &info) == 0)
        return facts;
    facts.perms = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    return facts;
}

}  // namespace sys

// The seam's clock (platform.h), beside the files' calls.
// The performance counter: GetTickCount64 moves in steps of 10 to 16 ms,
// coarser than the 5 ms bound of a batch it times.
std::uint64_t clock_us()
{
    static const std::uint64_t per_second = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
    return ticks / per_second * 1'000'000 + ticks % per_second * 1'000'000 / per_second;
}

namespace sys {

// --- Open files

long long read_at(std::intptr_t handle, char* out, std::size_t size, std::uint64_t offset, int& err)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    err = 0;
    if (ReadFile(as_handle(handle), out, static_cast<DWORD>(size), &got, &at) == 0) {
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        err = last_error();
        return -1;
    }
    return got;
}

long long write(std::intptr_t handle, const char* text, std::size_t size, int& err)
{
    DWORD put = 0;
    err = 0;
    if (WriteFile(as_handle(handle), text, static_cast<DWORD>(size), &put, nullptr) == 0) {
        err = last_error();
        return -1;
    }
    return put;
}

int close(std::intptr_t handle) { return CloseHandle(as_handle(handle)) != 0 ? 0 : last_error(); }

void start_writeback(std::intptr_t /*handle*/) {}

int sync_data(std::intptr_t handle) { return FlushFileBuffers(as_handle(handle)) != 0 ? 0 : last_error(); }

// --- The process

// Windows has no small per-process limit on open handles.
std::size_t descriptor_limit() { return SIZE_MAX; }

std::size_t max_syncers() { return 4; }

unsigned usable_cpus()
{
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0)
        return 1;
    unsigned count = 0;
    for (; process != 0; process &= process - 1)
        ++count;
    return count;
}

// Console events reach a thread of their own, never a reader; nothing to
// set up around the readers.
void before_threads() {}
void after_threads() {}

}  // namespace sys

namespace {

// A console shows UTF-16: the reports' UTF-8 is converted a piece at a
// time into static room (the run's stack is kept small), never cutting a
// character in two.
int write_console(HANDLE h, std::string_view text)
{
    static std::array<wchar_t, 2048> wide;
    while (!text.empty()) {
        std::size_t n = std::min(text.size(), wide.size());
        while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
            --n;  // text[n] continues a character: end the piece before it
        if (n == 0)
            n = std::min(text.size(), wide.size());  // no character boundary: not UTF-8 anyway
        int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(n), wide.data(),
                                        static_cast<int>(wide.size()));
        if (units <= 0)
            return last_error();
        const wchar_t* p = wide.data();
        while (units > 0) {
            DWORD put = 0;
            if (WriteConsoleW(h, p, static_cast<DWORD>(units), &put, nullptr) == 0)
                return last_error();
            p += put;
            units -= static_cast<int>(put);
        }
        text.remove_prefix(n);
    }
    return 0;
}

}  // namespace

// No superuser whose reach a link could take: nothing to become.
int act_as_output_owner(const char* /*output_path*/) { return 0; }

int write_stderr(std::string_view text)
{
    const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE)
        return 0;  // started without a standard error: the reports go nowhere
    // A console takes characters; a file or pipe the bytes as they are.
    if (DWORD mode = 0; GetConsoleMode(h, &mode) != 0)
        return write_console(h, text);
    while (!text.empty()) {
        DWORD put = 0;
        if (WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) == 0)
            return last_error();
        if (put == 0)
            return EIO;  // nothing taken: it never will be
        text.remove_prefix(put);
    }
    return 0;
}

namespace {

volatile LONG g_pending_event = 0;
// Windows ends the process 5 s after a close or a session's end whatever
// the handler does: the run stops short of that.
constexpr std::uint64_t k_end_budget_us = 4'000'000;
std::atomic<std::uint64_t> g_end_deadline{0};

// True when the run was started outside a console session (by a service
// or the task scheduler, in session 0, or without a console): a log-off it
// hears then is another user's, not its own.
bool outside_console_session()
{
    DWORD session = 0;
    return GetConsoleWindow() == nullptr ||
        (ProcessIdToSessionId(GetCurrentProcessId(), &session) != 0 && session == 0);
}

// Runs on a thread of the system's: notes the event and lets the main
// thread finish the pair in hand. A closing console ends the process when
// this returns, so for those it waits for the main thread's exit instead.
BOOL WINAPI note_event(DWORD event)
{
    const bool session_end = event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    // Another user's log-off; a shutdown ends a service's run too.
    if (event == CTRL_LOGOFF_EVENT && outside_console_session())
        return TRUE;  // handled: the run goes on
    if (event == CTRL_CLOSE_EVENT || session_end) {
        std::uint64_t none = 0;
        g_end_deadline.compare_exchange_strong(none, clock_us() + k_end_budget_us);
    }
    InterlockedCompareExchange(&g_pending_event, static_cast<LONG>(event) + 1, 0);
    if (event == CTRL_CLOSE_EVENT || session_end)
        Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void init_process()
{
    // No dialog box for a drive without a medium or a missing DLL: a
    // failure is reported on standard error like any other.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void defer_signals() { SetConsoleCtrlHandler(note_event, TRUE); }

int pending_signal() { return static_cast<int>(g_pending_event); }

std::uint64_t end_deadline_us() { return g_end_deadline.load(); }

void end_by_signal(int /*sig*/)
{
    // The status Windows gives a program that Ctrl-C ended. Ended at once,
    // as a signal ends it on Linux: ExitProcess would run the static
    // destructors while the helper threads it has just stopped held what
    // they wait on.
    TerminateProcess(GetCurrentProcess(), 0xC000013AU);
    ExitProcess(0xC000013AU);  // not reached
}

// The arguments as UTF-8, once, for the whole run (windows_entry.cpp).
char** utf8_arguments(int argc, wchar_t** wargv)
{
    char** argv = static_cast<char**>(std::calloc(static_cast<std::size_t>(argc) + 1, sizeof(char*)));
    for (int i = 0; argv != nullptr && i < argc; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        argv[i] = static_cast<char*>(std::malloc(n > 0 ? static_cast<std::size_t>(n) : 1));
        if (argv[i] == nullptr || n <= 0 || !narrow(wargv[i], argv[i], static_cast<std::size_t>(n))) {
            if (argv[i] != nullptr)
                argv[i][0] = '\0';
        }
    }
    return argv;
}

}  // namespace plat
