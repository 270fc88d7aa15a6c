// Adoption of pipelines that outlived an earlier executor_daemon, found by their control sockets.
#include "core/services/executor_service.hpp"
#include "core/services/pipeline_files.hpp"
#include "core/utils/logger.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wek::services::executor {

using nlohmann::json;
namespace logger = wek::utils::logger;

namespace {

constexpr const char* kSocketFolder = "/tmp";
constexpr std::string_view kPrefix = "wek-pipeline-";
constexpr std::string_view kSuffix = "-control.sock";
constexpr int32_t kProbeTimeoutMs = 3000;
constexpr auto kConnectPause = std::chrono::milliseconds(100);

// The pipeline id in a control-socket name, or empty when the name is not one.
std::string idFromSocketName(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix) return {};
    const std::string_view rest = name.substr(kPrefix.size());
    const std::size_t end = rest.rfind(kSuffix);
    if (end == std::string_view::npos) return {};
    return std::string(rest.substr(0, end));
}

// Only a socket of our own user is probed, and only such a socket is ever deleted.
bool isOwnSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

void ExecutorService::reconnectExistingPipelines() {
    DIR* dir = ::opendir(kSocketFolder);
    if (dir == nullptr) return;
    // Take the names first: deleting stale sockets must not disturb the listing.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);

    for (const std::string& name : names) {
        if (isStopRequested()) return;
        const std::string id = idFromSocketName(name);
        // Also skips names that are not valid UTF-8: a valid id is plain ASCII.
        if (!isValidPipelineId(id)) continue;
        const std::string path = std::string(kSocketFolder) + "/" + name;
        if (!isOwnSocket(path)) continue;

        const std::string endpoint = "ipc://" + path;
        logger::info("[executor] Found existing pipeline control socket: {} (id={})", endpoint, id);
        try {
            // Nobody listens (its runner died): no probe needed to know it will not answer.
            if (isStaleOwnSocket(path)) {
                logger::warn("[executor] Pipeline '{}' not responding, removing stale socket", id);
                removeStaleSocketFile(path);
                removeStaleSocketFile(runnerLogSocketPath(id));
                continue;
            }
            auto record = std::make_shared<PipelineRecord>();
            record->controlEndpoint = endpoint;
            record->controlSocket = zmq::socket_t(controlContext_, zmq::socket_type::dealer);
            record->controlSocket.set(zmq::sockopt::linger, 0);
            record->controlSocket.connect(endpoint);
            std::this_thread::sleep_for(kConnectPause);

            const json probe = {{"feature", "pipeline"},
                                {"operation", "info"},
                                {"requestId", "reconnect-" + id},
                                {"payload", json::object()}};
            std::optional<json> answer;
            {
                std::lock_guard<std::mutex> control(record->controlMutex);
                answer = sendToPipeline(*record, probe, kProbeTimeoutMs);
            }
            if (!answer) {
                logger::warn("[executor] Pipeline '{}' not responding, removing stale socket", id);
                record->closeControlSocket();
                // Silent, though something may still hold it open: deleted all the same.
                if (isOwnSocket(path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
                    throw std::runtime_error("Cannot delete " + path + ": " + std::strerror(errno));
                }
                continue;
            }
            if (!answer->value("success", false)) {
                logger::warn("[executor] Pipeline '{}' responded with error, skipping", id);
                continue;
            }
            const json data = answer->value("data", json::object());
            // A runner of another daemon's pipelines folder is that daemon's to steer.
            if (data.is_object() && data.contains("pipelinesFolder") &&
                data["pipelinesFolder"] != pipelinesFolder().string()) {
                logger::warn("[executor] Pipeline '{}' belongs to the pipelines folder {}, skipping", id,
                             data["pipelinesFolder"].dump());
                continue;
            }
            record->pid = data.value("pid", int32_t{0});
            record->logEndpoint = data.value("logEndpoint", std::string());
            record->logFile = data.value("logFile", std::string());
            record->state = data.value("state", std::string("unknown"));
            record->nodeCount = static_cast<uint64_t>(std::max(data.value("nodeCount", int32_t{0}), int32_t{0}));

            {
                std::lock_guard<std::mutex> lock(registryMutex_);
                registry_[id] = record;
                logger::info("[executor] Reconnected to pipeline '{}' (PID={}, state={})", id, record->pid,
                             record->state);
            }
            watchRunner(id, record, record->pid, false);
        } catch (const std::exception& e) {
            logger::warn("[executor] Failed to reconnect pipeline '{}': {}", id, e.what());
        }
    }
}

}  // namespace wek::services::executor
