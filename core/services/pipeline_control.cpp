// The per-pipeline control channel and the operations that go over it.
#include "core/services/executor_service.hpp"
#include "core/services/executor_limits.hpp"
#include "core/services/json_fields.hpp"
#include "core/services/json_text.hpp"
#include "core/services/pipeline_files.hpp"
#include "core/service_messages/pipeline_runner_contract.hpp"
#include "core/utils/dealer_request.hpp"
#include "core/utils/ipc_socket.hpp"
#include "core/utils/logger.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace wek::services::executor {

using nlohmann::json;
namespace logger = wek::utils::logger;
using wek::utils::ReplyWait;
using wek::utils::takeReply;
using wek::utils::waitForReply;

namespace {

// How long one request waits for its runner's answer. Requests of one pipeline use its control
// socket in turn, so a stalled runner holds each later request of that pipeline up to this
// long more (at most a few are let wait; see the admission below); other pipelines wait on
// nothing of it. A request that runs out is answered as timed out, and a late answer is taken.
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

// True when the reply echoes an operation or request id other than the request's.
bool answersAnotherRequest(const json& reply, const json& request) {
    if (!reply.is_object()) return false;
    for (const char* key : {"operation", "requestId"}) {
        auto echoed = reply.find(key);
        if (echoed != reply.end() && echoed->is_string() && *echoed != request.value(key, json())) return true;
    }
    return false;
}

// Requests whose late replies are kept track of, per pipeline; older ones are let go.
constexpr std::size_t kMaxUnanswered = 32;
// A listener for late replies holds the control socket this long at a time (the longest a new
// request for the pipeline waits for it, since the lock then passes to that request), and
// gives up after this long without any reply (a runner stopped for good).
constexpr int32_t kLateSliceMs = 100;
constexpr auto kLateAnswerBound = std::chrono::minutes(10);

}  // namespace

std::optional<json> ExecutorService::sendToPipeline(PipelineRecord& record, const json& request, int32_t timeoutMs) {
    sendControlRequest(record, request);
    return receiveControlReply(record, request, timeoutMs);
}

void ExecutorService::sendControlRequest(PipelineRecord& record, const json& request) {
    zmq::socket_t& socket = record.controlSocket;
    if (!socket) return;
    try {
        // What waits now answers earlier requests: taken as their late replies, never as this one's.
        while (std::optional<std::string> body = takeReply(socket)) {
            if (!body->empty()) takeLateReply(record, *body);
        }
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
            if (waitForReply(socket, deadline, {record.goneFd(), stopWake_.readFd()}) != ReplyWait::Ready) {
                return std::nullopt;
            }
            std::optional<std::string> body = takeReply(socket);
            if (!body || body->empty()) return std::nullopt;
            json reply = parseStrict(*body);
            // A late answer to an earlier request that names its request is that request's.
            if (answersAnotherRequest(reply, request)) {
                takeLateReply(record, reply);
                continue;
            }
            return reply;
        }
    } catch (const std::exception& e) {
        logger::error("[executor] sendToPipeline error: {}", e.what());
        return std::nullopt;
    }
}

void ExecutorService::takeLateReply(PipelineRecord& record, const std::string& body) {
    json reply;
    try {
        reply = parseStrict(body);
    } catch (const std::exception& e) {
        logger::warn("[executor] Pipeline '{}': a late reply is not JSON, dropped: {}", record.id, e.what());
        if (!record.unanswered.empty()) record.unanswered.erase(record.unanswered.begin());
        return;
    }
    takeLateReply(record, reply);
}

void ExecutorService::takeLateReply(PipelineRecord& record, const json& reply) {
    // The runner answers in order: the oldest request the reply may belong to is the one.
    auto it = std::find_if(record.unanswered.begin(), record.unanswered.end(),
                           [&](const json& request) { return !answersAnotherRequest(reply, request); });
    if (it == record.unanswered.end()) return;  // nothing of ours waits for it
    const json request = std::move(*it);
    record.unanswered.erase(it);
    const std::string operation = request.value("operation", std::string());
    try {
        const bool success = reply.value("success", false);
        const json data = reply.value("data", json::object());
        std::optional<std::string> state;
        if (success && operation == "start") state = wek::pipeline::stateName(PipelineState::Running);
        if (success && operation == "stop") state = wek::pipeline::stateName(PipelineState::Stopped);
        if ((success || operation != "info") && data.is_object() && data.contains("state") && data["state"].is_string()) {
            state = data["state"].get<std::string>();
        }
        if (operation == "destroy") state.reset();  // the record goes with the destroy
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            auto current = registry_.find(record.id);
            if (state && current != registry_.end() && current->second.get() == &record) {
                record.setState(std::string_view(*state));
            }
        }
        const std::string outcome = success ? std::string("done") : "failed: " + messageOr(reply, "no reason given");
        json event = {{"pipelineId", record.id}, {"operation", operation}, {"success", success}};
        if (state) event["state"] = *state;
        logger::info("[executor] Pipeline '{}' answered its timed-out '{}' late: {}", record.id, operation, outcome);
        publishLog(success ? "info" : "error", "executor",
                   "Late answer of pipeline " + record.id + " to '" + operation + "': " + outcome, event);
    } catch (const std::exception& e) {
        logger::warn("[executor] Pipeline '{}': late reply to '{}' not understood: {}", record.id, operation, e.what());
    }
}

void ExecutorService::listenForLateReplies(const std::shared_ptr<PipelineRecord>& record) {
    auto giveUpAt = std::chrono::steady_clock::now() + kLateAnswerBound;
    for (;;) {
        std::lock_guard<wek::utils::FairMutex> control(record->controlMutex);
        if (std::chrono::steady_clock::now() >= giveUpAt && !record->unanswered.empty()) {
            for (const json& request : record->unanswered) {
                logger::warn("[executor] Pipeline '{}' never answered its timed-out '{}': its outcome is unknown",
                             record->id, request.value("operation", std::string()));
            }
            record->unanswered.clear();
        }
        bool current = false;
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            current = isCurrentLocked(record->id, record) && !record->endedText();
        }
        if (record->unanswered.empty() || !current || !record->controlSocket || record->goneText() ||
            stopping_.load() || isStopRequested()) {
            record->unanswered.clear();
            record->listeningForLate = false;
            return;
        }
        try {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLateSliceMs);
            if (waitForReply(record->controlSocket, deadline, {record->goneFd(), stopWake_.readFd()}) ==
                ReplyWait::Ready) {
                std::optional<std::string> body = takeReply(record->controlSocket);
                if (body && !body->empty()) {
                    takeLateReply(*record, *body);
                    giveUpAt = std::chrono::steady_clock::now() + kLateAnswerBound;  // it answers again
                }
            }
        } catch (const std::exception& e) {
            logger::error("[executor] sendToPipeline error: {}", e.what());
        }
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
    ControlTarget target;
    target.id = id;
    target.record = it->second;
    return target;
}

std::optional<ExecutorService::ControlTarget> ExecutorService::beginControl(const ServiceRequest& request,
                                                                           const ReplyCallback& reply,
                                                                           bool withSignal) {
    const std::string id = stringField(request.payload, "payload", "pipelineId");
    const std::string signal = withSignal ? stringField(request.payload, "payload", "signal") : std::string("-");
    if (id.empty() || signal.empty()) {
        reply(ServiceResponse::makeError(
            request, withSignal ? "Missing 'pipelineId' or 'signal' in payload" : "Missing 'pipelineId' in payload",
            nullptr));
        return std::nullopt;
    }
    std::optional<ControlTarget> target = lookupOrReply(request, id, reply);
    if (!target) return target;
    // Requests of one pipeline take turns at its runner, each up to kControlTimeoutMs: beyond
    // a few under way a further one would wait for all of them, so it is answered now. A
    // "destroy" is never refused so: it is what ends a stalled runner, and requests polling it
    // must not keep it out.
    const bool destroy = request.operation == "destroy";
    if (target->record->requestsUnderWay.fetch_add(1) >= kRequestsPerPipeline && !destroy) {
        target->record->requestsUnderWay.fetch_sub(1);
        if (const auto n = refusedBusy_.count()) {
            logger::warn("[executor] Pipeline '{}' has {} requests under way: {} further one(s) answered busy", id,
                         kRequestsPerPipeline, *n);
        }
        reply(ServiceResponse::makeError(request,
                                         "Pipeline '" + id + "' busy: " + std::to_string(kRequestsPerPipeline) +
                                             " requests for it are under way already; send more as answers come",
                                         nullptr));
        return std::nullopt;
    }
    target->turn = PipelineTurn(target->record);
    return target;
}

bool ExecutorService::isCurrentLocked(const std::string& id, const std::shared_ptr<PipelineRecord>& record) const {
    auto it = registry_.find(id);
    return it != registry_.end() && it->second == record;
}

void ExecutorService::takeReportedState(const ControlTarget& target, const json& data) {
    if (!data.is_object() || !data.contains("state")) return;
    const std::string state = stringField(data, "data", "state");
    std::lock_guard<std::mutex> lock(registryMutex_);
    if (isCurrentLocked(target.id, target.record)) target.record->setState(std::string_view(state));
}

std::optional<json> ExecutorService::exchange(const ControlTarget& target, const json& request) {
    const std::shared_ptr<PipelineRecord>& record = target.record;
    std::lock_guard<wek::utils::FairMutex> control(record->controlMutex);
    throwIfStopping();  // the one before us ended at the stop
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (!isCurrentLocked(target.id, record)) return std::nullopt;
    }
    if (record->goneText()) return std::nullopt;
    std::optional<json> answer = sendToPipeline(*record, request, kControlTimeoutMs);
    if (!answer) throwIfStopping();
    if (!answer && record->controlSocket && !record->goneText()) {
        // The runner may carry the request out yet: its late reply is awaited and taken.
        if (record->unanswered.size() >= kMaxUnanswered) record->unanswered.erase(record->unanswered.begin());
        record->unanswered.push_back(request);
        if (!record->listeningForLate) {
            record->listeningForLate = true;
            startTask([this, record] { listenForLateReplies(record); });
        }
    }
    return answer;
}

struct ExecutorService::LifecycleNames {
    const char* operation;
    PipelineState newState;
    const char* failedText;
    const char* doneEvent;
    const char* failedEvent;
};

namespace {

// A runner that is gone cannot be asked: the answer comes at once instead of after a timeout.
std::string hasEnded(const std::string& id, const std::string& how) {
    return "Pipeline '" + id + "' has ended (" + how + ")";
}

}  // namespace

std::string ExecutorService::unanswered(const ControlTarget& target) {
    if (std::optional<std::string> how = target.record->goneText()) return hasEnded(target.id, *how);
    return "Pipeline '" + target.id + "' not responding (timeout)";
}

void ExecutorService::handleStart(const ServiceRequest& request, ReplyCallback reply) {
    static constexpr LifecycleNames names{"start", PipelineState::Running, "Pipeline start failed", "Pipeline started: ",
                                          "Failed to start pipeline "};
    handleLifecycle(request, reply, names);
}

void ExecutorService::handleStop(const ServiceRequest& request, ReplyCallback reply) {
    static constexpr LifecycleNames names{"stop", PipelineState::Stopped, "Pipeline stop failed", "Pipeline stopped: ",
                                          "Failed to stop pipeline "};
    handleLifecycle(request, reply, names);
}

void ExecutorService::handleLifecycle(const ServiceRequest& request, const ReplyCallback& reply,
                                      const LifecycleNames& names) {
    std::optional<ControlTarget> target = beginControl(request, reply, false);
    if (!target) return;
    const std::string& id = target->id;

    try {
        if (const auto how = target->record->endedText()) throw std::runtime_error(hasEnded(id, *how));
        const std::optional<json> answer = exchange(*target, controlRequest(names.operation, request));
        if (!answer) throw std::runtime_error(unanswered(*target));
        if (!answer->value("success", false)) {
            // A runner left partly started or stopped says in which state it is.
            takeReportedState(*target, answer->value("data", json::object()));
            throw std::runtime_error(messageOr(*answer, names.failedText));
        }
        const json data = answer->value("data", json::object());
        const std::string message = answer->value("message", std::string());
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            if (isCurrentLocked(id, target->record)) target->record->setState(names.newState);
        }
        publishLog("info", "executor", names.doneEvent + id, data);
        reply(ServiceResponse::makeSuccess(request, data, message));
    } catch (const std::exception& e) {
        const std::string text = e.what();
        json data = {{"pipelineId", id}, {"error", text}};
        // The state the pipeline is left in: what the runner reported, or as it was.
        data["state"] = target->record->stateName();
        publishLog("error", "executor", names.failedEvent + id + ": " + text, data);
        reply(ServiceResponse::makeError(request, text, data));
    }
}

void ExecutorService::handleSignal(const ServiceRequest& request, ReplyCallback reply) {
    std::optional<ControlTarget> target = beginControl(request, reply, true);
    if (!target) return;

    try {
        if (const auto how = target->record->endedText()) throw std::runtime_error(hasEnded(target->id, *how));
        const std::optional<json> answer = exchange(*target, controlRequest("signal", request, request.payload));
        if (!answer) throw std::runtime_error(unanswered(*target));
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
    std::optional<ControlTarget> target = beginControl(request, reply, false);
    if (!target) return;
    const std::string& id = target->id;

    // A mistyped member of the runner's answer escapes to the framework's "Handler error".
    const bool ended = target->record->endedText().has_value();
    const bool awaitingAnswer = target->record->awaitingAnswer();
    const std::optional<json> answer = ended ? std::nullopt : exchange(*target, controlRequest("info", request));
    if (!answer || !answer->value("success", false)) {
        if (!ended && target->record->goneText()) {
            // It ended while it was asked: what is known now, not what was known before.
            std::optional<ControlTarget> now = lookupOrReply(request, id, reply);
            if (!now) return;
            now->turn = std::move(target->turn);
            target = std::move(now);
        }
        reply(ServiceResponse::makeSuccess(request, target->record->knownInfo(id), ""));
        return;
    }
    const json data = answer->value("data", json::object());
    if (awaitingAnswer) {
        // The first answer of an adopted runner completes its record, as at start-up.
        (void)takeProbeAnswer(id, target->record, *answer, false);
    } else {
        takeReportedState(*target, data);
    }
    reply(ServiceResponse::makeSuccess(request, data, ""));
}

bool ExecutorService::endRunner(const std::string& id, PipelineRecord& record, bool answered) {
    // A runner whose end cannot be seen (no live process was reported) is left as before.
    const auto [pid, isChild] = record.watchedProcess();
    if (pid <= 0) return true;
    if (record.waitGone(answered ? kOwnExitBound : std::chrono::milliseconds(0), stopWake_.readFd())) return true;
    throwIfStopping();
    // Only our child, or the process that holds the pipeline's control socket, is signalled:
    // never a process that an adopted runner merely named.
    if (!isChild && wek::utils::ipcSocketListenerPid(wek::pipeline::controlSocketPath(id)) != std::optional<pid_t>(pid)) {
        logger::warn("[executor] Pipeline '{}': PID {} does not hold its control socket, not signalled", id, pid);
        return true;
    }
    logger::warn("[executor] Pipeline '{}': graph_host (PID={}) did not end, sending SIGTERM", id, pid);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a stopped runner handles its SIGTERM only once it runs again
    if (record.waitGone(kTermBound, stopWake_.readFd())) return true;
    throwIfStopping();
    logger::warn("[executor] Pipeline '{}': graph_host (PID={}) did not end on SIGTERM, sending SIGKILL", id, pid);
    ::kill(pid, SIGKILL);
    if (record.waitGone(kKillBound, stopWake_.readFd())) return true;
    throwIfStopping();
    return false;
}

void ExecutorService::handleDestroy(const ServiceRequest& request, ReplyCallback reply) {
    std::optional<ControlTarget> target = beginControl(request, reply, false);
    if (!target) return;
    const std::string id = target->id;

    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (isCurrentLocked(id, target->record)) target->record->setDestroying(true);
    }
    try {
        // A runner that has ended is not asked; one that answers ends by itself.
        const bool ended = target->record->endedText().has_value();
        const bool answered = !ended && exchange(*target, controlRequest("destroy", request)).has_value();
        if (!ended && !endRunner(id, *target->record, answered)) {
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
            std::lock_guard<wek::utils::FairMutex> control(target->record->controlMutex);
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
        const json data = {{"pipelineId", id},
                           {"state", wek::pipeline::stateName(PipelineState::Destroyed)},
                           {"pid", target->record->pid()}};
        publishLog("info", "executor", "Pipeline destroyed: " + id, data);
        reply(ServiceResponse::makeSuccess(request, data, "Pipeline destroyed"));
    } catch (const std::exception& e) {
        target->record->setDestroying(false);
        const std::string text = e.what();
        const json data = {{"pipelineId", id}, {"error", text}};
        publishLog("error", "executor", "Failed to destroy pipeline " + id + ": " + text, data);
        reply(ServiceResponse::makeError(request, text, data));
    }
}

}  // namespace wek::services::executor
