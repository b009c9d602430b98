// SPDX-License-Identifier: ISC
// spoolsort: the buffers, limits and procedures the modules share.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/platform.h"

namespace spoolsort {

// Path buffer: the input directory text, a separator, the current 8.3 name.
constexpr std::size_t k_input_path_size = 512;
// Work buffer: execute text, header path, data-file lines, move targets in turn.
constexpr std::size_t k_work_buffer_size = 16384;
// Execute text read from an execute file; leaves 255 bytes behind its NUL
// for the header file's path.
constexpr std::size_t k_execute_text_max = 16128;
// An 8.3 name with its dot: eight, '.', three.
constexpr std::size_t k_name_max = 12;
// Longest input-path: room for a separator, a name, a BEL and the NUL.
constexpr std::size_t k_input_arg_max = k_input_path_size - (1 + k_name_max + 1 + 1);
// Longest output-path: a separator, a name and the NUL must fit in the room
// behind the longest execute text and its NUL.
constexpr std::size_t k_output_arg_max = k_work_buffer_size - (k_execute_text_max + 1) - (1 + k_name_max + 1);

constexpr int k_exit_ok = 0;
constexpr int k_exit_usage = 255;     // wrong argument count, argument too long
constexpr int k_exit_no_files = 254;  // the first search found no execute file

extern std::array<char, k_input_path_size> input_path;
extern std::size_t name_part;
extern std::array<char, k_work_buffer_size> work_buffer;
// The text streams' buffers: selection's reader is closed before the
// header phase opens the data file's, so the readers share one.
extern std::array<char, plat::k_read_buffer_size> read_buffer;
extern std::array<char, plat::k_write_buffer_size> write_buffer;
extern const char* input_arg;    // argument 1, as passed
extern const char* output_arg;   // argument 2, as passed
extern const char* account_arg;  // argument 3, as passed
// The running search of the input directory: its snapshot serves every
// lookup of a spool file, and it holds the spool's lock.
extern plat::FindState find_record;

// Driver (scan.cpp): the whole run, from banner to exit status.
int run(int argc, char** argv);
// Selection (select.cpp). True when the execute text names `account`
// after the rmail anchor: a pure test, which the threads that read ahead
// run too.
bool names_account(const char* text, std::string_view account);
// A selected execute file: what it says of itself, for its header's mode
// and its move.
struct Selected {
    bool chosen = false;
    plat::FileFacts facts;
};
// Reads the execute file named by input_path into work_buffer and tests
// its text.
Selected select_execute_file();
// First position at or after `from` where `account` matches ignoring ASCII
// case, or nullptr when the NUL that ends the text comes first.
const char* find_account(const char* from, std::string_view account);
struct PairNames;
// A header file composed for the header writer to make, or written and
// handed over to it to be synced; its pair may move once its ticket has
// been waited for.
struct HeaderFile {
    bool job = false;  // the header writer's, under `ticket` (plat::header_job_wait)
    std::size_t ticket = 0;
    int err = 0;           // the first failed write, reported before the moves
    bool created = false;  // this run made the file: removed if its pair stays
    int deferred = 0;      // could not be created for want of room (reported)
    // The data file read for it: the one its move must move.
    plat::FileFacts data;
    bool data_read = false;
    // Where the helpers made it, the lines its making writes are said at
    // the pair's place.
    int create_line = 0;  // its create failed: the header's line, and no other
    int data_line = 0;    // else the data file's failed open or read
};
// Once a header the helpers made is done (or, `made`, its file made and
// its sync going on): what it came to (settle_header_job, true where the
// file was made), then its lines, at the pair's place.
bool settle_header_job(HeaderFile& header, plat::JobWait until = plat::JobWait::done);
void report_header_lines(const HeaderFile& header, const PairNames& names);
// Header file (header.cpp): writes the header file of the pair `names`
// for the execute file `execute`, whose text is in work_buffer.
HeaderFile write_header_file(const Selected& execute, const PairNames& names);
// No room for a file: a full disk, or a full quota (Windows reports a
// full quota as ENOSPC).
constexpr bool no_room(int err)
{
#ifdef EDQUOT
    if (err == EDQUOT)
        return true;
#endif
    return err == ENOSPC;
}
// True for the errors of a header that a later run, with room again, can
// write: the pair waits in the spool for it rather than move without it.
constexpr bool defers_pair(int err)
{
    // No descriptor or memory to be had is as passing as no room, and so
    // is an old header held open elsewhere (Windows).
    return no_room(err) || err == EIO || err == EMFILE || err == ENFILE || err == ENOMEM || err == EBUSY;
}
// A selected pair's names, composed once from its execute file's name as
// the search found it: the spool names its moves take and its report
// shows, and its paths in OUTPUT (names.cpp).
struct PairNames {
    using Name = std::array<char, k_name_max + 1>;
    using Path = std::array<char, k_output_arg_max + 1 + k_name_max + 1>;
    Name found;           // the execute file as found: the name its move takes
    Name execute;         // found with the last letter X: its name in the report
    Name data;            // found with the last letter d: the data file, looked up in any case
    Path execute_target;  // OUTPUT/NAME.X
    Path data_target;     // OUTPUT/NAME.d
    Path header;          // OUTPUT/NAME.h
};
void compose_pair_names(const char* found, PairNames& names);
// The two files of a pair.
enum class PairFile : unsigned char { execute, data };
inline const char* spool_name(const PairNames& n, PairFile f)
{
    return (f == PairFile::execute ? n.execute : n.data).data();
}
inline const char* target_of(const PairNames& n, PairFile f)
{
    return (f == PairFile::execute ? n.execute_target : n.data_target).data();
}
// Writes "INPUT/NAME: DESCRIPTION\n" for the spool file `name`.
void report_spool_error(const char* name, int err);

// What OUTPUT holds under a selected pair's target names, looked at before
// its header is written (move.cpp).
struct Targets {
    int refused = 0;  // EACCES: a name holds another message; the pair stays whole
    // Moves already made by a run that was cut off: finished, not made again.
    plat::FileMove execute, data;
    bool execute_made = false;
    bool data_made = false;
    // The data file renamed into OUTPUT before a cut, and the header there
    // the one this pair's files give: its execute file's move finishes it.
    bool header_kept = false;
};
Targets look_at_targets(const PairNames& names);
// A selected pair on its way to OUTPUT: its header written, its moves
// waiting in the group (group.cpp) until the header is on stable storage.
struct Pending {
    PairNames names;
    std::size_t text_end;     // report_mark() of the held reports that come before its moves
    plat::FileFacts execute;  // the execute file read: the one to move
    Targets targets;
    HeaderFile header;
    bool execute_renames;  // no second name for it: renamed once its data file is out of the spool
    int header_err;        // reported before the pair's lines
    int err;               // what kept the pair in the spool: the execute file's line
    int data_err;          // the data file's line, once the execute file moved
    // A file of a pair that stays which could not be put back (stuck_err
    // not 0): the pair is left half moved, as after a cut, its header
    // kept, and the file's name is reported with `stuck_err`.
    PairFile stuck;
    int stuck_err;
};
// Moves (move.cpp) the pairs, whose headers are done: all are placed in
// OUTPUT, then all leave the spool, each step made durable for all of them
// as the file system needs; a pair that cannot move whole is put back, with
// its error in `err`.
void move_pairs(std::span<Pending> pairs);
// Says where a copy that a cut (or a name taken meanwhile) left stays.
void report_copy_left();
// The pair's report lines, where a run that moved it at once would have
// written them; removes the header of a pair that stays. True when a
// directory changed.
bool report_pair(const Pending& p);

// The group (group.cpp). queue_pair adds the pair whose execute file the
// search found as `found`; it moves once its own header and every pair
// before it are done. The driver calls the rest between two files only.
void queue_pair(const PairNames& names, const plat::FileFacts& execute, const Targets& targets,
                const HeaderFile& header);
// True when a waiting pair has the base name of `found`, ignoring ASCII
// case: its moves decide what the lookups for `found` find.
bool group_shares_base(const char* found);
// After each file: begins a batch of header syncs when it is full or old
// enough, and moves the pairs whose headers are done; when the group is
// full, or the held reports leave no room for one more file's, moves at
// least what it must.
void advance_group();
// Waits for every header of the group, then moves every waiting pair.
void commit_group();
// For the end of the run: commits the group, then makes the moves made so
// far durable (the entries of both directories).
void finish_moves(const char* input);

// Writes `dir`, a '/' unless dir is empty or ends in '\\', '/' or ':', then
// `name` and a NUL at `out`; returns the length written, NUL excluded.
// The caller guarantees the room (the argument limits above).
std::size_t join_dir(char* out, std::string_view dir, std::string_view name);
// Writes `text` and a NUL into `buf` from `len` on and advances `len` past
// the text; false, with nothing written, when they would not fit.
bool put(std::span<char> buf, std::size_t& len, std::string_view text);
// Appends a BEL to the text in input_path, as the reports of a failed
// search or open show it; the argument limits keep room for it.
void append_bel();
// The name at name_part.
inline char* current_name() { return input_path.data() + name_part; }
// True when OUTPUT holds, for the pair `names` whose execute text is in
// work_buffer, the header its files give: the text, then the header
// block of OUTPUT's NAME.d (header.cpp). Leaves work_buffer intact.
bool header_in_output(const PairNames& names);
using plat::fold;

// The report stream (report.cpp): the one writer of the standard error
// stream, buffered, written in whole lines (at each newline, or gathered
// as below) so that a Rename line and its outcome leave together, never
// in the middle of a line.
void put_err(std::string_view text);
void flush_err();
// From now on whole lines are gathered and written together: when the
// buffer is full, by flush_err, and by the two calls below.
void gather_err();
// Writes the whole lines gathered: before the run waits.
void flush_gathered();
// Writes them when the oldest is 5 ms old; for the driver, between files.
void flush_old_err();
// Writes "TEXT: DESCRIPTION\n" for errno value `err`.
void report_error(std::string_view text, int err);
// While pairs wait in the group, what is reported is held, in order, to be
// written with the pairs' own lines. hold_reports() begins holding;
// report_mark() is the place of the next text held, which a pair keeps as
// its own; report_room_left() is false once the next file's reports might
// not fit. From begin_release() on, what is reported is written at once,
// and release_reports(mark) writes what is held up to a pair's mark; then
// end_release() writes the rest or, where pairs still wait, holds on.
void hold_reports();
std::size_t report_mark();
bool report_room_left();
void begin_release();
void release_reports(std::size_t mark);
void end_release(bool still_waiting);

}  // namespace spoolsort
