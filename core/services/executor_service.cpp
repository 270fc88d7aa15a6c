#include "core/services/executor_service.hpp"

#include "core/services/json_fields.hpp"
#include "core/services/executor_limits.hpp"
#include "core/services/json_text.hpp"
#include "core/services/pipeline_files.hpp"
#include "core/service_messages/pipeline_runner_contract.hpp"
#include "core/services/pipeline_validation.hpp"
#include "core/utils/logger.hpp"
#include "core/utils/log_excerpt.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace wek::services::executor {

using nlohmann::json;
namespace logger = wek::utils::logger;

ExecutorService::ExecutorService(const ServiceBase::Config& config, std::string runnerPath)
    : ServiceBase(config),
      runnerPath_(std::move(runnerPath)),
      controlContext_(1, 1023),
      requests_([this](const PooledOperation& operation) { runOperation(operation); }, kRequestThreads,
                kRequestThreadsPerClient, kRequestQueue, kQueuedRequestsPerClient) {
    registry_.max_load_factor(1.0f);
}

ExecutorService::~ExecutorService() {
    // Stop here, while this is still an ExecutorService, so no request reaches a half-destroyed
    // object and the workers are awaited through our own onStop.
    stop();
    onStop();
    controlContext_.close();  // every control socket is closed by now
}

void ExecutorService::handleOperation(const std::string& identity, const ServiceRequest& request,
                                      ReplyCallback reply) {
    const std::string& operation = request.operation;
    if (operation == "validate") {
        handleValidate(request, std::move(reply));
    } else if (operation == "list") {
        handleList(request, std::move(reply));
    } else if (operation == "create") {
        startWorker(identity, request, std::move(reply), &ExecutorService::handleCreate);
    } else if (operation == "start") {
        startWorker(identity, request, std::move(reply), &ExecutorService::handleStart);
    } else if (operation == "stop") {
        startWorker(identity, request, std::move(reply), &ExecutorService::handleStop);
    } else if (operation == "destroy") {
        startWorker(identity, request, std::move(reply), &ExecutorService::handleDestroy);
    } else if (operation == "signal") {
        startWorker(identity, request, std::move(reply), &ExecutorService::handleSignal);
    } else if (operation == "info") {
        startWorker(identity, request, std::move(reply), &ExecutorService::handleInfo);
    } else {
        // Quoted only so far: a reply stays bounded whatever a client sends.
        reply(ServiceResponse::makeError(request, "Unknown operation: " + wek::utils::logExcerpt(operation, 256),
                                         nullptr));
    }
}

void ExecutorService::startWorker(const std::string& identity, const ServiceRequest& request, ReplyCallback reply,
                                  Handler handler) {
    auto ticket = std::make_shared<wek::utils::RequestTicket>();
    // Whoever claims the ticket first answers: the request itself, or a stop that cannot wait for it.
    ReplyCallback once = [ticket, reply = std::move(reply)](ServiceResponse response) {
        if (ticket->claim()) reply(std::move(response));
    };
    PooledOperation operation{identity, request, once, handler, ticket};
    using Admission = wek::utils::RequestPool<PooledOperation>::Admission;
    Admission admission = Admission::Closed;
    try {
        admission = requests_.admitOrRefuse(std::move(operation));
    } catch (const std::system_error& e) {
        // Out of threads: answered here rather than dropped (it may still run once a thread is free).
        logger::error("[executor] Failed to start request task: {}", e.what());
        once(ServiceResponse::makeError(request, "Executor busy: request could not be started", nullptr));
        return;
    }
    std::string busy;
    switch (admission) {
        case Admission::Queued:
            return;
        case Admission::Closed:
            once(ServiceResponse::makeError(request, kShuttingDown, nullptr));
            return;
        case Admission::ClientFull:
            busy = "Executor busy: " + std::to_string(kQueuedRequestsPerClient) +
                   " requests of this client wait already; send more as answers come";
            break;
        case Admission::Full:
            busy = "Executor busy: " + std::to_string(kRequestQueue) +
                   " requests wait already; send more as answers come";
            break;
    }
    if (const auto n = refusedBusy_.count()) logger::warn("[executor] {} ({} request(s) answered so)", busy, *n);
    once(ServiceResponse::makeError(request, busy, nullptr));
}

void ExecutorService::runOperation(const PooledOperation& operation) {
    const Handler handler = operation.handler;
    runHandler(operation.request, operation.reply, [this, handler](const ServiceRequest& r, ReplyCallback cb) {
        try {
            (this->*handler)(r, cb);
        } catch (const StopCut&) {
            cb(ServiceResponse::makeError(r, kShuttingDown, nullptr));
        }
    });
    // A handler that returned without a word (none should) still gets its request answered.
    if (!operation.ticket->answered()) {
        logger::error("[executor] '{}' ended without a reply (requestId={})", operation.request.operation,
                      operation.request.requestId);
        operation.reply(ServiceResponse::makeError(operation.request, "Handler error: no reply", nullptr));
    }
}

void ExecutorService::throwIfStopping() const {
    if (stopping_.load()) throw StopCut{};
}

void ExecutorService::answerTakenRequests() {
    std::size_t answered = 0;
    for (const PooledOperation& operation : requests_.close()) {
        ++answered;
        operation.reply(ServiceResponse::makeError(operation.request, kShuttingDown, nullptr));
    }
    if (!requests_.waitIdle(std::chrono::steady_clock::now() + kStopDeadline)) {
        for (const PooledOperation& operation : requests_.running()) {
            if (operation.ticket->answered()) continue;
            ++answered;
            operation.reply(ServiceResponse::makeError(operation.request, kShuttingDown, nullptr));
        }
    }
    if (answered != 0) logger::info("[executor] Answered {} request(s) with \"{}\"", answered, kShuttingDown);
}

void ExecutorService::startTask(std::function<void()> body) {
    // Always a thread of its own: a worker may wait up to 30 s for a runner.
    std::future<void> task = std::async(std::launch::async, std::move(body));
    std::lock_guard<std::mutex> lock(tasksMutex_);
    tasks_.push_back(std::move(task));
    cleanupCompletedTasks();
}

void ExecutorService::cleanupCompletedTasks() {
    tasks_.remove_if([](const std::future<void>& task) {
        return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

void ExecutorService::onStop() {
    stopping_.store(true);
    stopWake_.wake();
    answerTakenRequests();
    // Every wait on a runner has ended by now, so the threads end soon.
    requests_.join();
    // Waited for outside the lock: a task may start another (adoption does), which then sees
    // stopping_ and ends at once.
    for (;;) {
        std::list<std::future<void>> pending;
        {
            std::lock_guard<std::mutex> lock(tasksMutex_);
            pending.swap(tasks_);
        }
        if (pending.empty()) break;
        for (auto& task : pending) task.wait();
    }
    std::lock_guard<std::mutex> lock(registryMutex_);
    for (auto& entry : registry_) entry.second->closeControlSocket();
    registry_.clear();
}

void ExecutorService::storeRecord(const std::string& id, std::shared_ptr<PipelineRecord> record) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    // A replaced record's socket closes with the record, once no request is using it.
    registry_[id] = std::move(record);
}

void ExecutorService::watchRunner(const std::string& id, const std::shared_ptr<PipelineRecord>& record, pid_t pid,
                                  bool isChild) {
    // An adopted runner is known only by the pid it reports; one that names no live process
    // cannot be watched (it answered just now, so it is not taken for ended).
    if (!isChild && (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH))) {
        wek::utils::logger::warn("[executor] Pipeline '{}' reports PID {}, which is no process: not watched", id, pid);
        return;
    }
    std::weak_ptr<PipelineRecord> weak = record;
    record->markWatched(pid, isChild);
    watch_.watch(pid, isChild, [this, id, weak](const RunnerEnd& end) {
        if (auto alive = weak.lock()) {
            // The record says "ended" before the requests waiting on it wake up.
            runnerEnded(id, alive, end);
            alive->markGone(end);
        }
    });
}

void ExecutorService::runnerEnded(const std::string& id, const std::shared_ptr<PipelineRecord>& record,
                                  const RunnerEnd& end) {
    // A runner adopted while it was still being made, whose create then failed, ends after
    // writing its handshake: that create failed, and nothing of it is kept.
    std::optional<std::string> failedCreate;
    const std::filesystem::path handshake = handshakeFilePath(pipelinesFolder(), id);
    if (record->awaitingAnswer()) failedCreate = failedHandshakeMessage(handshake);
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        auto it = registry_.find(id);
        if (it == registry_.end() || it->second != record) return;  // destroyed or replaced meanwhile
        if (failedCreate) {
            if (record->endedText() || record->destroying()) return;
            registry_.erase(it);
        } else if (!record->markEnded(end)) {
            return;  // seen by the watch and by the wait for an adopted runner's answer, or told to end
        }
    }
    if (failedCreate) {
        // Its socket closes with the record, once no request uses it (one that waits now has
        // been woken).
        reportFailedCreate(id, *failedCreate);
        return;
    }
    const std::string how = record->endedText().value_or("exit status unknown");
    json data = record->listEntry(id);
    data.erase("nodeCount");
    wek::utils::logger::warn("[executor] Pipeline '{}' ended: graph_host (PID={}) is gone ({})", id, end.pid, how);
    removeSocketsOfEndedRunner(id);
    publishLog("error", "executor", "Pipeline ended: " + id + " (" + how + ")", data);
}

void ExecutorService::reportFailedCreate(const std::string& id, const std::string& message) {
    removeQuietly(configFilePath(pipelinesFolder(), id));
    removeQuietly(handshakeFilePath(pipelinesFolder(), id));
    removeSocketsOfEndedRunner(id);
    logger::warn("[executor] Pipeline '{}' was being created when this daemon started; its create failed: {}", id,
                 message);
    const json failed = {{"pipelineId", id}, {"error", message}};
    publishLog("error", "executor", "Failed to create pipeline " + id + ": " + message, failed);
}

bool ExecutorService::reportIfCreateFailed(const std::string& id) {
    const std::optional<std::string> message = failedHandshakeMessage(handshakeFilePath(pipelinesFolder(), id));
    if (message) reportFailedCreate(id, *message);
    return message.has_value();
}

std::optional<std::string> ExecutorService::failedHandshakeMessage(const std::filesystem::path& handshake) {
    const std::optional<std::string> text = readRegularFile(handshake, std::size_t{1} << 20);
    if (!text) return std::nullopt;
    try {
        const json parsed = parseStrict(*text);
        if (!parsed.is_object() || parsed.value(wek::pipeline::handshake::kStatus, std::string()) == wek::pipeline::handshake::kReady) {
            return std::nullopt;
        }
        return parsed.value(wek::pipeline::handshake::kMessage, std::string("Unknown error from graph_host"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ExecutorService::removeSocketsOfEndedRunner(const std::string& id) {
    // What a runner that died leaves behind; a live socket of the same name is left alone.
    for (const std::string& path : {wek::pipeline::controlSocketPath(id), wek::pipeline::logSocketPath(id)}) {
        try {
            removeStaleSocketFile(path);
        } catch (const std::exception& e) {
            wek::utils::logger::warn("[executor] {}", e.what());
        }
    }
}

void ExecutorService::handleList(const ServiceRequest& request, ReplyCallback reply) {
    const std::string filter = stringField(request.payload, "payload", "status");

    std::lock_guard<std::mutex> lock(registryMutex_);
    json pipelines = json::array();
    for (const auto& [id, record] : registry_) {
        json entry = record->listEntry(id);
        if (!filter.empty() && entry["state"] != filter) continue;
        pipelines.push_back(std::move(entry));
    }
    const std::size_t total = pipelines.size();
    reply(ServiceResponse::makeSuccess(request, json{{"pipelines", std::move(pipelines)}, {"total", total}}, ""));
}

void ExecutorService::handleValidate(const ServiceRequest& request, ReplyCallback reply) {
    json config = anyField(request.payload, "payload", "config", json::object());

    // Clients may send the configuration as JSON text inside "jsonData".
    if (config.is_object()) {
        auto text = config.find("jsonData");
        if (text != config.end() && text->is_string()) {
            json parsed;
            try {
                parsed = parseStrict(text->get<std::string>());
            } catch (const json::parse_error& e) {
                reply(ServiceResponse::makeError(request, std::string("Invalid JSON in config.jsonData: ") + e.what(),
                                                 nullptr));
                return;
            }
            config = std::move(parsed);
        }
    }

    const ValidationResult result = validatePipeline(config);
    json data = {{"valid", result.valid}};
    if (!result.valid) {
        data["message"] = result.message;
        data["type"] = result.type;
        data["details"] = result.details;
    }
    if (const std::vector<std::string> warnings = result.warnings(); !warnings.empty()) data["warnings"] = warnings;
    reply(ServiceResponse::makeSuccess(request, data, ""));
}

}  // namespace wek::services::executor
