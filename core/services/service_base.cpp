/*
 * Runs a request/reply service over two ZeroMQ sockets. start binds both and launches the poll
 * thread, which takes one request at a time, parses it and passes it to handleOperation with a
 * callback that carries the client's identity. Replies may come from other threads, so each use of
 * the ROUTER after construction holds socketMutex_, while the PUB socket has its own
 * publishMutex_. A pipe wakes the poll thread out of its wait for a stop or after a reply. stop
 * joins that thread first, then lets the subclass wind down, and closes the sockets last.
 */
#include "core/services/service_base.hpp"

#include "core/services/json_fields.hpp"
#include "core/services/json_text.hpp"
#include "core/services/progress_line.hpp"
#include "core/service_messages/lifecycle_event.hpp"
#include "core/utils/ipc_socket.hpp"
#include "core/utils/logger.hpp"
#include "core/utils/router_frames.hpp"
#include "core/utils/wake_pipe.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>
#include <zmq.hpp>

namespace wek::services {

namespace logger = wek::utils::logger;
using nlohmann::json;

namespace {

// Counted in messages for each connected client, as ZeroMQ keeps one outgoing queue per peer.
constexpr int kReplyQueue = 1000;
constexpr int kReplyLingerMs = 1000;

}  // namespace

struct ServiceBaseImpl {
    // One I/O thread, and at most 1023 sockets.
    zmq::context_t context{1, 1023};
    zmq::socket_t router;
    zmq::socket_t pub;
    // Any local client that can connect may make the service load plug-in code.
    wek::utils::IpcSocketFile routerFile;
    wek::utils::IpcSocketFile pubFile;

    // Wakes the poll thread from its wait: a stop, or a reply sent by another thread (whose
    // send may have taken the ROUTER's readiness signal for itself).
    wek::utils::WakePipe wakeup;
    // Raised by waitForRequests before its last look at the socket and read by sendRawResponse
    // after its send, so a reply that overlaps the wait wakes the poll thread, and others skip the
    // pipe write.
    std::atomic<bool> pollWaiting{false};

    explicit ServiceBaseImpl(int64_t maxMessageSize)
        : router(context, zmq::socket_type::router), pub(context, zmq::socket_type::pub) {
        // With no linger, closing throws away unsent replies at once; stop raises this just before
        // it closes the socket.
        router.set(zmq::sockopt::linger, 0);
        router.set(zmq::sockopt::maxmsgsize, maxMessageSize);
        router.set(zmq::sockopt::rcvtimeo, 100);
        // Room for the answers of a burst (those refused busy go out at once) before ZeroMQ's
        // I/O thread has passed them on; a reply that finds no room is counted, not dropped unseen.
        router.set(zmq::sockopt::sndhwm, kReplyQueue);
        // Without this, ZeroMQ silently discards a reply to an unknown client or a full queue.
        // With it the send reports EHOSTUNREACH or would block, which sendRawResponse tells apart
        // and counts.
        router.set(zmq::sockopt::router_mandatory, 1);
        router.set(zmq::sockopt::rcvhwm, 100);
        pub.set(zmq::sockopt::linger, 0);
        pub.set(zmq::sockopt::sndhwm, 100);
    }

    // The sockets must be closed before the context, whose close blocks while one is still open.
    // After a normal stop they are closed already and closing again does nothing.
    ~ServiceBaseImpl() {
        pub.close();
        router.close();
        context.close();  // retries while interrupted
    }
};

namespace {

void stderrLine(const std::string& text, std::string_view level = "info") { progressLine(level, text); }

}  // namespace

ServiceBase::ServiceBase(const Config& config)
    : serviceName_(config.serviceName),
      routerEndpoint_(config.routerEndpoint),
      pubEndpoint_(config.pubEndpoint),
      publishLogs_(config.publishLogs),
      impl_(std::make_unique<ServiceBaseImpl>(config.maxMessageSize)) {}

// By now the derived object is gone, so a stop made from here runs the empty base onStop. A
// subclass that relies on its own onStop needs stop called before its destructor finishes.
ServiceBase::~ServiceBase() {
    stop();
    impl_.reset();
}

bool ServiceBase::start() {
    if (running_) {
        logger::warn("[{}] Service already running", serviceName_);
        return true;
    }

    stderrLine("[ServiceBase] Binding ROUTER to: " + routerEndpoint_);
    try {
        std::lock_guard<std::mutex> lock(socketMutex_);
        impl_->routerFile = wek::utils::bindOwnerOnly(impl_->router, routerEndpoint_);
    } catch (const zmq::error_t& e) {
        stderrLine("[ServiceBase] ROUTER bind FAILED: " + std::string(e.what()) + " (code=" + std::to_string(e.num()) +
                       ")",
                   "error");
        return false;
    } catch (const std::exception& e) {
        stderrLine("[ServiceBase] ROUTER bind exception: " + std::string(e.what()), "error");
        return false;
    }
    stderrLine("[ServiceBase] ROUTER bound OK");

    try {
        std::lock_guard<std::mutex> lock(publishMutex_);
        impl_->pubFile = wek::utils::bindOwnerOnly(impl_->pub, pubEndpoint_);
    } catch (const zmq::error_t& e) {
        logger::error("[{}] PUB bind failed on {}: {} (code: {})", serviceName_, pubEndpoint_, e.what(), e.num());
        return false;
    } catch (const std::exception& e) {
        logger::error("[{}] PUB bind failed on {}: {}", serviceName_, pubEndpoint_, e.what());
        return false;
    }
    logger::info("[{}] PUB bound to {}", serviceName_, pubEndpoint_);

    // Must be set before onStart, since publishLog drops events while it is false, and before the
    // thread starts, since the loop would otherwise end at its first test.
    running_ = true;
    onStart();
    pollThread_ = std::thread(&ServiceBase::runPollLoop, this);
    return true;
}

bool ServiceBase::run() {
    if (!start()) {
        logger::error("[{}] Failed to start service", serviceName_);
        return false;
    }
    // A requestStop ends the loop but leaves running_ true, so the sockets stay open until stop or
    // the destructor closes them.
    if (pollThread_.joinable()) pollThread_.join();
    return true;
}

void ServiceBase::stop() {
    bool wasRunning = true;
    // The exchange lets a single caller through; a second one returns at once without waiting for
    // the first, and so does a stop before start.
    if (!running_.compare_exchange_strong(wasRunning, false)) return;
    impl_->wakeup.wake();

    // Once joined, no handleOperation is in progress on the poll thread when onStop begins. For
    // this reason stop must not be called from the poll thread, which cannot join itself.
    if (pollThread_.joinable()) pollThread_.join();
    // Workers may still reply while the subclass winds down, so the sockets close after.
    onStop();
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        // The last answers (those the stop gave) are still written to clients that read; one
        // that does not holds the exit no longer than this.
        try {
            impl_->router.set(zmq::sockopt::linger, kReplyLingerMs);
        } catch (const zmq::error_t&) {
        }
        impl_->router.close();
    }
    {
        std::lock_guard<std::mutex> lock(publishMutex_);
        impl_->pub.close();
    }
    impl_->routerFile.remove();
    impl_->pubFile.remove();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logger::info("[{}] Service stopped", serviceName_);
}

void ServiceBase::requestStop() noexcept {
    // The flag is stored before the wake, so the poll thread finds it set when it leaves its wait.
    // It is not cleared again, which is why a request made before start still ends the loop.
    stopRequested_.store(true);
    impl_->wakeup.wake();
}

bool ServiceBase::isRunning() const { return running_; }

bool ServiceBase::isStopRequested() const noexcept { return stopRequested_.load(); }

void ServiceBase::publishLog(const std::string& level, const std::string& source, const std::string& message,
                             const json& data) {
    // running_ is already false during onStop, so events published there are dropped.
    if (!running_ || !publishLogs_) return;
    LogEntry entry;
    entry.service = serviceName_;
    entry.level = level;
    entry.source = source;
    entry.message = message;
    entry.timestamp = currentTimeMillis();
    entry.data = data;
    // The text is built before the lock is taken, so a large entry does not hold up other
    // publishers.
    const std::string text = toCompactText(entry.toJson());

    std::lock_guard<std::mutex> lock(publishMutex_);
    try {
        impl_->pub.send(zmq::buffer(text), zmq::send_flags::dontwait);
    } catch (...) {
        // Events are best effort.
    }
}

void ServiceBase::sendRawResponse(const std::string& identity, const std::string& text) {
    // The outcome is kept in locals so that logging happens after socketMutex_ is released.
    std::optional<zmq::error_t> failure;
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        try {
            sent = wek::utils::sendRouterFrames(impl_->router, identity, true,
                                                zmq::message_t(text.data(), text.size()), zmq::send_flags::dontwait);
        } catch (const zmq::error_t& e) {
            failure = e;
        }
    }
    // ZeroMQ's descriptor signals a change, not a state. If this send used up the signal for a
    // request that had just arrived, the poll thread would sleep on until its timeout; the wake
    // makes it look again.
    if (impl_->pollWaiting.load()) impl_->wakeup.wake();
    if (failure && failure->num() == EHOSTUNREACH) {
        // The counter gives a number only when a line is due, so a burst of lost replies does not
        // become a burst of log lines.
        if (const auto n = unreachableReplies_.count())
            logger::warn("[{}] {} reply(ies) lost: the client is gone ({} in all)", serviceName_, *n,
                         unreachableReplies_.total());
    } else if (failure) {
        logger::error("[{}] Send error: {} (code: {})", serviceName_, failure->what(), failure->num());
    } else if (!sent) {
        if (const auto n = droppedReplies_.count())
            logger::warn("[{}] {} reply(ies) dropped: a client is not reading ({} in all)", serviceName_, *n,
                         droppedReplies_.total());
    }
}

void ServiceBase::sendResponse(const std::string& identity, const ServiceResponse& response) {
    sendRawResponse(identity, toCompactText(response.toJson()));
}

void ServiceBase::runPollLoop() {
    logger::info("[{}] Poll loop started", serviceName_);
    while (running_ && !stopRequested_) {
        try {
            // Waits only after a receive found nothing, so a backlog is worked through without
            // sleeping in between. The try sits inside the loop so that one failing request does
            // not end the service.
            if (!processRouterMessage()) waitForRequests();
        } catch (const zmq::error_t& e) {
            if (e.num() != EAGAIN && e.num() != ETERM) {
                logger::error("[{}] Poll error: {} (code: {})", serviceName_, e.what(), e.num());
            }
        } catch (const std::exception& e) {
            logger::error("[{}] Exception in poll loop: {}", serviceName_, e.what());
        } catch (...) {
            logger::error("[{}] Exception in poll loop: {}", serviceName_, "unknown exception");
        }
    }
    logger::info("[{}] Poll loop exited", serviceName_);
}

void ServiceBase::waitForRequests() {
    int fd = -1;
    // Must come before the look at the events below. A reply sent after that look then sees the
    // flag and wakes the pipe; one sent before it leaves its effect visible to the look.
    impl_->pollWaiting.store(true);
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        fd = impl_->router.get(zmq::sockopt::fd);
        // A request already queued may raise no further signal on the descriptor, so it has to be
        // looked for before sleeping.
        if (impl_->router.get(zmq::sockopt::events) & ZMQ_POLLIN) {
            impl_->pollWaiting.store(false);
            return;
        }
    }
    // The socket's descriptor signals new activity; the timeout only bounds a missed wake.
    pollfd fds[2] = {{fd, POLLIN, 0}, {impl_->wakeup.readFd(), POLLIN, 0}};
    // A stop that arrives between this test and the poll is not lost: its byte is in the pipe and
    // poll returns at once.
    if (running_ && !stopRequested_) ::poll(fds, 2, 1000);
    impl_->pollWaiting.store(false);
    // Draining discards only the wake itself; the loop tests the stop flags and the socket again
    // straight after.
    impl_->wakeup.drain();
}

bool ServiceBase::processRouterMessage() {
    wek::utils::RouterFrames message;
    {
        std::unique_lock<std::mutex> lock(socketMutex_);
        // The lock must be gone before the request is handled, because the reply takes the same
        // non-recursive mutex in sendRawResponse.
        if (!wek::utils::receiveRouterFrames(impl_->router, message)) return false;
    }
    // A message without all its frames is discarded unanswered. True still goes back, as it does
    // for bad JSON, because more messages may be waiting.
    if (!message.complete()) return true;

    const std::string identity = message.routingId().to_string();
    const std::string payload = message.body().to_string();

    json parsed;
    try {
        parsed = parseStrict(payload);
    } catch (const std::exception& e) {
        logger::warn("[{}] Invalid JSON from client: {}", serviceName_, e.what());
        ServiceRequest invalid;
        invalid.feature = serviceName_;
        sendResponse(identity, ServiceResponse::makeError(invalid, "Invalid JSON request", nullptr));
        return true;
    }

    ServiceRequest request;
    try {
        request = ServiceRequest::fromJson(parsed);
    } catch (const std::exception& e) {
        answerMalformedRequest(identity, parsed, e.what());
        return true;
    }

    logger::debug("[{}] Received operation '{}' from client (requestId={})", serviceName_, request.operation,
               request.requestId);

    // Answered here on the poll thread, so a handleOperation that blocks delays the pong too.
    if (request.feature == "health" && request.operation == "ping") {
        sendResponse(identity, ServiceResponse::makeSuccess(request, json{{"status", "ok"}}, "pong"));
        return true;
    }

    // Shared with the callback, because a worker may reply long after this function has returned.
    auto responded = std::make_shared<std::atomic<bool>>(false);
    // The identity is copied, but the service is held by plain pointer, so the callback must not
    // be called after the service is destroyed.
    ReplyCallback reply = [this, identity, responded](ServiceResponse response) {
        // Set before sending, so a handler that replies and then throws is logged but the client
        // gets no second answer.
        responded->store(true);
        sendRawResponse(identity, toCompactText(response.toJson()));
    };
    try {
        handleOperation(identity, request, reply);
    } catch (...) {
        answerHandlerFailure(request, std::current_exception(), responded->load(), reply);
    }
    return true;
}

void ServiceBase::runHandler(const ServiceRequest& request, ReplyCallback reply,
                             const std::function<void(const ServiceRequest&, ReplyCallback)>& handler) {
    // Has a flag of its own, since the one in processRouterMessage is out of reach once the work
    // has moved to another thread.
    auto responded = std::make_shared<std::atomic<bool>>(false);
    ReplyCallback tracked = [responded, reply](ServiceResponse response) {
        responded->store(true);
        reply(std::move(response));
    };
    try {
        handler(request, tracked);
    } catch (...) {
        // Answering through tracked also passes through the original reply, so the flag behind
        // that one is set as well.
        answerHandlerFailure(request, std::current_exception(), responded->load(), tracked);
    }
}

void ServiceBase::answerHandlerFailure(const ServiceRequest& request, std::exception_ptr failure, bool responded,
                                       const std::function<void(ServiceResponse)>& send) {
    std::string message;
    try {
        // Rethrowing is the way to get at the type and text of a stored exception.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logger::error("[{}] Handler for '{}' threw: {} (requestId={})", serviceName_, request.operation, e.what(),
                   request.requestId);
        message = std::string("Handler error: ") + e.what();
    } catch (...) {
        logger::error("[{}] Handler for '{}' threw a non-std exception (requestId={})", serviceName_,
                   request.operation, request.requestId);
        message = "Handler error: unknown exception";
    }
    if (!responded) send(ServiceResponse::makeError(request, message, nullptr));
}

void ServiceBase::answerMalformedRequest(const std::string& identity, const json& parsed, const std::string& error) {
    logger::error("[{}] Malformed request from client: {}", serviceName_, error);
    // Keep what can be kept so the client can match the reply to its request.
    ServiceRequest request;
    // The request's own feature may be the member with the wrong type, so the service's name
    // stands in for it.
    request.feature = serviceName_;
    if (parsed.is_object()) {
        auto operation = parsed.find("operation");
        if (operation != parsed.end() && operation->is_string()) request.operation = operation->get<std::string>();
        auto requestId = parsed.find("requestId");
        if (requestId != parsed.end() && requestId->is_string()) request.requestId = requestId->get<std::string>();
    }
    // Name the member at fault rather than pass on the JSON library's text.
    std::string text = error;
    try {
        // The values are discarded; the calls are made for the exception, which names the first of
        // the three that fails. If none throws it, the original text is sent.
        for (const char* key : {"feature", "operation", "requestId"}) (void)stringField(parsed, "request", key);
    } catch (const FieldTypeError& e) {
        text = e.what();
    }
    sendResponse(identity, ServiceResponse::makeError(request, "Handler error: " + text, nullptr));
}

}  // namespace wek::services
