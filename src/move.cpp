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

// A group stays short, so that its reports still come out as the run goes:
// 5 ms of work, and durable_capacity() pairs (64 at most).
constexpr std::uint64_t k_group_us = 5'000;

struct Pending {
    std::array<char, k_name_max + 1> found;  // the execute file, as the search found it
    std::size_t text_end;                    // held reports that come before its moves
    Moves moves;
    HeaderFile header;
};

std::array<Pending, plat::k_durable_max> group;
std::size_t group_size = 0;
std::size_t group_capacity = 0;
std::uint64_t group_start = 0;
bool moved_any = false;  // the directories need a sync at the end
// A move's target: the moves are made when work_buffer already holds a
// later file's text.
std::array<char, k_output_arg_max + 1 + k_name_max + 1> target_path;

// Moves the file named by input_path to `target` without replacing
// anything, and reports it on one line; true when it was moved. The
// execute file is the entry the search found as `found`; the data file
// (found == nullptr) is looked up by its name.
bool move_one(const char* target, const char* found)
{
    put_err("Rename ");
    put_err(input_path.data());
    put_err(" ");
    put_err(target);
    put_err("\t");
    const int err = found != nullptr ? plat::rename_found(find_record, found, target)
                                     : plat::rename_noreplace(find_record, current_name(), target);
    if (err != 0) {
        report_error("\a", err);
        return false;
    }
    put_err("OK\n");
    moved_any = true;
    return true;
}

void move_pair(const Pending& p)
{
    char* name = current_name();
    std::size_t len = name_part;
    static_cast<void>(put(input_path, len, p.found.data()));  // an 8.3 name: room kept for it
    *last_letter(name) = 'X';
    len = join_dir(target_path.data(), output_arg, name);
    // Taken when its header was due; if it has been freed since, the pair
    // goes whole.
    if (!move_one(target_path.data(), p.found.data()) && p.moves == Moves::execute_first)
        return;
    *last_letter(name) = 'd';
    target_path[len - 1] = 'd';
    move_one(target_path.data(), nullptr);
}

// The ASCII-folded base name (before the dot) of two names is the same.
bool same_base(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a | 0x20) : *a;
        const char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b | 0x20) : *b;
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

void queue_pair(const char* found, Moves moves, const HeaderFile& header)
{
    if (group_capacity == 0)
        group_capacity = plat::durable_capacity();
    if (group_size == group_capacity)
        commit_group();
    Pending& p = group[group_size];
    p.found = {};
    std::memcpy(p.found.data(), found, std::min(std::strlen(found), k_name_max));
    p.moves = moves;
    p.header = header;
    if (group_size++ == 0) {
        group_start = plat::clock_us();
        hold_err();
    }
    p.text_end = held_err();
}

bool group_shares_base(const char* found)
{
    for (std::size_t i = 0; i < group_size; ++i) {
        if (same_base(group[i].found.data(), found))
            return true;
    }
    return false;
}

bool group_due()
{
    return group_size != 0 && (group_size >= group_capacity || plat::clock_us() - group_start >= k_group_us);
}

void commit_group()
{
    if (group_size == 0)
        return;
    // A commit may come in the middle of another file's handling (held
    // text that would overflow): its name is put back afterwards.
    std::array<char, k_name_max + 2> saved{};
    std::memcpy(saved.data(), current_name(), std::min(std::strlen(current_name()), saved.size() - 1));
    const std::size_t held = end_hold();
    std::size_t from = 0;
    for (std::size_t i = 0; i < group_size; ++i) {
        const Pending& p = group[i];
        put_held(from, p.text_end);
        from = p.text_end;
        int err = p.header.err;
        if (p.header.handed) {
            const int sync_err = plat::durable_wait(p.header.ticket);
            err = err != 0 ? err : sync_err;
        }
        if (err != 0) {
            const std::size_t len = join_dir(target_path.data(), output_arg, p.found.data());
            *extension_letter(target_path.data() + len - std::strlen(p.found.data())) = 'h';
            report_error(target_path.data(), err);
        }
        move_pair(p);
    }
    put_held(from, held);
    drop_held();
    group_size = 0;
    std::size_t len = name_part;
    static_cast<void>(put(input_path, len, saved.data()));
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
