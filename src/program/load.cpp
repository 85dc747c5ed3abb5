// SPDX-License-Identifier: GPL-2.0-or-later
// libgpod's load with its faults contained: fatal signals, endless loops and runaway memory
// end in one line, warnings are capped; and its track list as an array.

#include "program/load.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "program/companions.h"
#include "program/notices.h"

namespace program {

unsigned long long load_cpu_limit_us(unsigned long long database_bytes)
{
    return 5'000'000ull + database_bytes * 1'000'000ull / (1ull << 20);
}

unsigned long long load_memory_limit(unsigned long long footprint_bytes)
{
    constexpr unsigned long long most = ~0ull / 2;
    const unsigned long long per_byte = memory_limit_per_byte;
    if (footprint_bytes > (most - memory_limit_base) / per_byte)
        return most;
    return memory_limit_base + per_byte * footprint_bytes;
}

namespace {

const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr std::size_t fatal_count = sizeof fatal_signals / sizeof fatal_signals[0];

// Formatted before the load, so that the handlers only have to write(2) them: the hint
// about the companion files (or ""), the cause for each way the load can end, the last line.
struct load_texts {
    const char* hint;
    const char* crashed[fatal_count];
    const char* too_slow;
    const char* too_large;
    const char* last;
};
const load_texts* volatile texts = nullptr;

// The load's limits, for the tick: CPU time (from the process's CPU clock when the load
// began) and resident pages, read from an open /proc/self/statm (-1: not available).
volatile long long cpu_limit_ns = 0;
volatile long resident_limit_pages = 0;
volatile int statm_fd = -1;

long long cpu_clock_ns()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The second number of statm, with calls that are safe in a signal handler; -1 when unread.
long resident_pages()
{
    const int fd = statm_fd;
    char text[128];
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
        return -1;
    const ssize_t n = read(fd, text, sizeof text - 1);
    if (n <= 0)
        return -1;
    std::size_t i = 0;
    while (i < static_cast<std::size_t>(n) && text[i] != ' ')  // the total size
        ++i;
    long pages = 0;
    for (++i; i < static_cast<std::size_t>(n) && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + (text[i] - '0');
    return pages;
}

void write_all(const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The hint, the cause and the last line, then the end: no output file exists yet.
[[noreturn]] void refuse_load(const char* cause)
{
    const load_texts* t = texts;
    write_all(t->hint);
    write_all(cause);
    write_all(t->last);
    _exit(1);
}

extern "C" void load_crashed(int signal_number)
{
    std::size_t i = 0;
    while (i + 1 < fatal_count && fatal_signals[i] != signal_number)
        ++i;
    refuse_load(texts->crashed[i]);
}

// Every few milliseconds of the load's CPU time: past either limit the load is refused.
extern "C" void load_tick(int)
{
    const int saved = errno;
    if (cpu_clock_ns() >= cpu_limit_ns)
        refuse_load(texts->too_slow);
    const long pages = resident_pages();
    if (pages > resident_limit_pages)
        refuse_load(texts->too_large);
    errno = saved;
}

}  // namespace

warning_limit::warning_limit() : previous_(g_log_set_default_handler(count, this)) {}

warning_limit::~warning_limit()
{
    g_log_set_default_handler(previous_, nullptr);
    if (not_shown_ > 0)
        std::fprintf(stderr, "(%u more warnings from libgpod not shown)\n", not_shown_);
}

void warning_limit::count(const gchar*, GLogLevelFlags, const gchar* message, gpointer self)
{
    auto* limit = static_cast<warning_limit*>(self);
    const char* text = message ? message : "";
    unsigned lines = 1;
    for (const char* c = text; *c; ++c)
        lines += *c == '\n';
    if (limit->not_shown_ == 0 && limit->lines_shown_ + lines <= max_shown_warnings) {
        limit->lines_shown_ += lines;
        std::fprintf(stderr, "libgpod: %s\n", text);
    } else {
        ++limit->not_shown_;
    }
}

namespace {

// "PATH: CAUSE", the cause line of a refused database.
std::string about(const char* path, const std::string& cause)
{
    return std::string(path) + ": " + cause;
}

tagcache::failure refused(const char* path, std::vector<std::string> causes)
{
    return tagcache::failure{std::move(causes), "error opening " + std::string(path)};
}

// Everything the load changes in the process, put back by the destructor.
class load_guard {
  public:
    // `bytes`: the database file's size, which sets the time limit; `footprint`: its size
    // with the companion files', which sets the memory limit; `hint`: the line to print
    // above the cause when the load is refused (or "").
    load_guard(const char* path, unsigned long long bytes, unsigned long long footprint,
               const std::string& hint)
        : alternate_stack_(1 << 16)
    {
        const unsigned long long cpu_us = load_cpu_limit_us(bytes), memory = load_memory_limit(footprint);
        strings_.push_back(hint.empty() ? "" : "quelmar: " + hint + "\n");
        for (int signal_number : fatal_signals)
            strings_.push_back("quelmar: " +
                               about(path, std::string("libgpod crashed while loading it (SIG") +
                                               sigabbrev_np(signal_number) + ")") +
                               "\n");
        strings_.push_back("quelmar: " +
                           about(path, "loading it took more than " + std::to_string(cpu_us / 1'000'000) +
                                           " s of CPU time, the limit for a file of this size") +
                           "\n");
        strings_.push_back("quelmar: " +
                           about(path, "loading it needed more than " + std::to_string(memory >> 20) +
                                           " MiB of memory, the limit for a file of this size") +
                           "\n");
        strings_.push_back("error opening " + std::string(path) + "\n");
        texts_.hint = strings_[0].c_str();
        for (std::size_t i = 0; i < fatal_count; ++i)
            texts_.crashed[i] = strings_[1 + i].c_str();
        texts_.too_slow = strings_[1 + fatal_count].c_str();
        texts_.too_large = strings_[2 + fatal_count].c_str();
        texts_.last = strings_[3 + fatal_count].c_str();
        texts = &texts_;

        // The handler must run even when libgpod overflowed its stack.
        stack_t stack{};
        stack.ss_sp = alternate_stack_.data();
        stack.ss_size = alternate_stack_.size();
        if (sigaltstack(&stack, &old_stack_) != 0) {
            fail("setting up the signal stack for the load");
            return;
        }
        stack_set_ = true;

        struct sigaction action {};
        action.sa_handler = load_crashed;
        action.sa_flags = SA_ONSTACK;
        sigfillset(&action.sa_mask);
        for (; actions_set_ < fatal_count; ++actions_set_)
            if (sigaction(fatal_signals[actions_set_], &action, &old_actions_[actions_set_]) != 0) {
                fail("setting the handlers for the load");
                return;
            }

        // A healthy load takes a few milliseconds of CPU per MiB; libgpod can loop forever
        // on a damaged one. CPU time, not elapsed time: a slow device that takes minutes
        // to deliver the file uses next to none.
        cpu_limit_ns = cpu_clock_ns() + static_cast<long long>(cpu_us * 1000);
        // What is resident, not what is reserved: libgpod reserves a string's length as the
        // file states it before it reads the bytes, and a playlist's string that is not
        // there is tolerated, so a healthy database can reserve gigabytes it never touches.
        // A limit on reservations (RLIMIT_AS, RLIMIT_DATA) would refuse it; the resident
        // size grows only as libgpod really fills memory. No limit of the process is
        // changed, so the user's own rlimits keep applying as they are.
        resident_limit_pages =
            static_cast<long>(memory / static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
        statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);  // none: the time limit alone

        struct sigaction tick {};
        tick.sa_handler = load_tick;
        tick.sa_flags = SA_ONSTACK | SA_RESTART;  // libgpod's reads go on across the ticks
        sigfillset(&tick.sa_mask);
        if (sigaction(SIGPROF, &tick, &old_tick_) != 0) {
            fail("setting the handlers for the load");
            return;
        }
        tick_set_ = true;
        itimerval every{};
        every.it_interval.tv_usec = tick_us;
        every.it_value.tv_usec = tick_us;
        if (setitimer(ITIMER_PROF, &every, &old_timer_) != 0) {
            fail("setting the load's CPU timer");
            return;
        }
        timer_set_ = true;
    }

    ~load_guard()
    {
        // A tick raised but not yet delivered (a tracer or memory checker holds signals back
        // for a while) must not reach the handler put back below: by default it would
        // end the process.
        sigset_t tick_only, mask_before;
        sigemptyset(&tick_only);
        sigaddset(&tick_only, SIGPROF);
        bool restored = sigprocmask(SIG_BLOCK, &tick_only, &mask_before) == 0;
        const itimerval off{};
        if (timer_set_)
            restored = setitimer(ITIMER_PROF, &off, nullptr) == 0 && restored;
        const timespec no_wait{};
        while (restored && sigtimedwait(&tick_only, nullptr, &no_wait) == SIGPROF) {
        }
        if (tick_set_)
            restored = sigaction(SIGPROF, &old_tick_, nullptr) == 0 && restored;
        for (std::size_t i = 0; i < actions_set_; ++i)
            restored = sigaction(fatal_signals[i], &old_actions_[i], nullptr) == 0 && restored;
        if (stack_set_)
            restored = sigaltstack(&old_stack_, nullptr) == 0 && restored;
        if (timer_set_)
            restored = setitimer(ITIMER_PROF, &old_timer_, nullptr) == 0 && restored;
        if (statm_fd >= 0)
            close(statm_fd);
        statm_fd = -1;
        restored = sigprocmask(SIG_SETMASK, &mask_before, nullptr) == 0 && restored;
        // Left in place, the load's handlers would outlive their texts: nothing safe is left
        // to do but stop.
        if (!restored) {
            std::fprintf(stderr, "quelmar: putting back the signal state after the load: %s\n",
                         std::strerror(errno));
            std::fflush(stderr);
            _exit(1);
        }
        texts = nullptr;
    }

    load_guard(const load_guard&) = delete;
    load_guard& operator=(const load_guard&) = delete;

    // Why the load cannot be contained, or nothing: it goes ahead only when all is in place.
    const tagcache::outcome& error() const { return error_; }

  private:
    void fail(const char* step)
    {
        error_ = tagcache::failure{{}, "quelmar: " + std::string(step) + ": " + std::strerror(errno)};
    }

    // The limits are checked every 50 ms of CPU time: a load that fills memory at a few
    // hundred MB a second passes its limit by some tens of MB at most. Much shorter is
    // no good under valgrind, where one tick costs about 15 ms of CPU: at 10 ms the ticks
    // leave the load no time of its own and it runs into the time limit.
    static constexpr suseconds_t tick_us = 50'000;

    std::vector<std::string> strings_;
    load_texts texts_{};
    std::vector<char> alternate_stack_;
    stack_t old_stack_{};
    struct sigaction old_actions_[fatal_count] {};
    struct sigaction old_tick_ {};
    itimerval old_timer_{};
    bool stack_set_ = false, tick_set_ = false, timer_set_ = false;
    std::size_t actions_set_ = 0;
    tagcache::outcome error_;
    warning_limit warnings_;  // last member: its summary line comes once the load has ended
};

// Why `path` cannot be the database, as far as it shows before libgpod reads it: missing,
// unreadable, a directory (naming the database inside it, when there is one), not a
// regular file, empty. libgpod would block on a FIFO and read a device without end.
tagcache::outcome check_input(const char* path, const struct stat* info, int stat_error)
{
    if (stat_error != 0) {
        if (stat_error == ENOENT && path[0] == '-')
            return refused(path,
                           {about(path, "quelmar takes no options; give the path of an iPod's iTunesDB")});
        return refused(path, {about(path, std::strerror(stat_error))});
    }
    if (S_ISDIR(info->st_mode)) {
        std::string dir = path;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        for (const char* inside : {"/iPod_Control/iTunes/iTunesDB", "/iTunes/iTunesDB", "/iTunesDB"}) {
            struct stat candidate {};
            if (stat((dir + inside).c_str(), &candidate) == 0 && S_ISREG(candidate.st_mode))
                return refused(path, {"give " + dir + inside, about(path, "is a directory")});
        }
        return refused(path, {about(path, "is a directory, not an iPod's iTunesDB")});
    }
    if (!S_ISREG(info->st_mode))
        return refused(path, {about(path, std::string("is ") + tagcache::file_type(info->st_mode) +
                                              ", not a regular file")});
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refused(path, {about(path, std::strerror(errno))});
    close(fd);
    if (info->st_size == 0)
        return refused(path, {about(path, "is empty, not an iTunesDB")});
    return {};
}

}  // namespace

loaded_database load_database(const char* path, void (*before_parse)(unsigned long long bytes))
{
    struct stat info {};
    const int stat_error = stat(path, &info) == 0 ? 0 : errno;
    if (tagcache::outcome bad = check_input(path, &info, stat_error))
        return {nullptr, std::move(bad)};
    if (before_parse)
        before_parse(static_cast<unsigned long long>(info.st_size));
    const std::string whole = path;
    const std::size_t slash = whole.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : whole.substr(0, slash + 1);
    const std::string file_name = whole.substr(dir.size());
    const std::vector<companion> beside = companions_of(dir);
    const auto bytes = static_cast<unsigned long long>(info.st_size);
    unsigned long long footprint = bytes;
    for (const companion& c : beside)
        footprint += c.bytes;
    // A companion file given as the database has no companions of its own to speak of.
    const bool given_companion = is_companion_name(file_name);
    const play_file_check play = given_companion ? play_file_check{} : check_play_file(dir);
    const std::string hint =
        given_companion ? companion_given_hint(dir, file_name) : companion_hint(play, beside);
    // Before libgpod's own lines, which do not say why.
    if (!play.notice.empty())
        notice(play.notice);

    db_ptr db;
    {
        load_guard guard(path, bytes, footprint, hint);
        if (guard.error())
            return {nullptr, guard.error()};
        GError* error = nullptr;  // neither read nor released, see above
        db.reset(itdb_parse_file(path, &error));
    }
    if (db)
        return {std::move(db), {}};
    std::vector<std::string> causes;
    if (!hint.empty())
        causes.push_back(hint);
    causes.push_back(about(path, "libgpod could not read it as an iTunesDB"));
    return {nullptr, refused(path, std::move(causes))};
}

std::vector<Itdb_Track*> tracks_of(GList* tracks)
{
    std::vector<Itdb_Track*> all;
    for (GList* cell = tracks; cell; cell = cell->next)
        all.push_back(static_cast<Itdb_Track*>(cell->data));
    return all;
}

}  // namespace program
