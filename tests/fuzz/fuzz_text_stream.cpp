// SPDX-License-Identifier: ISC
// Fuzzes the text-stream reader: block reads and line reads, with buffer
// sizes taken from the input, against a few-line reference translation.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/platform.h"

namespace {

// CR LF reads as LF, any other CR stays, 0x1A ends the text.
std::string reference(const std::string& raw)
{
    std::string t;
    for (std::size_t i = 0; i < raw.size() && raw[i] != '\x1a'; ++i) {
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n'))
            t += raw[i];
    }
    return t;
}

// A scratch directory holding the one file F.D, read as the run reads a
// data file: through a search of its directory, taken once.
const std::string& scratch_dir()
{
    static std::string path = [] {
        char name[] = "/dev/shm/spoolsort-fuzz-XXXXXX";
        if (mkdtemp(name) == nullptr)
            std::abort();
        return std::string(name);
    }();
    return path;
}

const char* scratch_file()
{
    static const std::string path = scratch_dir() + "/F.D";
    return path.c_str();
}

plat::FindState& scratch_search()
{
    static plat::FindState state;
    static const bool searched = [] {
        const char* name = nullptr;
        return plat::find_first((scratch_dir() + "/*.x").c_str(), state, name) == ENOENT;  // listed, no execute file
    }();
    if (!searched)
        std::abort();
    return state;
}

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_text_stream: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const bool lines = (data[0] & 1) != 0;
    // From 1 byte up to past the reader's own 16384-byte loads.
    const std::size_t n = 1 + (static_cast<std::size_t>(data[0] >> 1) * 151 + data[1]) % 20000;
    const std::string raw(reinterpret_cast<const char*>(data + 2), size - 2);
    FILE* f = std::fopen(scratch_file(), "wb");
    if (f == nullptr || std::fwrite(raw.data(), 1, raw.size(), f) != raw.size() || std::fclose(f) != 0)
        fail("cannot write the scratch file");

    std::vector<char> reader_buf(plat::k_read_buffer_size);
    plat::TextReader reader(reader_buf);
    if (reader.open(scratch_search(), "F.D", plat::FileRole::data) != 0)
        fail("cannot open the scratch file");
    std::string got;
    std::vector<char> buf(n + 1, '\x55');
    bool ended = false;  // a short line piece without LF is the last one
    for (;;) {
        const std::size_t k = lines ? reader.read_line(buf.data(), n + 1) : reader.read_block(buf.data(), n);
        if (k == 0)
            break;
        if (k > n)
            fail("read past the buffer size");
        if (ended)
            fail("a line piece followed the end");
        if (lines) {
            if (buf[k] != '\0')
                fail("line not NUL-terminated");
            const auto lf = std::string(buf.data(), k).find('\n');
            if (lf != std::string::npos && lf != k - 1)
                fail("line read past its LF");
            ended = buf[k - 1] != '\n' && k < n;
        }
        got.append(buf.data(), k);
    }
    if (reader.error() != 0)
        fail("read error on a regular file");
    if (got != reference(raw))
        fail("translation differs from the reference");
    return 0;
}
