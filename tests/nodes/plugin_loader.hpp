/*
 * Helpers for tests that drive a plug-in without a pipeline: one opens the library and looks up
 * its create and destroy functions, the other records what a node emits and logs. A test passes
 * the recorder's callbacks to create, calls the node and reads the results back. The node must be
 * destroyed before the library object closes its handle, and the recorder must outlive the node,
 * since its callbacks point back to it.
 */
#pragma once

#include "core/nodes/plugin_api.hpp"
#include "tests/nodes/test_plugins.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

// A plug-in of this build opened with dlopen, for tests that call create/destroy directly.
struct LoadedPlugin {
    explicit LoadedPlugin(const std::string& name, int flags = RTLD_NOW | RTLD_LOCAL) {
        handle = dlopen(pluginPath(name).c_str(), flags);
        // Marks the test as failed but does not end it; `create` and `destroy` stay null, so test
        // them before calling.
        if (!handle) {
            ADD_FAILURE() << "cannot load " << name << ": " << dlerror();
            return;
        }
        create = reinterpret_cast<NodeCreateFunction>(dlsym(handle, "create"));
        destroy = reinterpret_cast<NodeDestroyFunction>(dlsym(handle, "destroy"));
    }
    ~LoadedPlugin() {
        if (handle) dlclose(handle);
    }
    template <typename T>
    T* symbol(const char* name) const {
        return reinterpret_cast<T*>(dlsym(handle, name));
    }
    void* handle = nullptr;
    NodeCreateFunction create = nullptr;
    NodeDestroyFunction destroy = nullptr;
};

// Collects what a node emits and logs.
struct Recorder {
    struct Emitted {
        Packet packet;
        bool named;
        const Packet* address;
    };
    std::mutex mutex;
    std::vector<Emitted> packets;
    std::vector<executor::LogEntry> logs;

    ProduceCallback produce() {
        return [this](const Packet& p, std::optional<std::string> out) {
            std::lock_guard<std::mutex> lock(mutex);
            // Stores a copy along with the original's address, which serves only to tell whether
            // the same object was passed on.
            packets.push_back({p, out.has_value(), &p});
        };
    }
    LogCallback log() {
        return [this](const executor::LogEntry& e) {
            std::lock_guard<std::mutex> lock(mutex);
            logs.push_back(e);
        };
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : logs) out.push_back(e.message);
        return out;
    }
    std::size_t count(const std::string& message, executor::LogLevel level) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& e : logs) n += (e.message == message && e.level == level);
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        packets.clear();
        logs.clear();
    }
};
