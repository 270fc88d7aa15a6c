/*
 * Forwards each packet to produce_callback_ while running_ is set, without looking at its content.
 * onStart sets the flag, and onStop, also reached from onShutdown and the destructor, clears it.
 */
#include "core/nodes/streamfork/stream_fork.hpp"

using executor::LogLevel;

StreamFork::~StreamFork() {
    log(LogLevel::INFO, "StreamFork destructor called");
    onShutdown();
}

void StreamFork::onStart() {
    log(LogLevel::INFO, "StreamFork started");
    running_ = true;
}

void StreamFork::onStop() {
    log(LogLevel::INFO, "StreamFork stopped");
    running_ = false;
}

void StreamFork::onShutdown() {
    log(LogLevel::INFO, "StreamFork shutdown");
    onStop();
}

// Signals are only logged and are not forwarded downstream.
void StreamFork::onSignal(const std::string& signal, const nlohmann::json& args) {
    log(LogLevel::INFO, "Signal received", {{"signal", signal}, {"args", args.dump()}});
}

void StreamFork::onData(const Packet& packet) {
    // Packets arriving before onStart or after onStop are dropped, not queued for later.
    if (!running_) {
        log(LogLevel::WARNING, "onData called but not started, ignoring");
        return;
    }
    log(LogLevel::DEBUG, "Received data packet");
    // Exceptions from downstream propagate to the caller: this node catches nothing here.
    if (produce_callback_) produce_callback_(packet, std::nullopt);
    log(LogLevel::DEBUG, "Forwarded packet to all outputs");
}
