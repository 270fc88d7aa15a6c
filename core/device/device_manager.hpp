/*
 * Declares the owner of at most one device stub: the optional loadedStub keeps the stub, its
 * library and its manifest together, while discoveredManifests holds manifests by string key.
 * Callers get the stub as a raw pointer but manifests and ids by value, so only the pointer
 * depends on what happens to the stub later. Messages, errors and log entries leave through three
 * std::function callbacks.
 */
#pragma once

#include "core/device/dynamic_library_loader.hpp"
#include "core/device/i_device_stub.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace wek::device {

// Finds device manifests under one folder and holds the one loaded stub.
class DeviceManager {
public:
    using MessageCallback = std::function<void(const std::string& stubId, const std::string& message)>;
    using ErrorCallback = std::function<void(const std::string& stubId, const std::string& error)>;
    using LogCallback = std::function<void(const std::string& level, const std::string& source,
                                           const std::string& message,
                                           const std::unordered_map<std::string, std::string>& fields)>;

    // The stub with everything that must outlive it: destroyed stub first, then its library.
    struct LoadedStub {
        // The deleter is a std::function because the function that destroys the stub is found in
        // its library at run time.
        std::unique_ptr<IDeviceStub, std::function<void(IDeviceStub*)>> stub;
        std::unique_ptr<DynamicLibraryLoader> loader;
        DeviceManifest manifest;

        LoadedStub() = default;
        LoadedStub(LoadedStub&&) = default;
        LoadedStub& operator=(LoadedStub&& other) noexcept;
        // Members are destroyed in reverse order, so by default loader would close the library
        // before stub runs its deleter, whose code lives there; that order cannot be left to the
        // defaults.
        ~LoadedStub();
    };

    explicit DeviceManager(const std::string& manifestDirectory);
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    void scanManifestDirectory();
    std::vector<std::string> discoverStubs();
    std::vector<DeviceManifest> getDiscoveredManifests() const;
    bool loadStub(const std::string& stubId, const DeviceConfiguration& configuration);
    void unloadStub();
    // Carries no ownership: a pointer kept across unloadStub() can dangle.
    IDeviceStub* getStub() const;
    std::string getLoadedStubId() const;
    bool isStubLoaded() const;
    void setMessageCallback(MessageCallback callback);
    void setErrorCallback(ErrorCallback callback);
    void setLogCallback(LogCallback callback);
    std::string findManifestFile(const std::string& stubId) const;

private:
    void scanLocked();
    std::optional<DeviceManifest> searchManifestLocked(const std::string& deviceType);
    void setupDeviceCallbacks(const std::string& stubId, LoadedStub& loaded);
    void setupDeviceLogger(const std::string& stubId, LoadedStub& loaded);
    void onStubLog(const std::string& stubId, const DeviceLogEntry& entry) const;

    std::string manifestDir;
    std::unordered_map<std::string, DeviceManifest> discoveredManifests;
    std::optional<LoadedStub> loadedStub;
    std::string loadedStubId;
    // Mutable so that const queries can lock it. A std::mutex is not recursive, so code holding it
    // must not call a method that locks it again.
    mutable std::mutex mutex;
    MessageCallback messageCallback;
    ErrorCallback errorCallback;
    LogCallback logCallback;
};

}  // namespace wek::device
