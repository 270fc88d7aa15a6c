/*
 * Limits how often failed packets are logged while keeping their counts exact. reportPacketFailure
 * writes an ERROR when count() says one is due and a marked DEBUG entry otherwise;
 * flushPacketFailures later reports the remainder that untold() finds.
 */
#include "core/nodes/packet_failures.hpp"

#include "core/nodes/node.hpp"

#include <algorithm>

namespace wek::nodes {

std::optional<PacketFailures::Due> PacketFailures::count(const std::string& kind) {
    const auto since = counts_.count(kind);
    if (!since) return std::nullopt;
    const std::uint64_t total = counts_.total(kind);
    std::lock_guard<std::mutex> lock(mutex_);
    auto& told = told_[kind];
    // The total is read before the lock is taken, so another thread may already have stored a
    // higher one. Keeping the larger stops untold() from reporting the same failures twice.
    told = std::max(told, total);
    return Due{*since, total};
}

std::vector<std::pair<std::string, PacketFailures::Due>> PacketFailures::untold() {
    std::vector<std::pair<std::string, Due>> result;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [kind, told] : told_) {
        const std::uint64_t total = counts_.total(kind);
        // With 5 told and a total of 8, this yields since 3 and total 8; a second call straight
        // after yields nothing.
        if (total > told) result.push_back({kind, Due{total - told, total}});
        told = total;
    }
    return result;
}

void reportPacketFailure(Node& node, PacketFailures& failures, const std::string& message, nlohmann::json context) {
    const auto due = failures.count(message);
    if (!due) {
        node.logHeldBackFailure(message);
        return;
    }
    if (!context.is_object()) context = nlohmann::json::object();
    context["failedPackets"] = due->since;
    context["totalFailedPackets"] = due->total;
    node.log(executor::LogLevel::ERROR, message, context);
}

void flushPacketFailures(Node& node, PacketFailures& failures, const nlohmann::json& context) {
    for (const auto& [kind, counts] : failures.untold()) {
        nlohmann::json told = context.is_object() ? context : nlohmann::json::object();
        told["failedPackets"] = counts.since;
        told["totalFailedPackets"] = counts.total;
        node.log(executor::LogLevel::WARNING, kind, told);
    }
}

}  // namespace wek::nodes
