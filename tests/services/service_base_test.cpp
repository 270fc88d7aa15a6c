#include "core/services/service_base.hpp"
#include "core/utils/logger.hpp"
#include "tests/services/test_endpoints.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

using nlohmann::json;
using wek::services::ServiceBase;
using wek::services::ServiceRequest;
using wek::services::ServiceResponse;
using namespace std::chrono_literals;

namespace {

// Handlers chosen by operation name, to drive each path of the framework.
class ProbeService : public ServiceBase {
public:
    using ServiceBase::ServiceBase;
    ~ProbeService() override {
        stop();
        for (auto& t : later_) t.join();
    }

    void handleOperation(const std::string& identity, const ServiceRequest& request, ReplyCallback reply) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            identities_.push_back(identity);
        }
        const std::string& op = request.operation;
        if (op == "echo") {
            reply(ServiceResponse::makeSuccess(request, request.payload, ""));
        } else if (op == "reply_then_throw") {
            reply(ServiceResponse::makeSuccess(request, nullptr, "first"));
            throw std::runtime_error("after reply");
        } else if (op == "throw") {
            throw std::runtime_error("boom");
        } else if (op == "throw_int") {
            throw 42;
        } else if (op == "later") {
            later_.emplace_back([reply, request] {
                std::this_thread::sleep_for(20ms);
                reply(ServiceResponse::makeSuccess(request, json{{"late", true}}, ""));
            });
        } else if (op == "worker_throw") {
            later_.emplace_back([this, reply, request] {
                runHandler(request, reply, [](const ServiceRequest&, ReplyCallback) { throw std::logic_error("w"); });
            });
        } else if (op == "publish") {
            publishLog("info", "probe", request.payload.value("message", std::string()),
                       request.payload.value("data", json()));
            reply(ServiceResponse::makeSuccess(request, nullptr, ""));
        } else {
            reply(ServiceResponse::makeError(request, "no such probe", nullptr));
        }
    }

    std::vector<std::string> identities() {
        std::lock_guard<std::mutex> lock(mutex_);
        return identities_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> identities_;
    std::vector<std::thread> later_;
};

// Captures the facade's log lines for the assertions on logging, for the whole run.
wek::test::LogCapture& captureLogs() {
    static wek::test::LogCapture logs;
    return logs;
}

int countLines(const std::string& needle) { return captureLogs().countContaining(needle); }

class ServiceBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        captureLogs();
        config_.serviceName = "probe";
        config_.routerEndpoint = dir_.endpoint("r");
        config_.pubEndpoint = dir_.endpoint("p");
    }

    std::unique_ptr<ProbeService> startService() {
        auto service = std::make_unique<ProbeService>(config_);
        EXPECT_TRUE(service->start());
        return service;
    }

    zmq::socket_t client(zmq::socket_type type = zmq::socket_type::dealer) {
        zmq::socket_t s(context_, type);
        s.set(zmq::sockopt::linger, 0);
        s.set(zmq::sockopt::rcvtimeo, 5000);
        s.connect(config_.routerEndpoint);
        return s;
    }

    // The reply text after the empty delimiter.
    static json receiveReply(zmq::socket_t& s) {
        std::vector<zmq::message_t> frames;
        const auto got = zmq::recv_multipart(s, std::back_inserter(frames));
        if (!got) throw std::runtime_error("no reply within the time-out");
        return json::parse(frames.back().to_string());
    }

    static bool nothingMore(zmq::socket_t& s, std::chrono::milliseconds wait) {
        zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
        return zmq::poll(&item, 1, wait) == 0;
    }

    TempSocketDir dir_;
    ServiceBase::Config config_;
    zmq::context_t context_;
};

}  // namespace

TEST_F(ServiceBaseTest, FramingsOfDealerAndReqClients) {
    auto service = startService();
    const std::string ping = R"({"feature":"health","operation":"ping","requestId":"q"})";
    const std::string pong =
        R"({"data":{"status":"ok"},"feature":"health","message":"pong","operation":"ping","requestId":"q","success":true})";

    auto dealer = client();
    dealer.send(zmq::buffer(ping));
    std::vector<zmq::message_t> frames;
    ASSERT_TRUE(zmq::recv_multipart(dealer, std::back_inserter(frames)));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 0u);
    EXPECT_EQ(frames[1].to_string(), pong);

    // With a leading empty delimiter the reply is the same.
    dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(ping));
    frames.clear();
    ASSERT_TRUE(zmq::recv_multipart(dealer, std::back_inserter(frames)));
    EXPECT_EQ(frames.back().to_string(), pong);

    auto req = client(zmq::socket_type::req);
    req.send(zmq::buffer(ping));
    zmq::message_t reply;
    ASSERT_TRUE(req.recv(reply));
    EXPECT_EQ(reply.to_string(), pong);
}

TEST_F(ServiceBaseTest, MalformedRequests) {
    auto service = startService();
    auto dealer = client();
    const std::string invalid = R"({"data":null,"feature":"probe","message":"Invalid JSON request","operation":"","success":false})";

    // Empty delimiter followed by an empty payload.
    dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(), zmq::send_flags::none);
    EXPECT_EQ(receiveReply(dealer).dump(), json::parse(invalid).dump());

    dealer.send(zmq::buffer(std::string("{\"operation\":\"echo\"} trailing")));
    EXPECT_EQ(receiveReply(dealer).dump(), json::parse(invalid).dump());

    // JSON that is not a request is answered too.
    dealer.send(zmq::buffer(std::string(R"({"operation":"echo","requestId":"k","feature":7})")));
    const json reply = receiveReply(dealer);
    EXPECT_FALSE(reply["success"]);
    EXPECT_EQ(reply["requestId"], "k");
    EXPECT_EQ(reply["message"], "Handler error: 'feature' must be a string, but is number");

    // Nesting deeper than the limit is refused as it is parsed, and the service lives on.
    const std::string deep = "{\"operation\":\"echo\",\"payload\":" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    dealer.send(zmq::buffer(deep));
    EXPECT_EQ(receiveReply(dealer).dump(), json::parse(invalid).dump());

    // "Health" is not the health check.
    dealer.send(zmq::buffer(std::string(R"({"feature":"Health","operation":"ping"})")));
    EXPECT_EQ(receiveReply(dealer)["message"], "no such probe");
}

TEST_F(ServiceBaseTest, HandlerFailuresGetExactlyOneReply) {
    auto service = startService();
    auto dealer = client();

    const int before = countLines("[probe] Handler for 'reply_then_throw' threw: after reply");
    dealer.send(zmq::buffer(std::string(R"({"operation":"reply_then_throw"})")));
    EXPECT_EQ(receiveReply(dealer)["message"], "first");
    dealer.send(zmq::buffer(std::string(R"({"operation":"echo","payload":7})")));
    EXPECT_EQ(receiveReply(dealer)["data"], 7);  // no second reply queued before this one
    EXPECT_EQ(countLines("[probe] Handler for 'reply_then_throw' threw: after reply"), before + 1);

    struct Case {
        const char* op;
        const char* message;
    };
    for (const Case& c : {Case{"throw", "Handler error: boom"}, Case{"throw_int", "Handler error: unknown exception"},
                          Case{"worker_throw", "Handler error: w"}}) {
        dealer.send(zmq::buffer(json{{"operation", c.op}, {"requestId", "id"}}.dump()));
        const json reply = receiveReply(dealer);
        EXPECT_EQ(reply, (json{{"success", false}, {"feature", ""}, {"operation", c.op}, {"requestId", "id"},
                               {"data", nullptr}, {"message", c.message}}));
    }
    EXPECT_TRUE(nothingMore(dealer, 50ms));
}

TEST_F(ServiceBaseTest, RepliesFromOtherThreadsInterleaveWithRequests) {
    auto service = startService();
    auto dealer = client();
    dealer.send(zmq::buffer(std::string(R"({"operation":"later","requestId":"slow"})")));
    dealer.send(zmq::buffer(std::string(R"({"feature":"health","operation":"ping","requestId":"fast"})")));
    EXPECT_EQ(receiveReply(dealer)["requestId"], "fast");
    EXPECT_EQ(receiveReply(dealer)["requestId"], "slow");
}

TEST_F(ServiceBaseTest, EventsReachSubscribersOnlyWhileRunning) {
    auto service = std::make_unique<ProbeService>(config_);
    service->publishLog("info", "probe", "before start", nullptr);  // not running: nothing to send
    ASSERT_TRUE(service->start());

    zmq::socket_t sub(context_, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect(config_.pubEndpoint);
    auto dealer = client();

    // Subscriptions take a moment to reach the publisher: publish until one arrives.
    std::optional<json> event;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!event && std::chrono::steady_clock::now() < deadline) {
        dealer.send(zmq::buffer(std::string(R"({"operation":"publish","payload":{"message":"hello","data":{"k":1}}})")));
        receiveReply(dealer);
        zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, 20ms) > 0) {
            zmq::message_t frame;
            ASSERT_TRUE(sub.recv(frame));
            event = json::parse(frame.to_string());
        }
    }
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["type"], "log");
    EXPECT_EQ((*event)["service"], "probe");
    EXPECT_EQ((*event)["level"], "info");
    EXPECT_EQ((*event)["source"], "probe");
    EXPECT_EQ((*event)["message"], "hello");
    EXPECT_EQ((*event)["data"], (json{{"k", 1}}));
    EXPECT_TRUE((*event)["timestamp"].is_number_integer());
}

TEST_F(ServiceBaseTest, DisabledPublishingSendsNothing) {
    config_.publishLogs = false;
    auto service = startService();
    zmq::socket_t sub(context_, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect(config_.pubEndpoint);
    auto dealer = client();
    // A ping round trip shows the SUB had time to connect; then a burst of events.
    for (int i = 0; i < 20; ++i) {
        dealer.send(zmq::buffer(std::string(R"({"operation":"publish","payload":{"message":"x"}})")));
        receiveReply(dealer);
    }
    EXPECT_TRUE(nothingMore(sub, 100ms));
}

TEST_F(ServiceBaseTest, LifecycleEdges) {
    {
        ProbeService neverStarted(config_);
        const int stoppedBefore = countLines("[probe] Service stopped");
        neverStarted.stop();
        neverStarted.stop();
        EXPECT_EQ(countLines("[probe] Service stopped"), stoppedBefore);
    }

    auto service = startService();
    const int warned = countLines("[probe] Service already running");
    EXPECT_TRUE(service->start());
    EXPECT_EQ(countLines("[probe] Service already running"), warned + 1);

    // Owner-only socket files.
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() + "/r.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_.path() + "/p.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const int stopped = countLines("[probe] Service stopped");
    service->stop();
    service->stop();
    EXPECT_FALSE(service->isRunning());
    EXPECT_EQ(countLines("[probe] Service stopped"), stopped + 1);
    // Sockets are closed now, so a restart fails at the bind.
    EXPECT_FALSE(service->start());
}

TEST_F(ServiceBaseTest, RequestStopEndsRunEvenWhenItCameFirst) {
    for (bool early : {false, true}) {
        ProbeService service(config_);
        if (early) service.requestStop();
        auto running = std::async(std::launch::async, [&] { return service.run(); });
        if (!early) {
            auto dealer = client();
            dealer.send(zmq::buffer(std::string(R"({"feature":"health","operation":"ping"})")));
            receiveReply(dealer);
            service.requestStop();
        }
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "early=" << early;
        EXPECT_TRUE(running.get());
        service.stop();
    }
}

TEST_F(ServiceBaseTest, BindFailureMakesRunReturnFalse) {
    for (bool routerFails : {true, false}) {
        ServiceBase::Config config = config_;
        (routerFails ? config.routerEndpoint : config.pubEndpoint) = "ipc://" + dir_.path() + "/missing/x.sock";
        ProbeService service(config);
        const int failed = countLines("[probe] Failed to start service");
        EXPECT_FALSE(service.run());
        EXPECT_FALSE(service.isRunning());
        EXPECT_EQ(countLines("[probe] Failed to start service"), failed + 1);
        if (!routerFails) {
            EXPECT_GE(countLines("[probe] PUB bind failed on"), 1);
        }
    }
}
