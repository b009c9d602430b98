// SPDX-License-Identifier: ISC
// The header file: the execute text, then the header block of the message
// (the data file's lines up to its first empty line).
#include <algorithm>
#include <cstring>

#include "spoolsort.h"

namespace spoolsort {

namespace {

constexpr std::size_t k_header_block_max = std::size_t{1} << 20;

// Hands `each` the pieces of the data file's lines in front of its first
// empty line, as read into `buf` (each up to a NUL it holds), until `each`
// says false; false then. Only the true start of a line is tested: the
// pieces of a line longer than the buffer go whatever they begin with.
template <typename Each>
bool each_block_piece(plat::TextReader& data, std::span<char> buf, Each each)
{
    bool line_start = true;
    // A header block ends at its first empty line, and a line of NUL bytes
    // (a sparse file's) never ends: at most this much of the data file is
    // read, which is far beyond any real header block.
    for (std::size_t left = k_header_block_max;;) {
        const std::size_t n = data.read_line(buf.data(), buf.size());
        if (n == 0 || (line_start && (buf[0] == '\n' || buf[0] == '\r')))
            return true;
        if (!each(std::string_view(buf.data(), std::min(std::strlen(buf.data()), left))))
            return false;
        if (n >= left)
            return true;
        left -= n;
        line_start = buf[n - 1] == '\n';
    }
}

// Appends the data file's header block: the errno of a failed read.
int copy_header_block(plat::TextReader& data, plat::TextWriter& header)
{
    each_block_piece(data, work_buffer, [&](std::string_view piece) {
        header.write(piece);
        return true;
    });
    return data.error();
}

// A header that could not be created: said, and its pair waits where a
// later run may have room.
HeaderFile& create_failed(HeaderFile& file, const char* path, int err)
{
    report_error(path, err);
    file.deferred = defers_pair(err) ? err : 0;
    return file;
}

// For header_in_output: the data file's reader and lines, and what is
// read of the header to compare.
std::array<char, plat::k_read_buffer_size> data_buffer;
std::array<char, k_work_buffer_size> line_buffer;
std::array<char, 4096> compared;

// True when what `header` reads next is `text`.
bool reads_on(plat::TextReader& header, std::string_view text)
{
    while (!text.empty()) {
        const std::size_t n = header.read_block(compared.data(), std::min(text.size(), compared.size()));
        if (n == 0 || std::memcmp(compared.data(), text.data(), n) != 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

}  // namespace

bool header_in_output(const PairNames& names)
{
    plat::TextReader header(read_buffer);
    if (header.open_output(find_record, names.header.data()) != 0 || !reads_on(header, work_buffer.data()))
        return false;
    plat::TextReader data(data_buffer);
    if (data.open_output(find_record, names.data_target.data()) != 0)
        return false;
    // The pieces copy_header_block copies, through a buffer of its size.
    if (!each_block_piece(data, line_buffer, [&](std::string_view piece) { return reads_on(header, piece); }))
        return false;
    return data.error() == 0 && header.read_block(compared.data(), 1) == 0 && header.error() == 0;
}

HeaderFile write_header_file(const Selected& execute, const PairNames& names)
{
    const std::size_t text_len = std::strlen(work_buffer.data());
    const char* header_path = names.header.data();
    // The data file is opened first, quietly, because the header file is
    // created with its permissions: a header shows both files, so no one
    // may read it who could not read both (the execute file alone, when
    // the data file cannot be read).
    plat::TextReader data(read_buffer);
    const int data_err = data.open(find_record, names.data.data(), plat::FileRole::data);
    const std::array<plat::FileFacts, 2> sources{execute.facts, data.facts()};
    const std::size_t count = data_err == 0 ? 2 : 1;
    const unsigned perms = execute.facts.perms & (data_err == 0 ? data.facts().perms : 0777U);
    HeaderFile file;
    if (data_err == 0) {
        file.data = data.facts();  // the file its move must move
        file.data_read = true;
    }
    plat::TextWriter header(write_buffer);
    const std::span<const plat::FileFacts> from{sources.data(), count};
    // Where a helper makes the headers, this one is composed in memory
    // first: what its create comes to, and so which lines it writes, is
    // known once the helper made it.
    const bool composed = header.compose(find_record, header_path, perms, from);
    if (!composed) {
        if (const int err = header.create(find_record, header_path, perms, from); err != 0)
            return create_failed(file, header_path, err);
    }
    // The execute text goes first, whole, whatever it begins with.
    header.write({work_buffer.data(), text_len});
    const int data_line = data_err != 0 ? data_err : copy_header_block(data, header);
    data.close();
    file.created = true;
    if (header.composing()) {
        file.job = true;
        file.data_line = data_line;
        file.ticket = header.submit();
        return file;
    }
    // Too long for the memory: created on the way, as if at once.
    if (composed && header.create_error() != 0) {
        file.created = false;
        return create_failed(file, header_path, header.create_error());
    }
    if (data_line != 0)
        report_spool_error(names.data.data(), data_line);
    // Its pair moves once the file is on stable storage: a failed write is
    // reported with its sync, just before the moves.
    file.err = header.close_durable(file.ticket, file.job);
    return file;
}

bool settle_header_job(HeaderFile& header, plat::JobWait until)
{
    if (!header.job)
        return false;
    header.job = false;
    const plat::HeaderJobResult r = plat::header_job_wait(find_record, header.ticket, until);
    if (r.create_err != 0) {
        header.created = false;
        header.create_line = r.create_err;
        header.data_line = 0;
        header.deferred = defers_pair(r.create_err) ? r.create_err : 0;
        return false;
    }
    header.err = r.err;
    return true;
}

void report_header_lines(const HeaderFile& header, const PairNames& names)
{
    if (header.create_line != 0)
        report_error(names.header.data(), header.create_line);
    else if (header.data_line != 0)
        report_spool_error(names.data.data(), header.data_line);
}

}  // namespace spoolsort
