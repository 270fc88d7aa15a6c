/*
 * Passes a message to the writer's own callback, or joins its two parts for the process logger.
 */
#include "core/recording/writer_log.hpp"

#include "core/utils/logger.hpp"

namespace ws_utils {

void send_writer_log(const WriterLog& log, WriterLogLevel level, const std::string& message, const std::string& detail) {
    if (log) {
        log(level, message, detail);
        return;
    }
    const std::string text = detail.empty() ? message : message + ": " + detail;
    // The text goes in as an argument, so braces in a path are not read as placeholders.
    if (level == WriterLogLevel::Error)
        wek::utils::logger::error("{}", text);
    else
        wek::utils::logger::warn("{}", text);
}

}  // namespace ws_utils
