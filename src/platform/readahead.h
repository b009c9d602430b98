// SPDX-License-Identifier: ISC
// Read-ahead of execute files, shared by every platform: a few reader
// threads open, read and close the snapshot's execute files in byte order,
// a bounded distance ahead of the run, into a fixed ring. The run still
// opens, reads and closes each file in its turn through TextReader; only
// the system calls of its first load were made earlier. Not part of the seam.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

class Snapshot;
struct Entry;

// One execute file's first load, as a sequential open and first read
// would have found it.
struct Loaded {
    int open_err;           // errno of the open; 0 when it opened
    long long count;        // what the first read returned: bytes, 0, or -1
    int read_err;           // errno of a failed first read
    std::intptr_t handle;   // still open when the file may go on past the load
    const char* bytes;      // the load: k_read_buffer_size bytes of room
};

/// Starts reading ahead the candidates of `snap` (sorted, and unchanged
/// from here on but for names marked gone) in the directory `dir` (a
/// backend token, as sys::open_execute takes it). Nothing happens, and the
/// run stays sequential, for a small spool, on one usable CPU, when another
/// search reads ahead already, or when no thread can be started.
void readahead_start(const Snapshot& snap, std::intptr_t dir);
/// The load of candidate `ordinal` (0 for the first in byte order), once a
/// reader has it; nullptr when this search does not read ahead. The caller
/// takes over the handle, then calls readahead_release.
Loaded* readahead_take(const Snapshot& snap, std::size_t ordinal);
/// Gives the slot of every candidate up to `ordinal` back to the readers,
/// closing a handle nobody took.
void readahead_release(const Snapshot& snap, std::size_t ordinal);
/// The next candidate of `snap` (Snapshot::next), giving the load of the
/// one before back to the readers; at the end the readers are stopped.
const Entry* readahead_next(Snapshot& snap);
/// Stops the readers of `snap` and closes what they left open; for the
/// search's end.
void readahead_stop(const Snapshot& snap);

}  // namespace plat
