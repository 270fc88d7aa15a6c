/*
 * Builds and parses the socket paths that carry a pipeline id, checks ids, and maps pipeline
 * states to text and back. socketPath and idFromControlSocketName share the same prefix and suffix
 * constants, so a control-socket name built from an id yields that id again. stateFromName
 * compares against stateName, which keeps the spellings in one place.
 */
#include "core/service_messages/pipeline_runner_contract.hpp"

namespace wek::pipeline {

namespace {

constexpr std::string_view kPrefix = "wek-pipeline-";
constexpr std::string_view kControlSuffix = "-control.sock";
constexpr std::string_view kLogSuffix = "-logs.sock";

std::string socketPath(const std::string& id, std::string_view suffix) {
    std::string path(kRunnerSocketFolder);
    path += '/';
    path += kPrefix;
    path += id;
    path += suffix;
    return path;
}

}  // namespace

bool isValidPipelineId(std::string_view id) {
    if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
    // Explicit ASCII ranges keep the result independent of the locale, and '/' is refused, so an
    // id cannot add a path component.
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string controlSocketPath(const std::string& id) { return socketPath(id, kControlSuffix); }

std::string logSocketPath(const std::string& id) { return socketPath(id, kLogSuffix); }

std::string idFromControlSocketName(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix) return {};
    const std::string_view rest = name.substr(kPrefix.size());
    // Searching from the end keeps an id that itself contains the suffix:
    // "wek-pipeline-a-control.sock-control.sock" gives "a-control.sock".
    const std::size_t end = rest.rfind(kControlSuffix);
    if (end == std::string_view::npos) return {};
    return std::string(rest.substr(0, end));
}

const char* stateName(PipelineState state) {
    switch (state) {
        case PipelineState::Created: return "created";
        case PipelineState::Running: return "running";
        case PipelineState::Stopped: return "stopped";
        case PipelineState::Destroyed: return "destroyed";
        case PipelineState::Ended: return "ended";
        case PipelineState::Unresponsive: return "unresponsive";
        case PipelineState::Unknown: return "unknown";
        case PipelineState::Other: break;
    }
    return "other";
}

PipelineState stateFromName(std::string_view name) {
    // A new state has to be added to this list too; otherwise its name reads back as Other.
    for (const PipelineState s : {PipelineState::Created, PipelineState::Running, PipelineState::Stopped,
                                  PipelineState::Destroyed, PipelineState::Ended, PipelineState::Unresponsive,
                                  PipelineState::Unknown}) {
        if (name == stateName(s)) return s;
    }
    return PipelineState::Other;
}

}  // namespace wek::pipeline
