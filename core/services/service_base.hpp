#pragma once

#include "core/service_messages/service_request.hpp"
#include "core/service_messages/service_response.hpp"
#include "core/utils/counted_report.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace wek::services {

struct ServiceBaseImpl;

// Request/reply service on ZeroMQ: a ROUTER socket for requests, a PUB socket for events,
// and a poll thread that hands requests to the subclass.
class ServiceBase {
public:
    struct Config {
        std::string serviceName;
        std::string routerEndpoint;
        std::string pubEndpoint;
        bool publishLogs = true;
        // Largest request in bytes; a larger one drops the sender's connection. -1: no limit.
        int64_t maxMessageSize = 16 * 1024 * 1024;
    };

    // Called exactly once per request, from any thread.
    using ReplyCallback = std::function<void(ServiceResponse)>;

    explicit ServiceBase(const Config& config);
    virtual ~ServiceBase();

    ServiceBase(const ServiceBase&) = delete;
    ServiceBase& operator=(const ServiceBase&) = delete;

    // Binds both sockets and starts the poll thread; false when a bind failed.
    bool start();
    // start, then block until the poll thread ends. False when the service could not start.
    bool run();
    void stop();
    // Async-signal-safe (an atomic store and a write to a pipe). Also honoured when it comes
    // before start.
    void requestStop() noexcept;
    bool isRunning() const;
    bool isStopRequested() const noexcept;

    void publishLog(const std::string& level, const std::string& source, const std::string& message,
                    const nlohmann::json& data);
    void sendRawResponse(const std::string& identity, const std::string& text);

    const std::string& serviceName() const { return serviceName_; }

    // Runs on the poll thread for every request but the health check. Must call reply
    // exactly once (now or later, from any thread) or throw before calling it.
    virtual void handleOperation(const std::string& identity, const ServiceRequest& request,
                                 ReplyCallback reply) = 0;

protected:
    virtual void onStart() {}
    virtual void onStop() {}

    // Runs a handler off the poll thread with the same failure answer the poll thread gives:
    // an exception before the handler replied is logged and answered "Handler error: ...".
    void runHandler(const ServiceRequest& request, ReplyCallback reply,
                    const std::function<void(const ServiceRequest&, ReplyCallback)>& handler);

private:
    void runPollLoop();
    // One request, received without blocking; false when none was waiting.
    bool processRouterMessage();
    // Blocks until the ROUTER may have a request, a stop is asked for, or 1 s passes.
    void waitForRequests();
    void sendResponse(const std::string& identity, const ServiceResponse& response);
    void answerHandlerFailure(const ServiceRequest& request, std::exception_ptr failure, bool responded,
                              const std::function<void(ServiceResponse)>& send);
    void answerMalformedRequest(const std::string& identity, const nlohmann::json& parsed,
                                const std::string& error);

    std::string serviceName_;
    std::string routerEndpoint_;
    std::string pubEndpoint_;
    bool publishLogs_;
    std::atomic<bool> running_{false};
    std::thread pollThread_;
    std::mutex socketMutex_;
    std::mutex publishMutex_;
    std::atomic<bool> stopRequested_{false};
    // Replies lost to a client's full queue, and to a client that is gone: logged once a second.
    CountedReport droppedReplies_;
    CountedReport unreachableReplies_;
    std::unique_ptr<ServiceBaseImpl> impl_;
};

static_assert(std::atomic<bool>::is_always_lock_free, "requestStop must be usable from a signal handler");

}  // namespace wek::services
