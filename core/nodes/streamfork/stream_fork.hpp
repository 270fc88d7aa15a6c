#pragma once

#include "core/nodes/node.hpp"

#include <atomic>

// Passes every packet received while started, unchanged, to all outputs; the runner fans it
// out along every pipe leaving the node. No lock: concurrent onData calls do not wait.
class StreamFork : public Node {
public:
    ~StreamFork() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

private:
    std::atomic<bool> running_{false};
};
