// SPDX-License-Identifier: ISC
// The header file: the execute text, then the header block of the message
// (the data file's lines up to its first empty line).
#include <cstring>

#include "spoolsort.h"

namespace spoolsort {

namespace {

// Appends the data file's lines in front of its first empty line. Only the
// true start of a line is tested: the pieces of a line longer than the
// buffer are copied whatever they begin with.
void copy_header_block(plat::TextReader& data, plat::TextWriter& header)
{
    bool line_start = true;
    for (;;) {
        const std::size_t n = data.read_line(work_buffer.data(), work_buffer.size());
        if (n == 0 || (line_start && (work_buffer[0] == '\n' || work_buffer[0] == '\r')))
            break;
        header.write({work_buffer.data(), std::strlen(work_buffer.data())});
        line_start = work_buffer[n - 1] == '\n';
    }
    if (const int err = data.error(); err != 0)
        report_error(input_path.data(), err);
}

}  // namespace

char* compose_header_path(char* at, const char* name)
{
    const std::size_t len = join_dir(at, output_arg, name);
    *extension_letter(at + len - std::strlen(name)) = 'h';
    return at;
}

HeaderFile write_header_file(const Selected& execute)
{
    const std::size_t text_len = std::strlen(work_buffer.data());
    char* header_path = compose_header_path(work_buffer.data() + text_len + 1, current_name());
    char* letter = extension_letter(current_name());
    const char execute_letter = *letter;
    // The data file is opened first, quietly, because the header file is
    // created with its permissions: a header shows both files, so it is no
    // more readable than either (the execute file alone, when the data
    // file cannot be read), nor shared with a group neither belongs to.
    *letter = 'd';
    plat::TextReader data(read_buffer);
    const int data_err = data.open(find_record, current_name(), plat::FileRole::data);
    unsigned group = execute.group;
    unsigned perms = execute.perms;
    if (data_err == 0) {
        perms &= data.permissions();
        group = data.group();
    }
    plat::TextWriter header(write_buffer);
    if (const int err = header.create(find_record, header_path, perms, group); err != 0) {
        *letter = execute_letter;
        report_error(header_path, err);
        HeaderFile none;
        none.deferred = defers_pair(err) ? err : 0;
        return none;
    }
    // The execute text goes first, whole, whatever it begins with.
    header.write({work_buffer.data(), text_len});
    if (data_err != 0)
        report_error(input_path.data(), data_err);
    else
        copy_header_block(data, header);
    data.close();
    // Its pair moves once the file is on stable storage: a failed write is
    // reported with its sync, just before the moves.
    HeaderFile file;
    file.created = true;
    file.err = header.close_durable(file.ticket, file.awaits_sync);
    return file;
}

}  // namespace spoolsort
