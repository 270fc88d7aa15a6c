#pragma once

#include "core/nodes/log_entry.hpp"
#include "core/nodes/packet.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Emits a packet downstream; an absent output name addresses every output of the node.
// The packet is valid only during the call: the receiver copies what it keeps.
using ProduceCallback = std::function<void(const Packet& packet, std::optional<std::string> output)>;
// Receives one log entry, valid only during the call.
using LogCallback = std::function<void(const executor::LogEntry& entry)>;

// The environment variable through which a runner tells the plug-ins it loads the lowest level
// it keeps of their entries ("0" DEBUG to "4" CRITICAL); set before the first plug-in is loaded.
inline constexpr const char* kNodeLogLevelVariable = "WEK_NODE_LOG_LEVEL";

// False for an entry the hosting runner would discard anyway, so a node need not build it:
// below the level in kNodeLogLevelVariable (read once; everything is kept when it is unset or
// not a level). ERROR and above are always kept: a runner fails the call on them.
bool nodeLogKept(executor::LogLevel level);

// Base of every node plug-in. Member order and virtual-slot order are part of the plug-in
// interface shared by separately built plug-ins and the runner: never reorder them.
class Node {
public:
    virtual ~Node() = default;
    virtual void onData(const Packet& packet) = 0;
    virtual void onShutdown() = 0;
    virtual void onStart() = 0;
    virtual void onStop() = 0;
    virtual void onSignal(const std::string& signal, const nlohmann::json& args) = 0;

    // Stores the configuration and takes over both callbacks; nothing else.
    void init(const nlohmann::json& config, ProduceCallback produce, LogCallback log);
    // Builds an entry from the identities and hands it to the log callback on this thread.
    void log(executor::LogLevel level, const std::string& message,
             const nlohmann::json& context = nlohmann::json::object());
    void sendPacketToAllOutputs(const Packet& packet);
    // For a packet the node failed on whose ERROR its once-a-second limit held back: a DEBUG
    // entry marked "packetFailed", made whatever level the host keeps, so the runner still
    // counts the packet failed.
    void logHeldBackFailure(const std::string& message);

    // Set by the runner after create and before onStart, never changed afterwards
    // (log reads them without a lock).
    void setIdentities(const std::string& id1, const std::string& id2, const std::string& id3,
                       const std::string& id4) {
        identity1_ = id1;
        identity2_ = id2;
        identity3_ = id3;
        identity4_ = id4;
    }
    void setTimeBaseUs(int64_t timeBaseUs) { time_base_us_ = timeBaseUs; }

protected:
    nlohmann::json config_;
    ProduceCallback produce_callback_;
    LogCallback log_callback_;
    std::string identity1_;
    std::string identity2_;
    std::string identity3_;
    std::string identity4_;
    int64_t time_base_us_ = 0;

private:
    // log without the level check.
    void logAlways(executor::LogLevel level, const std::string& message, const nlohmann::json& context);
};
