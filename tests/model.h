// An independent model of what a header file holds, written from the
// behaviour the tool promises, not from its code.
#pragma once

#include <map>
#include <set>
#include <string>

namespace spooltest {

// A directory's contents: file name -> bytes. A subdirectory appears as
// "name/" -> "", a symbolic link as "name@" -> its target, a FIFO as
// "name|" -> "".
using Tree = std::map<std::string, std::string>;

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

// An independent model of selection: the rmail anchor, then the account
// ignoring ASCII case anywhere after it.
inline bool model_selects(const std::string& execute_raw, const std::string& account)
{
    const std::string text = execute_text(execute_raw);
    const std::size_t anchor = text.find("\nC rmail ");
    if (anchor == std::string::npos)
        return false;
    auto lower = [](std::string s) {
        for (char& c : s)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        return s;
    };
    return lower(text).find(lower(account), anchor) != std::string::npos;
}

inline char ext_of(const std::string& name) { return name.size() > 2 && name[name.size() - 2] == '.' ? name.back() : 0; }
inline std::string base_of(const std::string& name) { return name.substr(0, name.size() - 2); }

// Where a file of the spool goes when it is moved: the name as the tool
// composes it.
inline std::string moved_name(const std::string& name)
{
    const char e = ext_of(name);
    if (e == 'X' || e == 'x')
        return base_of(name) + ".X";
    if (e == 'D' || e == 'd')
        return base_of(name) + ".d";
    return "";
}

// The guarantees on two trees, independent of what the run reported:
// every input file exists once (in INPUT, or moved to OUTPUT with its
// bytes), nothing new appears in INPUT, and OUTPUT changes only by the
// moved files and header files.
inline std::string check_accounted(const Tree& in0, const Tree& out0, const Tree& in1, const Tree& out1)
{
    std::string bad;
    std::set<std::string> moved_here;
    for (const auto& [name, bytes] : in0) {
        const auto i = in1.find(name);
        const bool stayed = i != in1.end() && i->second == bytes;
        const std::string m = moved_name(name);
        const auto o = m.empty() ? out1.end() : out1.find(m);
        const bool moved = o != out1.end() && o->second == bytes && out0.count(m) == 0;
        if (stayed == moved)
            bad += (stayed ? "twice: " : "lost or changed: ") + name + "\n";
        if (moved)
            moved_here.insert(m);
    }
    for (const auto& [name, bytes] : in1) {
        if (in0.count(name) == 0)
            bad += "appeared in INPUT: " + name + "\n";
    }
    for (const auto& [name, bytes] : out1) {
        const bool header = ext_of(name) == 'h';
        const auto before = out0.find(name);
        if (before != out0.end() && before->second != bytes && !header)
            bad += "changed in OUTPUT: " + name + "\n";
        if (before == out0.end() && !header && moved_here.count(name) == 0)
            bad += "appeared in OUTPUT: " + name + "\n";
    }
    for (const auto& [name, bytes] : out0) {
        if (out1.count(name) == 0)
            bad += "vanished from OUTPUT: " + name + "\n";
    }
    return bad;
}

}  // namespace spooltest
