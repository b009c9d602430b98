// SPDX-License-Identifier: ISC
// Moving the pair: the execute file, then the data file, into the output
// directory, each with its report line.
#include <cstring>

#include "spoolsort.h"

namespace spoolsort {

namespace {
// Moves the file named by input_path to `target` without replacing
// anything, and reports it on one line; true when it was moved.
bool move_one(const char* target)
{
    put_err("Rename ");
    put_err(input_path.data());
    put_err(" ");
    put_err(target);
    put_err("\t");
    if (const int err = plat::rename_noreplace(find_record, current_name(), target); err != 0) {
        report_error("\a", err);
        return false;
    }
    put_err("OK\n");
    return true;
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

void move_pair(Moves moves)
{
    char* name = current_name();
    *last_letter(name) = 'X';
    char* target = work_buffer.data();
    const std::size_t len = join_dir(target, output_arg, name);
    // Taken a moment ago; if it has been freed since, the pair goes whole.
    if (!move_one(target) && moves == Moves::execute_first)
        return;
    *last_letter(name) = 'd';
    target[len - 1] = 'd';
    move_one(target);
}

}  // namespace spoolsort
