// The "create" operation: configuration file, runner spawn, handshake wait, control socket.
#include "core/services/executor_service.hpp"
#include "core/services/handshake_wait.hpp"
#include "core/services/json_fields.hpp"
#include "core/services/json_text.hpp"
#include "core/services/pipeline_files.hpp"
#include "core/service_messages/pipeline_runner_contract.hpp"
#include "core/services/runner_process.hpp"
#include "core/utils/dealer_request.hpp"
#include "core/utils/logger.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

namespace wek::services::executor {

using nlohmann::json;
namespace fs = std::filesystem;
namespace logger = wek::utils::logger;
namespace handshake = wek::pipeline::handshake;

namespace {

constexpr auto kHandshakeDeadline = std::chrono::seconds(30);
// A file that is there but not yet a whole answer (written in place and still open) is read
// again this often; one closed after writing or renamed into place is read at once.
constexpr auto kRecheckUnfinished = std::chrono::milliseconds(50);
// Far above any real handshake: a bigger file is never taken for one.
constexpr std::size_t kMaxHandshakeBytes = std::size_t{1} << 20;
// How long the runner of a failed create is given to end after SIGTERM, then after SIGKILL.
constexpr auto kEndAfterTerm = std::chrono::milliseconds(3000);
constexpr auto kEndAfterKill = std::chrono::milliseconds(3000);

bool isMissingConfig(const json& config) {
    return config.is_null() || ((config.is_object() || config.is_array()) && config.empty());
}

std::string exitedPrematurely(int code) {
    return "graph_host exited prematurely with code " + std::to_string(code) +
           " before sending handshake \u2014 check logs for the underlying cause";
}

// Gives the id back however the create ends.
class Reservation {
public:
    explicit Reservation(std::function<void()> release) : release_(std::move(release)) {}
    ~Reservation() { release_(); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

private:
    std::function<void()> release_;
};

}  // namespace

uint64_t ExecutorService::reserveIdLocked(const std::string& id, bool refuseRegistered) {
    if (refuseRegistered && registry_.count(id) != 0) return 0;
    const uint64_t owner = ++nextReservation_;
    return reservedIds_.emplace(id, owner).second ? owner : 0;
}

void ExecutorService::releaseId(const std::string& id, uint64_t owner) {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = reservedIds_.find(id);
    if (it != reservedIds_.end() && it->second == owner) reservedIds_.erase(it);
}

void ExecutorService::removeEmptyLogOfFailedCreate(const std::string& id, uint64_t owner, const fs::path& log) {
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (registry_.count(id) != 0) return;
        if (auto it = reservedIds_.find(id); it != reservedIds_.end() && it->second != owner) return;
    }
    if (regularFileSize(log) == std::uintmax_t{0}) removeQuietly(log);
}

void ExecutorService::handleCreate(const ServiceRequest& request, ReplyCallback reply) {
    const std::string id = stringField(request.payload, "payload", "pipelineId");
    if (id.empty()) {
        reply(ServiceResponse::makeError(request, "Missing 'pipelineId' in payload", nullptr));
        return;
    }
    if (!wek::pipeline::isValidPipelineId(id)) {
        reply(ServiceResponse::makeError(
            request,
            "Invalid 'pipelineId': use 1 to 64 letters, digits, '.', '_' or '-' (not '.' or '..')", nullptr));
        return;
    }
    const json config = anyField(request.payload, "payload", "config", json::object());
    if (isMissingConfig(config)) {
        reply(ServiceResponse::makeError(request, "Missing 'config' in payload", nullptr));
        return;
    }
    uint64_t owner = 0;
    {
        // An id stays reserved from here to the end of the create, so an overlapping create
        // of the same id is refused instead of starting a second runner on the same files.
        std::lock_guard<std::mutex> lock(registryMutex_);
        owner = reserveIdLocked(id, true);
        if (owner == 0) {
            reply(ServiceResponse::makeError(request, "Pipeline '" + id + "' already exists", nullptr));
            return;
        }
    }
    Reservation reservation([this, id, owner] { releaseId(id, owner); });

    pid_t child = -1;
    bool childCollected = false;
    bool registered = false;
    fs::path logPath;
    auto childEnded = [&]() -> std::optional<int> {
        if (child <= 0 || childCollected) return std::nullopt;
        std::optional<int> code = collectExitCode(child);
        if (code) childCollected = true;
        return code;
    };

    try {
        const fs::path folder = ensurePipelinesFolder();
        const fs::path configPath = configFilePath(folder, id);
        const fs::path handshakePath = handshakeFilePath(folder, id);
        logPath = pipelineLogPath(folder, id);

        // A handshake left from an earlier run must never be taken for this runner's answer.
        std::error_code ec;
        fs::remove(handshakePath, ec);
        if (ec) throw fs::filesystem_error("Cannot remove old handshake file", handshakePath, ec);

        if (!writePrivateFile(configPath, toCompactText(config))) {
            throw std::runtime_error("Cannot write config file: " + configPath.string());
        }

        HandshakeWait waiter(handshakePath, stopWake_.readFd());
        int spawnError = 0;
        child = spawnInNewSession(runnerPath_,
                                  {runnerPath_, "--pipeline-id", id, "--config-file", configPath.string(),
                                   "--handshake-file", handshakePath.string()},
                                  spawnError);
        if (child <= 0) {
            removeQuietly(configPath);
            throw std::runtime_error("Failed to spawn graph_host (errno=" + std::to_string(spawnError) + ")");
        }
        logger::info("[executor] Spawned graph_host for '{}' (child PID={})", id, child);
        waiter.watchChild(child);

        // The file is looked at before the child: a runner that writes its handshake and
        // then exits is still judged by its handshake.
        const auto deadline = HandshakeWait::Clock::now() + kHandshakeDeadline;
        std::optional<json> handshake;
        bool unfinished = false;
        auto readHandshake = [&] {
            unfinished = false;
            if (std::optional<std::string> text = readRegularFile(handshakePath, kMaxHandshakeBytes)) {
                try {
                    handshake = parseStrict(*text);
                } catch (const json::exception&) {
                    unfinished = true;  // still being written, or garbage: looked at again
                }
            }
            return handshake.has_value();
        };
        for (;;) {
            if (readHandshake()) break;
            if (std::optional<int> code = childEnded()) {
                // It may have finished writing its answer between the read above and its end:
                // once it is gone, the file is whole, and it is what the runner said.
                if (readHandshake()) break;
                removeQuietly(configPath);
                removeQuietly(handshakePath);
                throw std::runtime_error(exitedPrematurely(*code));
            }
            if (HandshakeWait::Clock::now() >= deadline) break;
            // At a stop the runner is left as it is: the next daemon adopts it (or its failure).
            throwIfStopping();
            waiter.wait(deadline, unfinished ? kRecheckUnfinished : std::chrono::milliseconds(0));
        }
        removeQuietly(handshakePath);

        if (!handshake) {
            removeQuietly(configPath);
            if (std::optional<int> code = childEnded()) {
                throw std::runtime_error("graph_host exited with code " + std::to_string(*code) +
                                         " \u2014 check logs for details");
            }
            throw std::runtime_error("graph_host did not respond within 30s \u2014 likely crashed during create");
        }

        const json& hs = *handshake;
        if (hs.value(handshake::kStatus, std::string()) != handshake::kReady) {
            const std::string message = hs.value(handshake::kMessage, std::string("Unknown error from graph_host"));
            childEnded();
            removeQuietly(configPath);
            throw std::runtime_error(message);
        }

        // A missing endpoint reads as null, which fails as a type error like any mistyped member.
        const std::string endpoint = hs.contains(handshake::kControlEndpoint) ? hs[handshake::kControlEndpoint].get<std::string>()
                                                                    : json().get<std::string>();
        if (endpoint.rfind("ipc://", 0) != 0) {
            throw std::runtime_error("Control endpoint must be an ipc:// address: " + endpoint);
        }

        auto record = std::make_shared<PipelineRecord>();
        record->id = id;
        record->controlEndpoint = endpoint;
        record->setReported(hs.value(handshake::kPid, int32_t{0}), hs.value(handshake::kLogEndpoint, std::string()),
                            hs.value(handshake::kLogFile, std::string()),
                            hs.value(handshake::kState, std::string(wek::pipeline::stateName(PipelineState::Created))),
                            static_cast<uint64_t>(std::max(hs.value(handshake::kNodeCount, int32_t{0}), int32_t{0})));
        record->controlSocket = wek::utils::connectDealer(controlContext_, endpoint, 0);

        const json data = record->knownInfo(id);
        const int32_t reportedPid = record->pid();
        const std::shared_ptr<PipelineRecord> stored = record;
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            registry_[id] = std::move(record);
            if (auto it = reservedIds_.find(id); it != reservedIds_.end() && it->second == owner) reservedIds_.erase(it);
        }
        childCollected = true;  // the watch collects it from here on
        registered = true;
        watchRunner(id, stored, child, true);
        publishLog("info", "executor", "Pipeline created: " + id + " (PID=" + std::to_string(reportedPid) + ")", data);
        reply(ServiceResponse::makeSuccess(request, data, "Pipeline created"));
    } catch (const std::exception& e) {
        const std::string text = e.what();
        json data = {{"pipelineId", id}, {"error", text}};
        // A failed create leaves no runner behind: one that still runs (hung while loading a
        // node, say) would hold the id's control socket for ever.
        if (child > 0 && !childCollected) {
            if (const std::optional<int> code = endChild(child, kEndAfterTerm, kEndAfterKill)) {
                childCollected = true;
            } else {
                logger::warn("[executor] graph_host of failed create '{}' (PID={}) did not end", id, child);
            }
        }
        // The runner's log: one with lines stays and is named; an empty one goes, at once when
        // the runner has ended, else once it ends (it may write yet).
        const bool runnerGone = child <= 0 || childCollected;
        if (!registered && !logPath.empty()) {
            const std::optional<std::uintmax_t> size = regularFileSize(logPath);
            if (size && *size > 0) {
                data["logFile"] = logPath.string();
            } else if (size && runnerGone) {
                removeQuietly(logPath);
            }
        }
        // A runner killed while it was made leaves its socket files: gone with it (a live
        // socket of the same name, another runner's, is left alone).
        if (runnerGone && child > 0) removeSocketsOfEndedRunner(id);
        // One that did not end even so is reaped once it ends.
        if (!runnerGone) {
            const bool removeLog = !registered && !data.contains("logFile");
            watch_.watch(child, true, [this, id, owner, logPath, removeLog](const RunnerEnd&) {
                if (removeLog) removeEmptyLogOfFailedCreate(id, owner, logPath);
                removeSocketsOfEndedRunner(id);
            });
        }
        publishLog("error", "executor", "Failed to create pipeline " + id + ": " + text, data);
        reply(ServiceResponse::makeError(request, text, data));
    }
}

}  // namespace wek::services::executor
