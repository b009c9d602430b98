// SPDX-License-Identifier: ISC
// What the text streams (text_stream.cpp) need of the search and of the
// durable files, shared by every platform. Not part of the seam.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace plat {

struct FirstLoad;

// A spool file found for a TextReader: its load, read ahead whole, or a
// handle opened now, with a data file's facts.
struct SpoolFile {
    const FirstLoad* load = nullptr;
    std::intptr_t handle = k_no_handle;
    FileFacts facts;
};
/// Looks `name` up in the search `dir` and takes its load read ahead or
/// opens it (search.cpp); the errno of the open, 0 when `file` holds one.
[[nodiscard]] int open_spool_file(const FindState& dir, const char* name, FileRole role, SpoolFile& file);
/// Creates the header file `path` (search.cpp), reached through the
/// output directory of `search` when it is there; `synced` is false where
/// its file system keeps nothing across a power cut, or where the group's
/// sync of it makes the file durable (settle_headers).
[[nodiscard]] int create_output_file(const FindState* search, const char* path, unsigned permissions,
                                     std::span<const FileFacts> sources, std::intptr_t& handle, bool& synced);
/// Takes the open file `handle` over to be synced and closed with the
/// other durable files of `search` (durable.cpp), with its ticket in
/// `ticket`; false, with the file still the caller's, when no room for
/// them can be had.
[[nodiscard]] bool hand_over(const FindState& search, std::intptr_t handle, std::size_t& ticket);

/// The durable files of one search and their sync threads (durable.cpp).
struct DurableFiles;
DurableFiles* durable_create();
/// Has every file handed over synced, stops the threads, frees.
void durable_destroy(DurableFiles* files);
/// The durable files of `search` (search.cpp), made now where they are
/// missing when `if_missing` says so; nullptr without them.
enum class IfMissing : unsigned char { none, make };
DurableFiles* durable_files(const FindState& search, IfMissing if_missing);

}  // namespace plat
