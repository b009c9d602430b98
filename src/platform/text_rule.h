// SPDX-License-Identifier: ISC
// The spool's text rule, as its DOS writers made the files: CR LF reads
// as LF, any other CR stays, and 0x1A ends the text. Pure: the tool's text
// streams and spoolsort-maildir's message reader both translate with it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace plat {

inline constexpr char k_text_end = 0x1a;

/// Fed a file's bytes in pieces of any size: a CR at a piece's end waits
/// for the first byte of the next.
struct TextRule {
    bool cr = false;     // a CR taken, whose LF is not yet looked for
    bool ended = false;  // a 0x1A was met: nothing after it is text

    struct Step {
        std::size_t taken;  // bytes of the piece used
        std::size_t put;    // translated bytes written
    };
    /// Translates from `in` into `out` until `room` bytes are written, `in`
    /// is used up, the text ends, or (`line`) an LF is written.
    Step take(std::string_view in, char* out, std::size_t room, bool line)
    {
        std::size_t i = 0, n = 0;
        while (n < room && !ended) {
            if (cr) {
                if (i == in.size())
                    break;  // the LF may begin the next piece
                cr = false;
                const bool pair = in[i] == '\n';
                i += pair ? 1 : 0;
                out[n++] = pair ? '\n' : '\r';
                if (pair && line)
                    break;
                continue;
            }
            if (i == in.size())
                break;
            // A run that needs no translation goes over in one copy, looked
            // at no further than the room and the line it ends: a line
            // costs its own length, not the piece's.
            const char* from = in.data() + i;
            std::size_t run = std::min(in.size() - i, room - n);
            const void* lf = line ? std::memchr(from, '\n', run) : nullptr;
            if (lf != nullptr)
                run = static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1;
            const void* at_cr = std::memchr(from, '\r', run);
            if (at_cr != nullptr)
                run = static_cast<std::size_t>(static_cast<const char*>(at_cr) - from);
            const void* at_end = std::memchr(from, k_text_end, run);
            if (at_end != nullptr)
                run = static_cast<std::size_t>(static_cast<const char*>(at_end) - from);
            std::memcpy(out + n, from, run);
            n += run;
            i += run;
            if (at_end != nullptr) {
                ended = true;
            } else if (at_cr != nullptr) {
                cr = true;
                ++i;
            } else if (lf != nullptr) {
                break;
            }
        }
        return {i, n};
    }
    /// At the end of the file: a CR still waiting stays, written into `out`
    /// (room for one byte); the count written.
    std::size_t finish(char* out)
    {
        if (!cr)
            return 0;
        cr = false;
        *out = '\r';
        return 1;
    }
};

}  // namespace plat
