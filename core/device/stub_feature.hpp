#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs::kadrel {

// A headset feature as the stub's router sees it: every feature object of the stub's
// feature table implements this, so routing, subscriptions and client clean-up find the
// feature through the table. A few operations still branch by name before the table is
// asked: a feature's own "get_state" and "set_state", the register read that starts
// without a thread, and the system "get_state" answered from memory.
class StubFeature {
public:
    virtual ~StubFeature() = default;

    // Never throws for a failed operation; the router still turns an escaped std::exception
    // into a failed result.
    virtual IDeviceStub::OperationResult routeOperation(const std::string& operation, const StringMap& parameters,
                                                        const std::string& transactionId,
                                                        const std::string& clientId) = 0;

    // Reached only for the operations the table entry routes to the feature; errors are thrown
    // as std::exception and reported by the stub. By default the feature has none.
    // The last argument is the subscribing client's id.
    virtual Subscription routeSubscribe(const std::string& operation, DeviceStateCallback,
                                        const StringMap&, const std::string&, const std::string&) {
        throw std::runtime_error("Unsupported operation for subscription: " + operation);
    }
    virtual void routeUnsubscribe(const std::string&, Subscription) {}
    // The same for a request of a client (empty: the server itself); a feature that knows its
    // subscriptions' clients ends only that client's.
    virtual void routeClientUnsubscribe(const std::string& operation, Subscription subscription,
                                        const std::string&) {
        routeUnsubscribe(operation, subscription);
    }

    // A client of the server went away: release what it held.
    virtual void clientDisconnected(const std::string&) {}
};

// The router's two entries for a feature whose own operations are executeOperation(operation,
// params, transactionId) and subscribeToOperation(operation, callback, params, transactionId,
// clientId).
template <class Feature>
class ForwardingStubFeature : public StubFeature {
public:
    IDeviceStub::OperationResult routeOperation(const std::string& operation, const StringMap& parameters,
                                                const std::string& transactionId, const std::string&) override {
        return static_cast<Feature&>(*this).executeOperation(operation, parameters, transactionId);
    }
    Subscription routeSubscribe(const std::string& operation, DeviceStateCallback callback,
                                const StringMap& parameters, const std::string& transactionId,
                                const std::string& clientId) override {
        return static_cast<Feature&>(*this).subscribeToOperation(operation, std::move(callback), parameters,
                                                                  transactionId, clientId);
    }
};

}  // namespace wek::device::stubs::kadrel
