// SPDX-License-Identifier: ISC
// Moving the pair: the execute file, then the data file, into the output
// directory, each with its report line. A pair moves whole or not at all:
// both files are placed in OUTPUT (second names where the file system has
// them), then both leave the spool, and whatever fails on the way puts the
// pair back whole. The pairs come here from the group (group.cpp) once
// their headers are on stable storage.
#include <cstring>

#include "spoolsort.h"

namespace spoolsort {

namespace {

// The file's move, which the caller changes.
// cppcheck-suppress constParameter
plat::FileMove& move_of(Pending& p, PairFile f) { return f == PairFile::execute ? p.targets.execute : p.targets.data; }

// Puts whatever of the pair is placed or released back in the spool: the
// data file first, so that no file is ever in neither place. A data file
// that cannot go back keeps its execute file where it is too: the pair is
// then as a cut leaves one, and the next run finishes its moves.
void back_out(Pending& p, int err)
{
    p.err = err;
    for (const PairFile f : {PairFile::data, PairFile::execute}) {
        if (const int stuck = plat::unplace(find_record, target_of(p.names, f), move_of(p, f)); stuck != 0) {
            p.stuck = f;
            p.stuck_err = stuck;
            return;
        }
    }
}

// A data file that is no regular file is not moved: its execute file
// goes alone, and the data file's line says what is in its place.
constexpr bool not_a_file(int err) { return err == EISDIR || err == ELOOP || err == plat::k_not_regular; }

// Gives the pair's files their names in OUTPUT, the execute file first. An
// execute file that can have no second name is renamed later, once its
// data file has left the spool (rename_executes): while it is in the spool
// a rerun finds the pair, and with it whatever of the pair has moved.
void place_pair(Pending& p)
{
    p.execute_renames = false;
    if (p.err != 0) {
        back_out(p, p.err);  // a move made before a cut, whose data file's name is taken
        return;
    }
    // Either file held by another program against deletion (Windows)
    // would let the other go alone: both are held for their moves before
    // either moves, and when one cannot be, neither moves.
    const PairNames& n = p.names;
    if (!p.targets.data_made) {
        if (const int busy = plat::hold_for_move(find_record, n.data.data()); busy != 0) {
            p.err = busy;
            return;
        }
    }
    if (!p.targets.execute_made) {
        if (const int busy = plat::hold_for_move(find_record, n.found.data()); busy != 0) {
            p.err = busy;
            return;
        }
        const int err = plat::place(find_record, n.found.data(), plat::SpoolName::handed_out, n.execute_target.data(),
                                    p.targets.execute, &p.execute, plat::Placing::second_name);
        if (err == ENOTSUP) {
            p.execute_renames = true;
        } else if (err != 0) {
            p.err = err;
            return;
        }
    }
    if (p.targets.data_made)
        return;
    const int err = plat::place(find_record, n.data.data(), plat::SpoolName::looked_up, n.data_target.data(),
                                p.targets.data, p.header.data_read ? &p.header.data : nullptr, plat::Placing::any);
    // No data file at all is no pair to keep whole: the execute file goes
    // alone, and the data file's line says what is missing.
    if (err == ENOENT || not_a_file(err))
        p.data_err = err;
    else if (err != 0)
        back_out(p, err);
}

// The execute files that have no second name, renamed now that their data
// files are out of the spool.
void rename_executes(std::span<Pending> pairs)
{
    for (Pending& p : pairs) {
        if (p.err != 0 || !p.execute_renames)
            continue;
        if (const int err =
                plat::place(find_record, p.names.found.data(), plat::SpoolName::handed_out,
                            p.names.execute_target.data(), p.targets.execute, &p.execute, plat::Placing::rename);
            err != 0)
            back_out(p, err);
    }
}

// Removes the spool names of the pairs placed, of the data files first,
// then of the execute files: a rerun finds the execute file of every pair
// not yet out of the spool.
void release_pairs(std::span<Pending> pairs, PairFile f)
{
    const bool data = f == PairFile::data;
    for (Pending& p : pairs) {
        if (p.err != 0)
            continue;
        const int err = plat::release(find_record, move_of(p, f));
        if (err == ENOENT && data) {
            // Removed from the spool while it was placed: gone, as if before
            // its move, and the execute file goes alone.
            static_cast<void>(plat::unplace(find_record, p.names.data_target.data(), p.targets.data));
            p.data_err = err;
        } else if (err != 0) {
            back_out(p, err);
        }
    }
}

// Where the pairs' files `f` were copied in place of renames: the copies
// named in OUTPUT and the spool names gone; a pair whose copy could not
// be finished stays whole in the spool.
void finish_copies(std::span<Pending> pairs, PairFile f)
{
    const int err = plat::finish_copies(find_record);
    for (Pending& p : pairs) {
        plat::FileMove& move = move_of(p, f);
        if (move.failed != 0 && p.err == 0)
            back_out(p, move.failed);
        move.failed = 0;
    }
    if (err != 0)
        report_error(*input_arg != '\0' ? input_arg : ".", err);
    report_copy_left();
}

}  // namespace

// A copy that could not take its name in OUTPUT, which was taken: said,
// and kept for the user.
void report_copy_left()
{
    int err = 0;
    if (const char* left = plat::copy_left(find_record, err); left != nullptr)
        report_error(left, err);
}

void move_pairs(std::span<Pending> pairs)
{
    // A header is on the disk before its pair is in OUTPUT; one that
    // cannot be made so waits with its pair.
    bool headers = false;
    for (const Pending& p : pairs)
        headers = headers || (p.err == 0 && p.header.created);
    if (const int err = headers ? plat::settle_headers(find_record) : 0; err != 0) {
        for (Pending& p : pairs) {
            if (p.err == 0 && p.header.created) {
                p.header_err = p.header_err != 0 ? p.header_err : err;
                p.err = err;
            }
        }
    }
    for (Pending& p : pairs)
        place_pair(p);
    if (const int err = plat::settle_placed(find_record); err != 0) {
        for (Pending& p : pairs) {
            if (p.err == 0)
                back_out(p, err);
        }
    }
    finish_copies(pairs, PairFile::data);
    release_pairs(pairs, PairFile::data);
    if (const int err = plat::settle_released(find_record); err != 0)
        report_error(*input_arg != '\0' ? input_arg : ".", err);
    rename_executes(pairs);
    finish_copies(pairs, PairFile::execute);
    release_pairs(pairs, PairFile::execute);
    plat::drop_holds(find_record);  // the files of the pairs that stayed
}

// The pair's report lines, where the run would have written them.
bool report_pair(const Pending& p)
{
    bool changed = false;
    const PairNames& n = p.names;
    if (p.header_err != 0)
        report_error(n.header.data(), p.header_err);
    const int errs[] = {p.err, p.data_err};
    for (const PairFile f : {PairFile::execute, PairFile::data}) {
        put_err("Rename ");
        put_err({input_path.data(), name_part});
        put_err(spool_name(n, f));
        put_err(" ");
        put_err(target_of(n, f));
        put_err("\t");
        if (const int err = errs[f == PairFile::execute ? 0 : 1]; err != 0) {
            report_error("\a", err);
        } else {
            put_err("OK\n");
            changed = true;
        }
        if (p.err != 0)
            break;  // the data file stayed with it: no line of its own
    }
    if (p.stuck_err != 0) {
        // Named, as its place is not the one the line above says; its
        // header stays for the run that finishes the moves.
        report_error(target_of(n, p.stuck), p.stuck_err);
        return true;
    }
    // A header beside no pair would describe a message that is not there.
    if (p.err != 0 && p.header.created) {
        if (const int err = plat::remove_output_file(find_record, n.header.data()); err != 0)
            report_error(n.header.data(), err);
        changed = true;
    }
    return changed;
}

Targets look_at_targets(const PairNames& names)
{
    Targets t;
    const plat::Target x = plat::look_at_target(find_record, names.found.data(), plat::SpoolName::handed_out,
                                                names.execute_target.data(), t.execute);
    const plat::Target d = plat::look_at_target(find_record, names.data.data(), plat::SpoolName::looked_up,
                                                names.data_target.data(), t.data);
    t.execute_made = x == plat::Target::same_file;
    // Without its data file in the spool, a pair whose execute file has
    // moved already was whole in OUTPUT once its data file left; so was one
    // whose data file was renamed there (no second name to be had) beside
    // the header its own two files give.
    t.data_made = d == plat::Target::same_file || (d == plat::Target::only_there && t.execute_made);
    if (x == plat::Target::free && d == plat::Target::only_there && header_in_output(names)) {
        t.data_made = true;
        t.header_kept = true;
    }
    // A header file describes the pair beside it: when a target name holds
    // another message the pair stays whole in the spool, its header unwritten.
    if (x == plat::Target::taken || x == plat::Target::only_there || d == plat::Target::taken ||
        (d == plat::Target::only_there && !t.data_made))
        t.refused = EACCES;
    return t;
}

}  // namespace spoolsort
