#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/device/i_device_stub.hpp"
#include "core/device/streaming/stream_names.hpp"
#include "core/device/tamrik_commands.hpp"

namespace wek {
class WebSocketClient;
}

namespace wek::device::stubs::kadrel::internal {
class StreamManager;
}

namespace wek::device::stubs::kadrel::features {

// The headset side of one stream feature ("eeg" or "impedance"): the registry of added
// streams, one per source (its "stream_type"), the stream commands, and per source the
// clients holding a registration or a start reference. The headset is told to remove or
// stop a stream only when its last reference goes.
//
// Locks are always taken in the order source, config, running, client.
class StreamFeature {
public:
    // Tells whether the device connection is open; by default the client's own flag.
    using ConnectionProbe = std::function<bool()>;

    // Neither pointer is owned; either may be null.
    StreamFeature(WebSocketClient* deviceConnection, internal::StreamManager* streamManager, std::string featureName,
                  ConnectionProbe probe = nullptr);

    void setCommandExecutor(CommandExecutor executor);

    IDeviceStub::OperationResult executeOperation(const std::string& operation, const StringMap& parameters,
                                                  const std::string& transactionId, const std::string& clientId);
    IDeviceStub::OperationResult handleAddStream(const StringMap& parameters, const std::string& transactionId,
                                                 const std::string& clientId);
    // Only a client that added the stream may change it; only what the headset took is stored.
    IDeviceStub::OperationResult handleUpdateStream(const StringMap& parameters, const std::string& transactionId,
                                                    const std::string& clientId);
    IDeviceStub::OperationResult handleRemoveStream(const StringMap& parameters, const std::string& transactionId,
                                                    const std::string& clientId);
    IDeviceStub::OperationResult handleStartStream(const StringMap& parameters, const std::string& transactionId,
                                                   const std::string& clientId);
    IDeviceStub::OperationResult handleStopStream(const StringMap& parameters, const std::string& transactionId,
                                                  const std::string& clientId);

    DeviceCommandResponse sendCommunicationCommand(const std::string& command, const nlohmann::json& description,
                                                   const std::string& transactionId);

    std::optional<nlohmann::json> getStreamConfig(std::uint32_t streamId) const;
    std::optional<nlohmann::json> getStreamConfigBySourceId(const std::string& sourceId) const;
    bool isStreamRunning(const std::string& sourceId) const;

    // Drops the client's references; streams left without one are stopped or removed on the headset.
    void onClientDisconnected(const std::string& clientId);
    // Forgets every stream; tells neither the headset nor the stream manager.
    void clearRegistries();

    const std::string& featureName() const { return featureName_; }

private:
    using ClientSet = std::unordered_set<std::string>;

    // A start the headset has not answered yet: the clients that joined it wait for its outcome.
    struct StartAttempt {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::optional<std::string> error;  // empty once the start succeeded
        ClientSet joiners;                 // guarded by the client lock
    };

    // The checks every handler starts with: the requested stream id, or the refusal.
    std::variant<std::uint32_t, IDeviceStub::OperationResult> requestedStream(const StringMap& parameters,
                                                                              const char* verb, const char* operation,
                                                                              const std::string& transactionId) const;
    // The source of a registered stream; the caller holds the config lock.
    std::optional<std::string> registeredSource(std::uint32_t streamId) const;
    // Under the source and config locks: the reuse answer when the source or the stream id is
    // registered already, the client counted.
    std::optional<IDeviceStub::OperationResult> reuseRegistration(std::uint32_t streamId, const std::string& sourceId,
                                                                  const std::string& clientId,
                                                                  const std::string& transactionId, bool secondCheck);
    void rollBackRegistration(std::uint32_t streamId, const std::string& sourceId, const std::string& error);
    // Erases the stream's configuration and the source's map entry and running flag.
    void forgetStream(std::uint32_t streamId, const std::string& sourceId);
    // forgetStream and the source's client references as well: the stream is gone for everyone.
    void eraseStream(std::uint32_t streamId, const std::string& sourceId);
    void addClient(std::unordered_map<std::string, ClientSet>& table, const std::string& sourceId,
                   const std::string& clientId);
    // Switches acquisition on or off; called with no lock held. The error text when the write
    // failed or timed out.
    std::optional<std::string> writeAcquisition(bool on, const char* handler);
    // Ends the source's start in progress: on success the source runs; on failure the starter
    // and every client that joined lose their start reference. Either way the joiners learn the
    // outcome. Takes the running and client locks.
    void finishStart(const std::string& sourceId, const std::shared_ptr<StartAttempt>& attempt,
                     const std::string& clientId, std::optional<std::string> error);
    // A client that joined a start in progress: its outcome, once known.
    IDeviceStub::OperationResult joinStart(const std::string& sourceId, const std::shared_ptr<StartAttempt>& attempt,
                                           const std::string& clientId, const std::string& transactionId);
    // sendCommunicationCommand with a transport error turned into a failed result of its text.
    DeviceCommandResponse sendGuarded(const char* command, const nlohmann::json& description,
                                      const std::string& transactionId);
    // {"cmd_id": 1, "command", "stream_id"}, sent guarded.
    DeviceCommandResponse sendStreamCommand(const char* command, std::uint32_t streamId,
                                            const std::string& transactionId);
    void notifyStarted(std::uint32_t streamId);
    void notifyStopped(std::uint32_t streamId);

    WebSocketClient* deviceConnection_;
    internal::StreamManager* streamManager_;
    std::string featureName_;
    StreamType streamType_;
    std::optional<CommandExecutor> commandExecutor_;
    ConnectionProbe probe_;

    mutable std::mutex configMutex_;
    std::unordered_map<std::uint32_t, nlohmann::json> configs_;
    mutable std::mutex sourceMutex_;
    std::unordered_map<std::string, std::uint32_t> sources_;
    mutable std::mutex runningMutex_;
    std::unordered_map<std::string, bool> running_;
    // Per source, the start the headset is being asked for (guarded by the running lock).
    std::unordered_map<std::string, std::shared_ptr<StartAttempt>> starting_;
    mutable std::mutex clientMutex_;
    std::unordered_map<std::string, ClientSet> startClients_;
    std::unordered_map<std::string, ClientSet> addClients_;
};

}  // namespace wek::device::stubs::kadrel::features
