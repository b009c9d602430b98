// SPDX-License-Identifier: ISC
// The text streams, shared by every platform: CR LF read as LF, 0x1A ends
// the text, LF written as CR LF. The files are found through the search
// and made and synced by its header writer (platform/streams.h); the reads and
// writes themselves are the backend's (platform/backend.h). No system
// header.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/engine/readahead.h"
#include "platform/engine/streams.h"

namespace plat {

TextReader::~TextReader() { close(); }

int TextReader::open(const FindState& dir, const char* name, FileRole role)
{
    reset();
    SpoolFile file;
    if (const int err = open_spool_file(dir, name, role, file); err != 0)
        return err;
    if (file.load != nullptr) {
        const FirstLoad& load = *file.load;
        if (load.count > 0)
            std::memcpy(m_buf.data(), load.bytes, static_cast<std::size_t>(load.count));
        if (load.has_perms) {  // a data file's, or an execute file's the reader took
            m_facts = load.facts;
            m_perms_known = true;
        }
        return begin(k_no_handle, load.count, load.read_err);
    }
    m_facts = file.facts;
    m_perms_known = role == FileRole::data;
    // The first load is read at once: a file replaced since the search by a
    // FIFO or a directory is still caught, at no call of its own.
    int err = 0;
    const long long n = sys::read_at(file.handle, m_buf.data(), m_buf.size(), 0, err);
    return begin(file.handle, n, err);
}

int TextReader::open_output(const FindState& dir, const char* path)
{
    reset();
    std::intptr_t handle = k_no_handle;
    if (const int err = open_output_file(dir, path, handle); err != 0)
        return err;
    int err = 0;
    const long long n = sys::read_at(handle, m_buf.data(), m_buf.size(), 0, err);
    return begin(handle, n, err);
}

// The first load tells what an open could not: a read refused with ESPIPE
// (a FIFO) or EISDIR is not of a regular file.
int TextReader::begin(std::intptr_t handle, long long count, int err)
{
    m_handle = handle;
    take_load(count, err);
    if (handle == k_no_handle)
        m_eof = true;  // read whole: no handle to read on from
    if (m_error == ESPIPE)
        m_error = k_not_regular;
    if (m_error == k_not_regular || m_error == EISDIR) {
        close();
        return m_error;
    }
    return 0;
}

void TextReader::open_load(long long count)
{
    reset();
    static_cast<void>(begin(k_no_handle, count, 0));
}

void TextReader::file_permissions()
{
    if (m_handle != k_no_handle)
        m_facts = sys::handle_facts(m_handle);
    else if (!m_perms_known)
        m_facts = FileFacts{};
    m_perms_known = true;
}

void TextReader::reset()
{
    close();
    m_error = 0;
    m_eof = m_end = false;
    m_pos = m_len = 0;
    m_rule = {};
    m_offset = 0;
    m_facts = FileFacts{};
    m_perms_known = false;
}

// Refills the buffer; false at the end of the file or on a read error.
bool TextReader::fill()
{
    if (m_eof || m_handle == k_no_handle)
        return false;
    int err = 0;
    const long long n = sys::read_at(m_handle, m_buf.data(), m_buf.size(), m_offset, err);
    return take_load(n, err);
}

// Takes the result of a read of m_buf: `count` bytes, or -1 with `err`.
bool TextReader::take_load(long long n, int err)
{
    if (n <= 0) {
        if (n < 0)
            m_error = err;
        m_eof = true;
        return false;
    }
    // A short read of a regular file is its end: no second read to hear it.
    m_eof = static_cast<std::size_t>(n) < m_buf.size();
    m_offset += static_cast<std::size_t>(n);
    m_pos = 0;
    m_len = static_cast<std::size_t>(n);
    return true;
}

// Up to `max` translated bytes into `out`; with Until::line_end, stops
// after an LF too. 0x1A ends the text: nothing after it is read.
std::size_t TextReader::read_text(char* out, std::size_t max, Until until)
{
    const bool line = until == Until::line_end;
    std::size_t n = 0;
    while (n < max && !m_end) {
        if (m_pos == m_len && !fill()) {
            n += m_rule.finish(out + n);
            m_end = true;
            break;
        }
        const TextRule::Step step = m_rule.take({m_buf.data() + m_pos, m_len - m_pos}, out + n, max - n, line);
        m_pos += step.taken;
        n += step.put;
        if (m_rule.ended) {
            m_end = true;
            break;
        }
        if (line && step.put != 0 && out[n - 1] == '\n')
            break;
    }
    return n;
}

std::size_t TextReader::read_block(char* out, std::size_t max) { return read_text(out, max, Until::count); }

std::size_t TextReader::read_line(char* out, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t n = read_text(out, size - 1, Until::line_end);
    out[n] = '\0';
    return n;
}

void TextReader::close()
{
    if (m_handle != k_no_handle)
        static_cast<void>(sys::close(m_handle));  // read only: nothing to lose
    m_handle = k_no_handle;
}

// Only error paths get here with the file open; close() reports the rest.
int TextWriter::create(const FindState& search, const char* path, unsigned permissions,
                       std::span<const FileFacts> sources)
{
    m_error = 0;
    m_len = 0;
    m_search = &search;
    return create_output_file(&search, path, permissions, sources, m_handle, m_synced);
}

bool TextWriter::compose(const FindState& search, const char* path, unsigned permissions,
                         std::span<const FileFacts> sources)
{
    m_error = 0;
    m_create_err = 0;
    m_len = 0;
    m_search = &search;
    HeaderJobs* jobs = header_jobs_for(search, path);
    std::size_t room = 0;
    char* bytes = jobs != nullptr ? header_job_begin(*jobs, path, permissions, sources, room) : nullptr;
    if (bytes == nullptr)
        return false;
    m_jobs = jobs;
    m_buf = {bytes, room};
    return true;
}

std::size_t TextWriter::submit()
{
    const std::size_t ticket = header_job_submit(*m_jobs, m_len);
    m_jobs = nullptr;
    m_buf = m_own;
    m_len = 0;
    return ticket;
}

// Outgrown: created here after all, and what was composed written first.
void TextWriter::make_now()
{
    HeaderJobs* jobs = m_jobs;
    m_jobs = nullptr;
    if (m_search == nullptr)
        return;  // compose() set it before any job
    m_create_err = header_job_make_here(*jobs, *m_search, m_handle, m_synced);
    const std::span<char> composed = m_buf;
    const std::size_t length = m_len;
    m_buf = m_own;
    m_len = 0;
    if (m_create_err != 0)
        m_error = m_create_err;
    else
        write_out(composed.data(), length);
}

int TextWriter::close_durable(std::size_t& ticket, bool& awaits_sync)
{
    awaits_sync = false;
    if (m_handle == k_no_handle || !m_synced)
        return close();
    flush();
    if (m_search != nullptr && hand_over(*m_search, m_handle, m_error, ticket)) {
        m_handle = k_no_handle;
        awaits_sync = true;
        return m_error;
    }
    const int sync_err = sys::sync_data(m_handle);
    const int err = close();
    return err != 0 ? err : sync_err;
}

TextWriter::~TextWriter()
{
    if (m_handle != k_no_handle)
        static_cast<void>(sys::close(m_handle));
}

void TextWriter::write(std::string_view text)
{
    while (!text.empty()) {
        if (m_buf.size() - m_len <= 2)
            flush();
        // Copy up to the next LF in one piece, keeping room for its CR LF.
        const std::size_t span = std::min(text.size(), m_buf.size() - m_len - 2);
        const void* lf = std::memchr(text.data(), '\n', span);
        const std::size_t run =
            lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : span;
        std::memcpy(m_buf.data() + m_len, text.data(), run);
        m_len += run;
        text.remove_prefix(run);
        if (lf != nullptr) {
            m_buf[m_len++] = '\r';
            m_buf[m_len++] = '\n';
            text.remove_prefix(1);
        }
    }
}

void TextWriter::flush()
{
    if (m_jobs != nullptr) {
        make_now();
        return;
    }
    const std::size_t length = m_len;
    m_len = 0;
    write_out(m_buf.data(), length);
}

void TextWriter::write_out(const char* bytes, std::size_t length)
{
    const char* p = bytes;
    std::size_t left = length;
    while (left > 0 && m_error == 0 && m_handle != k_no_handle) {
        int err = 0;
        const long long n = sys::write(m_handle, p, left, err);
        if (n < 0) {
            m_error = err;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

int TextWriter::close()
{
    if (m_handle == k_no_handle)
        return m_error;
    flush();
    if (const int err = sys::close(m_handle); err != 0 && m_error == 0)
        m_error = err;
    m_handle = k_no_handle;
    return m_error;
}

}  // namespace plat
