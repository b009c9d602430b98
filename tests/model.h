// An independent model of what a header file holds, written from the
// behaviour the tool promises, not from its code.
#pragma once

#include <string>

namespace spooltest {

// A text-mode read: CR LF reads as LF, any other CR stays, 0x1A ends the
// text; at most `limit` bytes after translation.
inline std::string text_mode(const std::string& raw, std::size_t limit = std::string::npos)
{
    std::string t;
    for (std::size_t i = 0; i < raw.size() && t.size() < limit; ++i) {
        if (raw[i] == '\x1a')
            break;
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        t += raw[i];
    }
    return t;
}

// The execute text a header file begins with: the first 16128 translated
// bytes, ending at the first NUL.
inline std::string execute_text(const std::string& raw)
{
    const std::string t = text_mode(raw, 16128);
    return t.substr(0, t.find('\0'));
}

// The header block: the data file's lines in front of the first line that
// begins with LF or CR, each read in pieces of at most 16383 bytes, each
// piece written up to a NUL it holds.
inline std::string header_block(const std::string& raw)
{
    const std::string t = text_mode(raw);
    std::string block;
    std::size_t at = 0;
    while (at < t.size()) {
        const std::size_t lf = t.find('\n', at);
        const std::size_t end = lf == std::string::npos ? t.size() : lf + 1;
        if (t[at] == '\n' || t[at] == '\r')
            break;
        for (std::size_t p = at; p < end; p += 16383) {
            const std::string piece = t.substr(p, std::min<std::size_t>(16383, end - p));
            block += piece.substr(0, piece.find('\0'));
        }
        at = end;
    }
    return block;
}

// The header file's bytes on disk: both parts, LF written as CR LF.
inline std::string header_file(const std::string& execute_raw, const std::string& data_raw)
{
    std::string s;
    for (const char c : execute_text(execute_raw) + header_block(data_raw)) {
        if (c == '\n')
            s += '\r';
        s += c;
    }
    return s;
}

}  // namespace spooltest
