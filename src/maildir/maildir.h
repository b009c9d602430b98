// SPDX-License-Identifier: ISC
// spoolsort-maildir: delivers the messages spoolsort sorted into an output
// directory (NAME.X, NAME.d, NAME.h) into a Maildir, each exactly once.
// The one shared header of the program: its limits and its procedures.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "maildir/platform/delivery.h"
#include "platform/text_rule.h"

namespace maildir {

constexpr int k_exit_ok = 0;         // every message delivered, or none to deliver
constexpr int k_exit_some_left = 1;  // a message stayed in output-path, said why
constexpr int k_exit_nothing = 254;  // output-path or the Maildir unusable: nothing done
constexpr int k_exit_usage = 255;    // wrong arguments

// Messages made durable together: their files in tmp/ synced, then their
// names in new/, one sync of new/ for all.
constexpr std::size_t k_group_max = 64;
// An envelope line longer than this is no envelope line: the message
// starts there.
constexpr std::size_t k_envelope_line_max = 1024;
// The Return-Path built from the envelope: hosts and sender.
constexpr std::size_t k_path_max = 2048;
// A Maildir name: time, process, random bits, spool name and host; with
// the execute file's name before it, a claim's name fits any file system.
constexpr std::size_t k_unique_max = 160;

// The message text of a data file as the spool's text streams read it,
// with the UUCP envelope at its head made a Return-Path header. Fed the
// data file's bytes in pieces of any size; hands what to write to `out`.
class Message {
public:
    using Sink = int (*)(void* context, std::string_view bytes);
    Message(Sink sink, void* context) : m_sink(sink), m_context(context) {}
    /// The next bytes of the data file; the first failed write's errno.
    [[nodiscard]] int feed(std::string_view bytes);
    /// After the last piece.
    [[nodiscard]] int finish();

private:
    // Where the text is: the envelope lines, the header block after them
    // (once there was an envelope), the rest.
    enum class Phase { envelope, header, body };

    void put_text(std::string_view text);
    int emit(char c);
    int end_of_head_line(bool complete);
    int header_line(bool complete);
    int leave_head();
    int out(std::string_view bytes);

    Sink m_sink;
    void* m_context;
    plat::TextRule m_rule;
    std::array<char, 4096> m_text{};  // a piece translated
    Phase m_phase = Phase::envelope;
    bool m_in_line = false;   // the header line held goes on past the buffer
    bool m_dropping = false;  // in a Return-Path field of the message's own
    int m_err = 0;
    std::size_t m_envelope = 0;  // envelope lines read
    std::array<char, k_envelope_line_max> m_line{};
    std::size_t m_line_len = 0;
    std::array<char, k_path_max> m_hosts{};  // "HOST!" for each line that names one
    std::size_t m_hosts_len = 0;
    std::array<char, k_path_max> m_sender{};  // the last envelope line's sender
    std::size_t m_sender_len = 0;
};

/// Delivers every message of `output` into the Maildir `maildir`; the
/// exit status.
int deliver(const char* output, const char* maildir);

/// A new Maildir name for the message of the execute file `base`, made at
/// `stamp` on the host `host`: SECONDS.MMICROSPPIDRRANDOM_NAME.HOST.
std::size_t unique_name(std::array<char, k_unique_max>& out, const dplat::Stamp& stamp, std::string_view base,
                        std::string_view host);

}  // namespace maildir
