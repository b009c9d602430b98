// SPDX-License-Identifier: ISC
// The pieces the modules share: path joining, the name rewrites and the one
// writer of the standard error stream.
#include "spoolsort.h"

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace spoolsort {

namespace {
// Longer than many lines the tool writes (each shorter than two paths and
// a description), so a line normally leaves in one write with others.
std::array<char, 16384> err_buffer;
std::size_t err_length = 0;
// While the spool is sorted, lines are gathered, not written one by one,
// and leave at least every 5 ms: a write per many pairs, and a slow run
// still reports as it goes.
bool gathering = false;
constexpr std::uint64_t k_gather_us = 5'000;
std::uint64_t gathered_since = 0;  // when the oldest line gathered was put

// Writes the whole lines buffered, keeping a line begun for the next write:
// no line is ever split between two writes.
void flush_lines()
{
    std::size_t end = err_length;
    while (end > 0 && err_buffer[end - 1] != '\n')
        --end;
    if (end == 0)
        end = err_length;  // one line longer than the buffer: cannot be
    static_cast<void>(plat::write_stderr({err_buffer.data(), end}));
    std::memmove(err_buffer.data(), err_buffer.data() + end, err_length - end);
    err_length -= end;
    gathered_since = plat::clock_us();
}
}  // namespace

std::size_t join_dir(char* out, std::string_view dir, std::string_view name)
{
    std::size_t len = dir.size();
    std::memcpy(out, dir.data(), len);
    if (!plat::joins_as_is(dir))
        out[len++] = '/';
    std::memcpy(out + len, name.data(), name.size());
    len += name.size();
    out[len] = '\0';
    return len;
}

bool put(std::span<char> buf, std::size_t& len, std::string_view text)
{
    if (len > buf.size() || buf.size() - len <= text.size())
        return false;
    std::memcpy(buf.data() + len, text.data(), text.size());
    len += text.size();
    buf[len] = '\0';
    return true;
}

void append_bel()
{
    std::size_t len = std::strlen(input_path.data());
    static_cast<void>(put(input_path, len, "\a"));  // room kept by k_input_arg_max
}

char* extension_letter(char* name)
{
    char* dot = std::strrchr(name, '.');
    return dot != nullptr ? dot + 1 : name + std::strlen(name);
}

char* last_letter(char* name) { return name + std::strlen(name) - 1; }

void flush_err()
{
    if (err_length == 0)
        return;
    // Standard error is where failures are told; when it fails there is
    // nowhere left to tell it, and the run goes on.
    static_cast<void>(plat::write_stderr({err_buffer.data(), err_length}));
    err_length = 0;
}

void put_err(std::string_view text)
{
    if (hold_report(text))
        return;
    if (err_length == 0 && gathering)
        gathered_since = plat::clock_us();
    bool line_end = text.find('\n') != std::string_view::npos;
    while (!text.empty()) {
        const std::size_t n = std::min(text.size(), err_buffer.size() - err_length);
        std::memcpy(err_buffer.data() + err_length, text.data(), n);
        err_length += n;
        text.remove_prefix(n);
        if (err_length == err_buffer.size())
            flush_lines();
    }
    if (line_end && !gathering)
        flush_err();
}

void gather_err() { gathering = true; }

void flush_gathered()
{
    if (err_length != 0)
        flush_lines();
}

void flush_old_err()
{
    if (err_length != 0 && plat::clock_us() - gathered_since >= k_gather_us)
        flush_lines();
}

void report_error(std::string_view text, int err)
{
    put_err(text);
    put_err(": ");
    put_err(plat::error_text(err));
    put_err("\n");
}

}  // namespace spoolsort
