#pragma once

#include <memory>
#include <string>

#include "core/device/i_device_stub.hpp"
#include "core/device/stub_feature.hpp"
#include "core/device/streaming/stream_feature.hpp"
#include "core/device/tamrik_commands.hpp"

namespace wek {
class WebSocketClient;
}

namespace wek::device::stubs::kadrel::internal {
class StreamManager;
}

namespace wek::device::stubs::kadrel::features {

// One stream feature of the stub ("eeg" or "impedance"): owns its StreamFeature, which talks
// to the headset, and forwards the feature's operations to it.
class StreamSubscriptionFeatureBase : public StubFeature {
public:
    StreamSubscriptionFeatureBase(WebSocketClient* deviceConnection, internal::StreamManager* streamManager,
                                  std::string featureName, StreamFeature::ConnectionProbe probe = nullptr);
    ~StreamSubscriptionFeatureBase() override;

    StreamSubscriptionFeatureBase(const StreamSubscriptionFeatureBase&) = delete;
    StreamSubscriptionFeatureBase& operator=(const StreamSubscriptionFeatureBase&) = delete;

    void setCommandExecutor(CommandExecutor executor);
    IDeviceStub::OperationResult executeOperation(const std::string& operation, const StringMap& parameters,
                                                  const std::string& transactionId, const std::string& clientId);
    // Drops the client's stream references (which may stop or remove streams on the headset).
    void onClientDisconnected(const std::string& clientId);
    void clearRegistries();
    // Everything this feature holds goes; used when the headset connection closes.
    void clearAllStreamClientsAndSubscriptions();

    // The stub's feature table.
    IDeviceStub::OperationResult routeOperation(const std::string& operation, const StringMap& parameters,
                                                const std::string& transactionId, const std::string& clientId) override {
        return executeOperation(operation, parameters, transactionId, clientId);
    }
    void clientDisconnected(const std::string& clientId) override { onClientDisconnected(clientId); }

    const std::string& featureName() const { return featureName_; }
    StreamFeature& streams() { return *streamFeature_; }

private:
    std::string featureName_;
    std::unique_ptr<StreamFeature> streamFeature_;
};

class EEGFeature : public StreamSubscriptionFeatureBase {
public:
    EEGFeature(WebSocketClient* deviceConnection, internal::StreamManager* streamManager, std::string featureName)
        : StreamSubscriptionFeatureBase(deviceConnection, streamManager, std::move(featureName)) {}
};

class ImpedanceFeature : public StreamSubscriptionFeatureBase {
public:
    ImpedanceFeature(WebSocketClient* deviceConnection, internal::StreamManager* streamManager,
                     std::string featureName)
        : StreamSubscriptionFeatureBase(deviceConnection, streamManager, std::move(featureName)) {}
};

}  // namespace wek::device::stubs::kadrel::features
