#pragma once

#include "core/utils/keyed_counted_report.hpp"
#include "core/utils/report_throttle.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Node;

namespace wek::nodes {

// The context member of the DEBUG entry that stands for a failed packet whose ERROR was held
// back: a runner counts the packet failed on it as on an ERROR.
inline constexpr const char* kPacketFailedKey = "packetFailed";

// Counts the packets a node failed on, per kind (its message), so that the log gets at most one
// ERROR a second per kind, with the count, and a runner still learns of every failed packet.
class PacketFailures {
public:
    PacketFailures() = default;
    explicit PacketFailures(wek::ReportClock clock) : counts_(std::move(clock)) {}

    struct Due {
        std::uint64_t since;  // failed packets of this kind since its last ERROR, this one included
        std::uint64_t total;
    };
    // Counts one failed packet; the counts when its ERROR is due.
    std::optional<Due> count(const std::string& kind);
    // Per kind, the failures no ERROR has told yet and the kind's total; they count as told now.
    std::vector<std::pair<std::string, Due>> untold();
    std::uint64_t total(const std::string& kind) const { return counts_.total(kind); }

private:
    wek::KeyedCountedReport counts_;
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> told_;  // per kind: the total last told
};

// One failed packet: an ERROR `message` with "failedPackets" and "totalFailedPackets" added to
// the context when one is due, otherwise the marked DEBUG entry.
void reportPacketFailure(Node& node, PacketFailures& failures, const std::string& message,
                         nlohmann::json context = nlohmann::json::object());
// What the ERRORs have not told yet, one WARNING per kind (at a stop, which must not fail for it).
void flushPacketFailures(Node& node, PacketFailures& failures, const nlohmann::json& context = nlohmann::json::object());

}  // namespace wek::nodes
