// A service over the framework with handlers that exercise each of its paths:
//   probe_service ROUTER_ENDPOINT PUB_ENDPOINT
#include "core/services/service_base.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using wek::services::ServiceBase;
using wek::services::ServiceRequest;
using wek::services::ServiceResponse;

class ProbeService : public ServiceBase {
public:
    using ServiceBase::ServiceBase;
    ~ProbeService() override { stop(); }

    void handleOperation(const std::string& /*identity*/, const ServiceRequest& request,
                         ReplyCallback reply) override {
        const std::string& op = request.operation;
        if (op == "echo") {
            reply(ServiceResponse::makeSuccess(request, request.payload, request.payload.value("message", "")));
        } else if (op == "publish") {
            publishLog(request.payload.value("level", "info"), request.payload.value("source", "probe"),
                       request.payload.value("message", ""), request.payload.value("data", json()));
            reply(ServiceResponse::makeSuccess(request, nullptr, ""));
        } else if (op == "reply_then_throw") {
            reply(ServiceResponse::makeSuccess(request, nullptr, "first"));
            throw std::runtime_error("after reply");
        } else if (op == "throw") {
            throw std::runtime_error("boom");
        } else if (op == "throw_int") {
            throw 7;
        } else if (op == "later") {
            std::lock_guard<std::mutex> lock(mutex_);
            later_.emplace_back([reply, request] {
                std::this_thread::sleep_for(std::chrono::milliseconds(request.payload.value("delayMs", 50)));
                reply(ServiceResponse::makeSuccess(request, nullptr, "late"));
            });
        } else {
            reply(ServiceResponse::makeError(request, "no such probe: " + op, nullptr));
        }
    }

protected:
    void onStop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : later_) t.join();
        later_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> later_;
};

std::atomic<ProbeService*> gService{nullptr};

extern "C" void onSignal(int) {
    if (ProbeService* s = gService.load()) s->requestStop();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: services_probe_service ROUTER_ENDPOINT PUB_ENDPOINT\n", stderr);
        return 2;
    }
    ServiceBase::Config config;
    config.serviceName = "probe";
    config.routerEndpoint = argv[1];
    config.pubEndpoint = argv[2];
    ProbeService service(config);
    gService.store(&service);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const bool served = service.run();
    service.stop();
    gService.store(nullptr);
    return served ? 0 : 1;
}
