#include "core/nodes/repeater/repeater.hpp"

using executor::LogLevel;

Repeater::~Repeater() {
    log(LogLevel::INFO, "Repeater destructor called");
    onShutdown();
}

void Repeater::readLabel() { label_ = config_.value("repeaterLabel", std::string("default")); }

void Repeater::onStart() {
    log(LogLevel::INFO, "Repeater started", {{"label", label_}});
    running_ = true;
}

void Repeater::onStop() {
    log(LogLevel::INFO, "Repeater stopped", {{"label", label_}});
    running_ = false;
}

void Repeater::onShutdown() {
    log(LogLevel::INFO, "Repeater shutdown", {{"label", label_}});
    onStop();
}

void Repeater::onSignal(const std::string& signal, const nlohmann::json& args) {
    log(LogLevel::INFO, "Signal received", {{"signal", signal}, {"args", args.dump()}, {"label", label_}});
}

void Repeater::onData(const Packet& packet) {
    if (!running_) {
        log(LogLevel::WARNING, "onData called but not started, ignoring");
        return;
    }
    log(LogLevel::DEBUG, "Received data packet");
    std::lock_guard<std::mutex> lock(mutex_);
    // The check under the lock decides: a stop that got in first drops the packet silently.
    if (!running_) return;
    // Exceptions from downstream propagate to the caller: this node catches nothing here.
    if (produce_callback_) produce_callback_(packet, std::nullopt);
    log(LogLevel::DEBUG, "Forwarded packet", {{"label", label_}});
}
