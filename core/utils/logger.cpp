#include "core/utils/logger.hpp"

#include "core/utils/config.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/safe_file_sink.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace wek::utils::logger {

namespace detail {
std::atomic<int> minimumLevel{0};
}  // namespace detail

namespace {

constexpr const char* kLogFile = "/tmp/wek-bridge.log";

spdlog::level::level_enum toSpd(LogLevel level) {
    int v = static_cast<int>(level);
    if (v < 0 || v >= 7) return spdlog::level::info;
    return static_cast<spdlog::level::level_enum>(v);
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return "TRACE";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
        default: return "INFO";
    }
}

// The two sinks are built once per process and shared by every logger we make, so the
// log file is opened (and emptied) once and never has two writers in this process.
struct Sinks {
    std::vector<spdlog::sink_ptr> list;
    bool complete = false;  // false when the file sink could not be built
};

Sinks& sharedSinks() {
    static Sinks sinks = [] {
        Sinks s;
        try {
            s.list.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic));
            s.list.push_back(std::make_shared<SafeFileSink>(kLogFile));
            s.complete = true;
        } catch (const std::exception& e) {
            // Said where the user looks: the lines then go to standard error alone.
            std::fprintf(stderr, "wek: not writing the log: %s; lines go to standard error only\n", e.what());
            std::fflush(stderr);
            s.complete = false;
        } catch (...) {
            s.complete = false;
        }
        return s;
    }();
    return sinks;
}

std::shared_ptr<spdlog::logger> processLogger;
std::atomic<bool> loggerInitialized{false};
// What the logging functions write through: the default "wek" logger until initialize
// succeeds, then the process logger.
std::atomic<std::shared_ptr<spdlog::logger>> activeLogger;
std::mutex resolveMutex;

// Recomputed whenever what decides whether a line is written changes; 0 (check every line in
// full) while the logger is not resolved yet.
void refreshMinimumLevel() {
    int minimum = 0;
    if (!config::isLoggingEnabled()) {
        minimum = static_cast<int>(LogLevel::Off) + 1;
    } else if (!detail::getLogForwardCallback()) {
        if (const auto active = activeLogger.load()) minimum = static_cast<int>(active->level());
    }
    detail::minimumLevel.store(minimum, std::memory_order_relaxed);
}

std::shared_ptr<spdlog::logger> defaultLogger() {
    if (auto existing = spdlog::get("wek")) return existing;
    std::shared_ptr<spdlog::logger> made;
    const Sinks& sinks = sharedSinks();
    try {
        if (sinks.complete) {
            made = std::make_shared<spdlog::logger>("wek", sinks.list.begin(), sinks.list.end());
        } else {
            made = std::make_shared<spdlog::logger>(
                "wek", std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic));
        }
        made->set_level(spdlog::level::debug);
        made->flush_on(spdlog::level::debug);
        spdlog::register_logger(made);
    } catch (...) {
        if (auto existing = spdlog::get("wek")) return existing;
    }
    return made;
}

}  // namespace

bool initialize(const std::string& name, LogLevel level) {
    if (!config::isLoggingEnabled()) {
        loggerInitialized = false;
        refreshMinimumLevel();
        return false;
    }
    try {
        const Sinks& sinks = sharedSinks();
        if (!sinks.complete) {
            loggerInitialized = false;
            return false;
        }
        auto made = std::make_shared<spdlog::logger>(name, sinks.list.begin(), sinks.list.end());
        made->set_level(toSpd(level));
        made->flush_on(toSpd(level));
        processLogger = made;
        spdlog::set_default_logger(made);
        activeLogger.store(made);
        loggerInitialized = true;
        refreshMinimumLevel();
        return true;
    } catch (...) {
        loggerInitialized = false;
        return false;
    }
}

bool isEnabled() { return loggerInitialized && config::isLoggingEnabled(); }

void setLevel(LogLevel level) {
    if (processLogger && loggerInitialized && config::isLoggingEnabled()) {
        processLogger->set_level(toSpd(level));
        refreshMinimumLevel();
    }
}

void alwaysOutput(const std::string& raw) {
    const std::string text = boundedLogLine(raw);
    if (loggerInitialized && config::isLoggingEnabled() && processLogger) {
        processLogger->info(spdlog::string_view_t(text));
        return;
    }
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void rotateConsoleInto(const std::string& path) {
    Sinks& sinks = sharedSinks();
    if (sinks.list.empty()) return;
    const spdlog::sink_ptr console = sinks.list.front();
    spdlog::sink_ptr file;
    try {
        file = std::make_shared<SafeFileSink>(path, SafeFileSink::kDefaultMaxBytes,
                                              SafeFileSink::Opening::StandardStreams);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wek: the log %s is not rotated: %s\n", path.c_str(), e.what());
        std::fflush(stderr);
        return;
    }
    sinks.list.front() = file;
    const std::shared_ptr<spdlog::logger> loggers[] = {processLogger, spdlog::get("wek"), activeLogger.load()};
    for (const auto& logger : loggers) {
        if (!logger) continue;
        for (auto& sink : logger->sinks()) {
            if (sink == console) sink = file;
        }
    }
}

void setLogForwardCallback(LogForwardCallback callback) {
    detail::getLogForwardCallback() = std::move(callback);
    refreshMinimumLevel();
}

namespace detail {

std::shared_ptr<spdlog::logger> getLogger() {
    if (!config::isLoggingEnabled()) return nullptr;
    if (auto active = activeLogger.load()) return active;
    std::lock_guard<std::mutex> lock(resolveMutex);
    if (auto active = activeLogger.load()) return active;
    auto made = defaultLogger();
    activeLogger.store(made);
    refreshMinimumLevel();
    return made;
}

LogForwardCallback& getLogForwardCallback() {
    static LogForwardCallback callback;
    return callback;
}

// The logger when a line of this level is written or forwarded, else null.
std::shared_ptr<spdlog::logger> loggerFor(LogLevel level) {
    if (!config::isLoggingEnabled()) return nullptr;
    auto logger = getLogger();
    if (!logger || (!logger->should_log(toSpd(level)) && !getLogForwardCallback())) return nullptr;
    return logger;
}

void logv(LogLevel level, fmt::string_view format, fmt::format_args args) noexcept {
    if (belowMinimum(level)) return;
    try {
        auto logger = loggerFor(level);
        if (!logger) return;
        auto& callback = getLogForwardCallback();
        const auto spdLevel = toSpd(level);
        std::string text;
        try {
            text = fmt::vformat(format, args);
        } catch (const fmt::format_error&) {
            text = std::string(format.data(), format.size());  // a bad template still shows what was meant
        }
        // Arguments are often outside text: a newline or NUL in one must not make a line of its
        // own, and a client's megabyte must not make a megabyte line.
        text = boundedLogLine(std::move(text));
        logger->log(spdLevel, spdlog::string_view_t(text));
        if (callback) callback(levelName(level), "bridge", text);
    } catch (...) {
        // Logging must never take the caller down.
    }
}

}  // namespace detail

bool wouldLog(LogLevel level) noexcept {
    if (detail::belowMinimum(level)) return false;
    try {
        return detail::loggerFor(level) != nullptr;
    } catch (...) {
        return false;
    }
}

}  // namespace wek::utils::logger
