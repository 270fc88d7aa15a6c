#include "core/services/executor_service.hpp"
#include "core/services/json_fields.hpp"
#include "tests/services/test_endpoints.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <mutex>
#include <vector>

using nlohmann::json;
using wek::services::ServiceBase;
using wek::services::ServiceRequest;
using wek::services::ServiceResponse;
using wek::services::executor::ExecutorService;
using wek::services::executor::PipelineRecord;
using namespace std::chrono_literals;

namespace {

// Collects replies handed to the reply callback, from any thread.
class Replies {
public:
    ServiceBase::ReplyCallback callback() {
        return [this](ServiceResponse r) {
            std::lock_guard<std::mutex> lock(mutex_);
            replies_.push_back(std::move(r));
            cv_.notify_all();
        };
    }
    ServiceResponse waitOne() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, 5s, [&] { return !replies_.empty(); })) throw std::runtime_error("no reply");
        ServiceResponse r = replies_.front();
        replies_.erase(replies_.begin());
        return r;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ServiceResponse> replies_;
};

ServiceRequest request(const std::string& operation, json payload = json::object(), const std::string& feature = "") {
    ServiceRequest r;
    r.feature = feature;
    r.operation = operation;
    r.requestId = "id-" + operation;
    r.payload = std::move(payload);
    return r;
}

std::shared_ptr<PipelineRecord> record(const std::string& state, int32_t pid, uint64_t nodes) {
    auto r = std::make_shared<PipelineRecord>();
    r->setReported(pid, "", "", state, nodes);
    return r;
}

class ExecutorServiceTest : public ::testing::Test {
protected:
    ExecutorServiceTest() : service_(config(), "/nonexistent/graph_host") {}

    ServiceBase::Config config() const {
        ServiceBase::Config c;
        c.serviceName = "executor";
        c.routerEndpoint = dir_.endpoint("r");
        c.pubEndpoint = dir_.endpoint("p");
        return c;
    }

    ServiceResponse call(const ServiceRequest& r) {
        service_.handleOperation("client", r, replies_.callback());
        return replies_.waitOne();
    }

    TempSocketDir dir_;
    ExecutorService service_;
    Replies replies_;
};

}  // namespace

TEST_F(ExecutorServiceTest, OperationsNotInTheTableAreUnknown) {
    for (const std::string op : {"Create", "", "LIST", "ping"}) {
        const ServiceResponse r = call(request(op));
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, "Unknown operation: " + op);
        EXPECT_TRUE(r.data.is_null());
        EXPECT_EQ(r.requestId, "id-" + op);
    }
}

TEST_F(ExecutorServiceTest, ListFiltersByExactStateAndCountsListedEntries) {
    EXPECT_EQ(call(request("list")).toJson(),
              (json{{"success", true}, {"feature", ""}, {"operation", "list"}, {"requestId", "id-list"},
                    {"data", {{"pipelines", json::array()}, {"total", 0}}}}));

    service_.storeRecord("a", record("running", 11, 2));
    service_.storeRecord("b", record("stopped", 12, 3));
    service_.storeRecord("c", record("running", 13, 4));
    service_.storeRecord("b", record("Running", 14, 5));  // replaces b

    const ServiceResponse all = call(request("list", json::object(), "anything"));
    EXPECT_TRUE(all.success);
    EXPECT_EQ(all.data["total"], 3);
    EXPECT_EQ(all.data["pipelines"].size(), 3u);

    const ServiceResponse running = call(request("list", {{"status", "running"}}));
    EXPECT_EQ(running.data["total"], 2);
    std::vector<std::string> ids;
    for (const auto& p : running.data["pipelines"]) {
        EXPECT_EQ(p["state"], "running");
        EXPECT_EQ(p.size(), 4u);
        ids.push_back(p["pipelineId"]);
        if (p["pipelineId"] == "a") {
            EXPECT_EQ(p, (json{{"pipelineId", "a"}, {"state", "running"}, {"nodeCount", 2}, {"pid", 11}}));
        }
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));

    EXPECT_EQ(call(request("list", {{"status", ""}})).data["total"], 3);
    EXPECT_EQ(call(request("list", {{"status", "created"}})).data["total"], 0);
}

TEST_F(ExecutorServiceTest, ListAndValidateWithBadPayloadsThrowForTheFrameworkNamingTheField) {
    const std::vector<std::pair<ServiceRequest, std::string>> cases = {
        {request("list", {{"status", 3}}), "'status' must be a string, but is number"},
        {request("list", nullptr), "'payload' must be an object, but is null"},
        {request("validate", json::array()), "'payload' must be an object, but is array"},
    };
    for (const auto& [r, text] : cases) {
        try {
            service_.handleOperation("c", r, replies_.callback());
            ADD_FAILURE() << "no exception for " << r.operation;
        } catch (const wek::services::FieldTypeError& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
    EXPECT_EQ(replies_.count(), 0u);
}

TEST_F(ExecutorServiceTest, ValidateReplies) {
    const std::string good = R"({"nodes":[],"pipes":[]})";
    struct Case {
        json payload;
        json data;
    };
    const json missingNodes = {{"valid", false},
                               {"message", "Pipeline missing or invalid 'nodes' array"},
                               {"type", "pipeline_validation_error"},
                               {"details", json::array()}};
    const Case cases[] = {
        {json::object(), missingNodes},
        {{{"config", json::parse(good)}}, {{"valid", true}}},
        {{{"config", {{"jsonData", good}, {"nodes", 1}}}}, {{"valid", true}}},
        // A "jsonData" that is no text is ignored, and said so.
        {{{"config", {{"jsonData", 5}}}},
         [&] {
             json named = missingNodes;
             named["warnings"] = {"Unknown member 'jsonData' of the pipeline ignored (known: nodes, pipes, logLevel, "
                                  "inboxCapacity)"};
             return named;
         }()},
        {{{"config", {{"nodes", json::array()}, {"pipes", {{{"source", "a"}}}}}}},
         {{"valid", false},
          {"message", "Pipe missing required field 'destination'"},
          {"type", "pipe_validation_error"},
          {"details", {"Pipe at index 0 is missing 'destination' field"}}}},
    };
    for (const Case& c : cases) {
        const ServiceResponse r = call(request("validate", c.payload));
        EXPECT_TRUE(r.success) << c.payload.dump();
        EXPECT_EQ(r.data, c.data) << c.payload.dump();
        EXPECT_EQ(r.message, "");
    }

    // A number beyond a double is invalid JSON too, not a failure of the handler.
    for (const char* text : {"{nope", R"({"nodes":[],"pipes":[],"n":1e400})"}) {
        const ServiceResponse bad = call(request("validate", {{"config", {{"jsonData", text}}}}));
        EXPECT_FALSE(bad.success);
        EXPECT_TRUE(bad.data.is_null());
        EXPECT_EQ(bad.message.rfind("Invalid JSON in config.jsonData: [json.exception.parse_error.101]", 0), 0u)
            << bad.message;
    }
}

TEST_F(ExecutorServiceTest, WorkerOperationsReplyFromTheirOwnThreads) {
    const std::map<std::string, std::string> missing = {
        {"create", "Missing 'pipelineId' in payload"}, {"start", "Missing 'pipelineId' in payload"},
        {"stop", "Missing 'pipelineId' in payload"},   {"destroy", "Missing 'pipelineId' in payload"},
        {"info", "Missing 'pipelineId' in payload"},   {"signal", "Missing 'pipelineId' or 'signal' in payload"}};
    for (const auto& [op, text] : missing) {
        std::promise<std::pair<ServiceResponse, std::thread::id>> answered;
        service_.handleOperation("client", request(op), [&answered](ServiceResponse r) {
            answered.set_value({std::move(r), std::this_thread::get_id()});
        });
        auto future = answered.get_future();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << op;
        const auto [r, thread] = future.get();
        EXPECT_NE(thread, std::this_thread::get_id()) << op;
        EXPECT_FALSE(r.success) << op;
        EXPECT_EQ(r.operation, op);
        EXPECT_EQ(r.message, text) << op;
        EXPECT_TRUE(r.data.is_null()) << op;
    }
}

TEST_F(ExecutorServiceTest, ControlOperationsOnUnknownIdsAndCreateWithUnusableIds) {
    service_.storeRecord("known", record("created", 1, 1));
    for (const std::string op : {"start", "stop", "destroy", "info"}) {
        const ServiceResponse r = call(request(op, {{"pipelineId", "nope"}}));
        EXPECT_EQ(r.message, "Pipeline 'nope' not found") << op;
        EXPECT_TRUE(r.data.is_null());
    }
    EXPECT_EQ(call(request("signal", {{"pipelineId", "nope"}, {"signal", "START"}})).message,
              "Pipeline 'nope' not found");
    EXPECT_EQ(call(request("signal", {{"pipelineId", "known"}})).message,
              "Missing 'pipelineId' or 'signal' in payload");

    for (const std::string& id : std::vector<std::string>{"a/b", ".", "..", "sp ace", std::string(65, 'x'), "\xc3\xa9"}) {
        const ServiceResponse r = call(request("create", {{"pipelineId", id}, {"config", {{"nodes", 1}}}}));
        EXPECT_FALSE(r.success) << id;
        EXPECT_EQ(r.message.rfind("Invalid 'pipelineId'", 0), 0u) << r.message;
        EXPECT_TRUE(r.data.is_null());
    }
    for (const json& config : {json(nullptr), json::object(), json::array()}) {
        EXPECT_EQ(call(request("create", {{"pipelineId", std::string(64, 'x')}, {"config", config}})).message,
                  "Missing 'config' in payload");
    }
    EXPECT_EQ(call(request("create", {{"pipelineId", "known"}, {"config", 1}})).message,
              "Pipeline 'known' already exists");
    EXPECT_EQ(call(request("create", {{"pipelineId", 7}})).message,
              "Handler error: 'pipelineId' must be a string, but is number");
}

TEST_F(ExecutorServiceTest, StopEmptiesTheRegistryAndClosesControlSockets) {
    ASSERT_TRUE(service_.start());
    zmq::context_t context;
    auto r = record("running", 1, 1);
    r->controlSocket = zmq::socket_t(context, zmq::socket_type::dealer);
    service_.storeRecord("x", r);
    service_.stop();
    EXPECT_FALSE(static_cast<bool>(r->controlSocket));
    EXPECT_EQ(call(request("list")).data["total"], 0);
}
