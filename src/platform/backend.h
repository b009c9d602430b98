// SPDX-License-Identifier: ISC
// The backend contract: every function a backend (posix/posix.cpp,
// windows/windows.cpp, each in the sections below and their order)
// defines, in system calls of its own, for the shared engine (search,
// moves, text streams, read-ahead, durable files, locks). Not part of the
// seam. A backend also defines the seam's process functions of platform.h
// directly: clock_us, write_stderr, init_process, defer_signals,
// pending_signal and end_by_signal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plat {
class Snapshot;
struct FileFacts;
}  // namespace plat

namespace plat::sys {

// Test builds of the backend (SPOOLSORT_FAULTS) compile in a fault table:
// while a kind's slot holds an errno, its system calls fail with it, so
// that tests reach paths no file system here takes on demand (a rename
// without RENAME_NOREPLACE, a failing close). file_id, on Windows: the
// file system keeps no file IDs (every ID 0), as FAT and some redirected
// drives do.
// slow_sync: a sync takes that many milliseconds; end_deadline: the run
// is to be done already (end_deadline_us); no_journal, on Windows: every
// volume reads as one without a journal (FAT32, exFAT); own_syncs, on
// POSIX: a sync of the file system covers no file's data, as off Linux, so
// every header is synced on its own. sync fails both kinds of sync.
enum class Fault {
    rename_noreplace,
    unlink,
    close,
    sync,
    file_id,
    slow_sync,
    end_deadline,
    no_journal,
    own_syncs,
    count
};
#ifdef SPOOLSORT_FAULTS
extern std::array<int, static_cast<std::size_t>(Fault::count)> faults;
#endif

// --- Directories

/// A directory opened once, the spool or the output directory; its files
/// are reached relative to it (a descriptor; a path prefix on Windows).
/// Each backend defines it. Where a function below takes a `const Dir*`
/// and a name, a null directory means the name is a path of its own.
struct Dir;

/// True when `c` ends the directory part of a path ('/'; on Windows also
/// '\\' and a drive's ':').
bool is_separator(char c);
/// Opens the directory `path` ("." for the current one). Missing, or not a
/// directory -> ENOENT; a path too long for the backend -> ENAMETOOLONG;
/// no memory -> ENOMEM; other failures keep their errno.
[[nodiscard]] int open_dir(const char* path, Dir*& dir);
void close_dir(Dir* dir);

/// A file's or directory's identity: every path to it gives the same
/// (device and inode; on Windows the volume serial number and the 128-bit
/// file ID, whose high half is 0 elsewhere). A number alone proves one
/// file only while both are open or named at once: a freed inode number
/// comes back at once. What a new file under that number cannot keep goes
/// with it: its birth time (nanoseconds; 0 where the file system has
/// none) and its kind (0 unknown).
struct DirId {
    std::uint64_t volume;
    std::uint64_t file;
    std::uint64_t file_high = 0;
    std::uint64_t birth = 0;
    unsigned kind = 0;
    friend auto operator<=>(const DirId&, const DirId&) = default;
};
inline constexpr unsigned k_kind_regular = 1, k_kind_other = 2;
/// One file, where what either side does not know is not held against it.
constexpr bool same_file_id(const DirId& a, const DirId& b)
{
    return a.volume == b.volume && a.file == b.file && a.file_high == b.file_high &&
        (a.birth == 0 || b.birth == 0 || a.birth == b.birth) && (a.kind == 0 || b.kind == 0 || a.kind == b.kind);
}
/// A directory's exclusive lock among processes (the descriptor it is
/// flocked through; a named mutex).
using DirLock = std::intptr_t;
/// The identity of `dir` and its lock, not yet taken. The lock lives as
/// long as `dir` and release_dir_lock, and so does what makes the identity
/// unique: two directories compared are both open. The spool's lock also
/// keeps out runs on other machines where the backend can (Windows: a lock
/// file; POSIX: flock, as the file system grants it).
enum class LockOf : unsigned char { spool, output };
[[nodiscard]] int dir_lock(Dir& dir, DirId& id, DirLock& lock, LockOf of);
/// Takes `lock`, waiting up to `max_ms` milliseconds while another process
/// holds it: 0, EAGAIN when it is still held, or another errno.
[[nodiscard]] int take_dir_lock(DirLock lock, int max_ms);
/// Gives `lock` up (`held`: whether it was taken), for the search's end or
/// a lock not needed (the spool's own, reached again as the output
/// directory).
enum class Held : unsigned char { no, yes };
void release_dir_lock(DirLock lock, Held held);
/// Adds every name of `dir` to `snap`, unsorted, with what the listing
/// says of its type: 0, ENOMEM, or the errno of a failed read.
[[nodiscard]] int list_dir(Dir& dir, Snapshot& snap);
/// True where a name the listing did not give must never be opened or
/// moved: the system would resolve it as another file's alias (8.3).
bool listed_names_only();
/// Makes the entries of `dir` durable (names a move added or removed).
[[nodiscard]] int sync_dir(const Dir& dir);
/// The same for a directory reached by its path.
[[nodiscard]] int sync_dir_path(const char* path);

// --- Files of a directory

/// Opens the execute file `name` of the listed directory `dir` for reading,
/// without blocking or following a link (the listing vouched for its type;
/// the first read catches a file replaced since); k_no_handle with the
/// errno in `err`. Safe from any thread.
[[nodiscard]] std::intptr_t open_execute(const Dir& dir, const char* name, int& err);
/// Opens `name` for reading when it is a regular file, without blocking or
/// following a link: missing -> ENOENT; a directory -> EISDIR; a symbolic
/// link -> ELOOP; a device, FIFO or socket -> k_not_regular. What the file
/// says of itself in `facts`.
[[nodiscard]] std::intptr_t open_data(const Dir* dir, const char* name, int& err, FileFacts& facts);
/// The steps of TextWriter::create, which the engine takes in turn (see
/// create_output_file). Creates `name` as a new file, into `handle`, as
/// TextWriter::create says of its bits and ACL: EEXIST when the name is
/// taken, or another errno; nothing left behind on a failure.
[[nodiscard]] int create_new_text(const Dir* dir, const char* name, unsigned permissions,
                                  std::span<const FileFacts> sources, std::intptr_t& handle);
/// Looks at what files created in `dir` are given (its default ACL, its
/// group), which create_new_text otherwise looks at with its first file:
/// before a second thread creates files there too.
void look_at_new_files(const Dir& dir);
/// Whether the entry `name`, which create_new_text found taken, may be
/// replaced: 0; ENOENT when it went meanwhile; EACCES for a read-only
/// file; ELOOP, EISDIR, k_not_regular for what is no regular file; EEXIST
/// for a name that is another file's alias (Windows).
[[nodiscard]] int replaceable(const Dir* dir, const char* name);
/// Removes the old file `name` that is to be replaced.
[[nodiscard]] int remove_replaced(const Dir* dir, const char* name);
/// Moves `from` of `from_dir` to `to` of `to_dir` without replacing
/// anything: target exists (or is the file itself) -> EACCES; other file
/// system -> EXDEV; missing source -> ENOENT. A file that hold_for_move
/// holds is moved as held.
[[nodiscard]] int move_noreplace(Dir* from_dir, const char* from, const Dir* to_dir, const char* to);
/// Gives `from` of `from_dir` the second name `to` of `to_dir`, never
/// replacing anything: target exists -> EACCES; other file system -> EXDEV;
/// missing -> ENOENT; ENOTSUP where no second name can be had for it (the
/// file system has none, the system refuses this file's).
[[nodiscard]] int link_noreplace(const Dir* from_dir, const char* from, const Dir* to_dir, const char* to);
/// Removes the name `name` of `dir` (a file's, never a directory's).
[[nodiscard]] int unlink_name(const Dir* dir, const char* name);
/// The same for a file this run made (a header whose pair stays), which
/// goes whatever its attributes (Windows: one made read-only).
[[nodiscard]] int remove_made_file(const Dir* dir, const char* name);
/// Copies the regular file `from` of `from_dir` (only the file of
/// identity `want`, when given: k_changed for another) into the new file
/// `to` of `to_dir`, never replacing one: its bytes (holes kept), its
/// permission bits and times; the run's user owns the copy. Nothing of the
/// copy is left on a failure. ENOTSUP where the backend makes no copies.
[[nodiscard]] int copy_file(const Dir& from_dir, const char* from, const DirId* want, const Dir& to_dir,
                            const char* to);
/// Whether the regular files `a` and `b` hold the same bytes, in `same`.
[[nodiscard]] int same_bytes(const Dir& a_dir, const char* a, const Dir& b_dir, const char* b, bool& same);
/// Makes the directory `name` of `dir`, for the run's user alone.
[[nodiscard]] int make_dir(const Dir& dir, const char* name);
/// Opens the directory `name` of `dir`, never through a link; ENOTDIR for
/// anything else.
[[nodiscard]] int open_dir_at(const Dir& dir, const char* name, Dir*& out);
/// Removes the empty directory `name` of `dir`.
int remove_dir(const Dir& dir, const char* name);
/// Calls `each` with every name of `dir` but "." and ".." (NUL-terminated)
/// and whether it is a regular file: 0 or the errno of a failed read.
[[nodiscard]] int each_name(const Dir& dir, void (*each)(void* context, std::string_view name, bool regular),
                            void* context);
/// The identity of the file `name` names, a link not followed; false when
/// it cannot be looked at (missing, say). Where a file system has no file
/// identities, each call gives one of its own: no two names pass for one
/// file.
bool file_id(const Dir* dir, const char* name, DirId& id);
/// What the entry `name` of `dir` is now, a link not followed: 0 for a
/// regular file; EISDIR, ELOOP or k_not_regular for another kind; ENOENT
/// when missing. Its identity in `id` where `id_known` says it can be
/// compared with a later look (not where the held file is what moves).
[[nodiscard]] int entry_kind(const Dir* dir, const char* name, DirId& id, bool& id_known);
/// Holds `name` of `dir` for its coming move (see plat::hold_for_move).
[[nodiscard]] int hold_for_move(Dir& dir, const char* name);
/// Closes whatever hold_for_move holds in `dir`.
void drop_holds(Dir& dir);
/// True when the file system of `dir` keeps nothing across a power cut
/// (tmpfs, ramfs): a sync there makes no file more durable.
bool keeps_nothing(const Dir& dir);
/// True when the file system of `dir` journals its metadata (ext4 with a
/// journal, XFS, btrfs; NTFS): a power cut leaves its changes in the order
/// they were made. False where that cannot be told.
bool journals_metadata(const Dir& dir);
/// Puts everything of the file system of `dir` on stable storage, its
/// allocation maps too: what a file system without a journal needs before
/// a later change may depend on an earlier one.
[[nodiscard]] int sync_fs(const Dir& dir);
/// True when sync_fs of `dir` also puts the data of every file of its file
/// system on stable storage (Linux's syncfs where the ext4 driver mounts
/// it): a file it covers needs no sync of its own. False where that is not
/// known (a network or FUSE file system may write the data back without
/// making it durable, and FAT's without flushing the disk's cache).
bool sync_fs_covers_files(const Dir& dir);
/// What the open file `handle` says of itself; 0600 and nothing known
/// when it cannot be looked at. Safe from any thread.
FileFacts handle_facts(std::intptr_t handle);

// --- Open files

/// Reads up to `size` bytes at `offset` of the open file `handle`: the
/// count, 0 at its end, or -1 with the errno in `err`.
long long read_at(std::intptr_t handle, char* out, std::size_t size, std::uint64_t offset, int& err);
/// Writes up to `size` bytes: the count, or -1 with the errno in `err`.
long long write(std::intptr_t handle, const char* text, std::size_t size, int& err);
/// Closes `handle`: 0, or the errno of a failed close (EIO, ENOSPC).
int close(std::intptr_t handle);
/// Starts writing the file's dirty data back, without waiting for it;
/// only a hint, so that a later sync_data finds it under way.
void start_writeback(std::intptr_t handle);
/// Puts the file's data, and what is needed to read it back, on stable
/// storage: 0, or the errno of the failed sync (EIO, ENOSPC).
int sync_data(std::intptr_t handle);

// --- The process

/// The open files this process may have at once; SIZE_MAX when unlimited.
std::size_t descriptor_limit();
/// The CPUs this process may run on.
unsigned usable_cpus();
/// How many threads may sync header files for the run (0: the run syncs
/// each batch itself).
std::size_t max_syncers();
/// Around starting reader threads: they get small stacks and no signals,
/// which stay the main thread's to defer.
void before_threads();
void after_threads();

}  // namespace plat::sys
