#include "tools/graph_host/crash_report.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace wek::graph {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Everything the handler uses is set up before it is installed.
int g_fd = -1;
char g_pipeline[512] = {};
int64_t g_time_base_us = 0;
CrashSiteQuery g_query = nullptr;
struct sigaction g_previous[NSIG];

// Threads that crash together: each writes its record before any of them ends the process.
std::atomic<int> g_entered{0};
std::atomic<int> g_written{0};
std::atomic<int64_t> g_last_entry_ns{0};
// The process ends once every thread in the handler has written and none has come for this
// long (a thread may be in a fault handler that runs before this one), or after kWaitLimitNs.
constexpr int64_t kQuietNs = 250 * 1000 * 1000;
constexpr int64_t kWaitLimitNs = 2000 * 1000 * 1000;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the crash handler uses lock-free atomics only");

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void awaitOtherCrashingThreads(int64_t since) {
    const timespec pause{0, 1000 * 1000};
    for (;;) {
        const int64_t now = monotonicNs();
        if (now - since >= kWaitLimitNs) return;
        if (g_written.load() == g_entered.load() && now - g_last_entry_ns.load() >= kQuietNs) return;
        nanosleep(&pause, nullptr);
    }
}

// A line built with async-signal-safe steps only; it always ends "}\n".
class Line {
public:
    void add(const char* text) {
        while (text && *text && used_ < kRoom) buffer_[used_++] = *text++;
    }
    // JSON string content: quotes and backslashes escaped, control characters dropped.
    void addEscaped(const char* text) {
        for (; text && *text && used_ + 2 < kRoom; ++text) {
            const char c = *text;
            if (static_cast<unsigned char>(c) < 0x20) continue;
            if (c == '"' || c == '\\') buffer_[used_++] = '\\';
            buffer_[used_++] = c;
        }
    }
    void addNumber(int64_t value) {
        char digits[24];
        int n = 0;
        const bool negative = value < 0;
        uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        if (negative) digits[n++] = '-';
        while (n && used_ < kRoom) buffer_[used_++] = digits[--n];
    }
    void writeTo(int fd) {
        buffer_[used_++] = '}';
        buffer_[used_++] = '\n';
        // Its own loop, not writeAll: it runs inside a signal handler, where only
        // async-signal-safe code may run, and this loop calls nothing but write.
        const char* data = buffer_;
        std::size_t left = used_;
        while (left > 0) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    static constexpr std::size_t kRoom = 2046;  // two left for the closing "}\n"
    char buffer_[kRoom + 2];
    std::size_t used_ = 0;
};

void escapeInto(char* out, std::size_t size, const std::string& text) {
    std::size_t used = 0;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) continue;
        if (used + 3 >= size) break;
        if (c == '"' || c == '\\') out[used++] = '\\';
        out[used++] = c;
    }
    out[used] = '\0';
}

extern "C" void onCrash(int signal) {
    const int savedErrno = errno;
    const int64_t entered = monotonicNs();
    g_last_entry_ns.store(entered);
    g_entered.fetch_add(1);
    const CrashSite site = g_query ? g_query() : CrashSite{};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowUs = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    Line line;
    line.add("{\"pipelineId\":\"");
    line.add(g_pipeline);
    line.add("\",\"nodeId\":\"");
    line.addEscaped(site.nodeId);
    line.add("\",\"plugin\":\"graph_host\",\"level\":4,\"levelName\":\"CRITICAL\",\"source\":1,"
             "\"message\":\"Crashed (signal ");
    line.addNumber(signal);
    if (site.nodeId) {
        line.add(") in node '");
        line.addEscaped(site.nodeId);
        line.add("' during ");
        line.addEscaped(site.call);
    } else {
        line.add(") in unknown node");
    }
    line.add("\",\"context\":{\"signal\":");
    line.addNumber(signal);
    if (site.call) {
        line.add(",\"call\":\"");
        line.addEscaped(site.call);
        line.add("\"");
    }
    line.add("},\"timestamp\":");
    line.addNumber((nowUs - g_time_base_us) / 1000);
    line.add(",\"wallTimeMs\":");
    line.addNumber(nowUs / 1000);
    line.writeTo(g_fd);
    g_written.fetch_add(1);
    awaitOtherCrashingThreads(entered);
    // The previous handler (the default: the process ends by this signal) takes it from here:
    // it is pending once this handler returns, and a fault also recurs.
    sigaction(signal, &g_previous[signal], nullptr);
    errno = savedErrno;
    raise(signal);
}

}  // namespace

void installCrashReport(int logFd, const std::string& pipelineId, int64_t timeBaseUs, CrashSiteQuery query) {
    if (g_fd >= 0 || logFd < 0) return;
    g_fd = fcntl(logFd, F_DUPFD_CLOEXEC, 3);
    if (g_fd < 0) return;
    escapeInto(g_pipeline, sizeof g_pipeline, pipelineId);
    g_time_base_us = timeBaseUs;
    g_query = query;
    struct sigaction action{};
    action.sa_handler = onCrash;
    // On the thread's alternate stack (AltSignalStack), where it has one: an overflowed stack
    // leaves no room for the handler.
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals) sigaction(signal, &action, &g_previous[signal]);
}

}  // namespace wek::graph
