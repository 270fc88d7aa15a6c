#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wek {

// What main hands the server singleton; copyable.
struct WekInterfaceServerConfig {
    std::string zmqAddress = "ipc:///tmp/wek-interface.sock";
    std::string logAddress;  // empty: the server uses "ipc:///tmp/wek-interface-logs.sock"
    std::string deviceManifestDir = "./devices";
    std::vector<std::string> devices{"kadrel-orvane"};
    bool debugLogForwarding = false;  // only WEK_DEBUG_LOG_FORWARDING=1 turns it on
    uint32_t idleTimeoutMs = 60000;   // daemon mode only: stop after this long with no clients
    bool daemonMode = false;
    uint32_t maxMessageBytes = 16u << 20;  // largest client message; 0: no limit

    bool operator==(const WekInterfaceServerConfig&) const = default;

    static constexpr const char* kDefaultLogAddress = "ipc:///tmp/wek-interface-logs.sock";
    const std::string& effectiveLogAddress() const {
        static const std::string fallback = kDefaultLogAddress;
        return logAddress.empty() ? fallback : logAddress;
    }
};

}  // namespace wek
