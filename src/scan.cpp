// SPDX-License-Identifier: ISC
// The run driver: banner, argument checks, the scan of the input directory
// and the per-file sequence of selection, header file and moves.
#include <cerrno>
#include <cstring>

#include "lock_wait.h"
#include "spoolsort.h"

namespace spoolsort {

std::array<char, k_input_path_size> input_path;
std::size_t name_part = 0;
std::array<char, k_work_buffer_size> work_buffer;
std::array<char, plat::k_read_buffer_size> read_buffer;
std::array<char, plat::k_write_buffer_size> write_buffer;
const char* input_arg = "";
const char* output_arg = "";
const char* account_arg = "";
plat::FindState find_record;

namespace {

constexpr std::string_view k_banner = " version 1.0 Oct 26 1998 @ 23:35:56\n";
constexpr std::string_view k_pattern = "*.x";

// Reports an argument that would overflow its buffer; true when it fits.
bool fits(const char* arg, std::size_t max)
{
    if (std::strlen(arg) <= max)
        return true;
    report_error(arg, ENAMETOOLONG);
    return false;
}

void handle_name(const char* found)
{
    const Selected execute = select_execute_file();
    if (!execute.chosen)
        return;
    static PairNames names;  // static: the run's stack is kept small
    compose_pair_names(found, names);
    const Targets targets = look_at_targets(names);
    // A pair kept back gets no header; one whose execute or data file
    // reached OUTPUT before a cut keeps the header written then.
    const HeaderFile header = targets.refused != 0 || targets.execute_made || targets.header_kept
        ? HeaderFile{}
        : write_header_file(execute, names);
    queue_pair(names, execute.facts, targets, header);
}

// Searches the input directory and handles every execute file found;
// k_exit_no_files when the first search finds none.
int scan_spool(const char* input)
{
    name_part = join_dir(input_path.data(), input, k_pattern) - k_pattern.size();
    const char* name = nullptr;
    const plat::Selection select{names_account, account_arg, k_execute_text_max};
    // The output directory is locked too: two runs moving pairs of the
    // same names into it would mix their messages.
    int err = plat::find_first(input_path.data(), find_record, name, output_arg, &select);
    const char* output = plat::output_directory(find_record);
    const char* waited = nullptr;
    while (err == EAGAIN && plat::busy_lock(find_record) != waited) {
        // Another run holds a directory: say so, and wait only so long.
        waited = plat::busy_lock(find_record);
        put_err(waited);
        put_err(lock_wait::k_waiting);
        err = plat::find_first_waiting(find_record, name, lock_wait::k_max_ms);
    }
    // An output directory that cannot be locked (or was locked too long) is
    // left alone, with the spool.
    if ((err == EAGAIN && waited != nullptr && waited == output) ||
        (err != 0 && err != EAGAIN && plat::busy_lock(find_record) == output)) {
        report_error(output, err);
        return k_exit_no_files;
    }
    if (err != 0) {
        append_bel();
        report_error(input_path.data(), err);
        return k_exit_no_files;
    }
    report_copy_left();
    // A signal from here on waits until the pairs in hand have their moves.
    plat::defer_signals();
    // The reports leave a few at a time, and before the run waits.
    gather_err();
    plat::on_wait(flush_gathered);
    do {
        // A waiting pair of the same base name decides what this file finds
        // in OUTPUT and in the spool: its moves are made first.
        if (group_shares_base(name))
            commit_group();
        std::size_t len = name_part;
        if (put(input_path, len, name))  // always: an 8.3 name, and room kept for it
            handle_name(name);
        if (const int sig = plat::pending_signal(); sig != 0) {
            finish_moves(input);
            flush_err();
            plat::end_by_signal(sig);
        }
        advance_group();
        flush_old_err();
    } while (plat::find_next(find_record, name) == 0);
    finish_moves(input);
    plat::end_search(find_record);  // every move made durable: the locks go
    return k_exit_ok;
}

}  // namespace

int run(int argc, char** argv)
{
    plat::init_process();
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "spoolsort";
    put_err(program);
    put_err(k_banner);
    if (argc != 4) {
        put_err("\aSyntax: ");
        put_err(program);
        put_err(" input-path output-path account\n\a");
        flush_err();
        return k_exit_usage;
    }
    // Longer arguments would overflow input_path or the header path's room.
    const bool input_fits = fits(argv[1], k_input_arg_max);
    const bool output_fits = fits(argv[2], k_output_arg_max);
    if (!input_fits || !output_fits) {
        flush_err();
        return k_exit_usage;
    }
    input_arg = argv[1];
    output_arg = argv[2];
    account_arg = argv[3];
    // Run as root, the job is done as output-path's owner, before anything
    // is made: nothing touched when that fails.
    if (const int err = plat::act_as_output_owner(argv[2]); err != 0) {
        report_error(argv[2], err);
        flush_err();
        return k_exit_no_files;
    }
    const int status = scan_spool(argv[1]);
    flush_err();
    return status;
}

}  // namespace spoolsort
