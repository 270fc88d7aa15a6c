#pragma once

#include "core/services/pipeline_record.hpp"
#include "core/services/runner_watch.hpp"
#include "core/services/service_base.hpp"
#include "core/utils/counted_report.hpp"
#include "core/utils/request_pool.hpp"
#include "core/utils/request_ticket.hpp"
#include "core/utils/wake_pipe.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <zmq.hpp>

namespace wek::services::executor {

// The service of executor_daemon: the registry of known pipelines and the dispatch of the
// client operations. "validate" and "list" run on the poll thread; the operations that wait
// for a graph_host process run on a bounded pool of threads, each client within its share,
// and a request beyond the bounds is answered busy. A stop ends every wait on a runner.
class ExecutorService : public ServiceBase {
public:
    using Registry = std::unordered_map<std::string, std::shared_ptr<PipelineRecord>>;

    ExecutorService(const ServiceBase::Config& config, std::string runnerPath);
    ~ExecutorService() override;

    void handleOperation(const std::string& identity, const ServiceRequest& request, ReplyCallback reply) override;

    // Finds pipelines that outlived an earlier run and registers those that answer. Called
    // once, before the service serves requests; the runners are asked on tasks of their own,
    // while the service answers requests (their ids reserved meanwhile).
    void reconnectExistingPipelines();

    // Registers a record under id, replacing any; a replaced record's control socket closes
    // when the last request using it lets go of the record.
    void storeRecord(const std::string& id, std::shared_ptr<PipelineRecord> record);

    const std::string& runnerPath() const { return runnerPath_; }

    // One control request and its reply over the record's control socket; the caller holds
    // the record's controlMutex. Empty when no usable reply came in time. Never throws.
    std::optional<nlohmann::json> sendToPipeline(PipelineRecord& record, const nlohmann::json& request,
                                                 int32_t timeoutMs);
    // The two halves of sendToPipeline, for a caller that waits for one reply in slices.
    // Sending drops the late replies waiting on the socket first. Neither throws.
    void sendControlRequest(PipelineRecord& record, const nlohmann::json& request);
    std::optional<nlohmann::json> receiveControlReply(PipelineRecord& record, const nlohmann::json& request,
                                                      int32_t timeoutMs);

protected:
    void onStop() override;

private:
    using Handler = void (ExecutorService::*)(const ServiceRequest&, ReplyCallback);

    // A request that waits for runners, as the pool runs it; its reply claims its ticket, so a
    // stop that answers it first keeps its own answer from going out twice.
    struct PooledOperation {
        std::string clientId;
        ServiceRequest request;
        ReplyCallback reply;
        Handler handler = nullptr;
        std::shared_ptr<wek::utils::RequestTicket> ticket;
    };
    // Thrown (no std::exception, so that no handler takes it for a failure of its own) where a
    // wait on a runner ends because the service stops; the request is answered kShuttingDown.
    struct StopCut {};

    void startWorker(const std::string& identity, const ServiceRequest& request, ReplyCallback reply,
                     Handler handler);
    void runOperation(const PooledOperation& operation);
    // The queued requests answered at once, those still running at the deadline then.
    void answerTakenRequests();
    // Throws StopCut once the service stops.
    void throwIfStopping() const;
    // Runs body on a thread of its own, awaited by onStop like the workers.
    void startTask(std::function<void()> body);
    // Called with the tasks lock held.
    void cleanupCompletedTasks();

    // On the poll thread.
    void handleList(const ServiceRequest& request, ReplyCallback reply);
    void handleValidate(const ServiceRequest& request, ReplyCallback reply);

    // On workers.
    void handleCreate(const ServiceRequest& request, ReplyCallback reply);
    void handleStart(const ServiceRequest& request, ReplyCallback reply);
    void handleStop(const ServiceRequest& request, ReplyCallback reply);
    void handleDestroy(const ServiceRequest& request, ReplyCallback reply);
    void handleSignal(const ServiceRequest& request, ReplyCallback reply);
    void handleInfo(const ServiceRequest& request, ReplyCallback reply);

    // One request of a pipeline counted as under way, from its look-up until its handler ends.
    class PipelineTurn {
    public:
        PipelineTurn() = default;
        explicit PipelineTurn(std::shared_ptr<PipelineRecord> record) : record_(std::move(record)) {}
        PipelineTurn(PipelineTurn&& other) noexcept = default;
        PipelineTurn& operator=(PipelineTurn&& other) noexcept {
            release();
            record_ = std::move(other.record_);
            return *this;
        }
        ~PipelineTurn() { release(); }

    private:
        void release() {
            if (record_) record_->requestsUnderWay.fetch_sub(1);
            record_.reset();
        }
        std::shared_ptr<PipelineRecord> record_;
    };
    // The registered record a control operation works on.
    struct ControlTarget {
        std::string id;
        std::shared_ptr<PipelineRecord> record;
        PipelineTurn turn;  // held by the control operations
    };
    // A control socket found at start-up, its id reserved (owner) while it is asked.
    struct FoundSocket {
        std::string id;
        std::string path;
        uint64_t owner;
    };
    // Ids of configurations in the pipelines folder written lately, whose runner has no control
    // socket (yet), other than those found.
    std::vector<std::string> recentConfigsWithoutSocket(const std::vector<FoundSocket>& found);
    // Waits (within the time a create gives a runner) for the runner of id to bind its control
    // socket, then asks it as one found at start-up.
    void awaitRunnerSocket(const std::string& id);
    // Asks the runner of one control socket found at start-up and registers it as it answers.
    void probeExistingPipeline(const std::string& id, const std::string& socketPath);
    // Adoption of a runner whose control socket has a listener that did not answer the probe:
    // registered as "unresponsive" with the listener's pid, and asked again (awaitFirstAnswer,
    // on a task of its own) until it answers.
    void adoptUnanswered(const std::string& id, const std::shared_ptr<PipelineRecord>& record, pid_t listener,
                         const std::string& socketPath);
    void awaitFirstAnswer(const std::string& id, const std::shared_ptr<PipelineRecord>& record,
                          const std::string& socketPath);
    // Fills the record from a probe's answer and registers it: at start-up in any case, later
    // only while it is still the registered record (true, doing nothing, otherwise). False,
    // logged, when the runner refused or is another daemon's. A mistyped member throws the JSON library's type error.
    bool takeProbeAnswer(const std::string& id, const std::shared_ptr<PipelineRecord>& record,
                         const nlohmann::json& answer, bool atStartUp);
    // Takes a record out of the registry (if it is still there) and closes its socket.
    void dropRecord(const std::string& id, const std::shared_ptr<PipelineRecord>& record);
    // Watches the runner of a registered record; `pid` is the process to watch.
    void watchRunner(const std::string& id, const std::shared_ptr<PipelineRecord>& record, pid_t pid, bool isChild);
    // The failure text of a handshake file that reports a failed create; empty otherwise.
    static std::optional<std::string> failedHandshakeMessage(const std::filesystem::path& handshake);
    // A runner made by an earlier daemon whose create failed (it said so in its handshake and
    // ended): logged and published, and its configuration, handshake and sockets removed.
    void reportFailedCreate(const std::string& id, const std::string& message);
    // reportFailedCreate when the id's handshake tells of a failed create; false otherwise.
    bool reportIfCreateFailed(const std::string& id);
    // Removes the socket files an ended runner of the id left in "/tmp" (not live ones).
    void removeSocketsOfEndedRunner(const std::string& id);
    // Marks the record ended, logs it, and removes the runner's socket files it left.
    void runnerEnded(const std::string& id, const std::shared_ptr<PipelineRecord>& record, const RunnerEnd& end);
    // Makes sure the runner of a pipeline being destroyed ends: it is given a while when it
    // answered, then SIGTERM, then SIGKILL. False when it still runs after all that.
    bool endRunner(const std::string& id, PipelineRecord& record, bool answered);
    // The names that tell "start" and "stop" apart; both run handleLifecycle.
    struct LifecycleNames;
    void handleLifecycle(const ServiceRequest& request, const ReplyCallback& reply, const LifecycleNames& names);
    // Empty, after replying "... not found", when id is not registered.
    std::optional<ControlTarget> lookupOrReply(const ServiceRequest& request, const std::string& id,
                                               const ReplyCallback& reply);
    // The common start of the control operations: reads "pipelineId" (and "signal"), replies
    // when one is missing, the pipeline is not registered or has kRequestsPerPipeline requests
    // under way already (then empty).
    std::optional<ControlTarget> beginControl(const ServiceRequest& request, const ReplyCallback& reply,
                                              bool withSignal);
    // A control exchange on a registered record (10 s), cut short when its runner ends; a record
    // that left the registry meanwhile counts as unanswered. A request left unanswered has its
    // late reply awaited and taken (listenForLateReplies). Throws StopCut at a stop.
    std::optional<nlohmann::json> exchange(const ControlTarget& target, const nlohmann::json& request);
    // The failure text of a request that got no answer: the runner has ended, or does not answer.
    static std::string unanswered(const ControlTarget& target);
    // The "state" a runner reports in data becomes the registered state.
    void takeReportedState(const ControlTarget& target, const nlohmann::json& data);
    // A late reply (text or parsed) to one of record.unanswered: its outcome is taken (the state
    // it implies), logged and published. The caller holds record.controlMutex.
    void takeLateReply(PipelineRecord& record, const std::string& body);
    void takeLateReply(PipelineRecord& record, const nlohmann::json& reply);
    // While requests of the record are unanswered and none uses the socket, takes their replies.
    void listenForLateReplies(const std::shared_ptr<PipelineRecord>& record);
    // Under the registry lock: is id still registered with this record?
    bool isCurrentLocked(const std::string& id, const std::shared_ptr<PipelineRecord>& record) const;
    // Takes an id for a create (or a destroy's file clean-up) and gives the reservation's
    // owner token; 0 when the id is taken (for a create: also when it is registered).
    uint64_t reserveIdLocked(const std::string& id, bool refuseRegistered);
    // Gives the id back only if `owner` still holds it.
    void releaseId(const std::string& id, uint64_t owner);
    // After a failed create (reservation `owner`) whose runner has ended since: removes its log
    // when that is empty, unless a later create or a registered pipeline of the id may be
    // writing the same file.
    void removeEmptyLogOfFailedCreate(const std::string& id, uint64_t owner, const std::filesystem::path& log);

    std::mutex registryMutex_;
    Registry registry_;
    // Ids taken by creates and destroys under way, with their owner; guarded by registryMutex_.
    std::unordered_map<std::string, uint64_t> reservedIds_;
    uint64_t nextReservation_ = 0;  // guarded by registryMutex_
    std::string runnerPath_;
    zmq::context_t controlContext_;  // every controlSocket lives here, apart from the ROUTER/PUB context
    std::list<std::future<void>> tasks_;
    std::mutex tasksMutex_;
    std::atomic<bool> stopping_{false};  // set by onStop: background tasks end
    // Readable from the stop on (never drained): every wait on a runner polls it too.
    wek::utils::WakePipe stopWake_;
    wek::utils::RequestPool<PooledOperation> requests_;
    CountedReport refusedBusy_;
    // Notices runners that end, spawned or adopted; declared last so it stops first.
    RunnerWatch watch_;
};

}  // namespace wek::services::executor
