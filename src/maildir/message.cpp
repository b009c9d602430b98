// SPDX-License-Identifier: ISC
// A data file made a message for a Maildir: its text as the spool's text
// streams read it (CR LF, or a lone LF, is a line end; a 0x1A byte ends the
// text), and the UUCP envelope at its head ("From SENDER DATE remote from
// HOST", then any ">From ..." lines) made one Return-Path header holding
// the bang path, as rmail builds it: each line's HOST and a '!' in turn,
// then the last line's SENDER. Every other byte stays as it is.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "maildir/maildir.h"

namespace maildir {

namespace {

constexpr char k_eof = 0x1a;
constexpr std::string_view k_remote = " remote from ";

// The first run of bytes other than blanks at the start of `text`.
std::string_view first_word(std::string_view text)
{
    std::size_t end = 0;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t')
        ++end;
    return text.substr(0, end);
}

bool append(std::array<char, k_path_max>& to, std::size_t& len, std::string_view text)
{
    if (to.size() - len < text.size())
        return false;
    std::memcpy(to.data() + len, text.data(), text.size());
    len += text.size();
    return true;
}

}  // namespace

int Message::out(std::string_view bytes)
{
    if (m_err == 0 && !bytes.empty())
        m_err = m_sink(m_context, bytes);
    return m_err;
}

int Message::leave_head()
{
    m_head = false;
    if (m_envelope == 0)
        return m_err;
    out("Return-Path: <");
    out({m_hosts.data(), m_hosts_len});
    out({m_sender.data(), m_sender_len});
    return out(">\n");
}

// A whole line (`complete`: it ends in LF) of the head: an envelope line
// is taken into the path; the first other line starts the message.
int Message::end_of_head_line(bool complete)
{
    std::string_view line(m_line.data(), m_line_len);
    const std::string_view prefix = m_envelope == 0 ? "From " : ">From ";
    if (complete && line.substr(0, prefix.size()) == prefix) {
        const std::string_view rest = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        const std::string_view sender = first_word(rest);
        const std::size_t at = rest.find(k_remote);
        const std::string_view host = at == std::string_view::npos ? "" : first_word(rest.substr(at + k_remote.size()));
        std::size_t hosts_len = m_hosts_len;
        const bool fits = !sender.empty() && sender.size() <= m_sender.size() &&
            (host.empty() || (append(m_hosts, hosts_len, host) && append(m_hosts, hosts_len, "!")));
        if (fits) {
            m_hosts_len = hosts_len;
            std::memcpy(m_sender.data(), sender.data(), sender.size());
            m_sender_len = sender.size();
            ++m_envelope;
            m_line_len = 0;
            return m_err;
        }
    }
    leave_head();
    out(line);
    m_line_len = 0;
    return m_err;
}

int Message::emit(char c)
{
    if (!m_head)
        return out({&c, 1});
    if (m_line_len == m_line.size())
        end_of_head_line(false);  // too long for an envelope line
    if (!m_head)
        return out({&c, 1});
    m_line[m_line_len++] = c;
    if (c == '\n')
        end_of_head_line(true);
    return m_err;
}

int Message::feed(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size() && !m_ended && m_err == 0) {
        if (m_cr) {
            m_cr = false;
            if (bytes[i] == '\n') {
                emit('\n');
                ++i;
                continue;
            }
            emit('\r');
        }
        if (!m_head) {
            // The body: runs without CR or 0x1A go out as they are.
            std::size_t end = i;
            while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != k_eof)
                ++end;
            out(bytes.substr(i, end - i));
            i = end;
            if (i == bytes.size())
                break;
        }
        const char c = bytes[i++];
        if (c == k_eof)
            m_ended = true;
        else if (c == '\r')
            m_cr = true;
        else
            emit(c);
    }
    return m_err;
}

int Message::finish()
{
    if (m_cr) {
        m_cr = false;
        emit('\r');
    }
    if (m_head && m_line_len > 0)
        end_of_head_line(false);
    if (m_head)
        leave_head();
    return m_err;
}

std::size_t unique_name(std::array<char, k_unique_max>& out, const dplat::Identity& id, std::string_view base,
                        std::string_view host)
{
    // TIME.UNIQUE.HOST, the unique part made of the execute file's
    // identity and spool name, so that every run names that message alike.
    int len = std::snprintf(out.data(), out.size(), "%lld.M%06ldV%llxI%llx_", static_cast<long long>(id.mtime_s),
                            id.mtime_ns / 1000, static_cast<unsigned long long>(id.device),
                            static_cast<unsigned long long>(id.inode));
    auto n = static_cast<std::size_t>(std::max(len, 0));
    for (const char c : base) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (n + 5 >= out.size())
            break;
        if (plain)
            out[n++] = c;
        else
            n += static_cast<std::size_t>(
                std::snprintf(out.data() + n, out.size() - n, "\\%03o", static_cast<unsigned char>(c)));
    }
    len = std::snprintf(out.data() + n, out.size() - n, ".%.*s", static_cast<int>(host.size()), host.data());
    n += static_cast<std::size_t>(std::max(len, 0));
    return std::min(n, out.size() - 1);
}

}  // namespace maildir
