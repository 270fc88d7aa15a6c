// Runs the command transport against a headset at a ws:// URL, one JSON request per stdin
// line, and prints JSON lines on stdout: results (matched by "tag"), every log line, and the
// handler's state and error callbacks. Lets the integration tests orchestrate a simulator.
//
//   command_transport_driver <ws-url | none> [manifest]
//
// Requests ("op"): execute {"request"} | start {"request"} | async {"request"} | cap |
// set_cap {"value"} | clear | connected | setenv {"name", "value"} | quit. "execute" runs on its
// own thread, so a "clear" can arrive during its wait; "start" answers as "execute" does, with
// no thread waiting.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/device_manifest.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"
#include "core/device/websocket_client.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "core/device/websocket_handler.hpp"
#include "core/utils/logger.hpp"

using nlohmann::json;
namespace kadrel = wek::device::stubs::kadrel;
namespace transport = kadrel::internal::transport;

namespace {

// Held while one line is written. The main thread and the execute workers print, and so do the
// callbacks of the logger, client and executor, on whichever thread runs them.
std::mutex g_outMutex;

// Builds the text before taking the lock, so the lock covers the write alone. The replace handler
// turns invalid UTF-8, which log or error text may carry, into U+FFFD where dump would otherwise
// throw. An indent of -1 keeps the JSON on one line, and the flush lets a reader on a pipe see it
// at once.
void emit(const json& line) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(g_outMutex);
    std::cout << text << '\n' << std::flush;
}

// Missing keys take defaults, so {} becomes a read of type "synap", id 0. Any operation other than
// "write" counts as a read. A key with the wrong JSON type throws, which main turns into the
// answer for that request.
kadrel::TamrikCommand tamrikFromJson(const json& j) {
    kadrel::TamrikCommand c;
    c.cmd_id = j.value("cmd_id", 0);
    c.operation = j.value("operation", "read") == "write" ? kadrel::Operation::Write : kadrel::Operation::Read;
    c.type = kadrel::internal::KadrelOrvaneStrings::stringToRegisterType(j.value("type", "synap"));
    c.id = j.value("id", 0u);
    if (j.contains("requested")) c.requested = j["requested"].get<std::string>();
    return c;
}

// Fills in the members whose keys are present and does not check that they suit command_type, so a
// mismatched request reaches the executor as it was written.
kadrel::DeviceCommandRequest requestFromJson(const json& j) {
    kadrel::DeviceCommandRequest r;
    r.batch_id = j.value("batch_id", 0);
    r.command_type = j.value("command_type", "tamrik") == "communication" ? kadrel::CommandType::Communication
                                                                         : kadrel::CommandType::Tamrik;
    if (j.contains("command")) r.command = tamrikFromJson(j["command"]);
    if (j.contains("commands")) {
        // Engaged before the loop, so "commands": [] gives a list that is present but empty, which
        // differs from no list at all.
        r.commands.emplace();
        for (const auto& c : j["commands"]) r.commands->push_back(tamrikFromJson(c));
    }
    if (j.contains("communication_commands")) {
        r.communication_commands.emplace();
        for (const auto& c : j["communication_commands"]) {
            kadrel::CommunicationCommandItem item;
            item.cmd_id = c.value("cmd_id", 0);
            item.command = c.value("command", "");
            if (c.contains("stream_id")) item.stream_id = c["stream_id"].get<std::uint32_t>();
            r.communication_commands->push_back(std::move(item));
        }
    }
    return r;
}

// Leaves the key out when there is no value, so a reader can tell an absent field from a 0 or an
// empty string.
template <typename T>
void putOptional(json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

// Operation, type and status go out as the integer values of their enums, although requests give
// operation and type by name.
json tamrikResultToJson(const kadrel::TamrikCommandResult& r) {
    json j = {{"cmd_id", r.cmd_id},
              {"operation", static_cast<int>(r.operation)},
              {"type", static_cast<int>(r.type)},
              {"id", r.id},
              {"status", static_cast<int>(r.status)}};
    putOptional(j, "requested", r.requested);
    putOptional(j, "response", r.response);
    putOptional(j, "error_code", r.error_code);
    putOptional(j, "error_message", r.error_message);
    return j;
}

json responseToJson(const kadrel::DeviceCommandResponse& r) {
    json j = {{"batch_id", r.batch_id}, {"command_type", static_cast<int>(r.command_type)}};
    if (r.result) j["result"] = tamrikResultToJson(*r.result);
    if (r.results) {
        // A json value starts as null and turns into an array at the first push_back; without this
        // line an empty list would print as null, not [].
        j["results"] = json::array();
        for (const auto& x : *r.results) j["results"].push_back(tamrikResultToJson(x));
    }
    if (r.communication_results) {
        j["communication_results"] = json::array();
        for (const auto& x : *r.communication_results) {
            json c = {{"cmd_id", x.cmd_id}, {"command", x.command}, {"status", static_cast<int>(x.status)}};
            putOptional(c, "status_code", x.status_code);
            putOptional(c, "stream_id", x.stream_id);
            putOptional(c, "message", x.message);
            putOptional(c, "error_code", x.error_code);
            putOptional(c, "error_message", x.error_message);
            j["communication_results"].push_back(c);
        }
    }
    return j;
}

// Uses the steady clock, so a change of the system time cannot distort the result. The cast
// truncates: 1.9 ms gives 1.
long msSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

// Sets everything up, then serves stdin until "quit" or end of input. Text that is not JSON, and
// an exception thrown inside an op, are answered with ok false, and the loop goes on. Only
// "execute" gets a thread here; the other ops are called on this one.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: command_transport_driver <ws-url | none> [manifest]\n";
        return 2;
    }
    const std::string url = argv[1];
    std::string manifestPath;
    if (argc > 2) {
        manifestPath = argv[2];
    } else {
        const char* src = std::getenv("WEK_SOURCE_DIR");
        manifestPath = std::string(src ? src : ".") + "/devices/kadrel-orvane/device-manifest.json";
    }

    // Installed before the manifest is loaded, so that anything logged during loading reaches
    // stdout too.
    wek::utils::logger::setLogForwardCallback([](const std::string& level, const std::string&, const std::string& text) {
        emit({{"log", {{"level", level}, {"text", text}}}});
    });

    const auto manifest = wek::device::DeviceManifest::loadFromFile(manifestPath);
    kadrel::internal::ManifestDataAccessor accessor(manifest);
    accessor.parseDeviceSpecificData();
    // Has to precede the first request, because tamrikFromJson looks up type names through
    // KadrelOrvaneStrings.
    kadrel::internal::KadrelOrvaneStrings::loadFromManifest(accessor);

    wek::WebSocketClient client(url);
    transport::WebSocketCommandExecutor executor(&client, "driver-device");
    transport::WebSocketHandler handler(executor, nullptr, "driver-device",
                                        [](wek::device::DeviceState state, const std::string& text) {
                                            emit({{"event", "state"}, {"state", static_cast<int>(state)},
                                                  {"text", text}});
                                        });
    handler.setErrorCallback([](const std::string& text) { emit({{"event", "error_callback"}, {"text", text}}); });
    // Both client callbacks are in place before connect() is called, so a frame that arrives right
    // after the connection opens already has its handler.
    client.setMessageCallback([&handler](const std::string& text) { handler.handleMessage(text); });
    client.setErrorCallback([&handler](const std::string& text) { handler.handleError(text); });

    // With "none" the && stops before connect(), and the driver runs on offline. The ready line is
    // printed even if connecting fails, so a reader has to look at "connected".
    emit({{"event", "ready"}, {"connected", url != "none" && client.connect()}});

    std::vector<std::thread> workers;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        json in;
        try {
            in = json::parse(line);
        } catch (const std::exception& e) {
            // Has no tag, since a line that did not parse has none to give back.
            emit({{"ok", false}, {"error", std::string("bad request line: ") + e.what()}});
            continue;
        }
        const std::string op = in.value("op", "");
        // Echoed unchanged, whatever its JSON type, and null if the request has none.
        const json tag = in.value("tag", json());
        try {
            if (op == "execute") {
                // Converted on this thread, so a missing or malformed "request" is answered by the
                // catch at the end of the loop body and no worker starts.
                auto request = requestFromJson(in.at("request"));
                // Takes copies of request and tag, because the loop moves on while the worker
                // runs. The executor is held by reference, which the joins at the end of main keep
                // valid.
                workers.emplace_back([&executor, request, tag] {
                    const auto start = std::chrono::steady_clock::now();
                    try {
                        auto response = executor.executeCommand(request);
                        emit({{"tag", tag}, {"ok", true}, {"ms", msSince(start)}, {"response", responseToJson(response)}});
                    } catch (const std::exception& e) {
                        // The catch of the main loop cannot see this thread, and an exception that
                        // leaves a thread function terminates the process.
                        emit({{"tag", tag}, {"ok", false}, {"ms", msSince(start)}, {"error", e.what()}});
                    }
                });
            } else if (op == "start") {
                const auto start = std::chrono::steady_clock::now();
                // A null response means failure, with the reason in error. The callback may run
                // before startCommand returns, as it does when the device is offline, so start is
                // taken before the call.
                executor.startCommand(requestFromJson(in.at("request")),
                                      [tag, start](const kadrel::DeviceCommandResponse* response, const std::string& error) {
                                          if (response != nullptr) {
                                              emit({{"tag", tag}, {"ok", true}, {"ms", msSince(start)},
                                                    {"response", responseToJson(*response)}});
                                          } else {
                                              emit({{"tag", tag}, {"ok", false}, {"ms", msSince(start)}, {"error", error}});
                                          }
                                      });
            } else if (op == "async") {
                // The callback comes on success alone. A failed async request prints no tagged
                // line, just the executor's error in the log.
                executor.executeCommandAsync(requestFromJson(in.at("request")),
                                             [tag](const kadrel::DeviceCommandResponse& response) {
                                                 emit({{"tag", tag}, {"ok", true}, {"response", responseToJson(response)}});
                                             });
            } else if (op == "cap") {
                emit({{"tag", tag}, {"ok", true}, {"cap", transport::WebSocketCommandExecutor::getMaxFirmwareBatch()}});
            } else if (op == "set_cap") {
                // The ok that follows means that the call returned. A value such as 0 is rejected
                // with a warning in the log, and "cap" shows which value holds.
                transport::WebSocketCommandExecutor::setMaxFirmwareBatch(in.at("value").get<std::uint64_t>());
                emit({{"tag", tag}, {"ok", true}});
            } else if (op == "clear") {
                executor.clearPendingResponses();
                emit({{"tag", tag}, {"ok", true}});
            } else if (op == "connected") {
                emit({{"tag", tag}, {"ok", true}, {"connected", client.isConnected()}});
            } else if (op == "setenv") {
                setenv(in.at("name").get<std::string>().c_str(), in.at("value").get<std::string>().c_str(), 1);
                emit({{"tag", tag}, {"ok", true}});
            } else if (op == "quit") {
                break;
            } else {
                emit({{"tag", tag}, {"ok", false}, {"error", "unknown op: " + op}});
            }
        } catch (const std::exception& e) {
            emit({{"tag", tag}, {"ok", false}, {"error", e.what()}});
        }
    }
    // Workers use the executor and, through it, the client, so they finish before the disconnect.
    // A request still waiting at "quit" can thus print its result.
    for (auto& t : workers) t.join();
    // The client's callbacks refer to handler, which is destroyed before client, so the connection
    // is closed while both exist.
    client.disconnect();
    wek::utils::logger::setLogForwardCallback(nullptr);
    return 0;
}
