// SPDX-License-Identifier: GPL-2.0-or-later
// Times quelmar against the unavoidable part of its work (libgpod's load and free, the
// baseline program) on synthetic libraries, and shows where quelmar's own time goes.
//
// usage: bench [--csv] [--pairs K] [--shape S] [--cache DIR] [--quelmar PATH] [--against OTHER]
//              [--tmpfs DIR] [--disk DIR] [N ...]
//   N: library sizes (default 1000 8000 65535); K: rounds per size (default 21); PATH: the
//   quelmar to time (default the one built beside the benchmark). OTHER: a second quelmar
//   timed in the same rounds, before PATH in odd rounds and after it in even ones, with
//   the median of its per-round ratio to PATH (OTHER / PATH) on the tmpfs and on the disk:
//   two builds timed in separate runs differ by more than most changes do.
//   Each round runs quelmar twice, writing its cache on a tmpfs (default /dev/shm), which
//   shows the program's own work, and on the disk (default the build folder), which adds
//   what the disk costs, its syncs included. With --csv, standard output holds only the
//   table, as comma-separated values with a header line, for scripts to read. S: the
//   libraries' shape, "tracks" (the default), "playlists", "podcasts" or "no-ids"
//   (synthetic_library.h).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peak.h"
#include "synthetic_library.h"

namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct sample {
    double wall_ms = 0;
    long max_rss_kib = 0;
    long page_faults = 0;
    std::vector<std::pair<std::string, double>> stages;  // progress line, ms until the next one (or exit)
};

// Runs `program [option] db` in `work`, stdout into a pipe whose lines are time-stamped as
// they arrive: the converter flushes each progress line before the work it announces.
sample run_once(const std::string& program, const std::string& db, const std::string& work,
                const char* option = nullptr)
{
    int out[2];
    if (pipe(out) != 0)
        std::exit(2);
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (dup2(out[1], 1) < 0 || dup2(null, 2) < 0 || chdir(work.c_str()) != 0)
            _exit(127);
        close(out[0]);
        close(out[1]);
        if (option)
            execl(program.c_str(), program.c_str(), option, db.c_str(), static_cast<char*>(nullptr));
        else
            execl(program.c_str(), program.c_str(), db.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::vector<std::pair<std::string, clock_type::time_point>> lines;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        const auto now = clock_type::now();
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
            lines.emplace_back(pending.substr(0, nl), now);
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = clock_type::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s failed\n", program.c_str(), db.c_str());
        std::exit(2);
    }
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    sample s;
    s.wall_ms = ms(end - start);
    s.max_rss_kib = usage.ru_maxrss;
    s.page_faults = usage.ru_minflt + usage.ru_majflt;
    for (std::size_t i = 0; i < lines.size(); ++i)
        s.stages.emplace_back(lines[i].first,
                              ms((i + 1 < lines.size() ? lines[i + 1].second : end) - lines[i].second));
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The library of `shape` and `n` tracks in `cache` ("tracks": N/iTunesDB, else SHAPE-N/),
// written there first when it is not.
std::string cached_library(const fs::path& cache, const std::string& shape, std::size_t n)
{
    const fs::path db = cache / ((shape == "tracks" ? "" : shape + "-") + std::to_string(n)) / "iTunesDB";
    if (!fs::exists(db)) {
        std::fprintf(stderr, "writing a synthetic library of %zu tracks to %s (once; cached)\n", n,
                     db.c_str());
        fs::create_directories(db.parent_path());
        const fs::path partial = db.string() + ".partial";
        // Written by a child: the children measured later are forked from this process and
        // start with its resident memory, which must not hold a whole library.
        const pid_t pid = fork();
        if (pid == 0) {
            const library_shape library = shaped_library(shape, n);
            _exit(write_itunesdb(partial.string(), library.tracks, library.playlists, library.ids) ? 0 : 1);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::exit(2);
        fs::rename(partial, db);
    }
    return db.string();
}

// The machine the figures come from, so that two machines' tables can be told apart: the
// kernel, the transparent huge page setting (huge pages decide much of a large load's cost)
// and the CPUs this process may run on.
std::string machine_line()
{
    utsname name{};
    uname(&name);
    std::string thp = "unknown";
    if (std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
        char text[128] = {};
        if (std::fgets(text, sizeof text, f)) {
            const std::string line = text;
            const std::size_t open = line.find('['), close = line.find(']');
            if (open != std::string::npos && close > open)
                thp = line.substr(open + 1, close - open - 1);
        }
        std::fclose(f);
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    return std::string("machine: kernel ") + name.release + ", THP " + thp + ", " + std::to_string(usable) +
           " CPUs usable of " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

int main(int argc, char** argv)
{
    int pairs = 21;
    fs::path cache = BENCH_CACHE;
    std::string quelmar = QUELMAR_BIN;
    std::string against;
    fs::path tmpfs_parent = "/dev/shm", disk_parent = BENCH_DISK_WORK;
    std::vector<std::size_t> sizes;
    bool csv = false;
    std::string shape = "tracks";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--csv")
            csv = true;
        else if (a == "--pairs" && i + 1 < argc)
            pairs = std::atoi(argv[++i]);
        else if (a == "--shape" && i + 1 < argc)
            shape = argv[++i];
        else if (a == "--cache" && i + 1 < argc)
            cache = argv[++i];
        else if (a == "--quelmar" && i + 1 < argc)
            quelmar = argv[++i];
        else if (a == "--against" && i + 1 < argc)
            against = argv[++i];
        else if (a == "--tmpfs" && i + 1 < argc)
            tmpfs_parent = argv[++i];
        else if (a == "--disk" && i + 1 < argc)
            disk_parent = argv[++i];
        else
            sizes.push_back(static_cast<std::size_t>(std::strtoul(a.c_str(), nullptr, 10)));
    }
    if (sizes.empty())
        sizes = {1000, 8000, 65535};

    std::vector<std::string> dbs;
    for (std::size_t n : sizes)
        dbs.push_back(cached_library(cache, shape, n));

    const auto make_work = [](const fs::path& parent) {
        std::string name = (parent / "quelmar-bench-XXXXXX").string();
        if (!mkdtemp(name.data())) {
            std::perror(name.c_str());
            std::exit(2);
        }
        return name;
    };
    const std::string work = make_work(tmpfs_parent), disk = make_work(disk_parent);
    std::fprintf(stderr, "caches written in %s (tmpfs) and %s (disk)\n", work.c_str(), disk.c_str());
    // Beside the table: on standard error with --csv, whose standard output is the table alone.
    std::fprintf(csv ? stderr : stdout, "%s\n", machine_line().c_str());

    if (csv)
        std::printf(
            "tracks,base_ms,reuse_ms,tmpfs_ms,ratio,disk_ms,disk_ratio,vs_reuse,base_mib,q_mib,mem_ratio,"
            "rusage_ratio,base_faults,q_faults%s\n",
            against.empty() ? "" : ",against_ratio,against_disk_ratio");
    else
        std::printf(
            "\n%zu rounds per size after a warm-up, each running baseline, baseline --heap-reuse and "
            "quelmar\n(its cache on the tmpfs, then on the disk); times are medians, ratios the medians of "
            "the\nper-round ratios against the baseline. quelmar sets the allocator as --heap-reuse does, "
            "which\nalone speeds up libgpod's load: the ratio against it is quelmar's own work. MiB: the "
            "peak of\nresident memory, counted exactly in as many traced runs of each after the rounds "
            "(peak.cpp),\nand the median of its ratio; rusage: the same ratio from ru_maxrss, which can miss "
            "a "
            "few\nhundred KiB of either peak. Faults: page faults of the process (minor and major), "
            "median.\n\n",
            static_cast<std::size_t>(pairs));
    if (!csv && !against.empty())
        std::printf("other/q: %s against %s in the same rounds, the median of the per-round ratios\n(above "
                    "1: %s is the faster), with the cache on the tmpfs and on the disk.\n\n",
                    against.c_str(), quelmar.c_str(), quelmar.c_str());
    if (!csv)
        std::printf("%8s %9s %9s %9s %7s %9s %7s %8s %9s %9s %9s %7s %8s %8s%s\n", "tracks", "base ms",
                    "+reuse", "tmpfs ms", "ratio", "disk ms", "ratio", "vs+reuse", "base MiB", "q MiB",
                    "mem ratio", "rusage", "base flt", "q flt", against.empty() ? "" : "  other/q  (disk)");
    std::vector<sample> last_quelmar;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        run_once(BASELINE_BIN, dbs[k], work);
        run_once(BASELINE_BIN, dbs[k], work, "--heap-reuse");
        // What is timed must be right: the warm-up's caches have to pass the dump's check
        // (run_once ends the benchmark when it fails).
        for (const std::string& program : {quelmar, against}) {
            if (program.empty())
                continue;
            run_once(program, dbs[k], work);
            run_once(program, dbs[k], disk);
            run_once(QUELMAR_DUMP_BIN, work, work, "--check");
            run_once(QUELMAR_DUMP_BIN, disk, disk, "--check");
        }
        std::vector<double> base_ms, reuse_ms, q_ms, d_ms, ratios, d_ratios, reuse_ratios, rss_ratios,
            base_peak, q_peak, peak_ratios, base_faults, q_faults, other_ratios, other_d_ratios;
        last_quelmar.clear();
        for (int p = 0; p < pairs; ++p) {
            const sample b = run_once(BASELINE_BIN, dbs[k], work);
            const sample r = run_once(BASELINE_BIN, dbs[k], work, "--heap-reuse");
            // Whichever runs first after the baseline pays for what the machine does
            // after another program's run, so the two builds take turns at it.
            sample o, od;
            const auto run_other = [&] {
                o = run_once(against, dbs[k], work);
                od = run_once(against, dbs[k], disk);
            };
            const bool other_first = p % 2 == 0;
            if (!against.empty() && other_first)
                run_other();
            const sample q = run_once(quelmar, dbs[k], work);
            const sample d = run_once(quelmar, dbs[k], disk);
            if (!against.empty() && !other_first)
                run_other();
            if (!against.empty()) {
                other_ratios.push_back(o.wall_ms / q.wall_ms);
                other_d_ratios.push_back(od.wall_ms / d.wall_ms);
            }
            base_ms.push_back(b.wall_ms);
            reuse_ms.push_back(r.wall_ms);
            q_ms.push_back(q.wall_ms);
            d_ms.push_back(d.wall_ms);
            ratios.push_back(q.wall_ms / b.wall_ms);
            d_ratios.push_back(d.wall_ms / b.wall_ms);
            reuse_ratios.push_back(q.wall_ms / r.wall_ms);
            rss_ratios.push_back(static_cast<double>(q.max_rss_kib) / static_cast<double>(b.max_rss_kib));
            base_faults.push_back(static_cast<double>(b.page_faults));
            q_faults.push_back(static_cast<double>(q.page_faults));
            last_quelmar.push_back(q);
        }
        // After the timed rounds: a traced run leaves the machine otherwise than a plain one.
        for (int p = 0; p < pairs; ++p) {
            const long bp = exact_peak_kib(BASELINE_BIN, dbs[k], work);
            const long qp = exact_peak_kib(quelmar, dbs[k], work);
            base_peak.push_back(static_cast<double>(bp));
            q_peak.push_back(static_cast<double>(qp));
            peak_ratios.push_back(static_cast<double>(qp) / static_cast<double>(bp));
        }
        std::printf(
            csv ? "%zu,%.1f,%.1f,%.1f,%.3f,%.1f,%.3f,%.3f,%.1f,%.1f,%.3f,%.3f,%.0f,%.0f"
                : "%8zu %9.1f %9.1f %9.1f %7.3f %9.1f %7.3f %8.3f %9.1f %9.1f %9.3f %7.3f %8.0f %8.0f",
            sizes[k], median(base_ms), median(reuse_ms), median(q_ms), median(ratios), median(d_ms),
            median(d_ratios), median(reuse_ratios), median(base_peak) / 1024, median(q_peak) / 1024,
            median(peak_ratios), median(rss_ratios), median(base_faults), median(q_faults));
        if (!against.empty())
            std::printf(csv ? ",%.3f,%.3f" : "  %7.3f  %6.3f", median(other_ratios), median(other_d_ratios));
        std::printf("\n");
        std::fflush(stdout);
    }

    if (!csv) {
        std::printf("\nquelmar per stage at %zu tracks, cache on the tmpfs (median ms; each stage runs from "
                    "its progress\n"
                    "line to the next, "
                    "the last one to the exit, so it includes releasing the database)\n\n",
                    sizes.back());
        std::map<std::string, std::vector<double>> per_stage;
        for (const sample& s : last_quelmar)
            for (const auto& [line, ms] : s.stages)
                per_stage[line].push_back(ms);
        for (const auto& [line, ms] : last_quelmar.front().stages)
            std::printf("  %-30s %9.2f\n", line.c_str(), median(per_stage[line]));
    }
    fs::remove_all(work);
    fs::remove_all(disk);
    return 0;
}
