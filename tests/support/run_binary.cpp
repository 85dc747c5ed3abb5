// SPDX-License-Identifier: GPL-2.0-or-later
// Running a built program with pipes, limits, a tracer and an environment of the test's choosing.

#include "run_binary.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch.h"

namespace {

// Reads both pipes to their end. Pipes, not files: a file-size limit set for the child
// would cap capture files too.
void drain(int out_fd, int err_fd, std::string& out, std::string& err)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            throw std::runtime_error("poll failed");
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

run_result run_binary(const std::string& program, const std::vector<std::string>& args,
                      const run_options& options)
{
    // QUELMAR_TEST_WRAPPER (words split at spaces) runs the program under a checker such as valgrind.
    std::vector<std::string> argv_storage = options.wrapper;
    if (const char* wrapper = std::getenv("QUELMAR_TEST_WRAPPER"); wrapper && options.wrapper.empty()) {
        std::istringstream words(wrapper);
        for (std::string w; words >> w;)
            argv_storage.push_back(w);
    }
    const std::string executable = argv_storage.empty() ? program : argv_storage.front();
    argv_storage.push_back(program);
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Under a tracer the leak checker of a sanitizer build cannot run (it needs ptrace
    // itself), and those runs are about faults, not leaks. Built before fork: the child
    // of a threaded test may not allocate.
    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e)
        if (options.wrapper.empty() || std::string_view(*e).substr(0, 13) != "ASAN_OPTIONS=")
            env_storage.emplace_back(*e);
    // A preloaded library comes before a sanitizer build's runtime, which then refuses to
    // start unless told that this is meant: set in the environment, or by the wrapper
    // (strace's -E).
    const auto preload = [](const std::string& e) { return e.starts_with("LD_PRELOAD="); };
    const bool preloads = std::any_of(options.env.begin(), options.env.end(), preload) ||
                          std::any_of(options.wrapper.begin(), options.wrapper.end(), preload);
    if (!options.wrapper.empty() || preloads) {
        std::erase_if(env_storage, [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string added = options.wrapper.empty() ? "" : "detect_leaks=0";
        if (preloads)
            added += std::string(added.empty() ? "" : ":") + "verify_asan_link_order=0";
        env_storage.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + added);
    }
    // The options' entries replace those of the same name (getenv finds the first).
    for (const std::string& added : options.env) {
        const std::string name = added.substr(0, added.find('=') + 1);
        std::erase_if(env_storage, [&](const std::string& e) { return e.starts_with(name); });
        env_storage.push_back(added);
    }
    std::vector<char*> envp;
    for (std::string& e : env_storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    if (options.stdout_closed || !options.stdout_path.empty()) {
        // Closed before the program starts, so its very first write finds no reader.
        close(out_pipe[0]);
        out_pipe[0] = open("/dev/null", O_RDONLY);  // drains as an empty stream
    }
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out_fd = out_pipe[1];
        if (!options.stdout_path.empty())
            out_fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_pipe[1], 2) < 0 || chdir(options.cwd.c_str()) != 0)
            _exit(127);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (out_fd != out_pipe[1])
            close(out_fd);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        if (options.file_size_limit >= 0) {
            const auto most = static_cast<rlim_t>(options.file_size_limit);
            const rlimit limit{most, most};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(127);
        }
        // Groups first: after setuid the process may no longer change them.
        if (options.as_nobody && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody_id) != 0 || setuid(nobody_id) != 0))
            _exit(127);
        execvpe(executable.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    run_result result{};
    drain(out_pipe[0], err_pipe[0], result.out, result.err);
    int wstatus = 0;
    rusage usage{};
    if (wait4(pid, &wstatus, 0, &usage) != pid)
        throw std::runtime_error("waitpid failed");
    result.peak_kib = usage.ru_maxrss;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    struct stat info = {};
    if (!options.stdout_path.empty() && stat(options.stdout_path.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
        const bytes captured = read_file(options.stdout_path);
        result.out.assign(captured.begin(), captured.end());
    }
    return result;
}
