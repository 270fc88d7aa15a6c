#pragma once

#include "core/service_messages/pipeline_runner_contract.hpp"

#include "tools/graph_host/pipeline.hpp"

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace wek::graph {

// Answers the control requests of one pipeline ("start", "stop", "signal", "info",
// "destroy"), one at a time and in arrival order, each exactly once.
class ControlServer {
public:
    struct Identity {
        std::string pipelineId;
        std::string controlEndpoint;
        std::string logEndpoint;
        std::string logFile;
        int pid = 0;
        std::string pipelinesFolder;  // where the daemon that started us keeps its files
    };

    ControlServer(Pipeline& pipeline, Identity identity, std::function<uint64_t()> droppedLogEntries = {});

    // The reply object for one request text.
    nlohmann::json handle(const std::string& requestText);
    // Serves `router` until "destroy" has been answered or `stopRequested` becomes true. Whoever
    // sets the flag also makes `wakeFd` readable (when given), so an idle runner sleeps until
    // a request or a stop comes.
    void serve(zmq::socket_t& router, const std::atomic<bool>& stopRequested, int wakeFd = -1);
    // Shuts the pipeline down once (destroy, or a termination signal); false when a node hung.
    bool shutdown();

    const char* state() const { return wek::pipeline::stateName(state_); }
    bool destroyed() const { return destroyed_; }

    // Time a request may spend waiting for nodes; below the executor's 10 s request timeout.
    static constexpr std::chrono::milliseconds kRequestBudget{8000};

private:
    nlohmann::json lifecycleData() const;
    nlohmann::json infoData() const;

    Pipeline& pipeline_;
    Identity identity_;
    std::function<uint64_t()> dropped_log_entries_;
    wek::pipeline::PipelineState state_ = wek::pipeline::PipelineState::Created;
    bool destroyed_ = false;
    bool shut_down_ = false;
    bool clean_shutdown_ = true;
};

}  // namespace wek::graph
