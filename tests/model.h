// SPDX-License-Identifier: ISC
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
    std::size_t left = std::size_t{1} << 20;  // at most this much of the text is read
    while (at < t.size()) {
        const std::size_t lf = t.find('\n', at);
        const std::size_t end = lf == std::string::npos ? t.size() : lf + 1;
        if (t[at] == '\n' || t[at] == '\r')
            break;
        for (std::size_t p = at; p < end; p += 16383) {
            const std::string piece = t.substr(p, std::min<std::size_t>(16383, end - p));
            block += piece.substr(0, std::min(piece.find('\0'), left));
            if (piece.size() >= left)
                return block;
            left -= piece.size();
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

// A Tree key's bare name and kind ('/' directory, '@' link, '|' FIFO or
// device, 0 regular file).
inline std::string bare_name(const std::string& key)
{
    return !key.empty() && std::string("/@|").find(key.back()) != std::string::npos ? key.substr(0, key.size() - 1) : key;
}
inline char kind_of(const std::string& key) { return bare_name(key) == key ? 0 : key.back(); }

inline std::string fold_case(std::string s)
{
    for (char& c : s)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return s;
}

// The 8.3 form with the one-letter extension x or X. Its base holds what
// MS-DOS lists as allowed in a file name: letters, digits, the marks
// below, and bytes from 0x80 on (an allow-list, where the tool keeps a
// deny-list, so that one checks the other).
inline bool model_execute_name(const std::string& n)
{
    if (n.size() < 3 || n.size() > 10 || n[n.size() - 2] != '.' || (n.back() != 'x' && n.back() != 'X'))
        return false;
    for (std::size_t i = 0; i + 2 < n.size(); ++i) {
        const auto c = static_cast<unsigned char>(n[i]);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum && c < 0x80 && std::string("!#$%&'()-@^_`{}~").find(static_cast<char>(c)) == std::string::npos)
            return false;
    }
    return true;
}

// What a whole run must print after its banner and leave behind, and the
// permission bits of each header file it writes.
struct RunModel {
    std::string err;
    Tree in, out;
    std::map<std::string, unsigned> header_modes;
};

// A run over `in0` and `out0` (the modes of their regular files in
// `modes`, keyed "in/NAME" and "out/NAME", 0644 when absent), as the tool
// promises it: execute files in byte order; the file selected is the file
// moved, and only regular files move; a data file is found among the names equal to NAME.d but for case
// (regular before not, exact before variants, then byte order); a taken
// execute or data file name keeps the pair in the spool; a header file gets the bits
// both the data file and the execute file allow (the execute file's
// without a data file) less `umask`.
inline RunModel model_run(const Tree& in0, const Tree& out0, const std::string& account,
                          const std::map<std::string, unsigned>& modes, unsigned umask)
{
    RunModel m{"", in0, out0, {}};
    auto mode = [&](const std::string& key) {
        const auto it = modes.find(key);
        return it != modes.end() ? it->second : 0644u;
    };
    auto key_in = [](const Tree& t, const std::string& name) {
        for (const char* suffix : {"", "/", "@", "|"}) {
            if (t.count(name + suffix) != 0)
                return name + suffix;
        }
        return std::string();
    };
    auto data_lookup = [&](const std::string& wanted) {
        std::string exact, first, first_regular;
        for (const auto& [key, bytes] : m.in) {  // byte order of the bare names, for 8.3 names
            const std::string n = bare_name(key);
            if (fold_case(n) != fold_case(wanted))
                continue;
            if (n == wanted)
                exact = key;
            if (first.empty())
                first = key;
            if (first_regular.empty() && kind_of(key) == 0)
                first_regular = key;
        }
        if (!exact.empty() && kind_of(exact) == 0)
            return exact;
        return !first_regular.empty() ? first_regular : !exact.empty() ? exact : first;
    };
    for (const auto& [name, bytes] : in0) {
        if (kind_of(name) != 0 || !model_execute_name(name) || !model_selects(bytes, account))
            continue;
        const std::string base = name.substr(0, name.size() - 2);
        const std::string x = base + ".X", d = base + ".d", h = base + ".h";
        // Either name taken keeps the pair whole in the spool, unwritten.
        if (!key_in(m.out, x).empty() || !key_in(m.out, d).empty()) {
            m.err += "Rename in/" + x + " out/" + x + "\t\a: Permission denied\n";
            continue;
        }
        const std::string data = data_lookup(d);
        const std::string old = key_in(m.out, h);
        if (old.empty() || (kind_of(old) == 0 && (mode("out/" + h) & 0222) != 0)) {
            const char dk = data.empty() ? 'n' : kind_of(data);
            if (dk != 0) {
                m.err += "in/" + d + ": " +
                         (dk == 'n' ? "No such file or directory" : dk == '/' ? "Is a directory"
                          : dk == '@' ? "Too many levels of symbolic links" : "Not a regular file") + "\n";
            }
            m.out[h] = header_file(bytes, dk == 0 ? m.in.at(data) : "");
            m.header_modes[h] = (dk == 0 ? mode("in/" + data) & mode("in/" + name) : mode("in/" + name)) & 0777 & ~umask;
        } else {
            const char ok = kind_of(old);
            m.err += "out/" + h + ": " +
                     (ok == 0 ? "Permission denied" : ok == '/' ? "Is a directory"
                      : ok == '@' ? "Too many levels of symbolic links" : "Not a regular file") + "\n";
        }
        m.err += "Rename in/" + x + " out/" + x + "\tOK\n";
        m.out[x] = bytes;
        m.in.erase(name);
        m.err += "Rename in/" + d + " out/" + d + "\t";
        // Only a regular file moves: anything else stays, and says what it is.
        const char dk = data.empty() ? 'n' : kind_of(data);
        if (dk != 0) {
            m.err += std::string("\a: ") +
                     (dk == 'n' ? "No such file or directory" : dk == '/' ? "Is a directory"
                      : dk == '@' ? "Too many levels of symbolic links" : "Not a regular file") + "\n";
        } else {
            m.err += "OK\n";
            m.out[d] = m.in.at(data);
            m.in.erase(data);
        }
    }
    return m;
}

// The guarantees on two trees, independent of what the run reported:
// every input file exists once (in INPUT, or moved to OUTPUT with its
// bytes), nothing new appears in INPUT, and OUTPUT changes only by the
// moved files and header files.
inline std::string check_accounted(const Tree& in0, const Tree& out0, const Tree& in1, const Tree& out1)
{
    std::string bad;
    std::set<std::string> moved_here;
    std::map<std::string, int> sharing;  // twins A.X and A.x both move to A.X
    for (const auto& [name, bytes] : in0)
        ++sharing[moved_name(name)];
    for (const auto& [name, bytes] : in0) {
        const auto i = in1.find(name);
        const bool stayed = i != in1.end() && i->second == bytes;
        const std::string m = moved_name(name);
        const auto o = m.empty() ? out1.end() : out1.find(m);
        const bool moved = o != out1.end() && o->second == bytes && out0.count(m) == 0;
        if (stayed && moved && sharing[m] == 1)
            bad += "twice: " + name + "\n";
        else if (!stayed && (!moved || moved_here.count(m) != 0))
            bad += "lost or changed: " + name + "\n";
        if (moved && !stayed)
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
