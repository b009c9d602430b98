// SPDX-License-Identifier: ISC
// Read-ahead of execute files, shared by every platform: a few reader
// threads open, read and close the snapshot's execute files in byte order,
// a bounded distance ahead of the run, into a ring allocated when they
// start. The run still takes each file in its turn through TextReader; only
// the system calls of its first load were made earlier. A file longer than
// one load is read again, whole, by the run itself, so that its text is one
// version of the file. Once a share of the candidates handed out lately
// were selected, the readers read the first load of each one's data file
// too. Not part of the seam.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace plat {

class Snapshot;
struct Entry;
struct Selection;
/// The read-ahead of one search (readahead.cpp), owned by the search.
struct ReadAhead;
namespace sys {
struct Dir;
}

// One execute file's first load, as a sequential open and first read
// would have found it. The file is closed again: a reader holds no
// descriptor beyond the file it is reading.
struct FirstLoad {
    bool read;           // false: not read ahead (no descriptor to be had)
    int open_err;        // errno of the open; 0 when it opened
    long long count;     // what the first read returned: bytes, 0, or -1
    int read_err;        // errno of a failed first read
    char* bytes;         // the load: k_read_buffer_size bytes of room, the reader's to fill
    const Entry* entry;  // a data file's: the entry read
    bool has_perms;      // a data file's, or a selected execute file's:
    FileFacts facts;     // what the open file says of itself
    // An execute file read whole: the selection's verdict on its text, as
    // a TextReader gives it (k_read_buffer_size bytes of room).
    enum class Judged : unsigned char { no, not_selected, selected } judged;
    char* text;
    std::size_t text_length;
};
/// A load that filled its room may go on past it: the run opens and reads
/// such a file again, whole, as a load and a later read could be of two
/// versions of it. Any other load (a read error too) is all there is.
constexpr bool may_go_on(const FirstLoad& l) { return l.count == static_cast<long long>(k_read_buffer_size); }

/// Starts reading ahead the candidates of `snap` (sorted, and unchanged
/// from here on but for names marked gone) in the directory `dir`; both
/// outlive the readers, which readahead_stop ends. nullptr, and the run
/// stays sequential, for a small spool, on one usable CPU, or when no
/// memory or thread can be had. Below, a null read-ahead is one that never
/// started or has stopped: the run reads alone.
ReadAhead* readahead_start(const Snapshot& snap, const sys::Dir& dir, const Selection* select);
/// The load of candidate `ordinal` (0 for the first in byte order), once a
/// reader has it; nullptr when this search does not read ahead (any more:
/// a reader found no descriptor, or the run kept waiting for its readers,
/// and read-ahead stopped for the rest of the search). The caller then
/// calls readahead_release.
FirstLoad* readahead_take(ReadAhead*& ra, std::size_t ordinal);
/// The first load of the data file of candidate `ordinal`, the one the
/// search handed out last, when a reader read it as `entry`; nullptr when
/// it did not (read-ahead stopped, the selection not made by a reader, or
/// another entry read).
const FirstLoad* readahead_take_data(ReadAhead* ra, std::size_t ordinal, const Entry* entry);
/// Gives the slot of every candidate up to `ordinal` back to the readers.
void readahead_release(ReadAhead* ra, std::size_t ordinal);
/// The next candidate of `snap` (Snapshot::next), giving the load of the
/// one before back to the readers; at the end the readers are stopped.
const Entry* readahead_next(ReadAhead*& ra, Snapshot& snap);
/// Stops the readers and frees the ring, leaving `ra` null; for the
/// search's end.
void readahead_stop(ReadAhead*& ra);
/// For the run's own open that found no descriptor (EMFILE, ENFILE):
/// stops any read-ahead, whose readers may hold one each for now; true
/// when it did, and the open is worth a second try.
bool readahead_yield_descriptors(ReadAhead*& ra);

}  // namespace plat
