#pragma once

#include <chrono>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/device/i_device_stub.hpp"
#include "core/device/stub_feature.hpp"
#include "core/device/tamrik_commands.hpp"
#include "core/utils/counted_report.hpp"

namespace wek {
class WebSocketClient;
}

namespace wek::device::stubs::kadrel::features {

// Register reads and writes of the headset ("read", "write"), as Tamrik batches through the
// stub's command transport. Every failure comes back in the result; nothing is thrown.
class RegistersFeature : public StubFeature {
public:
    // Tells whether the device connection is open; by default the client's own flag.
    using ConnectionProbe = std::function<bool()>;

    // The client is not owned and may be null (then nothing can be read or written).
    explicit RegistersFeature(WebSocketClient* websocketClient);
    RegistersFeature(WebSocketClient* websocketClient, ConnectionProbe probe);

    void setCommandExecutor(CommandExecutor executor);
    void setCommandStarter(CommandStarter starter) { commandStarter_ = std::move(starter); }
    // How long a batch read or write goes on starting sub-batches (30 s; tests make it shorter).
    void setBatchBudget(std::chrono::milliseconds budget) { batchBudget_ = budget; }

    IDeviceStub::OperationResult executeOperation(const std::string& operation, const StringMap& params,
                                                  const std::string& transactionId);
    IDeviceStub::OperationResult routeOperation(const std::string& operation, const StringMap& params,
                                                const std::string& transactionId, const std::string&) override {
        return executeOperation(operation, params, transactionId);
    }
    IDeviceStub::OperationResult handleRead(const StringMap& params, const std::string& transactionId);
    // handleRead of one register without a thread that waits: false when the request is not
    // one (or cannot start), and handleRead answers it instead.
    bool startRead(const StringMap& params, const std::string& transactionId,
                   std::function<void(IDeviceStub::OperationResult)>& done);
    // "read" through startRead; a read that cannot start is logged and left to handleRead.
    bool startOperation(const std::string& operation, const StringMap& params, const std::string& transactionId,
                        std::function<void(IDeviceStub::OperationResult)>& done) override;
    IDeviceStub::OperationResult handleWrite(const StringMap& params, const std::string& transactionId);

    IDeviceStub::OperationResult convertBatchResponse(const DeviceCommandResponse& response,
                                                      const std::string& transactionId) const;
    IDeviceStub::OperationResult convertSingleResponse(const DeviceCommandResponse& response,
                                                       const std::string& transactionId,
                                                       const std::string& requestedValue) const;
    RegisterType parseRegisterType(const std::string& wireName) const;

private:
    bool connected() const;
    IDeviceStub::OperationResult readBatch(const StringMap& params, const std::string& transactionId);
    // The commands in sequential sub-batches of at most the firmware-batch cap, each its own
    // request to the transport; none is started once the budget is used up, nor after a
    // sub-batch the headset answered not at all. Commands not sent get placeholders saying why.
    // The budget runs from batchStarted (a write's begins with the reads of its current words).
    std::vector<TamrikCommandResult> sendInSubBatches(const std::vector<TamrikCommand>& commands, const char* what,
                                                      std::size_t& chunks,
                                                      std::chrono::steady_clock::time_point batchStarted);
    // The word to write: the current word (read first, except for motor registers) with the fields applied.
    std::string buildValue(const std::string& typeText, RegisterType wireType, std::uint32_t registerId,
                           const nlohmann::json& fields);

    WebSocketClient* websocketClient_;
    std::optional<CommandExecutor> commandExecutor_;
    CommandStarter commandStarter_;
    // Failed reads and writes (a client may cause them at any rate): one line a second.
    void warnFailed(const char* handler, const std::string& why);
    CountedReport failureReport_;
    ConnectionProbe probe_;
    // Held for a whole write, so that no other write falls between a register's read and its write.
    std::mutex writeMutex_;
    std::chrono::milliseconds batchBudget_{30000};
};

}  // namespace wek::device::stubs::kadrel::features
