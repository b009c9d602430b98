// SPDX-License-Identifier: ISC
// The report stream: the one writer of the standard error stream, which
// writes whole lines only, gathers them while the spool is sorted, and
// holds them while pairs wait in the group, to be released at each pair's
// place: the report comes out byte for byte as a run that moved each pair
// at once would write it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "spoolsort.h"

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

// What is written while pairs wait (see hold_reports): room for many
// lines of failures between two selected files. One file's handling
// writes at most two lines (a failed open or read of the execute file; a
// failed header or data file), each shorter than two paths and a
// description: the group commits before the room left is less than that.
std::array<char, 65536> held_buffer;
constexpr std::size_t k_one_file_reports = 4096;
std::size_t held_length = 0;
std::size_t held_base = 0;  // the mark of held_buffer[0]
std::size_t released = 0;   // the bytes of held_buffer written already
bool holding = false;

void hold(std::string_view text)
{
    // The group keeps room for one file's reports (report_room_left), so
    // the text always fits.
    const std::size_t n = std::min(text.size(), held_buffer.size() - held_length);
    std::memcpy(held_buffer.data() + held_length, text.data(), n);
    held_length += n;
}
}  // namespace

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
    if (holding) {
        hold(text);
        return;
    }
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

void hold_reports() { holding = true; }

std::size_t report_mark() { return held_base + held_length; }

bool report_room_left() { return held_buffer.size() - held_length >= k_one_file_reports; }

void begin_release() { holding = false; }

void release_reports(std::size_t mark)
{
    const std::size_t to = mark - held_base;
    put_err({held_buffer.data() + released, to - released});
    released = to;
}

void end_release(bool still_waiting)
{
    if (!still_waiting)
        release_reports(report_mark());
    std::memmove(held_buffer.data(), held_buffer.data() + released, held_length - released);
    held_length -= released;
    held_base += released;
    released = 0;
    holding = still_waiting;
}

}  // namespace spoolsort
