// SPDX-License-Identifier: ISC
// What the shared platform files need of a backend: the raw reads, writes
// and closes under the text streams. Each backend (posix.cpp, windows.cpp)
// defines these with its own system calls. Not part of the seam.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat::sys {

/// Reads up to `size` bytes at `offset` of the open file `handle`: the
/// count, 0 at its end, or -1 with the errno in `err`.
long long read_at(std::intptr_t handle, char* out, std::size_t size, std::uint64_t offset, int& err);
/// Writes up to `size` bytes: the count, or -1 with the errno in `err`.
long long write(std::intptr_t handle, const char* text, std::size_t size, int& err);
/// Closes `handle`: 0, or the errno of a failed close (EIO, ENOSPC).
int close(std::intptr_t handle);

}  // namespace plat::sys
