// SPDX-License-Identifier: ISC
// The state of one search, which the search (search.cpp) and the move
// protocol (moves.cpp) share, and the lookups both make. Not part of the
// seam: only the engine's own files include it.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/backend.h"
#include "platform/engine/locks.h"
#include "platform/engine/readahead.h"
#include "platform/engine/snapshot.h"
#include "platform/platform.h"

namespace plat {

struct HeaderJobs;

// The output directory of a search: names in it are reached
// relative to it, without walking its path on every call. dir is nullptr
// when it could not be opened.
struct OutputDir {
    sys::Dir* dir = nullptr;
    const char* prefix = nullptr;  // the output path, as find_first was given it
    std::size_t prefix_len = 0;
    bool adds_slash = false;     // composed names put a '/' behind it
    std::size_t dir_len = 0;     // the bytes of a composed name that name the directory
    bool keeps_nothing = false;  // tmpfs: its headers need no sync
    bool ordered = false;        // a power cut keeps its changes in order (a journal, or tmpfs)
    // Without that order a group's moves begin with a sync of the whole
    // file system; where it covers file data too, its headers need none
    // of their own.
    bool settled_together = false;
};
// The copies a group's moves made in place of renames (see
// finish_copies), in a directory of OUTPUT's own: a copy is made there
// under NAME.part, renamed to NAME once whole and durable, and given its
// OUTPUT name only once its spool name is durably gone. NAME is the
// target, '+', the spool name, which a rerun after a cut needs.
constexpr const char* k_copies_dir = ".spoolsort-copies";
constexpr std::string_view k_part = ".part";
constexpr std::size_t k_copies_max = 1024;  // a group's files
struct Copy {
    FileMove* move = nullptr;
    std::array<char, 40> name{};  // target '+' spool name
    std::size_t to_len = 0;       // the target's bytes of it
    sys::DirId want{};
    bool checked = false;  // want is the file read
};
struct Copies {
    sys::Dir* dir = nullptr;  // OUTPUT's k_copies_dir, while in use
    std::array<Copy, k_copies_max> list{};
    std::size_t count = 0;
    // A copy that could not be named in OUTPUT, for the run to report.
    std::array<char, 4096 + 64> left{};
    int left_err = 0;
};

struct FindState::Impl {
    sys::Dir* dir = nullptr;     // the searched directory
    sys::Dir* output = nullptr;  // the output directory, when it was opened as a second lock
    LockSet locks;
    const char* busy = nullptr;  // the path whose lock another run holds
    Snapshot snap;
    // The names of the output directory, read once under its lock, where
    // they are all its names can be reached by (not Windows, where a name
    // may be another file's 8.3 alias): a target they lack is free.
    Snapshot out_snap;
    bool out_read = false;
    // The directory that holds the names composed from the output path.
    std::array<char, 4096> output_path{};
    // Moves placed by a second name, or released, since their last settle.
    bool placed = false;
    bool released = false;
    bool spool_ordered = false;  // as OutputDir::ordered, for the spool
    OutputDir out;
    ReadAhead* readahead = nullptr;  // while readers read ahead of the run
    Selection select{};              // what the readers judge by, when test is set
    HeaderJobs* jobs = nullptr;      // with the first header composed or handed over
    bool jobs_tried = false;
    Copies copies;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();
};

// The one reader of FindState's state.
struct Search {
    using State = FindState::Impl;
    static State* of(const FindState& state) { return state.m_impl.get(); }
    static State* renew(FindState& state);
};
using State = Search::State;

// Where `path` names a file of the output directory as the logic composes
// it (the output path, a '/' unless it ends in one, then a name), that
// name in `name`, and the directory; else nullptr, with `name` the path.
inline sys::Dir* at_output(const State* s, const char* path, const char*& name)
{
    name = path;
    if (s == nullptr)
        return nullptr;
    const OutputDir& out = s->out;
    if (out.dir == nullptr || std::strncmp(path, out.prefix, out.prefix_len) != 0)
        return nullptr;
    const char* rest = path + out.prefix_len;
    if (out.adds_slash && *rest++ != '/')
        return nullptr;
    if (*rest == '\0')
        return nullptr;
    for (const char* p = rest; *p != '\0'; ++p) {
        if (sys::is_separator(*p))
            return nullptr;
    }
    name = path + out.dir_len;
    return out.dir;
}

// The run's own opens: a descriptor that a reader holds for the moment is
// given back first, so that a run under a tight limit fares as it would
// without read-ahead. Never for a reader's open.
template <typename Open>
inline int with_descriptor(State* s, Open open)
{
    int err = open();
    if ((err == EMFILE || err == ENFILE) && s != nullptr && readahead_yield_descriptors(s->readahead))
        err = open();
    return err;
}

// The name to open or move for `wanted` in the searched directory, or
// nullptr: never a name the listing did not give where the system would
// resolve it as another file's alias.
inline const char* listed_name(const Entry* e, const char* wanted)
{
    if (e != nullptr)
        return e->name.data();
    return sys::listed_names_only() ? nullptr : wanted;
}

// Creates `name` of `dir` as a new file, an old one of that name removed
// first (TextWriter::create; search.cpp). Safe from any thread.
int create_replacing(const sys::Dir* dir, const char* name, unsigned permissions, std::span<const FileFacts> sources,
                     std::intptr_t& handle);

// What a run cut in the middle of its copies left, finished before the
// spool is listed (moves.cpp).
void finish_earlier_copies(State& s);

}  // namespace plat
