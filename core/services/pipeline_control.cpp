// The per-pipeline control channel and the operations that go over it.
#include "core/services/executor_service.hpp"
#include "core/services/json_fields.hpp"
#include "core/services/json_text.hpp"
#include "core/services/pipeline_files.hpp"
#include "core/utils/ipc_socket.hpp"
#include "core/utils/logger.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace wek::services::executor {

using nlohmann::json;
namespace logger = wek::utils::logger;

namespace {

constexpr int32_t kControlTimeoutMs = 10000;
// How long a destroyed pipeline's runner is given to end: after its answer, then after SIGTERM,
// then after SIGKILL.
constexpr std::chrono::milliseconds kOwnExitBound{5000};
constexpr std::chrono::milliseconds kTermBound{5000};
constexpr std::chrono::milliseconds kKillBound{5000};

json controlRequest(const std::string& operation, const ServiceRequest& request, json payload = json::object()) {
    return {{"feature", "pipeline"}, {"operation", operation}, {"requestId", request.requestId},
            {"payload", std::move(payload)}};
}

// The reply's text member, or fallback when it is absent or empty.
std::string messageOr(const json& reply, const std::string& fallback) {
    std::string message = reply.value("message", std::string());
    return message.empty() ? fallback : message;
}

// Reads and drops whatever waits on the socket: late replies of earlier requests, whole.
void drainPending(zmq::socket_t& socket) {
    zmq::message_t frame;
    while (socket.recv(frame, zmq::recv_flags::dontwait)) {
    }
}

// Receives the rest of a message whose last frame read was frame.
void dropRestOfMessage(zmq::socket_t& socket, zmq::message_t& frame) {
    while (frame.more() && socket.recv(frame, zmq::recv_flags::dontwait)) {
    }
}

// Polls until input waits or the deadline passes; a signal does not cut the wait short.
bool waitForInput(zmq::socket_t& socket, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0}};
        try {
            return zmq::poll(items, 1, left) > 0;
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
}

// True when the reply echoes an operation or request id other than the request's.
bool answersAnotherRequest(const json& reply, const json& request) {
    if (!reply.is_object()) return false;
    for (const char* key : {"operation", "requestId"}) {
        auto echoed = reply.find(key);
        if (echoed != reply.end() && echoed->is_string() && *echoed != request.value(key, json())) return true;
    }
    return false;
}

}  // namespace

std::optional<json> ExecutorService::sendToPipeline(PipelineRecord& record, const json& request, int32_t timeoutMs) {
    sendControlRequest(record, request);
    return receiveControlReply(record, request, timeoutMs);
}

void ExecutorService::sendControlRequest(PipelineRecord& record, const json& request) {
    zmq::socket_t& socket = record.controlSocket;
    if (!socket) return;
    try {
        drainPending(socket);
        const std::string text = toCompactText(request);
        // A request that cannot be queued at once is lost; the wait for its reply then runs out.
        (void)socket.send(zmq::buffer(text), zmq::send_flags::dontwait);
    } catch (const std::exception& e) {
        logger::error("[executor] sendToPipeline error: {}", e.what());
    }
}

std::optional<json> ExecutorService::receiveControlReply(PipelineRecord& record, const json& request,
                                                         int32_t timeoutMs) {
    zmq::socket_t& socket = record.controlSocket;
    if (!socket) return std::nullopt;
    try {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (!waitForInput(socket, deadline)) return std::nullopt;
            zmq::message_t frame;
            if (!socket.recv(frame, zmq::recv_flags::dontwait)) return std::nullopt;
            if (frame.size() == 0) {
                if (!frame.more() || !socket.recv(frame, zmq::recv_flags::dontwait)) return std::nullopt;
            }
            std::string body = frame.to_string();
            dropRestOfMessage(socket, frame);
            json reply = parseStrict(body);
            // A late answer to an earlier request that names its request is passed over.
            if (answersAnotherRequest(reply, request)) continue;
            return reply;
        }
    } catch (const std::exception& e) {
        logger::error("[executor] sendToPipeline error: {}", e.what());
        return std::nullopt;
    }
}

std::optional<ExecutorService::ControlTarget> ExecutorService::lookupOrReply(const ServiceRequest& request,
                                                                            const std::string& id,
                                                                            const ReplyCallback& reply) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = registry_.find(id);
    if (it == registry_.end()) {
        reply(ServiceResponse::makeError(request, "Pipeline '" + id + "' not found", nullptr));
        return std::nullopt;
    }
    const PipelineRecord& r = *it->second;
    ControlTarget target;
    target.record = it->second;
    target.pid = r.pid;
    target.cached = {{"pipelineId", id},       {"state", r.state},     {"nodeCount", r.nodeCount},
                     {"pid", r.pid},           {"logEndpoint", r.logEndpoint}, {"logFile", r.logFile}};
    r.addEndFields(target.cached);
    if (r.ended) target.ended = r.endText();
    target.awaitingAnswer = r.awaitingAnswer;
    return target;
}

bool ExecutorService::isCurrentLocked(const std::string& id, const std::shared_ptr<PipelineRecord>& record) const {
    auto it = registry_.find(id);
    return it != registry_.end() && it->second == record;
}

std::optional<json> ExecutorService::exchange(const std::string& id, const std::shared_ptr<PipelineRecord>& record,
                                              const json& request) {
    std::lock_guard<std::mutex> control(record->controlMutex);
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (!isCurrentLocked(id, record)) return std::nullopt;
    }
    return sendToPipeline(*record, request, kControlTimeoutMs);
}

struct ExecutorService::LifecycleNames {
    const char* operation;
    const char* newState;
    const char* failedText;
    const char* doneEvent;
    const char* failedEvent;
};

namespace {


std::string notResponding(const std::string& id) { return "Pipeline '" + id + "' not responding (timeout)"; }

// A runner that is gone cannot be asked: the answer comes at once instead of after a timeout.
std::string hasEnded(const std::string& id, const std::string& how) {
    return "Pipeline '" + id + "' has ended (" + how + ")";
}

}  // namespace

void ExecutorService::handleStart(const ServiceRequest& request, ReplyCallback reply) {
    static constexpr LifecycleNames names{"start", "running", "Pipeline start failed", "Pipeline started: ",
                                          "Failed to start pipeline "};
    handleLifecycle(request, reply, names);
}

void ExecutorService::handleStop(const ServiceRequest& request, ReplyCallback reply) {
    static constexpr LifecycleNames names{"stop", "stopped", "Pipeline stop failed", "Pipeline stopped: ",
                                          "Failed to stop pipeline "};
    handleLifecycle(request, reply, names);
}

void ExecutorService::handleLifecycle(const ServiceRequest& request, const ReplyCallback& reply,
                                      const LifecycleNames& names) {
    const std::string id = stringField(request.payload, "payload", "pipelineId");
    if (id.empty()) {
        reply(ServiceResponse::makeError(request, "Missing 'pipelineId' in payload", nullptr));
        return;
    }
    std::optional<ControlTarget> target = lookupOrReply(request, id, reply);
    if (!target) return;

    try {
        if (target->ended) throw std::runtime_error(hasEnded(id, *target->ended));
        const std::optional<json> answer = exchange(id, target->record, controlRequest(names.operation, request));
        if (!answer) throw std::runtime_error(notResponding(id));
        if (!answer->value("success", false)) throw std::runtime_error(messageOr(*answer, names.failedText));
        const json data = answer->value("data", json::object());
        const std::string message = answer->value("message", std::string());
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            if (isCurrentLocked(id, target->record)) target->record->state = names.newState;
        }
        publishLog("info", "executor", names.doneEvent + id, data);
        reply(ServiceResponse::makeSuccess(request, data, message));
    } catch (const std::exception& e) {
        const std::string text = e.what();
        const json data = {{"pipelineId", id}, {"error", text}};
        publishLog("error", "executor", names.failedEvent + id + ": " + text, data);
        reply(ServiceResponse::makeError(request, text, data));
    }
}

void ExecutorService::handleSignal(const ServiceRequest& request, ReplyCallback reply) {
    const std::string id = stringField(request.payload, "payload", "pipelineId");
    const std::string signal = stringField(request.payload, "payload", "signal");
    if (id.empty() || signal.empty()) {
        reply(ServiceResponse::makeError(request, "Missing 'pipelineId' or 'signal' in payload", nullptr));
        return;
    }
    std::optional<ControlTarget> target = lookupOrReply(request, id, reply);
    if (!target) return;

    try {
        if (target->ended) throw std::runtime_error(hasEnded(id, *target->ended));
        const std::optional<json> answer = exchange(id, target->record, controlRequest("signal", request, request.payload));
        if (!answer) throw std::runtime_error(notResponding(id));
        if (!answer->value("success", false)) {
            reply(ServiceResponse::makeError(request, messageOr(*answer, "Signal delivery failed"), nullptr));
            return;
        }
        reply(ServiceResponse::makeSuccess(request, answer->value("data", json::object()),
                                           answer->value("message", std::string())));
    } catch (const std::exception& e) {
        reply(ServiceResponse::makeError(request, e.what(), nullptr));
    }
}

void ExecutorService::handleInfo(const ServiceRequest& request, ReplyCallback reply) {
    const std::string id = stringField(request.payload, "payload", "pipelineId");
    if (id.empty()) {
        reply(ServiceResponse::makeError(request, "Missing 'pipelineId' in payload", nullptr));
        return;
    }
    std::optional<ControlTarget> target = lookupOrReply(request, id, reply);
    if (!target) return;

    // A mistyped member of the runner's answer escapes to the framework's "Handler error".
    const std::optional<json> answer =
        target->ended ? std::nullopt : exchange(id, target->record, controlRequest("info", request));
    if (!answer || !answer->value("success", false)) {
        reply(ServiceResponse::makeSuccess(request, target->cached, ""));
        return;
    }
    const json data = answer->value("data", json::object());
    if (target->awaitingAnswer) {
        // The first answer of an adopted runner completes its record, as at start-up.
        (void)takeProbeAnswer(id, target->record, *answer, false);
    } else if (data.is_object() && data.contains("state")) {
        const std::string state = stringField(data, "data", "state");
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (isCurrentLocked(id, target->record)) target->record->state = state;
    }
    reply(ServiceResponse::makeSuccess(request, data, ""));
}

bool ExecutorService::endRunner(const std::string& id, PipelineRecord& record, bool answered) {
    // A runner whose end cannot be seen (no live process was reported) is left as before.
    const auto [pid, isChild] = record.watchedProcess();
    if (pid <= 0) return true;
    if (record.waitGone(answered ? kOwnExitBound : std::chrono::milliseconds(0))) return true;
    // Only our child, or the process that holds the pipeline's control socket, is signalled:
    // never a process that an adopted runner merely named.
    if (!isChild && wek::utils::ipcSocketListenerPid(runnerControlSocketPath(id)) != std::optional<pid_t>(pid)) {
        logger::warn("[executor] Pipeline '{}': PID {} does not hold its control socket, not signalled", id, pid);
        return true;
    }
    logger::warn("[executor] Pipeline '{}': graph_host (PID={}) did not end, sending SIGTERM", id, pid);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a stopped runner handles its SIGTERM only once it runs again
    if (record.waitGone(kTermBound)) return true;
    logger::warn("[executor] Pipeline '{}': graph_host (PID={}) did not end on SIGTERM, sending SIGKILL", id, pid);
    ::kill(pid, SIGKILL);
    return record.waitGone(kKillBound);
}

void ExecutorService::handleDestroy(const ServiceRequest& request, ReplyCallback reply) {
    const std::string id = stringField(request.payload, "payload", "pipelineId");
    if (id.empty()) {
        reply(ServiceResponse::makeError(request, "Missing 'pipelineId' in payload", nullptr));
        return;
    }
    std::optional<ControlTarget> target = lookupOrReply(request, id, reply);
    if (!target) return;

    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (isCurrentLocked(id, target->record)) target->record->destroying = true;
    }
    try {
        // A runner that has ended is not asked; one that answers ends by itself.
        const bool answered =
            !target->ended && exchange(id, target->record, controlRequest("destroy", request)).has_value();
        if (!target->ended && !endRunner(id, *target->record, answered)) {
            throw std::runtime_error("Pipeline '" + id + "' could not be ended: graph_host (PID=" +
                                     std::to_string(target->record->watchedProcess().first) + ") is still running");
        }
        uint64_t owner = 0;
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            // Of several destroys of one pipeline only the first to get here destroys it.
            if (!isCurrentLocked(id, target->record)) {
                reply(ServiceResponse::makeError(request, "Pipeline '" + id + "' not found", nullptr));
                return;
            }
            registry_.erase(id);
            // Keeps a new create of this id from writing its configuration while ours is removed.
            owner = reserveIdLocked(id, false);
        }
        {
            // Requests still waiting for this socket find it closed and count as unanswered.
            std::lock_guard<std::mutex> control(target->record->controlMutex);
            target->record->closeControlSocket();
        }
        // Given back before the reply, so a create sent right after it finds the id free.
        try {
            std::filesystem::remove(configFilePath(pipelinesFolder(), id));  // a missing file is no error
        } catch (...) {
            releaseId(id, owner);
            throw;
        }
        releaseId(id, owner);
        const json data = {{"pipelineId", id}, {"state", "destroyed"}, {"pid", target->pid}};
        publishLog("info", "executor", "Pipeline destroyed: " + id, data);
        reply(ServiceResponse::makeSuccess(request, data, "Pipeline destroyed"));
    } catch (const std::exception& e) {
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            target->record->destroying = false;
        }
        const std::string text = e.what();
        const json data = {{"pipelineId", id}, {"error", text}};
        publishLog("error", "executor", "Failed to destroy pipeline " + id + ": " + text, data);
        reply(ServiceResponse::makeError(request, text, data));
    }
}

}  // namespace wek::services::executor
