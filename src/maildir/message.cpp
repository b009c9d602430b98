// SPDX-License-Identifier: ISC
// A data file made a message for a Maildir: its text as the spool's text
// streams read it (CR LF, or a lone LF, is a line end; a 0x1A byte ends the
// text), and the UUCP envelope at its head (lines "From SENDER DATE remote
// from HOST" or ">From ...", in any number) made one Return-Path header
// holding the bang path, as rmail builds it: each line's HOST and a '!' in
// turn, then the last line's SENDER. With an envelope, the message's own
// Return-Path fields go: final delivery writes that field. Every other
// byte stays as it is.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "maildir/maildir.h"

namespace maildir {

namespace {

constexpr std::string_view k_remote = " remote from ";

// The first run of bytes at the start of `text` that are neither blanks
// nor control bytes: nothing of a line end or a lone CR gets into the path.
std::string_view first_word(std::string_view text)
{
    std::size_t end = 0;
    while (end < text.size() && static_cast<unsigned char>(text[end]) > ' ' && text[end] != 0x7f)
        ++end;
    return text.substr(0, end);
}

// A header line that starts a Return-Path field.
bool is_return_path(std::string_view line)
{
    constexpr std::string_view name = "return-path";
    if (line.size() < name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
        if (c != name[i])
            return false;
    }
    std::size_t i = name.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == ':';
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
    m_phase = m_envelope == 0 ? Phase::body : Phase::header;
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
    // rmail takes each "From " or ">From " line in turn.
    const std::string_view prefix = line.substr(0, 1) == ">" ? ">From " : "From ";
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
    if (m_phase == Phase::header)
        return header_line(complete);
    out(line);
    m_line_len = 0;
    return m_err;
}

// A line of the message's header block (or its first part, when it is
// longer than the buffer): the Return-Path fields it brings go, as the
// delivery writes the one that holds; an empty line ends the block.
int Message::header_line(bool complete)
{
    const std::string_view line(m_line.data(), m_line_len);
    m_line_len = 0;
    if (!m_in_line) {
        if (line == "\n") {
            m_phase = Phase::body;
            return out(line);
        }
        const bool folded = line[0] == ' ' || line[0] == '\t';
        m_dropping = folded ? m_dropping : is_return_path(line);
    }
    m_in_line = !complete;
    return m_dropping ? m_err : out(line);
}

int Message::emit(char c)
{
    if (m_phase == Phase::body)
        return out({&c, 1});
    if (m_line_len == m_line.size()) {
        // Too long for an envelope line; a header line's first part.
        if (m_phase == Phase::envelope)
            end_of_head_line(false);
        else
            header_line(false);
    }
    if (m_phase == Phase::body)
        return out({&c, 1});
    m_line[m_line_len++] = c;
    if (c == '\n') {
        if (m_phase == Phase::envelope)
            end_of_head_line(true);
        else
            header_line(true);
    }
    return m_err;
}

// Translated text: the head byte by byte, for its lines; the body as it is.
void Message::put_text(std::string_view text)
{
    for (std::size_t i = 0; i < text.size() && m_err == 0; ++i) {
        if (m_phase == Phase::body) {
            out(text.substr(i));
            return;
        }
        emit(text[i]);
    }
}

int Message::feed(std::string_view bytes)
{
    while (!bytes.empty() && !m_rule.ended && m_err == 0) {
        const plat::TextRule::Step step = m_rule.take(bytes, m_text.data(), m_text.size(), false);
        bytes.remove_prefix(step.taken);
        put_text({m_text.data(), step.put});
    }
    return m_err;
}

int Message::finish()
{
    if (char c = 0; m_rule.finish(&c) != 0)
        emit(c);
    if (m_phase == Phase::envelope && m_line_len > 0)
        end_of_head_line(false);
    if (m_phase == Phase::envelope)
        leave_head();
    if (m_phase == Phase::header && m_line_len > 0)
        header_line(false);
    return m_err;
}

std::size_t unique_name(std::array<char, k_unique_max>& out, const dplat::Stamp& stamp, std::string_view base,
                        std::string_view host)
{
    // The Maildir rules' TIME.UNIQUE.HOST: nothing in it comes from the
    // file system, whose numbers come again; the spool name for a reader.
    int len = std::snprintf(out.data(), out.size(), "%lld.M%06ldP%ldR%016llx_", static_cast<long long>(stamp.seconds),
                            stamp.micros, stamp.process, static_cast<unsigned long long>(stamp.random));
    auto n = static_cast<std::size_t>(std::max(len, 0));
    for (const char c : base) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (n + 5 >= out.size() / 2)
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
