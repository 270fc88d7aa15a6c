#include "tools/graph_host/control_server.hpp"

#include "core/utils/json_limits.hpp"
#include "core/utils/router_frames.hpp"

#include <optional>
#include <vector>

namespace wek::graph {

using executor::LogLevel;
using nlohmann::json;
using wek::pipeline::PipelineState;

namespace {

// What a reply quotes of a name a client sent.
std::string quoted(const std::string& text) { return executor::boundedLogText(text, 256); }

json reply(bool success, const std::string& message, json data, const json& request) {
    json out = {{"success", success}, {"message", message}, {"data", std::move(data)}};
    if (request.is_object()) {
        for (const char* key : {"feature", "operation", "requestId"}) {
            if (request.contains(key) && request[key].is_string()) out[key] = request[key];
        }
    }
    return out;
}

// "Node 'a' failed to start: boom" (and how many more failed).
std::string failureText(const char* verb, const std::vector<NodeError>& errors) {
    std::string text = "Node '" + errors.front().nodeId + "' failed to " + verb + ": " + errors.front().error;
    if (errors.size() > 1) text += " (and " + std::to_string(errors.size() - 1) + " more)";
    return text;
}

json errorsJson(const std::vector<NodeError>& errors) {
    json list = json::array();
    for (const auto& e : errors) list.push_back({{"nodeId", e.nodeId}, {"error", e.error}});
    return list;
}

}  // namespace

ControlServer::ControlServer(Pipeline& pipeline, Identity identity, std::function<uint64_t()> droppedLogEntries)
    : pipeline_(pipeline), identity_(std::move(identity)), dropped_log_entries_(std::move(droppedLogEntries)) {}

json ControlServer::lifecycleData() const {
    return {{"pipelineId", identity_.pipelineId}, {"state", state()}, {"nodeCount", pipeline_.nodeCount()}};
}

json ControlServer::infoData() const {
    return {{"pipelineId", identity_.pipelineId},
            {"state", state()},
            {"pid", identity_.pid},
            {"controlEndpoint", identity_.controlEndpoint},
            {"logEndpoint", identity_.logEndpoint},
            {"logFile", identity_.logFile},
            {"nodeCount", pipeline_.nodeCount()},
            {"droppedPackets", pipeline_.droppedPackets()},
            {"droppedLogEntries", dropped_log_entries_ ? dropped_log_entries_() : 0},
            {"nodes", pipeline_.nodeStats()},
            {"pipelinesFolder", identity_.pipelinesFolder}};
}

bool ControlServer::shutdown() {
    if (shut_down_) return clean_shutdown_;
    shut_down_ = true;
    std::vector<NodeError> errors;
    clean_shutdown_ = pipeline_.shutdown(Pipeline::Clock::now() + kRequestBudget, errors);
    state_ = PipelineState::Destroyed;
    try {
        pipeline_.hostLog(LogLevel::INFO, "Pipeline destroyed", {{"errors", errorsJson(errors)}});
    } catch (...) {
        // No memory to say so: the pipeline is gone all the same.
    }
    return clean_shutdown_;
}

json ControlServer::handle(const std::string& requestText) {
    json request;
    try {
        request = wek::utils::parseJsonLimited(requestText);
    } catch (const json::exception&) {
        return reply(false, "Invalid JSON request", nullptr, json());
    }
    if (!request.is_object()) {
        return reply(false, "Invalid JSON request", nullptr, json());
    }
    const json& feature = request.contains("feature") ? request["feature"] : json();
    const json& operation = request.contains("operation") ? request["operation"] : json();
    if (!feature.is_string() || feature.get<std::string>() != "pipeline") {
        return reply(false, "Unknown feature: " + quoted(feature.is_string() ? feature.get<std::string>() : feature.dump()),
                     nullptr, request);
    }
    const std::string op = operation.is_string() ? operation.get<std::string>() : operation.dump();
    const json payload = request.contains("payload") && request["payload"].is_object() ? request["payload"]
                                                                                        : json::object();
    if (destroyed_) return reply(false, "Pipeline destroyed", nullptr, request);
    const auto deadline = Pipeline::Clock::now() + kRequestBudget;

    if (op == "info") return reply(true, "", infoData(), request);

    if (op == "start") {
        // A pipeline left partly running (a stop not made on a busy node) starts the rest.
        if (state_ == PipelineState::Running && pipeline_.allStarted()) {
            return reply(true, "Pipeline already running", lifecycleData(), request);
        }
        const auto errors = pipeline_.start(deadline);
        if (!errors.empty()) {
            // The nodes that did start were stopped again: the state says whether any still runs.
            if (pipeline_.anyStarted()) {
                state_ = PipelineState::Running;
            } else if (state_ == PipelineState::Running) {
                state_ = PipelineState::Stopped;
            }
            json data = lifecycleData();
            data["errors"] = errorsJson(errors);
            pipeline_.hostLog(LogLevel::ERROR, "Pipeline start failed", data);
            return reply(false, failureText("start", errors), data, request);
        }
        state_ = PipelineState::Running;
        json data = lifecycleData();
        pipeline_.hostLog(LogLevel::INFO, "Pipeline started", data);
        return reply(true, "Pipeline started", data, request);
    }

    if (op == "stop") {
        // A node may run although the pipeline is not "running" (its start ended late): stopped too.
        if (state_ != PipelineState::Running && !pipeline_.anyStarted()) {
            state_ = PipelineState::Stopped;
            return reply(true, "Pipeline not running", lifecycleData(), request);
        }
        const auto errors = pipeline_.stop(deadline);
        // A node whose stop was not made (still busy) or failed is still started: the pipeline
        // still runs, and says so.
        state_ = pipeline_.anyStarted() ? PipelineState::Running : PipelineState::Stopped;
        json data = lifecycleData();
        if (!errors.empty()) {
            data["errors"] = errorsJson(errors);
            pipeline_.hostLog(LogLevel::ERROR, "Pipeline stop failed", data);
            return reply(false, failureText("stop", errors), data, request);
        }
        pipeline_.hostLog(LogLevel::INFO, "Pipeline stopped", data);
        return reply(true, "Pipeline stopped", data, request);
    }

    if (op == "signal") {
        const std::string name =
            payload.contains("signal") && payload["signal"].is_string() ? payload["signal"].get<std::string>() : "";
        if (name.empty()) return reply(false, "Missing 'signal' in payload", nullptr, request);
        std::optional<std::string> target;
        if (payload.contains("nodeId")) {
            if (!payload["nodeId"].is_string() || !pipeline_.hasNode(payload["nodeId"].get<std::string>())) {
                return reply(false, "Unknown node: " + quoted(payload["nodeId"].is_string()
                                                                   ? payload["nodeId"].get<std::string>()
                                                                   : payload["nodeId"].dump()),
                             nullptr, request);
            }
            target = payload["nodeId"].get<std::string>();
        }
        // The argument object: "args" when given, otherwise the payload's other members.
        json args = json::object();
        if (payload.contains("args")) {
            args = payload["args"];
        } else {
            for (auto it = payload.begin(); it != payload.end(); ++it) {
                if (it.key() != "pipelineId" && it.key() != "signal" && it.key() != "nodeId") args[it.key()] = it.value();
            }
        }
        std::vector<std::string> skipped;
        const auto errors = pipeline_.signal(name, args, target, deadline, &skipped);
        json data = {{"signal", name}, {"nodeCount", (target ? 1 : pipeline_.nodeCount()) - skipped.size()}};
        if (target) data["nodeId"] = *target;
        if (!skipped.empty()) data["skipped"] = skipped;
        // A node gets signals only while it is started.
        if (errors.empty() && skipped.size() == (target ? 1 : pipeline_.nodeCount()) && !skipped.empty()) {
            return reply(false,
                         target ? "Signal '" + quoted(name) + "' not delivered: node '" + *target + "' is not started"
                                : "Signal '" + quoted(name) + "' not delivered: the pipeline is not running",
                         data, request);
        }
        // Logged as what happened, at its level; the arguments only as far as a line quotes them.
        const json logged = {{"signal", executor::boundedLogText(name)},
                             {"args", executor::boundedLogText(args.dump(-1, ' ', false, json::error_handler_t::replace))},
                             {"errors", errorsJson(errors)}};
        pipeline_.hostLog(errors.empty() ? LogLevel::INFO : LogLevel::ERROR,
                          errors.empty() ? "Signal delivered" : "Signal failed", logged);
        if (!errors.empty()) {
            data["errors"] = errorsJson(errors);
            return reply(false,
                         "Signal '" + quoted(name) + "' failed on node '" + errors.front().nodeId +
                             "': " + executor::boundedLogText(errors.front().error),
                         data, request);
        }
        return reply(true, "Signal delivered", data, request);
    }

    if (op == "destroy") {
        shutdown();
        destroyed_ = true;
        return reply(true, "Pipeline destroyed",
                     {{"pipelineId", identity_.pipelineId}, {"state", wek::pipeline::stateName(PipelineState::Destroyed)},
                      {"pid", identity_.pid}},
                     request);
    }

    return reply(false, "Unknown operation: " + quoted(op), nullptr, request);
}

void ControlServer::serve(zmq::socket_t& router, const std::atomic<bool>& stopRequested, int wakeFd) {
    // With a wake-up descriptor a stop always makes it readable: nothing is due until a request
    // or a stop comes, so the loop sleeps until one does. Without one the flag is polled.
    const auto timeout = std::chrono::milliseconds(wakeFd >= 0 ? -1 : 100);
    while (!destroyed_ && !stopRequested) {
        zmq::pollitem_t items[] = {{router.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd, ZMQ_POLLIN, 0}};
        try {
            zmq::poll(items, wakeFd >= 0 ? 2 : 1, timeout);
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            throw;
        }
        if (!(items[0].revents & ZMQ_POLLIN)) continue;
        wek::utils::RouterFrames message;
        wek::utils::receiveRouterFrames(router, message);
        if (!message.complete()) continue;  // no routing id and body
        json answer;
        try {
            answer = handle(message.body().to_string());
        } catch (const std::exception& e) {
            // No memory for one request, say: it fails in words and the pipeline serves on.
            answer = reply(false, std::string("Request failed: ") + e.what(), nullptr, json());
        }
        const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
        try {
            // A DEALER may put an empty delimiter before the body; the reply mirrors it.
            wek::utils::sendRouterFrames(router, message.routingId().to_string(), message.delimited(),
                                         zmq::message_t(text.data(), text.size()));
        } catch (const zmq::error_t& e) {
            pipeline_.hostLog(LogLevel::WARNING, "Control reply could not be sent", {{"error", e.what()}});
        }
    }
}

}  // namespace wek::graph
