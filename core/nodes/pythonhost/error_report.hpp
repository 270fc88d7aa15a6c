#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

namespace wek::python {

// What one caught failure says, for the console line and the node's log.
struct ErrorReport {
    std::string type;                 // the Python exception's type name, or the C++ type's
    std::string message;              // str() of the exception or what(); the type when empty
    std::vector<std::string> frames;  // the traceback's last frames, innermost last
    std::string text;                 // the console text: what(), the type when empty

    // "Type: message" ("Type" alone when the message is the type).
    std::string summary() const;
    // Context of the log record: "node", "error_type", "error" (the summary), "traceback".
    nlohmann::json context(const std::string& nodeId) const;
};

// Takes the interpreter lock itself when it reads a Python error.
ErrorReport describeError(const std::exception& error);

}  // namespace wek::python
