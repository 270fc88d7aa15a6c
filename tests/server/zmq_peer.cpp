// Test program: runs ZmqBridge and ZmqLogPublisher for the pyzmq integration tests.
//
//   server_zmq_peer <client endpoint> <log endpoint>
//
// Every request is classified like the server does (unparsable or no envelope, envelope
// with non-string names, envelope) and answered with the client-message builders. A few
// test features drive the transports:
//   "echo"  any      -> the raw request text back, unchanged
//   "log"   publish  -> payload {count, message, level}: publishes count log records
//   "send"  to       -> payload {client, text}: sends text to another routing id
//   "flood" send     -> payload {count, reportTo}: sends count replies to the requester,
//                       then reports {"accepted","refused","counted"} to reportTo
//   "bad"   utf8     -> a reply whose data holds invalid UTF-8 from a "stub"
//   "key"   of       -> payload {client}: {"key"}, the name the log gives that routing id
// Everything else gets a success reply whose data is the flattened payload.
// stdout: "READY" once bound, "DISCONNECT <id>" per disconnect callback, "LOG <LEVEL> <text>"
// per log line. Ends when stdin closes.
#include "core/server/log_payload.hpp"
#include "core/server/message_text.hpp"
#include "core/server/payload_params.hpp"
#include "core/server/response.hpp"
#include "core/server/zmq_bridge.hpp"
#include "core/server/zmq_log_publisher.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/logger.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace {

std::mutex outMutex;

void emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(outMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string member(const nlohmann::json& payload, const char* key, const std::string& fallback = "") {
    const auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int count(const nlohmann::json& payload) {
    const auto it = payload.find("count");
    return it != payload.end() && it->is_number_integer() ? it->get<int>() : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <client endpoint> <log endpoint>\n", argv[0]);
        return 2;
    }
    wek::utils::logger::setLogForwardCallback(
        [](const std::string& level, const std::string&, const std::string& text) { emit("LOG " + level + " " + text); });

    wek::ZmqBridge bridge(argv[1]);
    wek::ZmqLogPublisher publisher(argv[2]);

    bridge.setDisconnectCallback([](const std::string& clientId) { emit("DISCONNECT " + clientId); });
    bridge.setMessageCallback([&](const std::string& clientId, const std::string& text) {
        nlohmann::json request;
        try {
            request = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
            bridge.sendResponse(clientId, wek::toMessageText(wek::buildUnsupportedFormatErrorResponse(text)));
            return;
        }
        if (!request.is_object() || !request.contains("feature") || !request.contains("operation")) {
            bridge.sendResponse(clientId, wek::toMessageText(wek::buildUnsupportedFormatErrorResponse(text)));
            return;
        }
        if (!request["feature"].is_string() || !request["operation"].is_string()) {
            bridge.sendResponse(clientId, wek::toMessageText(wek::buildInvalidFormatErrorResponse(request)));
            return;
        }
        const std::string feature = request["feature"].get<std::string>();
        const nlohmann::json payload = request.value("payload", nlohmann::json::object());
        if (feature == "echo") {
            bridge.sendResponse(clientId, text);
        } else if (feature == "log") {
            for (int i = 0; i < count(payload); ++i) {
                const auto record = wek::buildLogPayload(member(payload, "level", "INFO"), "device:peer",
                                                         member(payload, "message") + " " + std::to_string(i),
                                                         {{"index", std::to_string(i)}});
                publisher.publish(wek::toMessageText(record));
            }
            bridge.sendResponse(clientId, wek::toMessageText(wek::buildSuccessResponseHelper(request, {}, "published")));
        } else if (feature == "send") {
            const bool sent = bridge.sendResponse(member(payload, "client"), member(payload, "text"));
            bridge.sendResponse(clientId, wek::toMessageText(wek::buildSuccessResponseHelper(
                                              request, {{"sent", sent}}, "")));
        } else if (feature == "flood") {
            int accepted = 0;
            int refused = 0;
            for (int i = 0; i < count(payload); ++i) {
                (bridge.sendResponse(clientId, "flood " + std::to_string(i)) ? accepted : refused)++;
            }
            bridge.sendResponse(member(payload, "reportTo"),
                                wek::toMessageText({{"accepted", accepted}, {"refused", refused},
                                                    {"counted", bridge.droppedFrames(clientId)}}));
        } else if (feature == "key") {
            bridge.sendResponse(clientId, wek::toMessageText(wek::buildSuccessResponseHelper(
                                              request, {{"key", wek::utils::opaqueClientKey(member(payload, "client"))}},
                                              "")));
        } else if (feature == "bad") {
            auto reply = wek::buildSuccessResponseHelper(request, {{"text", std::string("ok\xff\xfe-end")}}, "");
            bridge.sendResponse(clientId, wek::toMessageText(reply));
        } else {
            nlohmann::json data = nlohmann::json::object();
            for (const auto& [key, value] : wek::extractPayloadParams(request, {})) data[key] = value;
            bridge.sendResponse(clientId, wek::toMessageText(wek::buildSuccessResponseHelper(request, data, "ok")));
        }
    });

    if (!bridge.start() || !publisher.start()) return 1;
    emit("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    bridge.stop();
    publisher.stop();
    wek::utils::logger::setLogForwardCallback(nullptr);
    return 0;
}
