// Adoption of pipelines that outlived an earlier executor_daemon, found by their control sockets.
#include "core/services/executor_service.hpp"
#include "core/services/handshake_wait.hpp"
#include "core/services/pipeline_files.hpp"
#include "core/service_messages/pipeline_runner_contract.hpp"
#include "core/utils/ipc_socket.hpp"
#include "core/utils/dealer_request.hpp"
#include "core/utils/logger.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace wek::services::executor {

using nlohmann::json;
namespace logger = wek::utils::logger;

namespace {

constexpr int32_t kProbeTimeoutMs = 3000;
constexpr auto kConnectPause = std::chrono::milliseconds(100);
// Runners asked at the same time at start-up.
constexpr std::size_t kProbeTasks = 8;
// An adopted runner that has not answered yet is listened to in slices this long, so the
// service's stop is not held up; the probe is sent again after 5 s, then ever more rarely.
constexpr int32_t kAwaitSliceMs = 500;
constexpr auto kFirstResend = std::chrono::seconds(5);
constexpr auto kLongestResend = std::chrono::seconds(60);
constexpr std::string_view kConfigSuffix = "-config.json";
// How long a runner of a recent configuration is awaited (a create waits as long for its handshake).
constexpr std::chrono::seconds kRunnerBindBound{30};
constexpr auto kSocketRecheck = std::chrono::milliseconds(200);

nlohmann::json probeRequest(const std::string& id) {
    return {{"feature", "pipeline"}, {"operation", "info"}, {"requestId", "reconnect-" + id},
            {"payload", nlohmann::json::object()}};
}

// Only a socket of our own user is probed, and only such a socket is ever deleted.
bool isOwnSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// Whether the runner listening on a pipeline's control socket was started for our pipelines
// folder: its "--config-file" lies there (read from /proc where there is one), else our folder
// still holds the pipeline's configuration (which stays until "destroy").
bool runnerOfOurFolder(pid_t listener, const std::string& id) {
    const std::filesystem::path ours = configFilePath(pipelinesFolder(), id);
    std::ifstream cmdline("/proc/" + std::to_string(listener) + "/cmdline", std::ios::binary);
    if (cmdline) {
        std::vector<std::string> args;
        for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--config-file") return std::filesystem::path(args[i + 1]) == ours;
        }
        if (!args.empty()) return false;  // not started as a runner is
    }
    std::error_code ec;
    return std::filesystem::is_regular_file(ours, ec);
}

}  // namespace

void ExecutorService::reconnectExistingPipelines() {
    const std::string socketFolder(wek::pipeline::kRunnerSocketFolder);
    DIR* dir = ::opendir(socketFolder.c_str());
    if (dir == nullptr) return;
    // Take the names first: deleting stale sockets must not disturb the listing.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);

    auto found = std::make_shared<std::vector<FoundSocket>>();
    for (const std::string& name : names) {
        const std::string id = wek::pipeline::idFromControlSocketName(name);
        // Also skips names that are not valid UTF-8: a valid id is plain ASCII.
        if (!wek::pipeline::isValidPipelineId(id)) continue;
        const std::string path = socketFolder + "/" + name;
        if (!isOwnSocket(path)) continue;
        // Reserved while it is asked, so a create of the id is refused meanwhile.
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (const uint64_t owner = reserveIdLocked(id, true)) found->push_back({id, path, owner});
    }
    // A create under way when the daemon before us ended may have started its runner a moment
    // before: that runner binds its socket soon (within the 30 s a create waits), and is then
    // adopted like the others. Looked for only for configurations written in the last 30 s.
    for (std::string& id : recentConfigsWithoutSocket(*found)) {
        uint64_t owner = 0;
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            owner = reserveIdLocked(id, true);
        }
        if (owner == 0) continue;
        startTask([this, id, owner] {
            awaitRunnerSocket(id);
            releaseId(id, owner);
        });
    }
    // Asked by a few tasks at once while the service already answers requests: a busy runner
    // holds up neither the others nor the service, and a folder full of sockets starts no
    // thread for each.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t tasks = std::min<std::size_t>(found->size(), kProbeTasks);
    for (std::size_t t = 0; t < tasks; ++t) {
        startTask([this, found, next] {
            for (std::size_t i; (i = next->fetch_add(1)) < found->size();) {
                const FoundSocket& f = (*found)[i];
                if (!isStopRequested() && !stopping_.load()) probeExistingPipeline(f.id, f.path);
                releaseId(f.id, f.owner);
            }
        });
    }
}

std::vector<std::string> ExecutorService::recentConfigsWithoutSocket(const std::vector<FoundSocket>& found) {
    std::vector<std::string> ids;
    const std::string folder = pipelinesFolder().string();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return ids;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    const std::time_t now = std::time(nullptr);
    for (const std::string& name : names) {
        if (name.size() <= kConfigSuffix.size() ||
            name.compare(name.size() - kConfigSuffix.size(), kConfigSuffix.size(), kConfigSuffix) != 0) {
            continue;
        }
        std::string id = name.substr(0, name.size() - kConfigSuffix.size());
        if (!wek::pipeline::isValidPipelineId(id)) continue;
        if (std::any_of(found.begin(), found.end(), [&](const FoundSocket& f) { return f.id == id; })) continue;
        struct stat st {};
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtime > kRunnerBindBound.count() || st.st_mtime > now) continue;
        if (::access(wek::pipeline::controlSocketPath(id).c_str(), F_OK) == 0) continue;  // appeared meanwhile: seen later
        ids.push_back(std::move(id));
    }
    return ids;
}

void ExecutorService::awaitRunnerSocket(const std::string& id) {
    const std::string path = wek::pipeline::controlSocketPath(id);
    HandshakeWait waiter{std::filesystem::path(path), stopWake_.readFd()};
    const auto deadline = HandshakeWait::Clock::now() + std::chrono::seconds(kRunnerBindBound);
    while (!stopping_.load() && !isStopRequested()) {
        if (isOwnSocket(path) && wek::utils::ipcSocketInUse(path)) {
            probeExistingPipeline(id, path);
            return;
        }
        // Its create failed before it bound its socket.
        if (reportIfCreateFailed(id)) return;
        if (HandshakeWait::Clock::now() >= deadline) return;
        // Looked at again soon after any change in /tmp of that name (a socket is bound before
        // it listens), and at least this often, so that a stop is not held up.
        waiter.wait(deadline, kSocketRecheck);
    }
}

void ExecutorService::probeExistingPipeline(const std::string& id, const std::string& path) {
    {
        const std::string endpoint = "ipc://" + path;
        // Another daemon's runner (another pipelines folder, say another user's TMPDIR) is that
        // daemon's to steer and to report.
        if (const std::optional<pid_t> listener = wek::utils::ipcSocketListenerPid(path)) {
            if (!runnerOfOurFolder(*listener, id)) {
                logger::info("[executor] Pipeline '{}' (PID={}) belongs to another pipelines folder, skipping", id,
                             *listener);
                return;
            }
        }
        logger::info("[executor] Found existing pipeline control socket: {} (id={})", endpoint, id);
        // A socket without a listener: its runner died, and nothing will ever answer. One that
        // was being made may have ended on a failed create (its handshake says so).
        auto removeStale = [&] {
            if (reportIfCreateFailed(id)) return;
            logger::warn("[executor] Pipeline '{}' not responding, removing stale socket", id);
            removeStaleSocketFile(path);
            removeStaleSocketFile(wek::pipeline::logSocketPath(id));
        };
        try {
            if (isStaleOwnSocket(path)) {
                removeStale();
                return;
            }
            auto record = std::make_shared<PipelineRecord>();
            record->id = id;
            record->controlEndpoint = endpoint;
            record->controlSocket = wek::utils::connectDealer(controlContext_, endpoint, 0);
            std::this_thread::sleep_for(kConnectPause);

            std::optional<json> answer;
            {
                std::lock_guard<wek::utils::FairMutex> control(record->controlMutex);
                answer = sendToPipeline(*record, probeRequest(id), kProbeTimeoutMs);
            }
            if (!answer) {
                // A runner busy in a long node call still listens: it is busy, not dead.
                if (const std::optional<pid_t> listener = wek::utils::ipcSocketListenerPid(path)) {
                    // Another daemon's runner (another pipelines folder) is that daemon's to steer.
                    if (!runnerOfOurFolder(*listener, id)) {
                        logger::info("[executor] Pipeline '{}' (PID={}) belongs to another pipelines folder, skipping",
                                     id, *listener);
                        record->closeControlSocket();
                        return;
                    }
                    adoptUnanswered(id, record, *listener, path);
                    return;
                }
                record->closeControlSocket();
                removeStale();
                return;
            }
            (void)takeProbeAnswer(id, record, *answer, true);
        } catch (const std::exception& e) {
            logger::warn("[executor] Failed to reconnect pipeline '{}': {}", id, e.what());
        }
    }
}

bool ExecutorService::takeProbeAnswer(const std::string& id, const std::shared_ptr<PipelineRecord>& record,
                                      const json& answer, bool atStartUp) {
    if (!answer.value("success", false)) {
        logger::warn("[executor] Pipeline '{}' responded with error, skipping", id);
        return false;
    }
    const json data = answer.value("data", json::object());
    // A runner of another daemon's pipelines folder is that daemon's to steer.
    if (data.is_object() && data.contains("pipelinesFolder") &&
        data["pipelinesFolder"] != pipelinesFolder().string()) {
        logger::info("[executor] Pipeline '{}' belongs to the pipelines folder {}, skipping", id,
                     data["pipelinesFolder"].dump());
        return false;
    }
    const int32_t pid = data.value("pid", int32_t{0});
    std::string logEndpoint = data.value("logEndpoint", std::string());
    std::string logFile = data.value("logFile", std::string());
    const std::string state = data.value("state", std::string(wek::pipeline::stateName(PipelineState::Unknown)));
    const auto nodeCount = static_cast<uint64_t>(std::max(data.value("nodeCount", int32_t{0}), int32_t{0}));
    int32_t watched = 0;
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (!atStartUp) {
            // Destroyed, replaced or ended meanwhile: nothing left to complete.
            if (!isCurrentLocked(id, record) || record->endedText()) return true;
            watched = record->watchedProcess().first;  // the listener, watched since the adoption
        }
        record->setReported(pid, std::move(logEndpoint), std::move(logFile), state, nodeCount);
        registry_[id] = record;
        logger::info("[executor] Reconnected to pipeline '{}' (PID={}, state={})", id, pid, state);
    }
    // A runner that was being made when the daemon that started it went away writes its
    // handshake for nobody: it answers now, and the late handshake is not needed.
    removeQuietly(handshakeFilePath(pipelinesFolder(), id));
    if (pid != watched || watched <= 0) watchRunner(id, record, pid, false);
    return true;
}

void ExecutorService::adoptUnanswered(const std::string& id, const std::shared_ptr<PipelineRecord>& record,
                                      pid_t listener, const std::string& socketPath) {
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        record->setUnresponsive(listener);
        registry_[id] = record;
    }
    logger::warn("[executor] Pipeline '{}' not responding yet, but its control socket is in use (PID={}): "
                 "adopted as unresponsive, asked again later",
                 id, listener);
    if (listener > 0) watchRunner(id, record, listener, false);
    startTask([this, id, record, socketPath] { awaitFirstAnswer(id, record, socketPath); });
}

void ExecutorService::awaitFirstAnswer(const std::string& id, const std::shared_ptr<PipelineRecord>& record,
                                       const std::string& socketPath) {
    const json probe = probeRequest(id);
    auto resendAfter = kFirstResend;
    // The start-up probe is still queued at the runner: its answer is awaited first.
    auto nextSend = std::chrono::steady_clock::now() + resendAfter;
    while (!stopping_.load() && !isStopRequested()) {
        pid_t pid = 0;
        {
            std::lock_guard<std::mutex> lock(registryMutex_);
            if (!isCurrentLocked(id, record) || record->endedText() || !record->awaitingAnswer()) return;
            pid = record->pid();
        }
        std::optional<json> answer;
        {
            std::lock_guard<wek::utils::FairMutex> control(record->controlMutex);
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextSend) {
                sendControlRequest(*record, probe);
                resendAfter = std::min<std::chrono::seconds>(resendAfter * 2, kLongestResend);
                nextSend = now + resendAfter;
            }
            answer = receiveControlReply(*record, probe, kAwaitSliceMs);
        }
        if (answer) {
            try {
                if (takeProbeAnswer(id, record, *answer, false)) return;
            } catch (const std::exception& e) {
                logger::warn("[executor] Failed to reconnect pipeline '{}': {}", id, e.what());
            }
            dropRecord(id, record);
            return;
        }
        if (!wek::utils::ipcSocketInUse(socketPath)) {
            // Its runner went away without answering; a watched one is reported by the watch.
            runnerEnded(id, record, RunnerEnd{pid, std::nullopt, std::nullopt});
            return;
        }
    }
}

void ExecutorService::dropRecord(const std::string& id, const std::shared_ptr<PipelineRecord>& record) {
    {
        std::lock_guard<std::mutex> lock(registryMutex_);
        if (isCurrentLocked(id, record)) registry_.erase(id);
    }
    std::lock_guard<wek::utils::FairMutex> control(record->controlMutex);
    record->closeControlSocket();
}

}  // namespace wek::services::executor
