#include "core/nodes/node.hpp"

#include "core/nodes/packet_failures.hpp"

#include <chrono>
#include <new>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

executor::LogLevel keptFromEnvironment() {
    const char* text = std::getenv(kNodeLogLevelVariable);
    if (text == nullptr || std::strlen(text) != 1 || text[0] < '0' || text[0] > '4') return executor::LogLevel::DEBUG;
    return static_cast<executor::LogLevel>(text[0] - '0');
}

}  // namespace

bool nodeLogKept(executor::LogLevel level) {
    static const executor::LogLevel kept = keptFromEnvironment();
    return level >= kept || level >= executor::LogLevel::ERROR;
}

void Node::init(const nlohmann::json& config, ProduceCallback produce, LogCallback log) {
    config_ = config;
    produce_callback_ = std::move(produce);
    log_callback_ = std::move(log);
}

void Node::log(executor::LogLevel level, const std::string& message, const nlohmann::json& context) {
    if (!nodeLogKept(level)) return;
    logAlways(level, message, context);
}

void Node::logHeldBackFailure(const std::string& message) {
    logAlways(executor::LogLevel::DEBUG, message, {{wek::nodes::kPacketFailedKey, true}});
}

void Node::logAlways(executor::LogLevel level, const std::string& message, const nlohmann::json& context) {
    if (!log_callback_) return;
    // Nodes log from destructors and from their own threads, where an exception ends the
    // process: an entry that cannot be made (no memory left for its text) is not made.
    try {
        // A line quotes only so much of what came from outside (a signal's arguments, a setting).
        executor::LogEntry entry(identity1_, identity2_, identity3_, identity4_, level, executor::LogSource::Node,
                                 executor::boundedLogText(message));
        // A braced {} from a caller is a JSON null; an entry always carries an object then.
        entry.context = context.is_null() ? nlohmann::json::object() : executor::boundedLogContext(context);
        const int64_t nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        entry.timestamp = (nowUs - time_base_us_) / 1000;
        log_callback_(entry);
    } catch (const std::bad_alloc&) {
    }
}

void Node::sendPacketToAllOutputs(const Packet& packet) {
    if (produce_callback_) produce_callback_(packet, std::nullopt);
}
