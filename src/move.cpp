// SPDX-License-Identifier: ISC
// Moving the pair: the execute file, then the data file, into the output
// directory, each with its report line. The moves of a few pairs wait in a
// group until the group's header files are on stable storage, so that no
// pair reaches OUTPUT on the disk before its header does.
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
    Moves moves;
    HeaderFile header;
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

// Moves the file named by input_path to `target` without replacing
// anything, and reports it on one line; 0 when it was moved. The
// execute file is the entry the search found as `found`; the data file
// (found == nullptr) is looked up by its name. With `refused`, the move
// is not made and that error is its report.
int move_one(const char* target, const char* found, int refused = 0)
{
    put_err("Rename ");
    put_err(input_path.data());
    put_err(" ");
    put_err(target);
    put_err("\t");
    int err = refused;
    if (err == 0)
        err = found != nullptr ? plat::rename_found(find_record, found, target)
                               : plat::rename_noreplace(find_record, current_name(), target);
    if (err != 0) {
        report_error("\a", err);
        return err;
    }
    put_err("OK\n");
    moved_any = true;
    return 0;
}

void move_pair(const Pending& p)
{
    char* name = current_name();
    std::size_t len = name_part;
    static_cast<void>(put(input_path, len, p.found.data()));  // an 8.3 name: room kept for it
    // A data file that another process holds against deletion (Windows)
    // would let the execute file go alone: then neither moves, and the
    // next run tries again.
    int busy = 0;
    if (p.moves == Moves::both) {
        *last_letter(name) = 'd';
        busy = plat::hold_for_move(find_record, name);
    }
    *last_letter(name) = 'X';
    len = join_dir(target_path.data(), output_arg, name);
    // Taken when its header was due; if it has been freed since, the pair
    // goes whole. Taken only now: the name holds another message, which
    // this data file must not join.
    const int err = move_one(target_path.data(), p.found.data(), busy);
    if (busy != 0)
        return;
    if (err != 0 && (p.moves == Moves::execute_first || (err == EACCES && plat::path_taken(target_path.data()))))
        return;
    *last_letter(name) = 'd';
    target_path[len - 1] = 'd';
    move_one(target_path.data(), nullptr);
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

}  // namespace

bool execute_target_taken()
{
    char* name = current_name();
    *last_letter(name) = 'X';
    // The room behind the execute text holds a header path, and so this.
    char* target = work_buffer.data() + std::strlen(work_buffer.data()) + 1;
    join_dir(target, output_arg, name);
    return plat::path_taken(target);
}

namespace {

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
    if (group_size == 0)
        return;
    // A drain may come in the middle of another file's handling (held text
    // that would overflow): its name is put back afterwards.
    std::array<char, k_name_max + 2> saved{};
    std::memcpy(saved.data(), current_name(), std::min(std::strlen(current_name()), saved.size() - 1));
    const std::size_t held = end_hold();
    gather_err(true);  // the group's lines leave in one write
    std::size_t from = 0;
    std::size_t done = 0;
    for (; done < group_size; ++done) {
        const Pending& p = group[done];
        if (p.header.handed && done >= must && !plat::durable_done(p.header.ticket))
            break;
        put_held(from, p.text_end);
        from = p.text_end;
        int err = p.header.err;
        if (p.header.handed) {
            if (!plat::durable_done(p.header.ticket))
                begin_batch();
            const int sync_err = plat::durable_wait(p.header.ticket);
            err = err != 0 ? err : sync_err;
        }
        if (err != 0)
            report_error(compose_header_path(target_path.data(), p.found.data()), err);
        move_pair(p);
    }
    std::copy(group.begin() + static_cast<std::ptrdiff_t>(done),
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

void queue_pair(const char* found, Moves moves, const HeaderFile& header)
{
    if (group_capacity == 0) {
        group_capacity = plat::durable_capacity();
        batch_size = std::max<std::size_t>(1, group_capacity / 2);
    }
    Pending& p = group[group_size++];
    p.found = {};
    std::memcpy(p.found.data(), found, std::min(std::strlen(found), k_name_max));
    p.moves = moves;
    p.header = header;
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
    if (const int err = plat::sync_directory(output_arg); err != 0)
        report_error(*output_arg != '\0' ? output_arg : ".", err);
    if (const int err = plat::sync_directory(find_record); err != 0)
        report_error(*input != '\0' ? input : ".", err);
    moved_any = false;
}

}  // namespace spoolsort
