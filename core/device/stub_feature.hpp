#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs::kadrel {

// A headset feature as the stub's router sees it: every feature object of the stub's
// feature table implements this, so routing, subscriptions and client clean-up find the
// feature through the table, and so do a read that starts without a thread waiting on it
// (startOperation) and an answer read from memory (answersFromMemory). Only a name the
// table does not hold still branches by operation: its "get_state", "set_state",
// "start_stream" and "stop_stream" are the stub's own, and any other operation is refused
// as an unknown feature.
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

    // Starts the operation with no thread waiting on it; `done` is called once with its result.
    // False when the feature does not start this request so (done untouched): routeOperation
    // answers it instead.
    virtual bool startOperation(const std::string&, const StringMap&, const std::string&,
                                std::function<void(IDeviceStub::OperationResult)>&) {
        return false;
    }
    // True when the operation is answered from what the feature holds, never waiting on the headset.
    virtual bool answersFromMemory(const std::string&) const { return false; }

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
