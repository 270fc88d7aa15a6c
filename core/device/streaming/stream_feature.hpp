#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/i_device_stub.hpp"
#include "core/device/streaming/stream_destination.hpp"
#include "core/device/streaming/stream_names.hpp"
#include "core/device/tamrik_commands.hpp"

namespace wek {
class WebSocketClient;
}

namespace wek::device::stubs::kadrel::internal {
class StreamManager;
}

namespace wek::device::stubs::kadrel::features {

// The headset side of one stream feature ("eeg" or "impedance"): one record per added stream
// (one stream per source, its "stream_type"), the stream commands, and per stream the clients
// holding a registration or a start reference. The headset is told to remove or stop a stream
// only when its last reference goes. Stream ids and ports are claimed in the stub's table that
// both stream features share, so neither takes what the other holds.
//
// One lock guards every record. While the headset is asked about a stream (add, start, stop,
// update, remove), requests of that stream that need the headset wait for the answer and then
// see the state it left; requests that only count a reference answer at once.
class StreamFeature {
public:
    // Tells whether the device connection is open; by default the client's own flag.
    using ConnectionProbe = std::function<bool()>;

    // Neither pointer is owned; either may be null (without a stream manager the feature keeps
    // a table of its own).
    StreamFeature(WebSocketClient* deviceConnection, internal::StreamManager* streamManager, std::string featureName,
                  ConnectionProbe probe = nullptr);
    ~StreamFeature();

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

    // A receiver's claim on its stream's destination: while one lives, update_stream changes
    // neither port, host nor protocol, so the headset and the receiver never part. Released
    // when dropped; it must not outlive this feature.
    using DestinationHold = std::shared_ptr<void>;
    struct ReceiverConfig {
        nlohmann::json config;
        DestinationHold hold;
    };
    // The stream's configuration with a hold on its destination, taken once no update of the
    // stream is with the headset; nothing when the stream is not registered.
    std::optional<ReceiverConfig> holdDestination(std::uint32_t streamId);
    bool isStreamRunning(const std::string& sourceId) const;

    // Drops the client's references; streams left without one are stopped or removed on the headset.
    void onClientDisconnected(const std::string& clientId);

    // A stream the headset no longer has and that this feature has forgotten, with why.
    struct EndedStream {
        std::uint32_t streamId = 0;
        std::string sourceId;
        std::string reason;
    };
    // After the headset connection came back by itself: a headset that restarted has lost every
    // stream. Each stream is added again (a headset that kept it says STREAM_ID_ALREADY_ASSIGNED)
    // and, where it ran, acquisition goes on and the stream is started again; a stream the
    // headset does not take back is forgotten and returned. `cancelled` ends the work early.
    std::vector<EndedStream> restoreAfterReconnection(const std::function<bool()>& cancelled);
    // The ids of the streams started on the headset (or perhaps started), for the server's stop.
    std::vector<std::uint32_t> startedStreams() const;
    // Forgets every stream and releases its id and port; tells the headset nothing.
    void clearRegistries();

    const std::string& featureName() const { return featureName_; }

private:
    using ClientSet = std::unordered_set<std::string>;
    using Lock = std::unique_lock<std::mutex>;

    enum class State { Idle, Starting, Running, Stopping };

    // A command the headset is being asked about a stream; its outcome, once done, for the
    // clients that joined a start.
    struct Transition {
        const char* command = "";
        bool done = false;
        std::optional<std::string> error;
    };

    struct Record {
        std::uint32_t streamId = 0;
        std::string sourceId;
        nlohmann::json config;  // as told to the headset, all but its destination
        StreamDestination destination;
        ClientSet adders;
        ClientSet starters;
        State state = State::Idle;
        // The headset has not accepted add_stream yet.
        bool adding = false;
        // Set while a command about this stream is with the headset.
        std::shared_ptr<Transition> transition;
        // Receivers that read the destination (see holdDestination).
        std::size_t destinationHolds = 0;
        // A command's outcome was unknown (no answer, or an answer too late): the headset may be
        // streaming or acquiring although the record is idle, so a stop is still sent.
        bool unsure = false;
    };
    using RecordPtr = std::shared_ptr<Record>;
    // A record's configuration as the headset is told it, destination included.
    static nlohmann::json toldConfig(nlohmann::json config, const StreamDestination& destination);

    // The checks every handler starts with: the requested stream id, or the refusal.
    std::variant<std::uint32_t, IDeviceStub::OperationResult> requestedStream(const StringMap& parameters,
                                                                              const char* verb, const char* operation,
                                                                              const std::string& transactionId) const;
    // Called with the lock held.
    RecordPtr findLocked(std::uint32_t streamId) const;
    RecordPtr findSourceLocked(const std::string& sourceId) const;
    // Marks the record busy with a new transition of the command named.
    std::shared_ptr<Transition> beginLocked(Record& record, const char* command);
    // Ends the record's transition (when it is still the record's) and wakes every waiter.
    void finishLocked(Record& record, const std::shared_ptr<Transition>& transition, std::optional<std::string> error);
    // Waits, releasing the lock, until the record's transition is done or the wait's deadline
    // passes; false at the deadline. The record must have one.
    bool awaitLocked(Lock& lock, const Record& record, const char* handler);
    // Drops the record and its claim, when it is still the registered one.
    void eraseLocked(const RecordPtr& record);

    // Switches acquisition on or off; called with no lock held.
    struct WriteOutcome {
        bool confirmed = false;  // the headset said it wrote
        bool unknown = false;    // no answer: the write may or may not have happened
        std::string error;
    };
    WriteOutcome writeAcquisition(bool on, const char* handler);
    // Puts the headset back as a failed start leaves it: stream stopped (when its start may have
    // been taken) and acquisition off (when it was switched on). True when the headset confirmed.
    bool undoStart(std::uint32_t streamId, bool streamMayRun, bool acquisitionMayBeOn);
    // sendCommunicationCommand with a transport error turned into a failed result of its text.
    DeviceCommandResponse sendGuarded(const char* command, const nlohmann::json& description,
                                      const std::string& transactionId);
    // {"cmd_id": 1, "command", "stream_id"}, sent guarded.
    DeviceCommandResponse sendStreamCommand(const char* command, std::uint32_t streamId,
                                            const std::string& transactionId);
    // The headset stops the stream (and, for a client's stop, switches acquisition off); the
    // record is Stopping with the given transition. Without the headset's confirmation the
    // record goes back to `unconfirmed`: a running stream stays running, so a later stop asks again.
    IDeviceStub::OperationResult stopOnHeadset(const RecordPtr& record, const std::shared_ptr<Transition>& transition,
                                               bool writeAcquisitionOff, State unconfirmed,
                                               const std::string& transactionId);

    WebSocketClient* deviceConnection_;
    std::unique_ptr<internal::StreamManager> ownClaims_;
    internal::StreamManager* claims_;
    std::string featureName_;
    StreamType streamType_;
    std::optional<CommandExecutor> commandExecutor_;
    ConnectionProbe probe_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<std::uint32_t, RecordPtr> streams_;
};

}  // namespace wek::device::stubs::kadrel::features
