// SPDX-License-Identifier: ISC
// Moving the pair: the execute file, then the data file, into the output
// directory, each with its report line. A pair moves whole or not at all:
// both files are placed in OUTPUT (second names where the file system has
// them), then both leave the spool, and whatever fails on the way puts the
// pair back whole. The moves of a few pairs wait in a group until the
// group's header files are on stable storage, so that no pair reaches
// OUTPUT on the disk before its header does, and each step is made
// durable for the group at once.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "spoolsort.h"

namespace spoolsort {

namespace {

// Header files are synced in batches of half the group (64), so that one
// batch syncs while the next is written; a batch is begun after 5 ms at
// most, so that reports still come out as the run goes.
constexpr std::uint64_t k_batch_us = 5'000;

struct Pending {
    std::array<char, k_name_max + 1> found;  // the execute file, as the search found it
    std::size_t text_end;                    // held reports that come before its moves
    Targets targets;
    HeaderFile header;
    int header_err;  // reported before the pair's lines
    int err;         // what kept the pair in the spool: the execute file's line
    int data_err;    // the data file's line, once the execute file moved
};

// The waiting pairs, oldest first.
std::array<Pending, plat::k_durable_max> group;
std::size_t group_size = 0;
std::size_t group_capacity = 0;
std::size_t batch_size = 0;
std::size_t unflushed = 0;  // headers handed over since the last batch began
std::uint64_t unflushed_since = 0;
bool moved_any = false;  // the directories need a sync at the end
// A move's target: the moves are made when work_buffer already holds a
// later file's text.
std::array<char, k_output_arg_max + 1 + k_name_max + 1> target_path;

// Names the pair's file of last letter `letter` (X or d) in input_path and
// composes its target; returns the target.
const char* target_of(const Pending& p, char letter)
{
    std::size_t len = name_part;
    static_cast<void>(put(input_path, len, p.found.data()));  // an 8.3 name: room kept for it
    *last_letter(current_name()) = letter;
    join_dir(target_path.data(), output_arg, current_name());
    return target_path.data();
}

// Puts whatever of the pair is placed or released back in the spool: the
// data file first, so that no file is ever in neither place.
void back_out(Pending& p, int err)
{
    static_cast<void>(plat::unplace(find_record, target_of(p, 'd'), p.targets.data));
    static_cast<void>(plat::unplace(find_record, target_of(p, 'X'), p.targets.execute));
    p.err = err;
}

// Gives the pair's files their names in OUTPUT, the execute file first.
void place_pair(Pending& p)
{
    if (p.err != 0) {
        back_out(p, p.err);  // a move made before a cut, whose data file's name is taken
        return;
    }
    // A data file that another process holds against deletion (Windows)
    // would let the execute file go alone: then neither moves.
    if (!p.targets.data_made) {
        target_of(p, 'd');
        if (const int busy = plat::hold_for_move(find_record, current_name()); busy != 0) {
            p.err = busy;
            return;
        }
    }
    if (!p.targets.execute_made) {
        const char* to = target_of(p, 'X');
        if (const int err = plat::place(find_record, p.found.data(), true, to, p.targets.execute); err != 0) {
            p.err = err;
            return;
        }
    }
    if (p.targets.data_made)
        return;
    const char* to = target_of(p, 'd');
    const int err = plat::place(find_record, current_name(), false, to, p.targets.data);
    // No data file at all is no pair to keep whole: the execute file goes
    // alone, and the data file's line says what is missing.
    if (err == ENOENT)
        p.data_err = err;
    else if (err != 0)
        back_out(p, err);
}

// Removes the spool names of the pairs placed, data files first (`data`),
// then execute files: a rerun finds the execute file of every pair not yet
// out of the spool.
void release_pairs(std::size_t count, bool data)
{
    for (std::size_t i = 0; i < count; ++i) {
        Pending& p = group[i];
        if (p.err != 0)
            continue;
        const int err = plat::release(find_record, data ? p.targets.data : p.targets.execute);
        if (err == ENOENT && data) {
            // Removed from the spool while it was placed: gone, as if before
            // its move, and the execute file goes alone.
            static_cast<void>(plat::unplace(find_record, target_of(p, 'd'), p.targets.data));
            p.data_err = err;
        } else if (err != 0) {
            back_out(p, err);
        }
    }
}

// Moves the first `count` pairs of the group, whose headers are done.
void move_pairs(std::size_t count)
{
    // A header is on the disk before its pair is in OUTPUT; one that
    // cannot be made so waits with its pair.
    bool headers = false;
    for (std::size_t i = 0; i < count; ++i)
        headers = headers || (group[i].err == 0 && group[i].header.created);
    if (const int err = headers ? plat::settle_headers(find_record) : 0; err != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            Pending& p = group[i];
            if (p.err == 0 && p.header.created) {
                p.header_err = p.header_err != 0 ? p.header_err : err;
                p.err = err;
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        place_pair(group[i]);
    if (const int err = plat::settle_placed(find_record); err != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            if (group[i].err == 0)
                back_out(group[i], err);
        }
    }
    release_pairs(count, true);
    if (const int err = plat::settle_released(find_record); err != 0)
        report_error(*input_arg != '\0' ? input_arg : ".", err);
    release_pairs(count, false);
}

// The pair's report lines, where the run would have written them.
void report_pair(const Pending& p)
{
    if (p.header_err != 0)
        report_error(compose_header_path(target_path.data(), p.found.data()), p.header_err);
    const int errs[] = {p.err, p.data_err};
    for (int i = 0; i < 2; ++i) {
        const char* to = target_of(p, i == 0 ? 'X' : 'd');
        put_err("Rename ");
        put_err(input_path.data());
        put_err(" ");
        put_err(to);
        put_err("\t");
        if (errs[i] != 0) {
            report_error("\a", errs[i]);
        } else {
            put_err("OK\n");
            moved_any = true;
        }
        if (p.err != 0)
            break;  // the data file stayed with it: no line of its own
    }
    // A header beside no pair would describe a message that is not there.
    if (p.err != 0 && p.header.created) {
        if (const int err = plat::remove_output_file(compose_header_path(target_path.data(), p.found.data())); err != 0)
            report_error(target_path.data(), err);
        moved_any = true;
    }
}

// The ASCII-folded base name (before the dot) of two names is the same.
bool same_base(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        const char x = fold(*a), y = fold(*b);
        if (x != y)
            return false;
        if (x == '.' || x == '\0')
            return true;
    }
}

void begin_batch()
{
    if (unflushed == 0)
        return;
    plat::durable_flush();
    unflushed = 0;
}

// Moves the waiting pairs from the oldest on: the first `must` once their
// headers are synced, waiting for them; the rest while theirs are already.
void drain(std::size_t must)
{
    std::size_t done = 0;
    while (done < group_size &&
           (done < must || !group[done].header.handed || plat::durable_done(group[done].header.ticket)))
        ++done;
    // A batch under way finishes at about the same time: its pairs move
    // together, each step made durable for all of them at once.
    if (done == 0 || (must == 0 && done < group_size && plat::durable_asked(group[done].header.ticket)))
        return;
    // A drain may come in the middle of another file's handling (held text
    // that would overflow): its name is put back afterwards.
    std::array<char, k_name_max + 2> saved{};
    std::memcpy(saved.data(), current_name(), std::min(std::strlen(current_name()), saved.size() - 1));
    const std::size_t held = end_hold();
    for (std::size_t i = 0; i < done; ++i) {
        Pending& p = group[i];
        int err = p.header.err;
        if (p.header.handed) {
            if (!plat::durable_done(p.header.ticket))
                begin_batch();
            const int sync_err = plat::durable_wait(p.header.ticket);
            err = err != 0 ? err : sync_err;
        }
        p.header_err = err;
        // A header that finds no room waits, with its pair, for one that does.
        const int deferred = p.header.deferred != 0 ? p.header.deferred : defers_pair(err) ? err : 0;
        if (p.err == 0)
            p.err = deferred;
    }
    move_pairs(done);
    gather_err(true);  // the group's lines leave in one write
    std::size_t from = 0;
    for (std::size_t i = 0; i < done; ++i) {
        put_held(from, group[i].text_end);
        from = group[i].text_end;
        report_pair(group[i]);
    }
    std::move(group.begin() + static_cast<std::ptrdiff_t>(done),
              group.begin() + static_cast<std::ptrdiff_t>(group_size), group.begin());
    group_size -= done;
    if (group_size == 0) {
        put_held(from, held);
        drop_held(held);
    } else {
        // The rest waits on, with the reports that come before it.
        drop_held(from);
        for (std::size_t i = 0; i < group_size; ++i)
            group[i].text_end -= from;
        hold_err();
    }
    gather_err(false);
    std::size_t len = name_part;
    static_cast<void>(put(input_path, len, saved.data()));
}

}  // namespace

Targets look_at_targets(const char* found)
{
    Targets t;
    char* name = current_name();
    // The room behind the execute text holds a header path, and so this.
    char* target = work_buffer.data() + std::strlen(work_buffer.data()) + 1;
    *last_letter(name) = 'X';
    join_dir(target, output_arg, name);
    const plat::Target x = plat::look_at_target(find_record, found, true, target, t.execute);
    *last_letter(name) = 'd';
    join_dir(target, output_arg, name);
    const plat::Target d = plat::look_at_target(find_record, name, false, target, t.data);
    *last_letter(name) = 'X';
    t.execute_made = x == plat::Target::same_file;
    // Without its data file in the spool, a pair whose execute file has
    // moved already was whole in OUTPUT once its data file left.
    t.data_made = d == plat::Target::same_file || (d == plat::Target::only_there && t.execute_made);
    // A header file describes the pair beside it: when a target name holds
    // another message the pair stays whole in the spool, its header unwritten.
    if (x == plat::Target::taken || x == plat::Target::only_there || d == plat::Target::taken ||
        (d == plat::Target::only_there && !t.execute_made))
        t.refused = EACCES;
    return t;
}

void queue_pair(const char* found, const Targets& targets, const HeaderFile& header)
{
    if (group_capacity == 0) {
        group_capacity = plat::durable_capacity();
        batch_size = std::max<std::size_t>(1, group_capacity / 2);
    }
    Pending& p = group[group_size++];
    p.found = {};
    std::memcpy(p.found.data(), found, std::min(std::strlen(found), k_name_max));
    p.targets = targets;
    p.header = header;
    p.header_err = 0;
    p.err = targets.refused;
    p.data_err = 0;
    if (header.handed && unflushed++ == 0)
        unflushed_since = plat::clock_us();
    hold_err();
    p.text_end = held_err();
    // The next header handed over needs a slot of its own.
    if (group_size == group_capacity)
        drain(1);
}

bool group_shares_base(const char* found)
{
    for (std::size_t i = 0; i < group_size; ++i) {
        if (same_base(group[i].found.data(), found))
            return true;
    }
    return false;
}

void advance_group()
{
    if (group_size == 0)
        return;
    if (unflushed >= batch_size || (unflushed != 0 && plat::clock_us() - unflushed_since >= k_batch_us))
        begin_batch();
    drain(0);
}

void commit_group()
{
    begin_batch();
    drain(group_size);
}

void finish_moves(const char* input)
{
    commit_group();
    if (!moved_any)
        return;
    // Every move reported OK is on the disk when the run returns.
    if (const int err = plat::sync_output(find_record); err != 0)
        report_error(plat::output_directory(find_record), err);
    if (const int err = plat::sync_directory(find_record); err != 0)
        report_error(*input != '\0' ? input : ".", err);
    moved_any = false;
}

}  // namespace spoolsort
