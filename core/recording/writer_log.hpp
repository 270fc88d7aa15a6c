#pragma once

#include <functional>
#include <string>

namespace ws_utils {

enum class WriterLogLevel { Warning, Error };

// Receives a writer's messages: a fixed sentence and its particulars (may be empty). Inside a
// pipeline the node hands its own log here, so a plug-in never opens the interface server's log
// file; when empty the process logger is used.
using WriterLog = std::function<void(WriterLogLevel level, const std::string& message, const std::string& detail)>;

// Hands the message to log, or to the process logger when log is empty.
void send_writer_log(const WriterLog& log, WriterLogLevel level, const std::string& message,
                     const std::string& detail = {});

}  // namespace ws_utils
