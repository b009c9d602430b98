// SPDX-License-Identifier: ISC
// Fuzzes whole runs: the input is decoded into a tiny spool, the tool runs
// in-process on it, and the guarantees are checked: every input file still
// exists once with its bytes, and each header file matches the model.
//
// Input: one byte choosing the account, one byte of OUTPUT's prior files,
// then for each of A.X A.D B.x B.d C.X C.D a two-byte length (0xffff: the
// file is absent) and that many bytes.
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model.h"
#include "spoolsort.h"

namespace fs = std::filesystem;
using spooltest::Tree;

namespace {

void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz_run: %s\n", what.c_str());
    std::abort();
}

void write(const fs::path& path, const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        fail("cannot write " + path.string());
}

Tree read_dir(const fs::path& dir)
{
    Tree t;
    for (const auto& e : fs::directory_iterator(dir)) {
        FILE* f = std::fopen(e.path().c_str(), "rb");
        std::string bytes;
        char buf[65536];
        std::size_t n = 0;
        while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.append(buf, n);
        if (f != nullptr)
            std::fclose(f);
        t[e.path().filename().string()] = bytes;
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const char* accounts[] = {"smith", "", "MAIL", "j\xe9", "C", "%s"};
    const std::string account = accounts[data[0] % 6];
    const std::uint8_t prior = data[1];
    std::size_t at = 2;
    Tree in0, out0;
    for (const char* name : {"A.X", "A.D", "B.x", "B.d", "C.X", "C.D"}) {
        if (at + 2 > size)
            break;
        const std::size_t len = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
        at += 2;
        if (len == 0xffff)
            continue;
        const std::size_t take = std::min(len, size - at);
        in0[name] = std::string(reinterpret_cast<const char*>(data + at), take);
        at += take;
    }
    if ((prior & 1) != 0) out0["A.X"] = "taken\n";
    if ((prior & 2) != 0) out0["B.d"] = "taken\n";
    if ((prior & 4) != 0) out0["C.h"] = "an old header\n";
    if ((prior & 8) != 0) out0["A.h"] = "read-only\n";

    char tmpl[] = "/dev/shm/spoolsort-run-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        fail("mkdtemp");
    const fs::path root = tmpl;
    fs::create_directory(root / "in");
    fs::create_directory(root / "out");
    for (const auto& [n, b] : in0)
        write(root / "in" / n, b);
    for (const auto& [n, b] : out0)
        write(root / "out" / n, b);
    if ((prior & 8) != 0)
        chmod((root / "out/A.h").c_str(), 0444);

    const fs::path cwd = fs::current_path();
    fs::current_path(root);
    const int saved_err = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    char arg0[] = "spoolsort", arg1[] = "in", arg2[] = "out";
    std::string arg3 = account;
    char* argv[] = {arg0, arg1, arg2, arg3.data(), nullptr};
    // The tool takes over every signal that would end it, libFuzzer's own
    // timer (SIGALRM) among them, and libFuzzer has a thread of its own on
    // which such a signal can land. While a run lasts they are ignored, so
    // the tool leaves them alone (as it does under nohup); libFuzzer's
    // handlers are put back after it.
    static std::array<struct sigaction, NSIG> handlers;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, nullptr, &handlers[static_cast<std::size_t>(sig)]);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                          SIGIO, SIGPWR, SIGSTKFLT})
        signal(sig, SIG_IGN);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        signal(sig, SIG_IGN);
    const int status = spoolsort::run(4, argv);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &handlers[static_cast<std::size_t>(sig)], nullptr);
    }
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    close(null_fd);
    fs::current_path(cwd);

    const Tree in1 = read_dir(root / "in"), out1 = read_dir(root / "out");
    const bool any_x = in0.count("A.X") + in0.count("B.x") + in0.count("C.X") > 0;
    if (status != (any_x ? 0 : 254))
        fail("exit status " + std::to_string(status));
    const std::string lost = spooltest::check_accounted(in0, out0, in1, out1);
    if (!lost.empty())
        fail(lost);
    for (const auto& [x, d] : {std::pair{"A.X", "A.D"}, {"B.x", "B.d"}, {"C.X", "C.D"}}) {
        if (in0.count(x) == 0 || !spooltest::model_selects(in0.at(x), account))
            continue;
        const std::string h = std::string(1, x[0]) + ".h";
        // A taken execute or data file name keeps the pair in the spool, its
        // header unwritten.
        if ((h == "A.h" && (prior & 1) != 0) || (h == "B.h" && (prior & 2) != 0)) {
            if (out1.count(h) != out0.count(h) || (out0.count(h) != 0 && out1.at(h) != out0.at(h)))
                fail("header file " + h + " written beside another message's file");
            continue;
        }
        const std::string want = (h == "A.h" && (prior & 8) != 0)
                                     ? "read-only\n"
                                     : spooltest::header_file(in0.at(x), in0.count(d) ? in0.at(d) : "");
        if (out1.count(h) == 0 || out1.at(h) != want)
            fail("header file " + h + " differs from the model");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
