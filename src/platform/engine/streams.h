// SPDX-License-Identifier: ISC
// What the text streams (text_stream.cpp) need of the search and of the
// header writer, shared by every platform. Not part of the seam.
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
/// The header writer of a search (header_jobs.cpp), with its helpers.
struct HeaderJobs;
/// Begins composing a header for the helper: its bytes go to the returned
/// room (`room` bytes), nullptr when no slot is free or the path is too
/// long. Nothing is handed over until header_job_submit.
char* header_job_begin(HeaderJobs& jobs, const char* path, unsigned permissions, std::span<const FileFacts> sources,
                       std::size_t& room);
/// Hands the job begun, of `length` bytes, to the helper; its ticket.
std::size_t header_job_submit(HeaderJobs& jobs, std::size_t length);
/// Creates the file of the job begun on the caller's thread instead, as
/// create_output_file does: the job is given up.
[[nodiscard]] int header_job_make_here(HeaderJobs& jobs, const FindState& search, std::intptr_t& handle, bool& synced);
/// The header writer for a header at `path` of `search`, made with its
/// first header; nullptr where headers are made by the run: the path is
/// not in OUTPUT, or no helper can be had to make them.
HeaderJobs* header_jobs_for(const FindState& search, const char* path);
/// Takes the open file `handle`, written by the run with `write_err`, over
/// to be synced and closed with the other headers of `search`, with its
/// ticket for header_job_wait in `ticket`; false, with the file still the
/// caller's, where its file system needs no sync of it or no slot is free.
[[nodiscard]] bool hand_over(const FindState& search, std::intptr_t handle, int write_err, std::size_t& ticket);
/// Lets the helpers make and sync what they were handed, stops them, frees.
void header_jobs_destroy(HeaderJobs* jobs);

}  // namespace plat
