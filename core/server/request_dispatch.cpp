// Request parsing, routing and the handlers that answer without subscriptions.
#include "core/server/message_text.hpp"
#include "core/server/payload_params.hpp"
#include "core/server/request_envelope.hpp"
#include "core/server/response.hpp"
#include "core/server/state_data_json.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace wek {

namespace logger = utils::logger;
using utils::logExcerpt;

namespace {

// What a line let through at most once a second adds when it stands for more than itself.
std::string sinceLastLine(uint64_t count, const char* what) {
    // The count includes the line being written, so 1 adds nothing, while 3 with "requests failed"
    // adds " (3 requests failed since the last line)".
    return count > 1 ? " (" + std::to_string(count) + " " + what + " since the last line)" : std::string();
}

// The member of "system" "get_state" that counts the messages dropped for the asking client.
constexpr const char* kDroppedMessagesKey = "droppedMessages";

// The failures of "get_capabilities", "connect", "disconnect" and "reset": ordinary roads (no
// headset yet, one switched off), logged at most once a second.
CountedReport& failedSystemRequests() {
    // A function-local static is built on first use, even with several threads arriving at once.
    // Its callers share this one counter, so a failed "connect" can use up the line a failed
    // "reset" would have had, and is then counted in the next one.
    static CountedReport report;
    return report;
}

// Whether text that opens with '{' or '[' ends, trailing whitespace aside, with the bracket that
// closes it: JSON of that kind must, so any other text is known not to parse.
bool closesLikeItOpens(const std::string& text) {
    // text must not be empty, since front() is read; the caller has checked that. For "{\"a\":1}
    // \n" the last character that counts is the '}' at index 6, so it may parse. A lone "[" has
    // its last at index 0 and is refused, as is "[1}".
    const auto last = text.find_last_not_of(" \t\n\r");
    return last != std::string::npos && last != 0 && text[last] == (text.front() == '{' ? '}' : ']');
}

// One value of a successful operation's data: text that opens like JSON and parses is stored as
// that value, any other as text.
void appendDataValue(std::string& out, const std::string& key, const std::string& value) {
    // Numbers, booleans and null are valid JSON too but do not open with a bracket, so they stay
    // text: a value of 5 reaches the client as "5" in quotes.
    if (!value.empty() && (value.front() == '{' || value.front() == '[')) {
        // A feature's own compact JSON goes in as it is: parsing and writing it again gives the same.
        if (isMessageText(value)) {
            out += value;
            return;
        }
        // Without exceptions, and not at all when it cannot close: a failed parse costs more than
        // a whole request's, and a stub may hand back such text every answer.
        if (closesLikeItOpens(value)) {
            const nlohmann::json parsed = utils::parseJsonLimitedOrDiscarded(value);
            if (!parsed.is_discarded()) {
                out += toMessageText(parsed);
                return;
            }
        }
        // The failed parse above gives no reason, so the text is parsed again with the throwing
        // parser just to log one. That second cost is paid only while debug lines are written.
        if (logger::wouldLog(logger::LogLevel::Debug)) {
            try {
                const nlohmann::json failing = utils::parseJsonLimited(value);
            } catch (const nlohmann::json::exception& e) {
                logger::debug("Failed to parse JSON value for key '{}': {}", key, e.what());
            }
        }
    }
    // Reached by plain values and by bracketed text that did not parse. Both are written as a JSON
    // string, so a malformed value cannot break the reply around it.
    appendStringText(out, value);
}

}  // namespace

// Builds the object's text directly instead of filling a JSON object first. It is a merge: the
// entries come sorted by key, and the state is slipped in before the first key greater than
// "stateData". With a known state, the keys "mode" and "zoom" give mode, stateData, zoom.
std::string successDataText(const device::IDeviceStub::OperationResult& result) {
    // The members in the ascending key order of a JSON object's text; a known state's
    // "stateData" replaces an entry of that name.
    static const std::string kStateData = "stateData";
    // With an unknown state nothing is added, and an entry the stub itself named "stateData" is
    // kept like any other.
    const bool withState = result.stateData.state != device::DeviceState::Unknown;
    std::string out = "{";
    // Starting as true when there is no state to write switches off both places that call
    // writeState.
    bool stateWritten = !withState;
    const auto separate = [&out] {
        // The text starts as "{", so a size above 1 means a member is already there and a comma is
        // due.
        if (out.size() > 1) out += ',';
    };
    const auto writeState = [&] {
        separate();
        out += "\"stateData\":";
        appendStateDataText(out, result.stateData);
        stateWritten = true;
    };
    for (const auto* entry : entriesByKey(result.data)) {
        if (withState && entry->first == kStateData) continue;
        if (!stateWritten && kStateData < entry->first) writeState();
        separate();
        appendStringText(out, entry->first);
        out += ':';
        appendDataValue(out, entry->first, entry->second);
    }
    // Still unwritten when no key sorts after "stateData", which includes empty data: the result
    // is then an object with the state as its one member.
    if (!stateWritten) writeState();
    out += '}';
    return out;
}

std::string replyExcerpt(const std::string& text) { return logExcerpt(text, kReplyExcerptBytes); }

void WekInterfaceServer::handleZmqMessage(const std::string& clientId, const std::string& payload) {
    // The id is turned into its client record here, because subscribing and unsubscribing work on
    // the record while the other handlers need just the id.
    handleZmqMessage(clients.received(clientId), payload);
}

// Parses, checks the envelope, then routes. The handlers send their own replies, so nothing is
// returned. A JSON exception thrown by a handler also ends in the catch below and is answered as
// an unreadable request.
void WekInterfaceServer::handleZmqMessage(const Client& client, const std::string& payload) {
    const std::string& clientId = client->id();
    logger::debug("📥 Received ZMQ message from client {}: {}", utils::clientLogKey(clientId), payload);
    try {
        const nlohmann::json request = utils::parseJsonLimited(payload);
        // Must come before the two reads below: on a const object, operator[] with a missing key
        // is undefined behaviour, and get_ref throws when the member is not text.
        if (rejectsEnvelope(clientId, request, payload)) return;
        // These references point into request, which outlives the handler calls in this block, so
        // the names are not copied.
        const std::string& feature = request["feature"].get_ref<const std::string&>();
        const std::string& operation = request["operation"].get_ref<const std::string&>();
        if (isStubOperation(feature, operation)) {
            handleFeatureOperation(clientId, feature, operation, request);
        } else if (feature == "system" && operation == "get_capabilities") {
            handleCapabilitiesQuery(clientId, request);
        } else if (feature == "system" && operation == "connect") {
            handleSystemConnect(clientId, request);
        } else if (feature == "system" && operation == "disconnect") {
            handleSystemDisconnect(clientId, request);
        } else if (feature == "system" && operation == "reset") {
            handleSystemReset(clientId, request);
        } else if (operation == "subscribe_to_operation") {
            handleSubscribeToOperation(client, feature, request);
        } else if (operation == "unsubscribe_from_operation") {
            handleUnsubscribeFromOperation(client, feature, request);
        } else {  // "device" "scan"
            handleDeviceScan(clientId, request);
        }
    } catch (const nlohmann::json::exception& e) {
        rejectUnreadable(clientId, payload, e);
    }
}

// True means the refusal has already been sent and the caller must stop, or the client would get
// two replies. The checks go from shape to type to length, each relying on the ones before it.
bool WekInterfaceServer::rejectsEnvelope(const std::string& clientId, const nlohmann::json& request,
                                         const std::string& payload) {
    if (!request.is_object() || !request.contains("feature") || !request.contains("operation")) {
        sendJson(clientId, buildUnsupportedFormatErrorResponse(payload));
        return true;
    }
    const auto& feature = request["feature"];
    const auto& operation = request["operation"];
    // Both names exist but one is not text, as in {"feature": 1, "operation": "scan"}. This
    // refusal is built from the parsed request, whereas the other format refusals take the raw
    // payload.
    if (!feature.is_string() || !operation.is_string()) {
        sendJson(clientId, buildInvalidFormatErrorResponse(request));
        return true;
    }
    // A missing id is fine, but null is not text and is refused. Later code reads the id with
    // value() and a string default, which throws when the member has another type.
    if (const auto tid = request.find("transactionId"); tid != request.end() && !tid->is_string()) {
        // count() gives a number only when a line is due, so the log is limited while the refusal
        // below is sent each time.
        if (const auto n = unreadableRequests.count())
            logger::warn("Request with a \"transactionId\" that is not text{}", sinceLastLine(*n, "unreadable requests"));
        sendJson(clientId, buildUnsupportedFormatErrorResponse(payload));
        return true;
    }
    // Kept with a subscription and quoted in each of its pushes: bounded like the names. Not
    // echoed, so the refusal costs no more than its words.
    if (const auto tid = request.find("transactionId"); tid != request.end() &&
                                                       tid->get_ref<const std::string&>().size() > kMaxNameBytes) {
        // Exactly kMaxNameBytes is still accepted, and the length is in bytes, so text outside
        // ASCII reaches the limit with fewer characters. The empty last argument stands where the
        // id would go.
        sendJson(clientId, Response::createError(feature.get_ref<const std::string&>(),
                                                 operation.get_ref<const std::string&>(), transactionIdTooLong(), "")
                               .toJson());
        return true;
    }
    return false;
}

std::string WekInterfaceServer::transactionIdTooLong() {
    return "'transactionId' is longer than " + std::to_string(kMaxNameBytes) + " bytes";
}

// Says what the server answers itself; anything else goes to the stub, known to it or not.
// "system" "get_state" is therefore a stub operation and "device" "scan" is not. It must match the
// branches of handleZmqMessage: a pair excluded here without a branch there would fall through to
// the scan.
bool WekInterfaceServer::isStubOperation(const std::string& feature, const std::string& operation) {
    if (operation == "subscribe_to_operation" || operation == "unsubscribe_from_operation") return false;
    if (feature == "system")
        return operation != "get_capabilities" && operation != "connect" && operation != "disconnect" &&
               operation != "reset";
    return !(feature == "device" && operation == "scan");
}

// Used when parsing or reading the JSON threw. The reply is built from the raw payload, as there
// may be no parsed request to take a feature or transaction id from.
void WekInterfaceServer::rejectUnreadable(const std::string& clientId, const std::string& payload,
                                          const nlohmann::json::exception& e) {
    // The same counter as for ids that are not text, so a client alternating between both mistakes
    // still gets one limit.
    if (const auto n = unreadableRequests.count())
        logger::warn("Failed to parse message as JSON: {}{}", logExcerpt(e.what()), sinceLastLine(*n, "unreadable requests"));
    sendJson(clientId, buildUnsupportedFormatErrorResponse(payload));
}

void WekInterfaceServer::handleCapabilitiesQuery(const std::string& clientId, const nlohmann::json& request) {
    logger::debug("Handling capabilities query from client {}", utils::clientLogKey(clientId));
    device::IDeviceStub* stub = getStub();
    if (stub == nullptr) {
        sendErrorResponse(clientId, request, "No device stub loaded");
        return;
    }
    try {
        // The capabilities are fetched before anything is sent, so a stub that throws here leads
        // to a single error reply and not to a success followed by an error.
        nlohmann::json data = {{"capabilities", stub->getCapabilities()}};
        sendSuccessResponse(clientId, request, data, "Capabilities retrieved successfully");
        logger::info("✅ Sent capabilities to client {}", utils::clientLogKey(clientId));
    } catch (const std::exception& e) {
        // A client polling before "connect" would otherwise write a line each time.
        if (const auto n = failedSystemRequests().count())
            logger::warn("Failed to get capabilities: {}{}", logExcerpt(e.what()), sinceLastLine(*n, "requests failed"));
        sendErrorResponse(clientId, request, e.what());
    }
}

namespace {

// One row per action: the member to call, the debug line, the success message, the log format and
// the prefix of the error reply. The log format holds one placeholder for the error text;
// runSystemAction appends a second.
constexpr WekInterfaceServer::SystemAction kConnect{&WekInterfaceServer::connect,
                                                    "Handling system.connect from client {}",
                                                    "Device connected successfully", "Failed to connect device: {}",
                                                    "Failed to connect: "};
constexpr WekInterfaceServer::SystemAction kDisconnect{&WekInterfaceServer::disconnect,
                                                       "Handling system.disconnect from client {}",
                                                       "Device disconnected successfully",
                                                       "Failed to disconnect device: {}", "Failed to disconnect: "};
constexpr WekInterfaceServer::SystemAction kReset{&WekInterfaceServer::reset, "Handling system.reset from client {}",
                                                  "Device reset successfully", "Failed to reset device: {}",
                                                  "Failed to reset: "};

}  // namespace

// Connect, disconnect and reset differ only in their SystemAction. The called member reports
// failure by throwing, and this is where that becomes a reply, so a new action must throw rather
// than return quietly when it fails.
void WekInterfaceServer::runSystemAction(const std::string& clientId, const nlohmann::json& request,
                                         const SystemAction& action) {
    // The device layer says what the action did; the entry is a developer's trace.
    logger::debug(action.entry, utils::clientLogKey(clientId));
    try {
        (this->*action.call)();
        // The connection is asked for after the action has run, so "connected" tells the state as
        // found and is not inferred from which action was requested.
        sendSuccessResponse(clientId, request, {{"connected", isDeviceConnected()}}, action.success);
    } catch (const std::exception& e) {
        // The format becomes, for instance, "Failed to connect device: {}{}": the first
        // placeholder takes the shortened error, the second the count, which is empty when this
        // line stands for itself alone.
        if (const auto n = failedSystemRequests().count())
            logger::warn(std::string(action.errorLog) + "{}", logExcerpt(e.what()),
                         sinceLastLine(*n, "requests failed"));
        // Without a stub, "connect" is answered with "Failed to connect: No device stub loaded".
        sendErrorResponse(clientId, request, std::string(action.errorPrefix) + e.what());
    }
}

void WekInterfaceServer::handleSystemConnect(const std::string& clientId, const nlohmann::json& request) {
    runSystemAction(clientId, request, kConnect);
}

void WekInterfaceServer::handleSystemDisconnect(const std::string& clientId, const nlohmann::json& request) {
    runSystemAction(clientId, request, kDisconnect);
}

void WekInterfaceServer::handleSystemReset(const std::string& clientId, const nlohmann::json& request) {
    runSystemAction(clientId, request, kReset);
}

void WekInterfaceServer::connect() {
    device::IDeviceStub* stub = getStub();
    if (stub == nullptr) throw std::runtime_error("No device stub loaded");
    try {
        stub->connect();
        // A connect that returns without throwing is not yet taken as success. The stub is asked
        // again, and a "no" becomes an exception, so callers have one kind of failure to handle.
        if (!stub->isConnected()) throw std::runtime_error("Connection failed - device stub reports not connected");
        logger::debug("Device stub connected successfully");
    } catch (const std::exception& e) {
        logger::debug("Failed to connect device stub: {}", e.what());  // the handler logs it
        // A bare throw passes on the original exception with its type and text, which the error
        // reply quotes.
        throw;
    }
}

void WekInterfaceServer::disconnect() {
    device::IDeviceStub* stub = getStub();
    if (stub == nullptr) throw std::runtime_error("No device stub loaded");
    try {
        // The stub goes first: if it throws, the loop below is skipped and the clients keep their
        // subscription records, matching a device that did not report a disconnect.
        stub->disconnect();
        // The server's records go; the ids issued stay, so a client can still end them by id.
        for (const auto& record : clients.records()) record->dropSubscriptions();
        logger::debug("Device stub disconnected successfully");
    } catch (const std::exception& e) {
        logger::debug("Failed to disconnect device stub: {}", e.what());  // the handler logs it
        throw;
    }
}

void WekInterfaceServer::reset() {
    device::IDeviceStub* stub = getStub();
    if (stub == nullptr) throw std::runtime_error("No device stub loaded");
    try {
        // As with disconnect, the records are dropped only once the stub's reset has returned. No
        // reconnect is made here; the reply's "connected" shows how the reset left the device.
        stub->reset();
        // The server's records go; the ids issued stay, so a client can still end them by id.
        for (const auto& record : clients.records()) record->dropSubscriptions();
        logger::debug("Device stub reset successfully");
    } catch (const std::exception& e) {
        logger::debug("Failed to reset device stub: {}", e.what());  // the handler logs it
        throw;
    }
}

// Needs no loaded stub, unlike the other handlers here: it repeats the discovery on each request
// and lists what the manifests say, without touching a device.
void WekInterfaceServer::handleDeviceScan(const std::string& clientId, const nlohmann::json& request) {
    logger::debug("Handling device scan request from client {}", utils::clientLogKey(clientId));
    // Made an array explicitly, because a default JSON value is null: when nothing is found the
    // client gets an empty list.
    nlohmann::json devices = nlohmann::json::array();
    try {
        deviceManager->discoverStubs();
        for (const auto& m : deviceManager->getDiscoveredManifests()) {
            devices.push_back({{"deviceType", m.deviceType},
                               {"name", m.name},
                               {"manufacturer", m.manufacturer},
                               {"model", m.model},
                               {"version", m.version},
                               {"description", m.description}});
        }
    } catch (const std::exception& e) {
        // The file-system checks of the scan throw on what they cannot look at (loops, rights).
        logger::error("Device scan failed: {}", e.what());
        // Entries gathered before the exception are not sent; the client gets either the whole
        // list or an error.
        sendErrorResponse(clientId, request, std::string("Device scan failed: ") + e.what());
        return;
    }
    sendSuccessResponse(clientId, request, {{"devices", devices}}, "Device scan completed");
}

void WekInterfaceServer::handleFeatureOperation(const std::string& clientId, const std::string& feature,
                                                const std::string& operation, const nlohmann::json& request) {
    logger::debug("Handling {}.{} from client {}", feature, operation, utils::clientLogKey(clientId));
    // Checked before the payload is converted, so a request that cannot run costs no conversion.
    device::IDeviceStub* stub = getStub();
    if (stub == nullptr) {
        sendErrorResponse(clientId, request, "No device stub loaded");
        return;
    }
    // An absent transaction id becomes an empty string, and the empty set excludes no payload key.
    // From here on the request is a RequestEnvelope and its JSON is no longer needed.
    runFeatureOperation(*stub, clientId,
                        {feature, operation, request.value("transactionId", std::string()),
                         extractPayloadParams(request, {})});
}

// Takes the stub by reference, so the caller must have ruled out null, and takes the envelope
// ready-made, so no JSON is needed to run an operation.
void WekInterfaceServer::runFeatureOperation(device::IDeviceStub& stub, const std::string& clientId,
                                             const RequestEnvelope& request) {
    const std::string& feature = request.feature;
    const std::string& operation = request.operation;
    device::IDeviceStub::OperationResult result;
    // Only the stub's call is guarded. An exception while answering is not reported as a failure
    // of an operation that has in fact run.
    try {
        result = stub.executeOperation(feature, operation, request.params, request.transactionId, clientId);
    } catch (const std::exception& e) {
        if (const auto n = thrownOperations.count())
            logger::error("Operation {}.{} threw: {}{}", logExcerpt(feature), logExcerpt(operation), logExcerpt(e.what()),
                          sinceLastLine(*n, "operations threw"));
        // There is no result to take a transaction id from, so the request's own is used. The
        // exception text is cut by replyExcerpt, which bounds the reply whatever the stub throws.
        sendJson(clientId, Response::createError(feature, operation, "Operation failed: " + replyExcerpt(e.what()),
                                                 request.transactionId)
                               .toJson());
        return;
    }
    answerOperation(clientId, request, result);
}

// A success is written straight to text, the short way for the common case; a failure is built as
// a JSON object and then sent.
void WekInterfaceServer::answerOperation(const std::string& clientId, const RequestEnvelope& request,
                                         const device::IDeviceStub::OperationResult& result) {
    const std::string& feature = request.feature;
    const std::string& operation = request.operation;
    // The reply carries the stub's transaction id when it gives one, else the request's.
    const std::string& replyTransactionId = result.transactionId.empty() ? request.transactionId : result.transactionId;
    if (result.success) {
        if (feature == "system" && operation == "get_state") {
            // A client that sent more than its held replies before reading learns here how many
            // messages it missed.
            device::IDeviceStub::OperationResult counted = result;
            // The result is const, so the count goes into a copy, made for this one operation to
            // spare the others the cost. It travels as text like the stub's own values, 3 as "3",
            // and replaces an entry of the same name.
            counted.data[kDroppedMessagesKey] = std::to_string(bridge->droppedMessages(clientId));
            sendText(clientId, successResponseTextOf(feature, operation, replyTransactionId, successDataText(counted),
                                                     "Operation completed successfully"));
            return;
        }
        sendText(clientId, successResponseTextOf(feature, operation, replyTransactionId, successDataText(result),
                                                 "Operation completed successfully"));
        logger::debug("✅ Sent {}.{} response to client {}", feature, operation, utils::clientLogKey(clientId));
        return;
    }
    // Unlike in a success, values stay text here even when they look like JSON. Starting from an
    // object makes a failure without data carry {} and not null.
    nlohmann::json data = nlohmann::json::object();
    for (const auto& [key, value] : result.data) data[key] = value;
    // The helper reads these members from a request, so a small one is made up, carrying the
    // transaction id chosen above.
    const nlohmann::json replyTo = {{"feature", feature}, {"operation", operation}, {"transactionId", replyTransactionId}};
    const std::string message = "Operation failed: " + replyExcerpt(result.error);
    nlohmann::json reply = buildSuccessResponseHelper(replyTo, std::move(data), message);
    // The reply was built in the success form; these assignments turn it into a failure. Without
    // them the client would read a failed operation as done.
    reply["success"] = false;
    reply["status"] = "error";
    reply["error"] = message;
    sendJson(clientId, reply);
}

// Puts a stub's unasked message into the form of a reply and sends it to the connected clients,
// whether or not they subscribed to anything.
void WekInterfaceServer::handleDeviceMessage(const std::string& stubId, const std::string& message) {
    logger::info("📥 Received message from device stub {}: {}", stubId, message);
    // Starts as the raw text and is replaced only after the whole conversion has worked. Text that
    // does not parse, a bare array, or a "feature" that is not text throws on the way, and the
    // message then goes out unchanged.
    std::string outgoing = message;
    try {
        const nlohmann::json in = utils::parseJsonLimited(message);
        nlohmann::json out = nlohmann::json::object();
        out["feature"] = in.value("feature", std::string());
        out["operation"] = in.value("operation", std::string());
        if (in.contains("type")) out["type"] = in["type"];
        // A message that does not mention success counts as one.
        const bool success = in.value("success", true);
        out["success"] = success;
        out["status"] = success ? "success" : "error";
        if (in.contains("message")) out["message"] = in["message"];
        if (success) {
            // Without a "data" member the whole message becomes the data: {"feature":"a","x":1}
            // arrives with both members repeated under "data". Nothing the stub sent is lost that
            // way; a failure without "error" is treated alike.
            out["data"] = in.contains("data") ? in["data"] : in;
        } else {
            out["error"] = in.contains("error") ? in["error"] : in;
        }
        outgoing = toMessageText(out);
    } catch (const std::exception& e) {
        logger::debug("Failed to parse device response: {}", e.what());
    }
    std::vector<std::string> targets;
    {
        // The ids are collected first and the sends follow, so a client that connects during the
        // loop does not get this message.
        targets = clients.connectedIds();
    }
    logger::debug("Broadcasting device stub message to {} clients", targets.size());
    for (const auto& id : targets) bridge->sendResponse(id, outgoing);
}

}  // namespace wek
