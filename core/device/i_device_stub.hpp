#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/device_logger.hpp"
#include "core/device/device_manifest.hpp"

namespace wek::device {

using StringMap = std::unordered_map<std::string, std::string>;

// Values outside 0..3 can occur and are reported as "unknown".
enum class DeviceState : std::uint8_t {
    Unknown = 0,
    Connected = 1,
    Disconnected = 2,
    Error = 3,
};

// State of the device or of one feature; the unit every subscriber receives.
struct DeviceStateData {
    DeviceState state = DeviceState::Unknown;
    std::string stateName;
    std::string statusMessage;
    // Stream data travels here as "featureName", "stream_id" and "payload" (raw bytes).
    StringMap details;
    std::chrono::steady_clock::time_point lastUpdate{};
};

using DeviceStateCallback = std::function<void(const DeviceStateData&)>;

// Handle of one subscription. Ids are numbered per issuer, so an id is only
// meaningful together with the feature and operation it was made for.
struct Subscription {
    std::uint64_t id = 0;
    bool valid = false;
};

using StubErrorCallback = std::function<void(const std::string&)>;

struct DeviceInfo {
    std::string deviceId;
    std::string deviceType;
    std::string firmwareVersion;
    std::string manufacturer;
    std::string model;
    StringMap metadata;  // values are compact JSON text
};

struct HealthStatus {
    bool healthy = false;
    std::int32_t score = 0;
    std::string message;
    StringMap details;
};

struct DiagnosticReport {
    std::chrono::steady_clock::time_point timestamp{};
    bool passed = false;
    std::string summary;
    std::vector<std::string> issues;
    StringMap results;
};

struct DeviceCapabilities {
    std::unordered_map<std::string, FeatureCapability> features;
    StringMap extensions;  // reserved; nothing fills or reads it
};

// Argument of DeviceManager::loadStub; passed empty and not read today.
struct DeviceConfiguration {
    StringMap parameters;
    std::unordered_map<std::string, nlohmann::json> settings;
    std::unordered_map<std::string, nlohmann::json> extras;
};

class DeviceStubException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The driver of one kind of device. Every operation must accept concurrent calls.
// The virtual slot order is part of the stub-library interface: do not reorder.
class IDeviceStub {
public:
    struct OperationResult {
        bool success = false;
        std::string error;
        DeviceStateData stateData;
        StringMap data;  // structured values as compact JSON text
        std::string transactionId;
    };

    // Sign-in sub-interface; implemented by the stub's sign-in feature.
    class IAuth {
    public:
        virtual ~IAuth() = default;
        virtual std::string getStatus() const = 0;  // "authenticated" / "unauthenticated"
        virtual OperationResult signIn() = 0;
        virtual OperationResult signOut() = 0;
        virtual Subscription subscribe(DeviceStateCallback callback) = 0;
        virtual void unsubscribe(Subscription subscription) = 0;
    };

    virtual ~IDeviceStub() = default;

    virtual DeviceInfo getDeviceInfo() const = 0;
    virtual nlohmann::json getCapabilities() const = 0;
    virtual void initialize() = 0;
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual void reset() = 0;
    virtual bool isConnected() const = 0;
    // Throws std::runtime_error("Auth feature not initialized") without a sign-in object.
    virtual IAuth* auth() = 0;
    // Never throws: failures come back with success false and error set.
    virtual OperationResult executeOperation(const std::string& feature, const std::string& operation,
                                             const StringMap& parameters, const std::string& transactionId,
                                             const std::string& clientId) = 0;
    // Throws on failure; the callback then runs on the stub's own threads.
    virtual Subscription subscribeToOperation(const std::string& feature, const std::string& operation,
                                              DeviceStateCallback callback, const StringMap& parameters,
                                              const std::string& transactionId,
                                              const std::string& clientId) = 0;
    // Throws on failure; an invalid handle is ignored.
    virtual void unsubscribeFromOperation(const std::string& feature, const std::string& operation,
                                          Subscription subscription, const std::string& clientId) = 0;
    virtual void onClientDisconnected(const std::string& clientId) = 0;
    virtual void setErrorCallback(StubErrorCallback callback) = 0;
    virtual HealthStatus getHealthStatus() const = 0;
    virtual DiagnosticReport runDiagnostics() = 0;
    virtual void setLogger(std::shared_ptr<DeviceLogger> logger) = 0;
};

}  // namespace wek::device
