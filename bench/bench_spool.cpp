// SPDX-License-Identifier: ISC
// Benchmark: spoolsort against the floor program, plain and durable, on
// generated spools, on tmpfs and on disk, with 10% and 100% of the messages
// selected. Prints median time per message and the ratios, the share of
// the wall time the run's own thread spent on a CPU, system calls per
// selected and unselected message (all threads, and the run's thread
// alone), peak resident memory, and the growth from the smaller spool to
// the larger.
//
// Usage: bench_spool [--smoke] [--sizes N,N] [--selected P,P] [--runs R] [--fs tmpfs,disk]
//                    [--starve NICE,LOOPS] [--tool PATH] [--baseline PATH]
//        bench_spool --generate DIR N [P]   (only write a spool of N messages, P% selected)
//
// --starve runs every program on two CPUs at priority NICE beside LOOPS
// busy loops on the same CPUs (a cron job on a busy machine); --tool times
// another build of spoolsort (the one built without read-ahead, say);
// --baseline runs one more build interleaved with the rest (the code
// before a change), so that before and after are timed in one series.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* k_account = "jsmith";

std::string crlf(const std::string& s)
{
    std::string t;
    for (const char c : s) {
        if (c == '\n')
            t += '\r';
        t += c;
    }
    return t;
}

void write_file(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A deterministic spool of n messages; `selected` of every 100 name the
// account. Nine in ten pairs are A0000001.X / .D as a DOS system wrote
// them, one in ten the lower-case b0000001.x / .d.
void generate(const fs::path& dir, int n, int selected, unsigned seed)
{
    fs::create_directories(dir);
    std::mt19937 rng(seed);
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
    static const char* others[] = {"mbrown", "kwong", "alee", "rpatel", "tnguyen", "dcruz"};
    static const char* hosts[] = {"hub", "far", "gateway", "relay", "uunet"};
    for (int i = 1; i <= n; ++i) {
        char base[16];
        const bool lower = i % 10 == 0;
        std::snprintf(base, sizeof base, lower ? "b%07d" : "A%07d", i);
        std::string rcpt;
        const int count = 1 + pick(4);
        const bool mine = (i * 37) % 100 < selected;
        for (int r = 0; r < count; ++r)
            rcpt += std::string(r ? " " : "") + (mine && r == count - 1 ? k_account : others[pick(6)]);
        std::string x = "U uucp " + std::string(hosts[pick(5)]) + "\n";
        x += "# queued by uucico for delivery, job " + std::to_string(i) + ", grade N\n";
        x += "F D." + std::string(base) + "\nI D." + std::string(base) + "\n";
        x += "R uucp@" + std::string(hosts[pick(5)]) + ".uucp\nZ\nN\n";
        x += "# return status to the sender when the command fails on this system\n";
        x += "C rmail " + rcpt + "\n";
        std::string d = "From uucp Tue Dec 22 10:00:00 2026 remote from hub\n";
        for (int r = 0, hops = 3 + pick(6); r < hops; ++r)
            d += "Received: from " + std::string(hosts[pick(5)]) + ".uucp by " + hosts[pick(5)] +
                ".uucp with UUCP id AA" + std::to_string(rng() % 99999) +
                "; Tue, 22 Dec 2026 09:" + std::to_string(10 + pick(50)) + ":00 +0000\n";
        d += "From: Mary Lee <mary@hub.uucp>\nTo: " + rcpt + "\nSubject: report " + std::to_string(i) +
            "\nDate: Tue, 22 Dec 2026 09:00:00 +0000\nMessage-Id: <" + base +
            "@hub.uucp>\n"
            "X-Mailer: mailx 8.1\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n";
        const int body = pick(100) == 0 ? 200000 + pick(200000) : 1500 + pick(4000);
        std::string line = "The quarterly figures are attached below; call me with any questions.\n";
        while (static_cast<int>(d.size()) < body)
            d += line;
        const std::string stem = (dir / base).string();
        write_file(stem + (lower ? ".x" : ".X"), crlf(x));
        write_file(stem + (lower ? ".d" : ".D"), crlf(d));
    }
}

// A fresh copy of a spool directory: hard links to its files, since a run
// only reads and renames them. Not timed.
void fresh_copy(const fs::path& spool, const fs::path& work)
{
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work / "out");
    fs::create_directory(work / "in");
    for (const auto& e : fs::directory_iterator(spool)) {
        if (link(e.path().c_str(), (work / "in" / e.path().filename()).c_str()) != 0) {
            std::perror("link");
            std::exit(1);
        }
    }
}

struct Run {
    double seconds;
    double cpu_seconds;   // user and system time: steadier than the wall clock here
    double main_seconds;  // on a CPU in the process's first thread: the run's own
    long max_rss_kib;
    int status;
};

// --starve: the CPUs the programs and the busy loops share, and the
// programs' priority.
cpu_set_t g_starve_cpus;
int g_starve_nice = 0;
bool g_starve = false;

void pin_to_starved_cpus()
{
    if (g_starve)
        sched_setaffinity(0, sizeof g_starve_cpus, &g_starve_cpus);
}

Run run(const std::vector<std::string>& args, const fs::path& cwd)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        if (g_starve) {
            pin_to_starved_cpus();
            setpriority(PRIO_PROCESS, 0, g_starve_nice);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The first thread's time is read while the process is a zombie, once
    // its other threads are gone: its schedstat holds that thread's alone.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double main_seconds = 0;
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
        unsigned long long ns = 0;
        if (stat >> ns)
            main_seconds = static_cast<double>(ns) / 1e9;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {seconds, cpu, main_seconds, usage.ru_maxrss,
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// System calls of one run, counted by strace -c: name -> {calls, errors};
// of every thread, or (`all_threads` false) of the first thread alone,
// which strace follows without -f.
std::map<std::string, std::pair<long, long>> count_calls(const std::string& prog, const fs::path& cwd,
                                                         bool all_threads = true)
{
    std::map<std::string, std::pair<long, long>> calls;
    const fs::path log = cwd / "strace.log";
    std::vector<std::string> args = {"/usr/bin/strace", "-c", "-o", log.string(), prog, "in", "out", k_account};
    if (all_threads)
        args.insert(args.begin() + 1, "-f");
    const Run r = run(args, cwd);
    if (r.status != 0 && r.status != 254)
        return calls;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::vector<std::string> t;
        for (std::string w; s >> w;)
            t.push_back(w);
        if (t.size() < 5 || t[0].find_first_not_of("0123456789.") != std::string::npos || t.back() == "total")
            continue;
        calls[t.back()] = {std::atol(t[3].c_str()), t.size() == 6 ? std::atol(t[4].c_str()) : 0};
    }
    return calls;
}

long total(const std::map<std::string, std::pair<long, long>>& c, bool errors = false)
{
    long n = 0;
    for (const auto& [name, v] : c)
        n += errors ? v.second : v.first;
    return n;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string item; std::getline(ss, item, ',');)
        out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes = {10000, 100000};
    std::vector<std::string> file_systems = {"tmpfs", "disk"};
    std::vector<int> selected = {10, 100};
    int runs = 5;
    bool smoke = false;
    int busy_loops = 0;
    std::string tool = SPOOLSORT_BIN;
    std::string baseline;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            smoke = true;
            sizes = {300};
            runs = 1;
            file_systems = {"tmpfs"};
            selected = {10};
        } else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (const auto& s : split(argv[++i]))
                sizes.push_back(std::atoi(s.c_str()));
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--generate" && i + 2 < argc) {
            generate(argv[i + 1], std::atoi(argv[i + 2]), i + 3 < argc ? std::atoi(argv[i + 3]) : 10, 1998);
            return 0;
        } else if (a == "--selected" && i + 1 < argc) {
            selected.clear();
            for (const auto& s : split(argv[++i]))
                selected.push_back(std::atoi(s.c_str()));
        } else if (a == "--fs" && i + 1 < argc) {
            file_systems = split(argv[++i]);
        } else if (a == "--starve" && i + 1 < argc) {
            const auto v = split(argv[++i]);
            g_starve = v.size() == 2;
            g_starve_nice = g_starve ? std::atoi(v[0].c_str()) : 0;
            busy_loops = g_starve ? std::atoi(v[1].c_str()) : 0;
        } else if (a == "--tool" && i + 1 < argc) {
            tool = argv[++i];
        } else if (a == "--baseline" && i + 1 < argc) {
            baseline = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_spool [--smoke] [--sizes N,N] [--selected P,P] [--runs R] [--fs tmpfs,disk] "
                         "[--starve NICE,LOOPS] [--tool PATH] [--baseline PATH]\n");
            return 2;
        }
    }
    const std::string floor = FLOOR_BIN;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    std::vector<pid_t> loops;
    if (g_starve) {
        CPU_ZERO(&g_starve_cpus);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c) {
            if (CPU_ISSET(c, &cpus)) {
                CPU_SET(c, &g_starve_cpus);
                ++taken;
            }
        }
        usable = std::min(usable, 2);
        for (int k = 0; k < busy_loops; ++k) {
            const pid_t pid = fork();
            if (pid == 0) {
                pin_to_starved_cpus();
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            loops.push_back(pid);
        }
        std::printf("starved: two CPUs, nice %d, beside %d busy loops\n", g_starve_nice, busy_loops);
    }
    std::printf("spoolsort benchmark: median of %d runs, %d usable cores (spoolsort: %d readers); "
                "floor: plain, durable (fdatasync per header, directories synced at the end)\n",
                runs, usable, std::min(2, usable - 1));
    int failures = 0;
    std::map<std::string, std::map<int, double>> per_message;  // "fs prog" -> size -> us
    // The programs, run interleaved in an order that rotates, so that drift
    // hits all alike.
    std::vector<std::vector<std::string>> progs = {{floor}, {floor, "--durable"}, {tool}};
    if (!baseline.empty())
        progs.push_back({baseline});
    const int count = static_cast<int>(progs.size());
    const char* names[] = {"floor", "durable", "spoolsort", "baseline"};
    for (const auto& fsname : file_systems) {
        const fs::path root =
            fs::path(fsname == "tmpfs" ? "/dev/shm" : "/var/tmp") / ("spoolsort-bench-" + std::to_string(getpid()));
        for (const int selected_percent : selected) {
            for (const int n : sizes) {
                const fs::path spool = root / ("spool" + std::to_string(n));
                generate(spool, n, selected_percent, 1998);
                std::vector<double> times[4], cpu_times[4], main_shares[4];
                long rss = 0;
                for (int r = 0; r < runs; ++r) {
                    for (int k = 0; k < count; ++k) {
                        const int p = (k + r) % count;
                        std::vector<std::string> args = progs[static_cast<std::size_t>(p)];
                        args.insert(args.end(), {"in", "out", k_account});
                        fresh_copy(spool, root / "work");
                        const Run result = run(args, root / "work");
                        const auto moved =
                            std::distance(fs::directory_iterator(root / "work/out"), fs::directory_iterator{});
                        if (result.status != 0 || moved == 0) {
                            std::fprintf(stderr, "%s: status %d, %ld files in out\n", names[p], result.status,
                                         static_cast<long>(moved));
                            ++failures;
                        }
                        times[p].push_back(result.seconds);
                        cpu_times[p].push_back(result.cpu_seconds);
                        main_shares[p].push_back(result.main_seconds / result.seconds);
                        if (p == 2)
                            rss = std::max(rss, result.max_rss_kib);
                    }
                }
                double t[4], c[4];
                for (int p = 0; p < count; ++p) {
                    t[p] = median(times[p]) / n * 1e6;
                    c[p] = median(cpu_times[p]) / n * 1e6;
                }
                if (selected_percent == selected.front()) {
                    per_message[fsname + " floor"][n] = t[0];
                    per_message[fsname + " spoolsort"][n] = t[2];
                    per_message[fsname + " floor cpu"][n] = c[0];
                    per_message[fsname + " spoolsort cpu"][n] = c[2];
                }
                std::printf("%-5s %3d%% N=%-7d wall us/msg: floor %6.2f, durable %7.2f, spoolsort %6.2f; ratio to "
                            "floor %.3f, to durable %.3f;  cpu: floor %6.2f, durable %6.2f, spoolsort %6.2f, ratio "
                            "%.3f, %.3f;  peak RSS %ld KiB\n",
                            fsname.c_str(), selected_percent, n, t[0], t[1], t[2], t[2] / t[0], t[2] / t[1], c[0], c[1],
                            c[2], c[2] / c[0], c[2] / c[1], rss);
                std::printf("%-5s %3d%% N=%-7d run thread on a CPU %.0f%% of the wall time", fsname.c_str(),
                            selected_percent, n, 100 * median(main_shares[2]));
                if (count == 4)
                    std::printf("; baseline %6.2f us/msg, ratio to floor %.3f, to durable %.3f, run thread %.0f%%; "
                                "spoolsort to baseline %.3f",
                                t[3], t[3] / t[0], t[3] / t[1], 100 * median(main_shares[3]), t[2] / t[3]);
                std::printf("\n");
                std::fflush(stdout);
                std::error_code ec;
                fs::remove_all(spool, ec);
            }
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    if (sizes.size() >= 2) {
        for (const auto& [what, by_size] : per_message)
            std::printf("growth %-19s us/msg at N=%d over N=%d: %.3f\n", what.c_str(), sizes.back(), sizes.front(),
                        by_size.at(sizes.back()) / by_size.at(sizes.front()));
    }

    for (const pid_t pid : loops) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    // System calls per message: the difference between spools of k and 2k
    // messages, all selected or none, cancels the fixed cost of a run.
    if (access("/usr/bin/strace", X_OK) == 0) {
        const int k = smoke ? 100 : 1000;
        const fs::path root = fs::path("/dev/shm") / ("spoolsort-strace-" + std::to_string(getpid()));
        for (const int percent : {100, 0}) {
            // spoolsort, its run's thread alone, the floor.
            std::map<std::string, std::pair<long, long>> c[3][2];  // [prog][size]
            for (int s = 0; s < 2; ++s) {
                const fs::path spool = root / "spool";
                std::error_code ec;
                fs::remove_all(spool, ec);
                generate(spool, k * (s + 1), percent, 7);
                for (int p = 0; p < 3; ++p) {
                    fresh_copy(spool, root / "work");
                    c[p][s] = count_calls(p == 2 ? floor : tool, root / "work", p != 1);
                }
            }
            const char* who[] = {"spoolsort", "run thread", "floor"};
            for (int p = 0; p < 3; ++p) {
                std::printf("syscalls per %s message, %-10s %.2f (failed %.2f):", percent ? "selected" : "unselected",
                            who[p], double(total(c[p][1]) - total(c[p][0])) / k,
                            double(total(c[p][1], true) - total(c[p][0], true)) / k);
                for (const auto& [name, v] : c[p][1]) {
                    const long d = v.first - (c[p][0].count(name) ? c[p][0].at(name).first : 0);
                    if (d * 10 >= k)
                        std::printf(" %s %.2f", name.c_str(), double(d) / k);
                }
                std::printf("\n");
            }
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    } else {
        std::printf("strace not found: no system call counts\n");
    }
    return failures == 0 ? 0 : 1;
}
