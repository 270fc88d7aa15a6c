#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <zmq.hpp>

namespace wek::services::executor {

// What the service knows of one pipeline. Held through shared ownership in the registry, so
// a request that is using the control socket keeps the record alive even when the record
// is removed from the registry meanwhile.
struct PipelineRecord {
    int32_t pid = 0;
    std::string controlEndpoint;
    std::string logEndpoint;
    std::string logFile;
    std::string state;
    uint64_t nodeCount = 0;
    zmq::socket_t controlSocket;  // DEALER in the service's control context; may be empty
    std::mutex controlMutex;      // one control request at a time on controlSocket

    PipelineRecord() = default;
    PipelineRecord(const PipelineRecord&) = delete;
    PipelineRecord& operator=(const PipelineRecord&) = delete;

    // Linger is 0, so unsent requests are discarded.
    void closeControlSocket() { controlSocket.close(); }
};

}  // namespace wek::services::executor
