// SPDX-License-Identifier: ISC
// The seam of spoolsort-maildir: the few system services a delivery into
// a Maildir needs, as free functions on opaque handles (POSIX only:
// delivery_posix.cpp). Errors are errno values, 0 for success. No system
// type or header appears here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dplat {

inline constexpr std::intptr_t k_no_handle = -1;

/// An open directory, closed when it goes (its lock with it).
class Dir {
public:
    Dir() = default;
    ~Dir();
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    std::intptr_t handle = k_no_handle;
};

/// A file as found: its device and inode (the same file only while both
/// names are there at once: a freed number comes back), its links and size.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
};

/// Two identities taken while both files were there name one file.
constexpr bool same_file(const Identity& a, const Identity& b) { return a.device == b.device && a.inode == b.inode; }

/// Opens output-path. Run as root, first becomes the owner of output-path
/// (of the link, where it is one; else of what it names): uid,
/// gid and groups, as a delivery agent becomes its recipient. Root's own
/// output-path keeps root.
[[nodiscard]] int open_output(const char* path, Dir& dir);

/// Opens the directory `path`; ENOTDIR for anything else.
[[nodiscard]] int open_dir(const char* path, Dir& dir);
/// Opens the directory `name` inside `at` (or the path `name` when `at`
/// is null), making it (mode 0700) when it is missing; inside `at` a
/// symbolic link is not followed (ELOOP).
[[nodiscard]] int open_or_make_dir(const Dir* at, const char* name, Dir& dir);
/// Takes the exclusive lock on `dir` that spoolsort takes on its output
/// directory, waiting up to `max_ms` while another process holds it: 0,
/// EAGAIN when it is still held, or another errno.
[[nodiscard]] int lock_dir(const Dir& dir, int max_ms);
/// Calls `add(context, name, regular)` for each entry of `dir` but . and ..
[[nodiscard]] int list_dir(const Dir& dir, void (*add)(void* context, std::string_view name, bool regular),
                           void* context);
/// The identity of the regular file `name` in `dir` (not followed);
/// EISDIR, ELOOP or k_not_regular (spoolsort's) for an entry that is no regular file.
[[nodiscard]] int identity(const Dir& dir, const char* name, Identity& id);
/// Opens the regular file `name` in `dir` to read, never blocking and never
/// through a symbolic link; `id` is the file opened.
[[nodiscard]] int open_read(const Dir& dir, const char* name, std::intptr_t& handle, Identity& id);
/// Reads up to `size` bytes: the count, 0 at the end, -1 with `err`.
long long read(std::intptr_t handle, char* buf, std::size_t size, int& err);
/// Creates `name` in `dir` as a new file, mode 0600; EEXIST when taken.
[[nodiscard]] int create_new(const Dir& dir, const char* name, std::intptr_t& handle);
/// Writes all of `bytes`.
[[nodiscard]] int write_all(std::intptr_t handle, std::string_view bytes);
/// Starts writing the file back, so that the syncs of a group overlap.
void start_writeback(std::intptr_t handle);
/// The file's data on stable storage.
[[nodiscard]] int sync_data(std::intptr_t handle);
/// Closes; the errno of a failed close.
int close(std::intptr_t handle);
/// Gives the file `from` in `from_dir` the name `to` in `to_dir`, never
/// replacing anything (EEXIST).
[[nodiscard]] int link_name(const Dir& from_dir, const char* from, const Dir& to_dir, const char* to);
/// Renames `from` to `to` in `dir`, never replacing anything (EEXIST).
[[nodiscard]] int rename_name(const Dir& dir, const char* from, const Dir& to_dir, const char* to);
/// Removes the name; ENOENT when it is gone already.
[[nodiscard]] int remove_name(const Dir& dir, const char* name);
/// The entries of `dir` on stable storage.
[[nodiscard]] int sync_dir(const Dir& dir);
/// Everything of the file system of `dir` on stable storage, its
/// allocation maps too.
[[nodiscard]] int sync_fs(const Dir& dir);
/// True when the file system of `dir` journals its metadata, so that a cut
/// keeps its changes in the order they were made.
bool journals(const Dir& dir);
/// The bytes free to this user on the file system of `dir`, and its size.
[[nodiscard]] int room(const Dir& dir, std::uint64_t& free_bytes, std::uint64_t& total_bytes);
/// What makes a Maildir name this process's own: the time, the process,
/// random bits.
struct Stamp {
    std::int64_t seconds = 0;
    long micros = 0;
    long process = 0;
    std::uint64_t random = 0;
};
Stamp stamp();
/// This machine's name, as the Maildir rules take it into a file name.
void host_name(char* out, std::size_t size);
/// Writes to the standard error stream, all of it or what the stream takes.
void write_stderr(std::string_view text);
/// The description of errno `err`, as spoolsort words it.
std::string_view error_text(int err);

}  // namespace dplat
