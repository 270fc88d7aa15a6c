#pragma once

#include "core/services/pipeline_record.hpp"
#include "core/services/service_base.hpp"

#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <zmq.hpp>

namespace wek::services::executor {

// The service of executor_daemon: the registry of known pipelines and the dispatch of the
// client operations. "validate" and "list" run on the poll thread; the operations that wait
// for a graph_host process each run on a worker thread of their own.
class ExecutorService : public ServiceBase {
public:
    using Registry = std::unordered_map<std::string, std::shared_ptr<PipelineRecord>>;

    ExecutorService(const ServiceBase::Config& config, std::string runnerPath);
    ~ExecutorService() override;

    void handleOperation(const std::string& identity, const ServiceRequest& request, ReplyCallback reply) override;

    // Finds pipelines that outlived an earlier run and registers those that answer.
    // Called once, before the service serves requests.
    void reconnectExistingPipelines();

    // Registers a record under id, replacing any; a replaced record's control socket closes
    // when the last request using it lets go of the record.
    void storeRecord(const std::string& id, std::shared_ptr<PipelineRecord> record);

    const std::string& runnerPath() const { return runnerPath_; }

protected:
    void onStop() override;

private:
    using Handler = void (ExecutorService::*)(const ServiceRequest&, ReplyCallback);

    void startWorker(const ServiceRequest& request, ReplyCallback reply, Handler handler);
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

    std::mutex registryMutex_;
    Registry registry_;
    std::string runnerPath_;
    zmq::context_t controlContext_;  // every controlSocket lives here, apart from the ROUTER/PUB context
    std::list<std::future<void>> tasks_;
    std::mutex tasksMutex_;
};

}  // namespace wek::services::executor
