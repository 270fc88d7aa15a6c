// Stand-ins for the runner-facing operations until pipelines can be created and controlled:
// each answers as an operation the service cannot run, and nothing is adopted.
#include "core/services/executor_service.hpp"

namespace wek::services::executor {

namespace {

void answerUnavailable(const ServiceRequest& request, const ServiceBase::ReplyCallback& reply) {
    reply(ServiceResponse::makeError(request, "Unknown operation: " + request.operation, nullptr));
}

}  // namespace

void ExecutorService::handleCreate(const ServiceRequest& request, ReplyCallback reply) {
    answerUnavailable(request, reply);
}
void ExecutorService::handleStart(const ServiceRequest& request, ReplyCallback reply) {
    answerUnavailable(request, reply);
}
void ExecutorService::handleStop(const ServiceRequest& request, ReplyCallback reply) {
    answerUnavailable(request, reply);
}
void ExecutorService::handleDestroy(const ServiceRequest& request, ReplyCallback reply) {
    answerUnavailable(request, reply);
}
void ExecutorService::handleSignal(const ServiceRequest& request, ReplyCallback reply) {
    answerUnavailable(request, reply);
}
void ExecutorService::handleInfo(const ServiceRequest& request, ReplyCallback reply) {
    answerUnavailable(request, reply);
}

void ExecutorService::reconnectExistingPipelines() {}

}  // namespace wek::services::executor
