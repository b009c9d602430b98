// SPDX-License-Identifier: ISC
// What the shared platform files need of a backend: the raw reads, writes
// and closes under the text streams. Each backend (posix.cpp, windows.cpp)
// defines these with its own system calls. Not part of the seam.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace plat::sys {

// Test builds of the backend (SPOOLSORT_FAULTS) compile in a fault table:
// while a kind's slot holds an errno, its system calls fail with it, so
// that tests reach paths no file system here takes on demand (a rename
// without RENAME_NOREPLACE, a failing close).
enum class Fault { rename_noreplace, unlink, close, sync, count };
#ifdef SPOOLSORT_FAULTS
extern std::array<int, static_cast<std::size_t>(Fault::count)> faults;
#endif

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
/// The open files this process may have at once; SIZE_MAX when unlimited.
std::size_t descriptor_limit();
/// Opens the execute file `name` of the searched directory `dir` (the
/// backend's token for it) for reading, without blocking or following a
/// link; k_no_handle with the errno in `err`. Safe from any thread.
std::intptr_t open_execute(std::intptr_t dir, const char* name, int& err);
/// The CPUs this process may run on.
unsigned usable_cpus();
/// How many threads may sync header files for the run (0: the run syncs
/// each batch itself).
std::size_t max_syncers();
/// A directory's identity: every path to it gives the same (device and
/// inode; volume serial number and file index).
struct DirId {
    std::uint64_t volume;
    std::uint64_t file;
    friend bool operator==(const DirId&, const DirId&) = default;
    friend bool operator<(const DirId& a, const DirId& b)
    {
        return a.volume != b.volume ? a.volume < b.volume : a.file < b.file;
    }
};
/// A directory's exclusive lock among processes (a descriptor it is
/// flocked through; a named mutex).
using DirLock = std::intptr_t;
/// Takes `lock`, waiting up to `max_ms` milliseconds while another process
/// holds it: 0, EAGAIN when it is still held, or another errno.
int take_dir_lock(DirLock lock, int max_ms);
/// Gives `lock` up (`owned`: it was taken) when the search ends; on POSIX
/// closing the descriptor does that, and the search closes it.
void release_dir_lock(DirLock lock, bool owned);
/// Around starting reader threads: they get small stacks and no signals,
/// which stay the main thread's to defer.
void before_threads();
void after_threads();

}  // namespace plat::sys
