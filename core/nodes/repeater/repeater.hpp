#pragma once

#include "core/nodes/node.hpp"

#include <atomic>
#include <mutex>
#include <string>

// Forwards every packet received while started, unchanged, to all outputs, one at a time.
class Repeater : public Node {
public:
    ~Repeater() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    // Reads "repeaterLabel" (default "default") from the stored configuration; throws the
    // JSON library's type error for a configuration that is not an object or a non-string label.
    void readLabel();

private:
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::string label_;
};
