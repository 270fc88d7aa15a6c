#include "core/device/streaming/stream_subscription_feature_base.hpp"

#include <utility>

namespace wek::device::stubs::kadrel::features {

StreamSubscriptionFeatureBase::StreamSubscriptionFeatureBase(WebSocketClient* deviceConnection,
                                                             internal::StreamManager* streamManager,
                                                             std::string featureName,
                                                             StreamFeature::ConnectionProbe probe)
    : featureName_(std::move(featureName)),
      streamFeature_(std::make_unique<StreamFeature>(deviceConnection, streamManager, featureName_, std::move(probe))) {}

StreamSubscriptionFeatureBase::~StreamSubscriptionFeatureBase() { clearAllStreamClientsAndSubscriptions(); }

void StreamSubscriptionFeatureBase::setCommandExecutor(CommandExecutor executor) {
    streamFeature_->setCommandExecutor(std::move(executor));
}

IDeviceStub::OperationResult StreamSubscriptionFeatureBase::executeOperation(const std::string& operation,
                                                                             const StringMap& parameters,
                                                                             const std::string& transactionId,
                                                                             const std::string& clientId) {
    return streamFeature_->executeOperation(operation, parameters, transactionId, clientId);
}

void StreamSubscriptionFeatureBase::onClientDisconnected(const std::string& clientId) {
    streamFeature_->onClientDisconnected(clientId);
}

void StreamSubscriptionFeatureBase::clearRegistries() { streamFeature_->clearRegistries(); }

void StreamSubscriptionFeatureBase::clearAllStreamClientsAndSubscriptions() { streamFeature_->clearRegistries(); }

}  // namespace wek::device::stubs::kadrel::features
