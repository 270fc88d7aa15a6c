#pragma once

#include <functional>
#include <string>

#include "core/device/i_device_stub.hpp"

namespace wek::device {

// A stub that can run some operations without a thread that waits for them: the server starts
// those on its receiving thread, and answers from the result when it comes.
class IStartedOperations {
public:
    // Runs once, on a thread of the stub's (or on the caller's, before startOperation returns).
    using Done = std::function<void(IDeviceStub::OperationResult)>;
    // False (and `done` left as it was): not one it starts; the caller runs executeOperation,
    // which answers it as always.
    virtual bool startOperation(const std::string& feature, const std::string& operation, const StringMap& parameters,
                                const std::string& transactionId, const std::string& clientId, Done&& done) = 0;

protected:
    ~IStartedOperations() = default;
};

}  // namespace wek::device
