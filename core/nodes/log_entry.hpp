#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace executor {

enum class LogLevel : int32_t { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, CRITICAL = 4 };

// Where an entry comes from: nodes always write Node; the pipeline runner writes Host.
enum class LogSource : int32_t { Node = 0, Host = 1 };

static_assert(sizeof(LogLevel) == 4 && sizeof(LogSource) == 4);

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"; "UNKNOWN" for any other value.
const char* logLevelName(LogLevel level);

// One log record of a node. Field order is part of the plug-in interface.
struct LogEntry {
    std::string identity1;
    std::string identity2;
    std::string identity3;
    std::string identity4;
    LogLevel level;
    LogSource source;
    std::string message;
    nlohmann::json context;
    int64_t timestamp;

    LogEntry(const std::string& id1, const std::string& id2, const std::string& id3, const std::string& id4,
             LogLevel lvl, LogSource src, const std::string& msg)
        : identity1(id1), identity2(id2), identity3(id3), identity4(id4), level(lvl), source(src), message(msg),
          context(nlohmann::json::object()), timestamp(0) {}
};

// What one log line quotes of texts it did not make (a signal's arguments, a setting): a log
// line stays bounded whatever a client or node passes.
inline constexpr std::size_t kMaxLoggedText = 2048;      // the message, each string of the context
inline constexpr std::size_t kMaxLoggedContext = 16384;  // the whole context as JSON text

// text cut to at most `limit` bytes at a UTF-8 character boundary, followed by
// "... (N bytes)" naming its whole size when it was cut.
std::string boundedLogText(const std::string& text, std::size_t limit = kMaxLoggedText);
// The context with every string bounded; one still over kMaxLoggedContext as JSON text becomes
// {"truncated": the start of that text, "bytes": its size}.
nlohmann::json boundedLogContext(const nlohmann::json& context);

}  // namespace executor
