/*
 * Keeps log entries bounded: long strings in a copy of the context are cut one by one, and only if
 * its JSON text is still too large does a cut of that text replace it.
 */
#include "core/nodes/log_entry.hpp"

#include "core/utils/log_excerpt.hpp"

namespace executor {

namespace {

bool boundStrings(nlohmann::json& value) {
    bool changed = false;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > kMaxLoggedText) {
            value = boundedLogText(text);
            changed = true;
        }
    } else if (value.is_structured()) {
        // The recursive call stands left of ||, so members after the first changed one are still
        // bounded.
        for (auto& member : value) changed = boundStrings(member) || changed;
    }
    return changed;
}

}  // namespace

std::string boundedLogText(const std::string& text, std::size_t limit) { return wek::utils::logExcerpt(text, limit); }

nlohmann::json boundedLogContext(const nlohmann::json& context) {
    nlohmann::json bounded = context;
    boundStrings(bounded);
    // The replace handler keeps dump from throwing on invalid UTF-8.
    const std::string text = bounded.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() <= kMaxLoggedContext) return bounded;
    // "bytes" is the size after the strings were cut, not the caller's.
    return {{"truncated", boundedLogText(text, kMaxLoggedText)}, {"bytes", text.size()}};
}

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::CRITICAL: return "CRITICAL";
    }
    return "UNKNOWN";
}

}  // namespace executor
