// Moving the pair: the execute file, then the data file, into the output
// directory, each with its report line.
#include "spoolsort.h"

namespace spoolsort {

namespace {
// Moves the file named by input_path to `target` without replacing
// anything, and reports it on one line.
void move_one(const char* target)
{
    put_err("Rename ");
    put_err(input_path.data());
    put_err(" ");
    put_err(target);
    put_err("\t");
    if (const int err = plat::rename_noreplace(find_record, current_name(), target); err != 0)
        report_error("\a", err);
    else
        put_err("OK\n");
}
}  // namespace

void move_pair()
{
    char* name = current_name();
    *last_letter(name) = 'X';
    char* target = work_buffer.data();
    const std::size_t len = join_dir(target, output_arg, name);
    move_one(target);
    *last_letter(name) = 'd';
    target[len - 1] = 'd';
    move_one(target);
}

}  // namespace spoolsort
